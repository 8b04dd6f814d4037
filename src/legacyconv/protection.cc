// Telling a password-protected legacy file before LibreOffice is started:
// LibreOffice headless cannot ask for the password, spends seconds failing
// and says so only in its own log.
#include <string>
#include <string_view>

#include "legacyconv/legacyconv.h"
#include "legacyconv/ole.h"

namespace legacyconv {
namespace {

using internal::OleFile;
using internal::U16;
using internal::U32;

// Word: the file information block begins the WordDocument stream; its
// identifier and the flags word that holds fEncrypted (also set for the
// older XOR obfuscation, which needs a password as well).
constexpr uint16_t kWordIdent = 0xA5EC;
constexpr size_t kWordFlagsAt = 0x0A;
constexpr uint16_t kWordEncrypted = 0x0100;
// Excel: FILEPASS comes among the first records of the globals substream,
// which ends with EOF; 64 KiB of records is far more than any globals
// header before it.
constexpr uint16_t kExcelFilePass = 0x002F;
constexpr uint16_t kExcelEof = 0x000A;
constexpr size_t kExcelScanBytes = 64 * 1024;
// PowerPoint: the current-user record's header token says whether the
// document it points to is encrypted.
constexpr size_t kCurrentUserTokenAt = 12;
constexpr uint32_t kCurrentUserEncrypted = 0xF3D1C4DF;

bool ExcelGlobalsHaveFilePass(std::string_view records) {
  size_t at = 0;
  while (at + 4 <= records.size()) {
    const uint16_t type = U16(records, at);
    if (type == kExcelFilePass) return true;
    if (type == kExcelEof) return false;
    at += 4 + U16(records, at + 2);
  }
  return false;
}

}  // namespace

bool HasOpenPassword(const std::string& path) {
  auto ole = OleFile::Open(path);
  if (!ole) return false;
  // A stream present (with at least `min_bytes` read) that passes `test`.
  auto stream_is = [&](std::string_view name, size_t max_bytes,
                       size_t min_bytes, auto test) {
    auto got = ole->ReadRootStream(name, max_bytes);
    return got && got->has_value() && (*got)->size() >= min_bytes &&
           test(std::string_view(**got));
  };
  auto present = [](std::string_view) { return true; };
  if (stream_is("EncryptionInfo", 0, 0, present) ||
      stream_is("EncryptedSummary", 0, 0, present)) {
    return true;
  }
  if (stream_is("WordDocument", kWordFlagsAt + 2, kWordFlagsAt + 2,
                [](std::string_view fib) {
                  return U16(fib, 0) == kWordIdent &&
                         (U16(fib, kWordFlagsAt) & kWordEncrypted) != 0;
                })) {
    return true;
  }
  for (std::string_view book : {"Workbook", "Book"}) {
    if (stream_is(book, kExcelScanBytes, 0, ExcelGlobalsHaveFilePass)) {
      return true;
    }
  }
  return stream_is("Current User", kCurrentUserTokenAt + 4,
                   kCurrentUserTokenAt + 4, [](std::string_view user) {
                     return U32(user, kCurrentUserTokenAt) ==
                            kCurrentUserEncrypted;
                   });
}

}  // namespace legacyconv
