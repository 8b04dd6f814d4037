/*
 * Reads streams of an OLE compound file straight from disk, keeping only the directory and some
 * sector lists in memory. Open checks the header, locates the FAT and loads the directory;
 * ReadRootStream then searches that directory and hands the entry to ReadRegular or ReadMini
 * according to its size. Both rest on Chain, which follows FAT links one at a time through
 * NextSector, and file contents come in through ReadAt, which holds the bounds check. Sector
 * numbers count from the end of the header sector, hence the "+ 1" wherever one becomes a file
 * offset.
 */
#include "legacyconv/ole.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace legacyconv::internal {
namespace {

constexpr std::string_view kSignature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
constexpr size_t kHeaderBytes = 512;
// The slots start at 0x4C and fill the header to its end: 76 + 4 * 109 = 512.
constexpr size_t kHeaderFatSlots = 109;
constexpr size_t kEntryBytes = 128;
constexpr uint32_t kMiniSectorBytes = 64;
constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr uint32_t kNoEntry = 0xFFFFFFFF;
constexpr uint8_t kStream = 2;
constexpr uint8_t kRoot = 5;

tl::unexpected<base::Error> Broken(std::string_view what) {
  return base::Fail("OLE 结构损坏: {}", what);
}

bool SameName(const std::u16string& stored, std::string_view wanted) {
  if (stored.size() != wanted.size()) return false;
  for (size_t i = 0; i < stored.size(); ++i) {
    const char16_t c = stored[i];
    // Must precede the narrowing casts below: U+0157 cut to one byte would be 0x57 and pass for
    // "W".
    if (c >= 0x80) return false;
    auto lower = [](char x) {
      return x >= 'A' && x <= 'Z' ? static_cast<char>(x - 'A' + 'a') : x;
    };
    if (lower(static_cast<char>(c)) != lower(wanted[i])) return false;
  }
  return true;
}

}  // namespace

// Fills `out` with exactly `n` bytes or fails; a short read is never reported as success. On
// failure `out` may hold partial data.
base::Status OleFile::ReadAt(uint64_t offset, size_t n,
                             std::string& out) const {
  // Compares by subtraction because offset + n could wrap around. With a size of 1000 and an
  // offset of 900, n = 200 fails since only 100 bytes remain.
  if (offset > file_size_ || n > file_size_ - offset) {
    return Broken("读取位置超出文件");
  }
  out.resize(n);
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd_.get(), out.data() + done, n - done,
                                static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file ended early, for instance because it shrank after its size was taken;
    // without this case the loop would never finish.
    if (got <= 0) return Broken("读取失败");
    done += static_cast<size_t>(got);
  }
  return {};
}

