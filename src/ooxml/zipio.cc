#include "ooxml/zipio.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/files.h"
#include "base/strings.h"

namespace ooxml {
namespace {

// Deflate levels of new entries, measured on the corpus. Text (4,653 XML
// parts, 45 MB): level 6 writes 2 % less than 5 for a quarter more time,
// still under 10 ms a megabyte; 9 another 1.6 % for three times that.
// Pictures already compressed (786 JPEG and PNG, 60 MB): level 3 writes the
// fewest bytes of levels 1 to 6, and is faster than 5 or 6.
constexpr zip_uint32_t kTextDeflateLevel = 6;
constexpr zip_uint32_t kSmallestDeflateLevel = 9;
constexpr zip_uint32_t kPictureDeflateLevel = 3;

// A picture whose own encoding already compresses it.
bool IsCompressedPicture(std::string_view name) {
  for (std::string_view ext : {".jpeg", ".jpg", ".png", ".gif"}) {
    if (name.size() >= ext.size() &&
        base::EqualsIgnoreCaseASCII(name.substr(name.size() - ext.size()),
                                    ext)) {
      return true;
    }
  }
  return false;
}
// New content from this size on is kept in a file until the archive closes.
constexpr size_t kSpillFrom = 1 << 20;
// Entries are read whole in pieces of this size: large enough that honest
// parts take few calls, small enough that an entry claiming far more than
// it holds costs little beyond what it holds.
constexpr uint64_t kReadPieceBytes = 64 * 1024;
// DOS date 1980-01-01, time 00:00:00: the earliest a DOS stamp can say.
constexpr zip_uint16_t kEarliestDosDate = (0 << 9) | (1 << 5) | 1;

std::string ZipErrorText(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  return text;
}

// Why an entry could not be read, in the user's words; libzip's own
// ("CRC error", "Zlib error") is the error's detail.
base::Phrase ReadSentence(std::string_view name, zip_error_t* ze) {
  switch (zip_error_code_zip(ze)) {
    case ZIP_ER_CRC:
      return base::Say("zip.part_checksum", name);
    case ZIP_ER_ZLIB:
    case ZIP_ER_INCONS:
    case ZIP_ER_EOF:
    case ZIP_ER_COMPRESSED_DATA:
      return base::Say("zip.part_corrupt", name);
    case ZIP_ER_COMPNOTSUPP:
      return base::Say("zip.part_method", name);
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
      return base::Say("zip.part_encrypted", name);
    default:
      return base::Say("zip.part_unreadable", name);
  }
}

base::Error ReadError(std::string_view name, zip_error_t* ze) {
  return base::Error(ReadSentence(name, ze), base::ErrorCode::kNone,
                     fmt::format("{}: {}", name, zip_error_strerror(ze)));
}

// What the user reads when writing a result fails for another reason than
// the ones base::WriteErrorSentence names.
base::Phrase WriteFailed() { return base::Say("zip.write_failed"); }

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".")
                                    : path.substr(0, slash + 1);
}

// libzip's error as the user's sentence: the system error under it (a write
// that found the disk full, a temporary file that could not be made) or
// damage in a part copied from the source; libzip's words are the detail.
base::Error ZipWriteError(zip_error_t* ze, std::string_view what) {
  const int sys =
      zip_error_system_type(ze) == ZIP_ET_SYS ? zip_error_code_system(ze) : 0;
  std::string detail = fmt::format("{}: {}", what, zip_error_strerror(ze));
  base::Phrase sentence;
  switch (zip_error_code_zip(ze)) {
    case ZIP_ER_CRC:
    case ZIP_ER_ZLIB:
    case ZIP_ER_INCONS:
    case ZIP_ER_EOF:
    case ZIP_ER_COMPNOTSUPP:
      sentence = base::Say("zip.source_part_damaged");
      break;
    default:
      sentence = base::WriteErrorSentence(sys, WriteFailed());
      break;
  }
  return base::Error(
      std::move(sentence),
      base::IsNoSpace(sys) ? base::ErrorCode::kNoSpace : base::ErrorCode::kNone,
      std::move(detail));
}

}  // namespace

