// What the intake knows of legacy binary Office files (.doc, .xls, .ppt):
// their successor extensions, their OLE header, and the converter that turns
// one into an Office Open XML package.
//
//   if (auto next = legacyconv::LegacyExt(ext); next &&
//   legacyconv::IsLegacyOLE(head)) {
//     auto converted = legacyconv::Convert(upload_path, ext);
//     ... use *converted, then remove its folder (ParentOf(*converted)) ...
//   }
//
// On macOS Convert always fails with kUnsupportedText. On Linux it runs
// LibreOffice headless ("soffice", found through PATH) with a private
// profile, in a process group of its own that is killed after the time
// limit; its output goes to a log file, never to this process's streams.
#ifndef PAPERTRIM_LEGACYCONV_LEGACYCONV_H_
#define PAPERTRIM_LEGACYCONV_LEGACYCONV_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace legacyconv {

// The text every failed conversion begins with; on macOS the whole text.
inline constexpr std::string_view kUnsupportedText =
    "当前系统不支持旧版 Office 格式自动转换，请用 WPS 或 Office "
    "手动另存为新格式后重试";

// How long one conversion may run before it is killed: large decks take
// LibreOffice tens of seconds, a hung one never ends.
inline constexpr std::chrono::milliseconds kConvertTimeLimit =
    std::chrono::seconds(120);

// The extension of the package kind a legacy extension converts into
// (ooxml::kPackageKinds): ".doc" -> ".docx", ".xls" -> ".xlsx", ".ppt" ->
// ".pptx" (lower case expected); nullopt for any other extension.
std::optional<std::string_view> LegacyExt(std::string_view ext);

// True when `head` is at least 8 bytes long and begins with the OLE compound
// file signature D0 CF 11 E0 A1 B1 1A E1.
bool IsLegacyOLE(std::string_view head);

struct ConvertOptions {
  std::chrono::milliseconds time_limit = kConvertTimeLimit;
};

// Converts the legacy file at `path` (whatever its file name) of legacy
// extension `ext` (".doc", ".xls" or ".ppt") into its successor format.
// Returns the path of the converted file, which lies alone in a new folder
// under the temporary folder; the caller removes that folder. On failure
// nothing is left behind and the error text is kUnsupportedText followed by
// the reason in full-width parentheses ("（未找到 soffice…）"). Thread-safe:
// every call has its own folders and LibreOffice profile.
base::Result<std::string> Convert(const std::string& path,
                                  std::string_view ext);
base::Result<std::string> ConvertWithOptions(const std::string& path,
                                             std::string_view ext,
                                             const ConvertOptions& options);

}  // namespace legacyconv

#endif  // PAPERTRIM_LEGACYCONV_LEGACYCONV_H_
