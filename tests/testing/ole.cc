/*
 * Builds OLE compound files in memory, along with stub Word, Excel and PowerPoint streams that are
 * marked as encrypted or not. MakeOleFile numbers the directory entries first, then lays out the
 * sectors, and fills in the header last, when the start sectors it records are known. A sector
 * number is an index into one list that runs parallel to the FAT; the header stands before sector
 * 0. The stream makers only return bytes, which can serve as the data of an OleStream.
 */
#include "testing/ole.h"

#include <cstdint>
#include <map>

namespace testing_util {
namespace {

constexpr size_t kSector = 512;
constexpr size_t kMini = 64;
constexpr size_t kCutoff = 4096;
constexpr uint32_t kEnd = 0xFFFFFFFE;
constexpr uint32_t kFree = 0xFFFFFFFF;
constexpr uint32_t kFatSect = 0xFFFFFFFD;

// Stores the low 16 bits of v, low byte first: 0xA5EC becomes EC A5. The buffer must already reach
// past at + 1, as nothing here grows it.
void Put16(std::string& b, size_t at, uint32_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& b, size_t at, uint32_t v) {
  Put16(b, at, v & 0xFFFF);
  Put16(b, at + 2, v >> 16);
}
std::string U16(uint32_t v) {
  std::string b(2, '\0');
  Put16(b, 0, v);
  return b;
}
std::string U32(uint32_t v) {
  std::string b(4, '\0');
  Put32(b, 0, v);
  return b;
}

struct DirEntry {
  std::string name;
  uint8_t type;
  uint32_t start = kEnd;
  uint32_t size = 0;
  uint32_t left = kFree, right = kFree, child = kFree;
};

std::string EncodeEntry(const DirEntry& e) {
  std::string b(128, '\0');
  for (size_t i = 0; i < e.name.size() && i < 31; ++i) {
    Put16(b, 2 * i, static_cast<unsigned char>(e.name[i]));
  }
  // The length is in bytes and counts the closing zero: the 10 characters of "Root Entry" give 22.
  Put16(b, 0x40, static_cast<uint32_t>((e.name.size() + 1) * 2));
  b[0x42] = static_cast<char>(e.type);
  b[0x43] = 1;  // black
  Put32(b, 0x44, e.left);
  Put32(b, 0x48, e.right);
  Put32(b, 0x4C, e.child);
  Put32(b, 0x74, e.start);
  Put32(b, 0x78, e.size);
  return b;
}

}  // namespace

std::string MakeOleFile(const std::vector<OleStream>& streams) {
  // Entries: the root, the storages, the streams; siblings are chained
  // through their right links under each parent.
  std::vector<DirEntry> entries = {{"Root Entry", 5}};
  std::map<std::string, uint32_t> storages;
  std::map<uint32_t, uint32_t> last_child;  // parent -> last child added
  // Links are indexes, not pointers, because push_back may move the entries. For stream A in the
  // root, then B and C in storage S, the ids are root 0, A 1, S 2, B 3, C 4; the root's child is
  // 1, A's right is 2, S's child is 3 and B's right is 4.
  auto add = [&](uint32_t parent, DirEntry e) {
    const auto id = static_cast<uint32_t>(entries.size());
    entries.push_back(std::move(e));
    auto last = last_child.find(parent);
    if (last == last_child.end()) {
      entries[parent].child = id;
    } else {
      entries[last->second].right = id;
    }
    last_child[parent] = id;
    return id;
  };
  std::vector<uint32_t> stream_ids;
  for (const OleStream& s : streams) {
    uint32_t parent = 0;
    if (!s.storage.empty()) {
      auto it = storages.find(s.storage);
      if (it == storages.end()) {
        it = storages.emplace(s.storage, add(0, {s.storage, 1})).first;
      }
      parent = it->second;
    }
    stream_ids.push_back(add(parent, {s.name, 2}));
  }

  std::vector<std::string> sectors;
  std::vector<uint32_t> fat;
  // Appends data as one run of zero-padded sectors and returns the first number. Each FAT entry
  // names the following sector until the last is overwritten with kEnd: 1000 bytes placed at
  // sector 3 give fat[3] = 4 and fat[4] = kEnd.
  auto alloc = [&](const std::string& data) -> uint32_t {
    if (data.empty()) return kEnd;
    const auto start = static_cast<uint32_t>(sectors.size());
    for (size_t at = 0; at < data.size(); at += kSector) {
      std::string s = data.substr(at, kSector);
      s.resize(kSector, '\0');
      sectors.push_back(std::move(s));
      fat.push_back(static_cast<uint32_t>(sectors.size()));
    }
    fat.back() = kEnd;
    return start;
  };

  const size_t dir_sectors = (entries.size() + 3) / 4;
  // The directory takes its sectors now, four entries to each, but stays blank until the streams
  // have their start sectors; its bytes are copied in further down.
  const uint32_t dir_start = alloc(std::string(dir_sectors * kSector, '\0'));
  std::string mini_stream;
  std::vector<uint32_t> mini_fat;
  for (size_t i = 0; i < streams.size(); ++i) {
    DirEntry& e = entries[stream_ids[i]];
    const std::string& data = streams[i].data;
    e.size = static_cast<uint32_t>(data.size());
    // The limit itself counts as large: 4096 bytes get sectors of their own, 4095 go into the mini
    // stream as 64 pieces of 64 bytes.
    if (data.size() >= kCutoff) {
      e.start = alloc(data);
      continue;
    }
    if (data.empty()) continue;
    e.start = static_cast<uint32_t>(mini_stream.size() / kMini);
    for (size_t at = 0; at < data.size(); at += kMini) {
      std::string s = data.substr(at, kMini);
      s.resize(kMini, '\0');
      mini_stream += s;
      mini_fat.push_back(static_cast<uint32_t>(mini_stream.size() / kMini));
    }
    mini_fat.back() = kEnd;
  }
  // The root entry is where a reader finds the mini stream. With no small streams it keeps kEnd
  // and size 0.
  entries[0].start = alloc(mini_stream);
  entries[0].size = static_cast<uint32_t>(mini_stream.size());
  std::string mini_fat_bytes;
  for (uint32_t v : mini_fat) mini_fat_bytes += U32(v);
  const uint32_t mini_fat_start = alloc(mini_fat_bytes);
  const auto mini_fat_sectors =
      static_cast<uint32_t>((mini_fat_bytes.size() + kSector - 1) / kSector);

  std::string dir;
  for (const DirEntry& e : entries) dir += EncodeEntry(e);
  dir.resize(dir_sectors * kSector, '\0');
  for (size_t i = 0; i < dir_sectors; ++i) {
    sectors[dir_start + i] = dir.substr(i * kSector, kSector);
  }

  // The FAT covers itself too.
  size_t fat_sectors = 1;
  // A FAT sector holds 128 entries, and adding one also adds a sector to cover. 127 sectors fit
  // with one FAT sector; 128 need two, since 129 entries exceed 128.
  while (fat_sectors * (kSector / 4) < sectors.size() + fat_sectors) {
    ++fat_sectors;
  }
  const auto fat_start = static_cast<uint32_t>(sectors.size());
  for (size_t i = 0; i < fat_sectors; ++i) fat.push_back(kFatSect);
  fat.resize(fat_sectors * (kSector / 4), kFree);
  std::string fat_bytes;
  for (uint32_t v : fat) fat_bytes += U32(v);
  for (size_t i = 0; i < fat_sectors; ++i) {
    sectors.push_back(fat_bytes.substr(i * kSector, kSector));
  }

  std::string h(kSector, '\0');
  h.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
  Put16(h, 0x18, 0x3E);
  Put16(h, 0x1A, 3);
  Put16(h, 0x1C, 0xFFFE);
  // Sizes are stored as powers of two, 2^9 = 512 and 2^6 = 64, so these two lines must agree with
  // kSector and kMini.
  Put16(h, 0x1E, 9);
  Put16(h, 0x20, 6);
  Put32(h, 0x2C, static_cast<uint32_t>(fat_sectors));
  Put32(h, 0x30, dir_start);
  Put32(h, 0x38, static_cast<uint32_t>(kCutoff));
  Put32(h, 0x3C, mini_fat_start);
  Put32(h, 0x40, mini_fat_sectors);
  Put32(h, 0x44, kEnd);
  // The header has room for 109 FAT sector numbers and no further list is written, so a file must
  // stay within 109 * 128 = 13952 sectors.
  for (size_t i = 0; i < 109; ++i) {
    Put32(h, 0x4C + 4 * i,
          i < fat_sectors ? fat_start + static_cast<uint32_t>(i) : kFree);
  }
  std::string out = h;
  for (const std::string& s : sectors) out += s;
  return out;
}

std::string WordDocumentStream(bool encrypted, size_t size) {
  // The minimum of 12 keeps the flags written at 0x0A inside the buffer.
  std::string b(std::max<size_t>(size, 12), '\0');
  Put16(b, 0, 0xA5EC);
  Put16(b, 2, 0x00C1);                          // nFib of Word 97 and later
  Put16(b, 0x0A, encrypted ? 0x1300 : 0x1200);  // fEncrypted is 0x0100
  return b;
}

std::string WorkbookStream(bool encrypted) {
  // A record is its type, its data length and the data, so the 16-byte BOF body takes 20 bytes.
  auto record = [](uint32_t type, const std::string& data) {
    return U16(type) + U16(static_cast<uint32_t>(data.size())) + data;
  };
  std::string bof = U16(0x0600) + U16(0x0005) + std::string(12, '\0');
  std::string out = record(0x0809, bof);
  if (encrypted) out += record(0x002F, U16(1) + std::string(52, '\x5A'));
  out += record(0x00E1, U16(0x04B0));            // INTERFACEHDR
  out += record(0x005C, std::string(112, ' '));  // WRITEACCESS
  out += record(0x0042, U16(0x04B0));            // CODEPAGE
  out += record(0x000A, "");                     // EOF
  return out;
}

std::string CurrentUserStream(bool encrypted) {
  std::string out = U16(0) + U16(0x0FF6) + U32(0x14 + 8);
  // The first 0x14 counts the fixed fields from itself up to the name: 4 + 4 + 4 + 2 + 2 + 2 + 2 =
  // 20. The token alone depends on `encrypted`.
  out += U32(0x14) + U32(encrypted ? 0xF3D1C4DF : 0xE391C05F);
  out += U32(0) + U16(4) + U16(0x03F4) + U16(3) + U16(0);
  out += "user";
  return out;
}

}  // namespace testing_util