bool IsSafeEntryName(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  const auto is_letter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  if (name.size() >= 2 && is_letter(name[0]) && name[1] == ':') return false;
  if (name.back() == '/') name.remove_suffix(1);  // a folder entry
  // Some producers write "\\" between folders, and unpackers on Windows
  // take it as one: both separate elements here.
  size_t start = 0;
  while (true) {
    const size_t slash = name.find_first_of("/\\", start);
    const std::string_view element = name.substr(
        start, slash == std::string_view::npos ? std::string_view::npos
                                               : slash - start);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

base::Result<ZipReader> ZipReader::Open(const std::string& path) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (za == nullptr) return base::Fail("{}", ZipErrorText(code));
  ZipReader r(za);
  zip_int64_t n = zip_get_num_entries(za, 0);
  r.entries_.reserve(n > 0 ? static_cast<size_t>(n) : 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) !=
        0) {
      continue;
    }
    ZipEntry e;
    e.index = static_cast<uint64_t>(i);
    e.name = (st.valid & ZIP_STAT_NAME) && st.name ? st.name : "";
    if (!IsSafeEntryName(e.name)) {
      r.rejected_names_.push_back(std::move(e.name));
      continue;
    }
    e.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    e.comp_size = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
    e.method = (st.valid & ZIP_STAT_COMP_METHOD)
                   ? static_cast<uint16_t>(st.comp_method)
                   : 0;
    e.mtime = (st.valid & ZIP_STAT_MTIME) ? st.mtime : 0;
    e.encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) &&
                  st.encryption_method != ZIP_EM_NONE;
    r.by_name_.emplace(e.name, r.entries_.size());  // the first one wins
    r.entries_.push_back(std::move(e));
  }
  return r;
}

ZipReader::ZipReader(ZipReader&& o) noexcept
    : za_(o.za_),
      entries_(std::move(o.entries_)),
      by_name_(std::move(o.by_name_)),
      rejected_names_(std::move(o.rejected_names_)) {
  o.za_ = nullptr;
}

ZipReader& ZipReader::operator=(ZipReader&& o) noexcept {
  if (this != &o) {
    if (za_) zip_discard(za_);
    za_ = o.za_;
    o.za_ = nullptr;
    entries_ = std::move(o.entries_);
    by_name_ = std::move(o.by_name_);
    rejected_names_ = std::move(o.rejected_names_);
  }
  return *this;
}

ZipReader::~ZipReader() {
  if (za_) zip_discard(za_);
}

const ZipEntry* ZipReader::Find(std::string_view name) const {
  auto it = by_name_.find(std::string(name));
  return it == by_name_.end() ? nullptr : &entries_[it->second];
}

int64_t ZipReader::TotalSize() const {
  // Sizes are as the archive declares them: add without overflowing.
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  uint64_t total = 0;
  for (const auto& e : entries_) {
    total = e.size > kMax - total ? kMax : total + e.size;
  }
  return static_cast<int64_t>(total);
}

base::Result<base::MemoryBudget::Reservation> ReservePart(const ZipEntry& entry,
                                                          int copies) {
  const uint64_t size = std::min(entry.size, kMaxPartBytes);
  return base::ProcessBudget().Reserve(
      static_cast<int64_t>(size) * copies,
      base::Say("zip.memory_what_part", base::TruncateRunes(entry.name, 60)));
}

base::Result<ChargedText> ReadCharged(const ZipReader& zip,
                                      const ZipEntry& entry, int copies) {
  auto memory = ReservePart(entry, copies);
  if (!memory) return tl::unexpected(memory.error());
  auto text = zip.Read(entry, /*charged=*/true);
  if (!text) return tl::unexpected(text.error());
  return ChargedText{std::move(*text), std::move(*memory)};
}

base::Result<std::string> ZipReader::Read(const ZipEntry& entry,
                                          bool charged) const {
  if (entry.size > kMaxPartBytes) {
    return base::Fail(
        base::Say("zip.part_too_large", entry.name, entry.size, kMaxPartBytes));
  }
  if (entry.size >= kRatioCheckFrom &&
      entry.size / std::max<uint64_t>(entry.comp_size, 1) >
          kMaxExpansionRatio) {
    return base::Fail(
        base::Say("zip.part_ratio", entry.name, kMaxExpansionRatio));
  }
  if (entry.encrypted) {
    return base::Fail(base::Say("zip.part_encrypted", entry.name));
  }
  zip_file_t* f = zip_fopen_index(za_, entry.index, 0);
  if (f == nullptr)
    return tl::unexpected(ReadError(entry.name, zip_get_error(za_)));
  // Reads up to the declared size, then one more byte to catch an entry
  // that holds more than it declares. The declared size is only a claim: a
  // few bytes of header can declare hundreds of megabytes in every entry, so
  // the result grows by what actually arrives (the string's own growth keeps
  // the copies linear) and nothing is set aside or zeroed for the claim;
  // unless the budget already holds the claim, when setting it aside costs
  // nothing more than what it reads (pages are touched as bytes arrive).
  const uint64_t piece_size = std::min(entry.size, kReadPieceBytes);
  auto piece = std::make_unique_for_overwrite<char[]>(piece_size);
  std::string out;
  out.reserve(charged ? entry.size : piece_size);
  uint64_t got = 0;
  while (got < entry.size) {
    zip_int64_t n =
        zip_fread(f, piece.get(), std::min(entry.size - got, piece_size));
    if (n < 0) {
      base::Error err = ReadError(entry.name, zip_file_get_error(f));
      zip_fclose(f);
      return tl::unexpected(err);
    }
    if (n == 0) break;
    out.append(piece.get(), static_cast<size_t>(n));
    got += static_cast<uint64_t>(n);
  }
  char extra;
  // The last read also checks the CRC of what came before it.
  zip_int64_t more = got == entry.size ? zip_fread(f, &extra, 1) : 0;
  if (more < 0) {
    base::Error err = ReadError(entry.name, zip_file_get_error(f));
    zip_fclose(f);
    return tl::unexpected(err);
  }
  zip_fclose(f);
  if (got != entry.size || more != 0) {
    return base::Fail(
        base::Say("zip.part_size_mismatch", entry.name, entry.size));
  }
  return out;
}

