// Internal to legacyconv: a reader of the streams at the top of an OLE
// compound file (the container of .doc, .xls, .ppt and of password-protected
// Office Open XML packages), enough to look at the first bytes of a stream.
//
// The file is untrusted: every offset, sector number, chain and name is
// checked against the file's size and the limits below before it is used, and
// a broken structure is an error, never a read outside the file or an endless
// walk.
#ifndef PAPERTRIM_LEGACYCONV_OLE_H_
#define PAPERTRIM_LEGACYCONV_OLE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"

namespace legacyconv::internal {

// The directory is read whole; real documents have a few dozen entries, so
// 4 MiB (32768 entries) is far beyond any and keeps a hostile file's
// directory from filling memory.
inline constexpr size_t kMaxDirectoryBytes = 4u << 20;

// The little-endian value at `at`; the caller has checked that `b` holds it.
inline uint16_t U16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               static_cast<unsigned char>(b[at + 1]) << 8);
}
inline uint32_t U32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(U16(b, at)) |
         static_cast<uint32_t>(U16(b, at + 2)) << 16;
}

class OleFile {
 public:
  // Opens the compound file at `path` and reads its header and directory.
  // Errors: "open <path>: …", "不是 OLE 复合文件", "OLE 结构损坏: <what>".
  static base::Result<OleFile> Open(const std::string& path);

  // The first `max_bytes` bytes (fewer when the stream is shorter) of the
  // stream called `name` (ASCII; compared without regard to letter case, as
  // the format does) that lies directly in the root storage; nullopt when
  // there is none. Streams inside sub-storages (embedded objects) are never
  // found. Errors: "OLE 结构损坏: <what>" for a chain that leaves the file,
  // loops or ends early.
  base::Result<std::optional<std::string>> ReadRootStream(std::string_view name,
                                                          size_t max_bytes);

 private:
  struct Entry {
    std::u16string name;
    uint8_t type = 0;  // 1 storage, 2 stream, 5 root
    uint32_t left = 0, right = 0, child = 0;
    uint32_t start = 0;
    uint64_t size = 0;
  };

  OleFile() = default;
  base::Status ReadAt(uint64_t offset, size_t n, std::string& out) const;
  base::Result<uint32_t> NextSector(uint32_t sector) const;
  // The sectors of the chain from `start`, at most `max_sectors` of them.
  base::Result<std::vector<uint32_t>> Chain(uint32_t start,
                                            size_t max_sectors) const;
  base::Status ReadEntries();
  base::Result<std::string> ReadRegular(const Entry& e, size_t n) const;
  base::Result<std::string> ReadMini(const Entry& e, size_t n);

  base::UniqueFd fd_;
  uint64_t file_size_ = 0;
  uint32_t sector_bytes_ = 512;
  uint32_t sector_count_ = 0;  // whole sectors after the header
  uint32_t first_dir_sector_ = 0;
  uint32_t first_mini_fat_ = 0;
  uint32_t mini_cutoff_ = 4096;
  std::vector<uint32_t> fat_sectors_;  // where the FAT lies, in order
  std::vector<Entry> entries_;
  bool mini_loaded_ = false;
  std::vector<uint32_t> mini_fat_chain_;     // sectors of the mini FAT
  std::vector<uint32_t> mini_stream_chain_;  // sectors of the mini stream
};

}  // namespace legacyconv::internal

#endif  // PAPERTRIM_LEGACYCONV_OLE_H_