// The order of steps matters: file_size_ must be set before the first ReadAt, the sector size and
// count before the FAT is located, and the FAT list before ReadEntries, which follows a chain
// through it.
base::Result<OleFile> OleFile::Open(const std::string& path) {
  OleFile f;
  f.fd_ = base::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.fd_.valid()) {
    return base::Fail("open {}: {}", path, std::strerror(errno));
  }
  struct stat st {};
  // Only a regular file has an st_size that can serve as the bound for reads.
  if (::fstat(f.fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Fail("不是 OLE 复合文件");
  }
  f.file_size_ = static_cast<uint64_t>(st.st_size);
  std::string h;
  if (f.file_size_ < kHeaderBytes || !f.ReadAt(0, kHeaderBytes, h) ||
      !h.starts_with(kSignature)) {
    return base::Fail("不是 OLE 复合文件");
  }
  const uint16_t major = U16(h, 0x1A);
  const uint16_t shift = U16(h, 0x1E);
  if (U16(h, 0x1C) != 0xFFFE ||
      !((major == 3 && shift == 9) || (major == 4 && shift == 12))) {
    return Broken("未知的版本或扇区大小");
  }
  // A shift of 6 means 64 bytes, the value kMiniSectorBytes fixes for ReadMini.
  if (U16(h, 0x20) != 6) return Broken("未知的小扇区大小");
  // Shift 9 gives 512 bytes and shift 12 gives 4096. A 5120-byte file with 512-byte sectors has 10
  // - 1 = 9 sectors after the header, numbered 0 to 8.
  f.sector_bytes_ = 1u << shift;
  // The header fills the first sector; a last sector cut short is not used.
  f.sector_count_ = static_cast<uint32_t>(
      std::min<uint64_t>(f.file_size_ / f.sector_bytes_, kEndOfChain) - 1);
  f.first_dir_sector_ = U32(h, 0x30);
  f.mini_cutoff_ = U32(h, 0x38);
  f.first_mini_fat_ = U32(h, 0x3C);

  // Where the FAT lies: 109 places in the header, the rest in a chain of
  // DIFAT sectors whose last slot names the next one.
  const uint32_t fat_count = U32(h, 0x2C);
  // Bounds the list built below, so a huge count in the header cannot make it outgrow the file.
  if (fat_count > f.sector_count_) return Broken("FAT 扇区数超出文件");
  for (size_t i = 0; i < kHeaderFatSlots && f.fat_sectors_.size() < fat_count;
       ++i) {
    f.fat_sectors_.push_back(U32(h, 0x4C + 4 * i));
  }
  uint32_t difat = U32(h, 0x44);
  // One slot is set aside for the link to the next DIFAT sector: 512 / 4 - 1 = 127 locations, or
  // 1023 with 4096-byte sectors.
  const size_t slots = f.sector_bytes_ / 4 - 1;
  // Does not run when the header slots already held all locations. Otherwise each pass adds at
  // least one, and a chain that stops before fat_count is reached is an error.
  for (uint32_t steps = 0; f.fat_sectors_.size() < fat_count; ++steps) {
    if (difat >= f.sector_count_ || steps > f.sector_count_) {
      return Broken("DIFAT 链中断");
    }
    std::string s;
    if (auto ok = f.ReadAt((uint64_t{difat} + 1) * f.sector_bytes_,
                           f.sector_bytes_, s);
        !ok) {
      return tl::unexpected(ok.error());
    }
    for (size_t i = 0; i < slots && f.fat_sectors_.size() < fat_count; ++i) {
      f.fat_sectors_.push_back(U32(s, 4 * i));
    }
    difat = U32(s, 4 * slots);
  }
  // Checked once here because NextSector uses these numbers without testing them again.
  for (uint32_t s : f.fat_sectors_) {
    if (s >= f.sector_count_) return Broken("FAT 扇区超出文件");
  }
  if (auto ok = f.ReadEntries(); !ok) return tl::unexpected(ok.error());
  return f;
}

// Looks up one FAT slot, reading just its 4 bytes. With 512-byte sectors a FAT sector has 128
// slots, so sector 300 is slot 300 % 128 = 44 of FAT sector 300 / 128 = 2, at byte 176 in it.
base::Result<uint32_t> OleFile::NextSector(uint32_t sector) const {
  const uint32_t per = sector_bytes_ / 4;
  const size_t index = sector / per;
  if (index >= fat_sectors_.size()) return Broken("扇区不在 FAT 中");
  std::string b;
  if (auto ok = ReadAt((uint64_t{fat_sectors_[index]} + 1) * sector_bytes_ +
                           (sector % per) * 4,
                       4, b);
      !ok) {
    return tl::unexpected(ok.error());
  }
  return U32(b, 0);
}