base::Result<std::shared_ptr<SpillFile>> SpillFile::Create(
    const std::string& dir) {
  std::string path = base::JoinPath(dir, ".part-XXXXXX");
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    return tl::unexpected(base::WriteError(errno, WriteFailed(), "spill file"));
  }
  return std::shared_ptr<SpillFile>(new SpillFile(std::move(path), fd));
}

SpillFile::~SpillFile() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

base::Result<SpillFile::Piece> SpillFile::Append(std::string_view bytes) {
  Piece piece{0, bytes.size()};
  {
    // Only the place is settled under the lock; pieces are written side by
    // side.
    base::MutexLock lock(&mu_);
    piece.offset = end_;
    end_ += bytes.size();
  }
  uint64_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(piece.offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return tl::unexpected(base::WriteError(n < 0 ? errno : ENOSPC,
                                             WriteFailed(), "spill write"));
    }
    done += static_cast<uint64_t>(n);
  }
  return piece;
}

base::Result<ZipWriter> ZipWriter::Create(const std::string& path) {
  auto temp = base::CreateTempFile(FolderOf(path));
  if (!temp) return tl::unexpected(temp.error());
  temp->fd.reset();
  int code = 0;
  zip_t* za = zip_open(temp->path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (za == nullptr) {
    ::unlink(temp->path.c_str());
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    base::Error e = ZipWriteError(&err, "zip_open " + path);
    zip_error_fini(&err);
    return tl::unexpected(e);
  }
  return ZipWriter(za, path, std::move(temp->path));
}

ZipWriter::ZipWriter(ZipWriter&& o) noexcept
    : za_(o.za_),
      path_(std::move(o.path_)),
      temp_(std::move(o.temp_)),
      smallest_text_(o.smallest_text_),
      buffers_(std::move(o.buffers_)),
      buffered_(o.buffered_),
      spill_(std::move(o.spill_)),
      held_(std::move(o.held_)) {
  o.za_ = nullptr;
  o.temp_.clear();
  o.DropHeld();
}

ZipWriter& ZipWriter::operator=(ZipWriter&& o) noexcept {
  if (this != &o) {
    Abandon();
    za_ = o.za_;
    o.za_ = nullptr;
    path_ = std::move(o.path_);
    temp_ = std::move(o.temp_);
    o.temp_.clear();
    smallest_text_ = o.smallest_text_;
    buffers_ = std::move(o.buffers_);
    buffered_ = o.buffered_;
    spill_ = std::move(o.spill_);
    held_ = std::move(o.held_);
    o.DropHeld();
  }
  return *this;
}

ZipWriter::~ZipWriter() { Abandon(); }

void ZipWriter::Abandon() {
  if (za_ != nullptr) {
    zip_discard(za_);
    za_ = nullptr;
  }
  // The result's own name was never written: only the temporary goes.
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
  DropHeld();
}

void ZipWriter::DropHeld() {
  buffers_.clear();
  buffered_ = 0;
  spill_.reset();
  held_.clear();
}

base::Error ZipWriter::ArchiveError(std::string_view what) const {
  return ZipWriteError(zip_get_error(za_), what);
}

base::Status ZipWriter::AddRaw(const ZipReader& src, const ZipEntry& entry,
                               std::string_view name) {
  zip_source_t* s = zip_source_zip(za_, src.raw(), entry.index, 0, 0, -1);
  if (s == nullptr) {
    return tl::unexpected(ArchiveError("zip_source_zip " + entry.name));
  }
  std::string n(name);
  zip_int64_t idx = zip_file_add(za_, n.c_str(), s, ZIP_FL_ENC_GUESS);
  if (idx < 0) {
    zip_source_free(s);
    return tl::unexpected(ArchiveError("zip_file_add " + n));
  }
  // A new entry defaults to deflate; a stored source must stay stored or
  // its raw bytes would be deflated again.
  if (entry.method == ZIP_CM_STORE) {
    zip_set_file_compression(za_, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE,
                             0);
  }
  return {};
}

base::Status ZipWriter::AddBytes(std::string_view name, std::string content,
                                 time_t mtime) {
  if (content.size() < kSpillFrom &&
      content.size() <= kMaxBufferedBytes - buffered_) {
    // The buffer must outlive zip_close, which reads it.
    buffered_ += content.size();
    buffers_.push_back(std::move(content));
    return AddView(name, buffers_.back(), mtime);
  }
  // The rest waits on disk, not in memory, until zip_close reads it: in the
  // result's own folder (as private as the result), under a short name
  // whatever the result's name.
  if (spill_ == nullptr) {
    auto made = SpillFile::Create(FolderOf(path_));
    if (!made) return tl::unexpected(made.error());
    spill_ = std::move(*made);
  }
  auto piece = spill_->Append(content);
  if (!piece) return tl::unexpected(piece.error());
  return AddSpilled(name, SpilledBytes{spill_, *piece}, mtime);
}

base::Status ZipWriter::AddFileStored(std::string_view name,
                                      const std::string& path) {
  zip_source_t* s =
      zip_source_file(za_, path.c_str(), 0, -1);  // -1: to its end
  if (s == nullptr) return tl::unexpected(ArchiveError("zip_source_file"));
  const std::string n(name);
  const zip_int64_t idx = zip_file_add(za_, n.c_str(), s, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(s);
    return tl::unexpected(ArchiveError("zip_file_add " + n));
  }
  zip_set_file_compression(za_, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE,
                           0);
  return {};
}

base::Status ZipWriter::AddSpilled(std::string_view name,
                                   const SpilledBytes& content, time_t mtime) {
  if (content.file == nullptr || content.piece.size == 0) {
    // libzip reads a file source of length 0 to the file's end.
    return AddView(name, {}, mtime);
  }
  zip_source_t* s =
      zip_source_file(za_, content.file->path().c_str(), content.piece.offset,
                      static_cast<zip_int64_t>(content.piece.size));
  if (s == nullptr) return tl::unexpected(ArchiveError("zip_source_file"));
  if (held_.empty() || held_.back() != content.file) {
    held_.push_back(content.file);
  }
  return AddSource(name, s, mtime);
}

base::Status ZipWriter::AddView(std::string_view name, std::string_view content,
                                time_t mtime) {
  zip_source_t* s = zip_source_buffer(za_, content.data(), content.size(), 0);
  if (s == nullptr) return tl::unexpected(ArchiveError("zip_source_buffer"));
  return AddSource(name, s, mtime);
}

base::Status ZipWriter::AddSource(std::string_view name, zip_source_t* s,
                                  time_t mtime) {
  std::string n(name);
  zip_int64_t idx = zip_file_add(za_, n.c_str(), s, ZIP_FL_ENC_GUESS);
  if (idx < 0) {
    zip_source_free(s);
    return tl::unexpected(ArchiveError("zip_file_add " + n));
  }
  auto i = static_cast<zip_uint64_t>(idx);
  const zip_uint32_t level = IsCompressedPicture(name) ? kPictureDeflateLevel
                             : smallest_text_          ? kSmallestDeflateLevel
                                                       : kTextDeflateLevel;
  zip_set_file_compression(za_, i, ZIP_CM_DEFLATE, level);
  if (mtime == 0) {
    zip_file_set_dostime(za_, i, 0, kEarliestDosDate, 0);
  } else {
    zip_file_set_mtime(za_, i, mtime, 0);
  }
  return {};
}

base::Status ZipWriter::Close() {
  if (za_ == nullptr) return base::Fail(base::Say("zip.closed"));
  // libzip writes no file at all for an archive without entries (and
  // removes the one Create made): the empty archive is written here.
  const bool empty = zip_get_num_entries(za_, 0) == 0;
  if (zip_close(za_) != 0) {
    // libzip removes its own temporary file; Abandon the rest.
    base::Error err = ArchiveError("zip_close " + path_);
    Abandon();
    return tl::unexpected(err);
  }
  za_ = nullptr;
  DropHeld();
  if (empty) {
    static constexpr char kEmptyZip[22] = {'P', 'K', 5, 6};
    const int fd =
        ::open(temp_.c_str(),
               O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    bool ok = fd >= 0 &&
              base::WriteAll(fd, std::string_view(kEmptyZip, sizeof kEmptyZip));
    int err = errno;
    if (fd >= 0 && ::close(fd) != 0 && ok) {
      ok = false;
      err = errno;
    }
    if (!ok) {
      Abandon();
      return tl::unexpected(
          base::WriteError(err, WriteFailed(), "write " + path_));
    }
  }
  if (::rename(temp_.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    Abandon();
    return tl::unexpected(
        base::WriteError(err, WriteFailed(), "rename to " + path_));
  }
  temp_.clear();
  return {};
}

}  // namespace ooxml
