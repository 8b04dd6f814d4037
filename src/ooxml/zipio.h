// ZIP reading and writing for Office packages, over libzip.
//
// Entry names are outside input: they are only ever used as names inside a
// package, never as file-system paths. Reading an entry whole is bounded by
// our own limits (libzip does not enforce the sizes an archive declares).
#ifndef PAPERTRIM_OOXML_ZIPIO_H_
#define PAPERTRIM_OOXML_ZIPIO_H_

#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/memory.h"
#include "base/mutex.h"

struct zip;
struct zip_source;

namespace ooxml {

// Largest entry read whole into memory. Real document parts stay far below
// (a 100 MB document.xml is already extreme); pictures are capped much
// lower by the image decoders.
inline constexpr uint64_t kMaxPartBytes = 512ull << 20;
// Entries from this size on must not expand more than kMaxExpansionRatio
// times their compressed size. Deflate itself tops out near 1032:1; real
// XML reaches a few hundred at most, zip bombs the maximum.
inline constexpr uint64_t kRatioCheckFrom = 64ull << 20;
inline constexpr uint64_t kMaxExpansionRatio = 500;
// New content a ZipWriter keeps in memory until it closes, in all: enough
// for the XML parts of an ordinary package, little beside the pictures
// every task has charged to the memory budget.
inline constexpr size_t kMaxBufferedBytes = 8u << 20;

struct ZipEntry {
  uint64_t index = 0;      // position in the central directory
  std::string name;        // as stored (raw bytes)
  uint64_t size = 0;       // declared uncompressed size
  uint64_t comp_size = 0;  // compressed size
  uint16_t method = 0;     // 0 stored, 8 deflate, ...
  time_t mtime = 0;
  bool encrypted = false;
};

// An entry name that can name a part: relative, without empty, "." or ".."
// elements between "/" or "\\" (a folder entry's trailing "/" aside), NUL
// bytes or a drive letter. Any other name could make whoever
// unpacks the package write outside the folder they chose.
bool IsSafeEntryName(std::string_view name);

// A package opened for reading. Entries whose names are not safe
// (IsSafeEntryName) are left out, as if the archive did not hold them, and
// listed in rejected_names(): no reader sees them and no rebuild copies them.
// Movable, not copyable; closes on destruction.
class ZipReader {
 public:
  // Fails with libzip's text ("Not a zip archive", ...) when the file is
  // missing or not a readable ZIP.
  static base::Result<ZipReader> Open(const std::string& path);

  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  // Every entry in central-directory order (directories included).
  const std::vector<ZipEntry>& entries() const { return entries_; }
  // The names left out, in central-directory order.
  const std::vector<std::string>& rejected_names() const {
    return rejected_names_;
  }
  // The first entry of that exact name, or nullptr.
  const ZipEntry* Find(std::string_view name) const;
  // Sum of the declared uncompressed sizes.
  int64_t TotalSize() const;

  // The whole content of an entry. Fails, naming the entry, when it is
  // encrypted, corrupt (CRC, bad deflate data), larger than kMaxPartBytes,
  // expands beyond kMaxExpansionRatio, or holds more or fewer bytes than
  // declared. The memory taken follows the bytes the entry really holds, not
  // the size it declares, unless `charged`: the caller then holds the
  // declared size (at most kMaxPartBytes) from the memory budget
  // (ReservePart), and the text is set aside once at that size instead of
  // growing, which would briefly hold one and a half times as much.
  base::Result<std::string> Read(const ZipEntry& entry,
                                 bool charged = false) const;

  struct zip* raw() const {
    return za_;
  }

 private:
  explicit ZipReader(struct zip* za) : za_(za) {}
  struct zip* za_ = nullptr;
  std::vector<ZipEntry> entries_;
  std::unordered_map<std::string, size_t> by_name_;
  std::vector<std::string> rejected_names_;
};

// Holds, from the process memory budget, what work on an entry about to be
// read whole needs: `copies` times its size (at most kMaxPartBytes), for as
// long as the reservation lives. Waits for room; fails with
// ErrorCode::kMemoryLimit ("读取部件<name>约需 N MB 内存，超过内存上限 M MB")
// when it can never fit.
base::Result<base::MemoryBudget::Reservation> ReservePart(const ZipEntry& entry,
                                                          int copies);

// An entry's text read for work in memory, with what that work needs held
// from the process memory budget: `copies` times the entry's size (the text
// and what is parsed or made from it) for as long as `memory` lives. Waits
// for room; fails as ZipReader::Read does, or with ErrorCode::kMemoryLimit
// ("读取部件<name>约需 N MB 内存，超过内存上限 M MB") when it can never fit.
struct ChargedText {
  std::string text;
  base::MemoryBudget::Reservation memory;
};
base::Result<ChargedText> ReadCharged(const ZipReader& zip,
                                      const ZipEntry& entry, int copies);

// Bytes set aside on disk until an archive is written from them: one
// private file (mode 0600, ".part-" and six random characters) in a given
// folder, removed when the last owner lets go. Pieces may be appended from
// several threads at once.
class SpillFile {
 public:
  struct Piece {
    uint64_t offset = 0;
    uint64_t size = 0;
  };
  // Creates the file in `dir`. Fails with base::WriteError's sentence (the
  // system's words in its detail).
  static base::Result<std::shared_ptr<SpillFile>> Create(
      const std::string& dir);
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;
  ~SpillFile();  // removes the file