// Reaching `max_sectors` is not an error and neither is a chain that ends sooner, so callers must
// compare the length of the result with what they need. With a limit of 0, or a start of
// kEndOfChain, the result is empty and nothing is read.
base::Result<std::vector<uint32_t>> OleFile::Chain(uint32_t start,
                                                   size_t max_sectors) const {
  std::vector<uint32_t> out;
  uint32_t at = start;
  while (at != kEndOfChain && out.size() < max_sectors) {
    // A chain longer than the file has sectors goes round in a loop.
    if (at >= sector_count_ || out.size() >= sector_count_) {
      return Broken("扇区链越界或成环");
    }
    out.push_back(at);
    // The link is read even after the last sector wanted, so that sector too needs a readable FAT
    // slot.
    auto next = NextSector(at);
    if (!next) return tl::unexpected(next.error());
    at = *next;
  }
  return out;
}

base::Status OleFile::ReadEntries() {
  const size_t max_sectors = kMaxDirectoryBytes / sector_bytes_;
  // Asks for one sector more than allowed, so that a directory over the limit shows as such
  // instead of being silently cut. With 512-byte sectors the limit is 8192.
  auto chain = Chain(first_dir_sector_, max_sectors + 1);
  if (!chain) return tl::unexpected(chain.error());
  if (chain->size() > max_sectors) return Broken("目录过大");
  for (uint32_t sector : *chain) {
    std::string s;
    if (auto ok =
            ReadAt((uint64_t{sector} + 1) * sector_bytes_, sector_bytes_, s);
        !ok) {
      return ok;
    }
    for (size_t at = 0; at + kEntryBytes <= s.size(); at += kEntryBytes) {
      const std::string_view raw(s.data() + at, kEntryBytes);
      Entry e;
      // The stored length counts the terminating zero, in bytes.
      const size_t name_bytes = std::min<size_t>(U16(raw, 0x40), 64);
      for (size_t i = 0; i + 1 < name_bytes; i += 2) {
        e.name.push_back(static_cast<char16_t>(U16(raw, i)));
      }
      if (!e.name.empty() && e.name.back() == 0) e.name.pop_back();
      e.type = static_cast<uint8_t>(raw[0x42]);
      e.left = U32(raw, 0x44);
      e.right = U32(raw, 0x48);
      e.child = U32(raw, 0x4C);
      e.start = U32(raw, 0x74);
      e.size = U32(raw, 0x78);
      // Version 3 files may leave junk in the high half of the size.
      if (sector_bytes_ != 512) e.size |= uint64_t{U32(raw, 0x7C)} << 32;
      // Unused entries are kept as well, because the left, right and child links are positions in
      // this list.
      entries_.push_back(std::move(e));
    }
  }
  // ReadMini and ReadRootStream use entries_[0] as the root without checking again.
  if (entries_.empty() || entries_[0].type != kRoot) {
    return Broken("缺少根目录项");
  }
  return {};
}

// Rounds up to whole sectors and trims at the end: 600 bytes need (600 + 511) / 512 = 2 sectors,
// and the 1024 bytes read are cut to 600. The whole chain is checked before any content is read.
base::Result<std::string> OleFile::ReadRegular(const Entry& e, size_t n) const {
  const size_t sectors = (n + sector_bytes_ - 1) / sector_bytes_;
  auto chain = Chain(e.start, sectors);
  if (!chain) return tl::unexpected(chain.error());
  if (chain->size() < sectors) return Broken("流在结尾前中断");
  std::string out;
  for (uint32_t sector : *chain) {
    std::string s;
    if (auto ok =
            ReadAt((uint64_t{sector} + 1) * sector_bytes_, sector_bytes_, s);
        !ok) {
      return tl::unexpected(ok.error());
    }
    out += s;
  }
  out.resize(n);
  return out;
}

