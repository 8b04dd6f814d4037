// What the intake knows of legacy binary Office files (.doc, .xls, .ppt):
// their successor extensions, their OLE header, whether one is protected by
// a password, whether this system can convert them and what the user is told
// about that, and the converter that turns one into an Office Open XML
// package.
//
//   if (auto next = legacyconv::LegacyExt(ext); next &&
//   legacyconv::IsLegacyOLE(head)) {
//     if (legacyconv::HasOpenPassword(upload_path)) ... refuse at once ...
//     auto converted = legacyconv::Convert(upload_path, ext);
//     ... use *converted, then remove its folder (ParentOf(*converted)) ...
//   }
//
// On macOS Convert always fails with kUnsupportedText. On Linux it runs
// LibreOffice headless ("soffice", found through PATH) with a private
// profile, in a process group of its own that is killed after the time
// limit; its output goes to a log file, never to this process's streams, and
// never into the text the user reads.
#ifndef PAPERTRIM_LEGACYCONV_LEGACYCONV_H_
#define PAPERTRIM_LEGACYCONV_LEGACYCONV_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace legacyconv {

// Why Convert fails when the system has no converter: on macOS always, on
// Linux when LibreOffice is not installed. (Say may run while statics are
// initialised: the tables are constant data, read on first use.)
inline const base::Phrase kUnsupportedText = base::Say("legacy.unsupported");
inline const base::Phrase kNotInstalledText = base::Say("legacy.not_installed");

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

// True when the OLE compound file at `path` can only be opened with a
// password: a Word document whose file information block says it is
// encrypted, an Excel workbook with a FILEPASS record in its globals, a
// PowerPoint file with an encrypted summary or an encrypted current-user
// record, or an Office Open XML package encrypted into an OLE file (an
// "EncryptionInfo" stream). Only streams of the root storage count, so an
// embedded protected object does not make its host protected. False for
// anything else, a file that is not a compound file or one whose structure
// is broken included (the converter then says it cannot open it). Reads at
// most a few pages of the file; thread-safe.
bool HasOpenPassword(const std::string& path);

// What this system can do with legacy files.
enum class ConverterState {
  kReady,         // LibreOffice ("soffice") is found through PATH
  kNotInstalled,  // Linux without LibreOffice
  kUnsupported,   // macOS: no conversion at all
};

// The state now (PATH is searched on every call).
ConverterState FindConverter();

// What the user reads about legacy files before choosing one, for a state,
// in every language: the clause that follows "旧版 .doc/.xls/.ppt " where
// the accepted files are listed ("会用本机的 LibreOffice 自动转换" when
// ready; in English a predicate for "legacy .doc/.xls/.ppt files"), the
// hint shown for a chosen legacy file (`legacy_ext` ".xls", converted into
// `ext` ".xlsx"), and the page's status line while a legacy upload is being
// checked and converted (it names LibreOffice only when ready).
base::Phrase LegacyNote(ConverterState state);
base::Phrase LegacyHint(ConverterState state, std::string_view legacy_ext,
                        std::string_view ext);
base::Phrase ConvertingLine(ConverterState state);

struct ConvertOptions {
  std::chrono::milliseconds time_limit = kConvertTimeLimit;
  // Receives the technical reason of a failure (soffice's exit status and
  // the end of its output, at most kLogTailBytes of it) for a run log;
  // may be empty. Called on the converting thread.
  std::function<void(const std::string& line)> log;
};

// The name of every conversion folder begins with this.
inline constexpr std::string_view kFolderPrefix = "papertrim_legacy_";

// How much of soffice's own output a log line quotes (its last lines say
// why); the user never sees it.
inline constexpr size_t kLogTailBytes = 300;

// Converts the legacy file at `path` (whatever its file name) of legacy
// extension `ext` (".doc", ".xls" or ".ppt") into its successor format.
// Returns the path of the converted file, which lies alone in a new folder
// "papertrim_legacy_…" of the private state folder (base::StateDir, so that
// the service's start removes what a crash left: RemoveLeftoverFolders); the
// caller removes that folder. On failure nothing is left behind and the
// error is a sentence for the user that never quotes LibreOffice:
//   kUnsupportedText (macOS), kNotInstalledText (no soffice in PATH);
//   "LibreOffice 未能打开这个文件，它可能已损坏。可以在 Office 或 WPS 中另存为
//   .docx 后再试" when soffice fails, is killed or makes no file;
//   "LibreOffice 超过 120 秒仍未转换完成，已停止。…" at the time limit;
//   "无法准备转换: <cause>" when the folders or the process cannot be made.
// Thread-safe: every call has its own folders and LibreOffice profile.
base::Result<std::string> Convert(const std::string& path,
                                  std::string_view ext);
base::Result<std::string> ConvertWithOptions(const std::string& path,
                                             std::string_view ext,
                                             const ConvertOptions& options);

// Removes the conversion folders of the private state folder. Only for a
// process that knows no conversion of this user is running (the service's
// start, which holds the instance lock). Failures are silent.
void RemoveLeftoverFolders();

}  // namespace legacyconv

#endif  // PAPERTRIM_LEGACYCONV_LEGACYCONV_H_