  // Writes `bytes` after every piece appended so far and says where they
  // are. Fails as Create does; the file may then hold an unused gap.
  base::Result<Piece> Append(std::string_view bytes) EXCLUDES(mu_);
  const std::string& path() const { return path_; }

 private:
  SpillFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  const std::string path_;
  const int fd_;
  base::Mutex mu_;
  uint64_t end_ GUARDED_BY(mu_) = 0;
};

// Content held in a SpillFile: empty when `file` is null.
struct SpilledBytes {
  std::shared_ptr<const SpillFile> file;
  SpillFile::Piece piece;
};

// A package written entry by entry, in the order the entries are added.
// libzip writes every entry at Close: raw copies stream from their source,
// which must stay open until then, and new content waits until then in
// memory (small parts, up to a few megabytes in all) or in a SpillFile of
// the writer's own in the archive's folder.
//
// The archive is built under a hidden temporary name in the folder of its
// path (base::CreateTempFile: short, so it fits wherever the path's own name
// fits) and renamed to the path only once Close has written it whole: no
// file of that name exists before, and a writer that fails or is given up
// leaves no file behind, neither its own nor libzip's nor a waiting part's.
//
// Write errors are Chinese sentences for the user ("磁盘空间不足" with
// ErrorCode::kNoSpace when the disk, a quota or a file-size limit is full,
// else "无法写入结果文件" or the like); libzip's and the system's own words
// are the error's detail().
class ZipWriter {
 public:
  // Makes the temporary file in the folder of `path`, so that a folder that
  // cannot be written fails here (base::CreateTempFile's errors). `path`
  // itself is not touched until Close.
  static base::Result<ZipWriter> Create(const std::string& path);

  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  // Discards an archive that was not closed, with its temporary files.
  ~ZipWriter();

  // Copies an entry's compressed bytes unchanged (method, CRC, sizes and
  // DOS time kept) under `name`.
  base::Status AddRaw(const ZipReader& src, const ZipEntry& entry,
                      std::string_view name);
  // A new entry deflated (level 3 for a JPEG, PNG or GIF by its name, which
  // its own encoding already compresses; level 6 for anything else, 9 after
  // SetSmallestText) with the given modification time
  // (0: the earliest DOS time, 1980-01-01 00:00:00). Content of 1 MiB or
  // more, and any once the writer holds kMaxBufferedBytes of new content in
  // memory, waits for Close on disk in the writer's SpillFile (removed when
  // the writer closes or goes), not in memory.
  base::Status AddBytes(std::string_view name, std::string content,
                        time_t mtime);
  // Like AddBytes, but the caller's bytes are read at Close: they must stay
  // alive and unchanged until then.
  base::Status AddView(std::string_view name, std::string_view content,
                       time_t mtime);
  // Like AddBytes for content already on disk; the writer keeps the file
  // until it closes or goes.
  base::Status AddSpilled(std::string_view name, const SpilledBytes& content,
                          time_t mtime);
  // The file at `path` as the entry `name` (UTF-8), stored as it is (for
  // content compressed already), read from disk at Close, with the file's
  // own modification time. A file that cannot be read fails Close.
  base::Status AddFileStored(std::string_view name, const std::string& path);
  // Entries added from now on that are not compressed pictures are deflated
  // at the highest level: fewest bytes, at about three times the CPU time.
  void SetSmallestText() { smallest_text_ = true; }
  // Writes the archive and renames it to `path`, replacing a file there. On
  // a failure nothing new stays: `path` is as it was before.
  base::Status Close();

 private:
  ZipWriter(struct zip* za, std::string path, std::string temp)
      : za_(za), path_(std::move(path)), temp_(std::move(temp)) {}
  // Discards the open archive (if any) and removes the temporary files.
  void Abandon();
  void DropHeld();
  base::Status AddSource(std::string_view name, zip_source* s, time_t mtime);
  // The error of a libzip call that failed on the archive.
  base::Error ArchiveError(std::string_view what) const;

  struct zip* za_ = nullptr;
  std::string path_;                  // the result's name
  std::string temp_;                  // where it is built until Close
  bool smallest_text_ = false;        // see SetSmallestText
  std::deque<std::string> buffers_;   // contents of AddBytes, until Close
  size_t buffered_ = 0;               // their bytes
  std::shared_ptr<SpillFile> spill_;  // made by the first AddBytes to spill
  // Files AddSpilled reads from, until Close.
  std::vector<std::shared_ptr<const SpillFile>> held_;
};

}  // namespace ooxml

#endif  // PAPERTRIM_OOXML_ZIPIO_H_