// Small streams are stored in 64-byte pieces inside the mini stream, which itself lies in ordinary
// sectors starting at the root entry. The two chains needed to find the pieces are loaded on first
// use and kept for later calls.
base::Result<std::string> OleFile::ReadMini(const Entry& e, size_t n) {
  if (!mini_loaded_) {
    const Entry& root = entries_[0];
    const uint64_t stream_bytes = std::min(root.size, file_size_);
    auto stream = Chain(root.start,
                        static_cast<size_t>((stream_bytes + sector_bytes_ - 1) /
                                            sector_bytes_));
    if (!stream) return tl::unexpected(stream.error());
    auto fat = first_mini_fat_ == kEndOfChain
                   ? base::Result<std::vector<uint32_t>>()
                   : Chain(first_mini_fat_, sector_count_);
    if (!fat) return tl::unexpected(fat.error());
    // Stored only once both chains are complete; after a failure mini_loaded_ stays false and the
    // next call tries again.
    mini_stream_chain_ = std::move(*stream);
    mini_fat_chain_ = std::move(*fat);
    mini_loaded_ = true;
  }
  const uint32_t per_fat_sector = sector_bytes_ / 4;
  const uint64_t mini_count =
      uint64_t{mini_stream_chain_.size()} * sector_bytes_ / kMiniSectorBytes;
  std::string out;
  uint32_t at = e.start;
  for (uint64_t steps = 0; out.size() < n; ++steps) {
    // `steps` catches loops: a valid chain cannot visit more mini sectors than the mini stream
    // holds.
    if (at >= mini_count || steps >= mini_count) {
      return Broken("小扇区链越界或成环");
    }
    // With 512-byte sectors, mini sector 10 starts at 640, which is byte 128 of the second sector
    // in the chain. As 64 divides both sector sizes, a piece never crosses a sector boundary and
    // one read is enough.
    const uint64_t pos = uint64_t{at} * kMiniSectorBytes;
    std::string s;
    if (auto ok = ReadAt((uint64_t{mini_stream_chain_[pos / sector_bytes_]} +
                          1) * sector_bytes_ +
                             pos % sector_bytes_,
                         kMiniSectorBytes, s);
        !ok) {
      return tl::unexpected(ok.error());
    }
    out += s;
    const size_t index = at / per_fat_sector;
    if (index >= mini_fat_chain_.size()) return Broken("小扇区不在小 FAT 中");
    std::string b;
    if (auto ok =
            ReadAt((uint64_t{mini_fat_chain_[index]} + 1) * sector_bytes_ +
                       (at % per_fat_sector) * 4,
                   4, b);
        !ok) {
      return tl::unexpected(ok.error());
    }
    at = U32(b, 0);
    if (at == kEndOfChain) break;
  }
  // Reached with too little data when the chain ended before `n` bytes were collected.
  if (out.size() < n) return Broken("流在结尾前中断");
  out.resize(n);
  return out;
}

base::Result<std::optional<std::string>> OleFile::ReadRootStream(
    std::string_view name, size_t max_bytes) {
  // The root's children form a tree through their left and right links;
  // a link seen before would send the walk round for ever.
  std::vector<bool> seen(entries_.size(), false);
  // Starts from the root's child and follows only left and right links. The child link of a
  // sub-storage is never followed, which keeps embedded objects out of the search.
  std::vector<uint32_t> pending = {entries_[0].child};
  while (!pending.empty()) {
    const uint32_t id = pending.back();
    pending.pop_back();
    if (id == kNoEntry) continue;
    if (id >= entries_.size() || seen[id]) return Broken("目录树损坏");
    seen[id] = true;
    const Entry& e = entries_[id];
    // Siblings are queued before the name test, so the walk does not depend on the tree being
    // sorted properly.
    pending.push_back(e.left);
    pending.push_back(e.right);
    if (e.type != kStream || !SameName(e.name, name)) continue;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(e.size, max_bytes));
    // The stream's full size decides where it is stored, not the amount requested: with a cutoff
    // of 4096, the first 16 bytes of a 100000-byte stream still come from regular sectors.
    auto data = e.size < mini_cutoff_ ? ReadMini(e, n) : ReadRegular(e, n);
    if (!data) return tl::unexpected(data.error());
    return std::optional<std::string>(std::move(*data));
  }
  return std::optional<std::string>();
}

}  // namespace legacyconv::internal
