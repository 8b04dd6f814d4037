/*
 * Holds the light parts of handling legacy Office files: recognising them, choosing what the user
 * is told, and clearing old conversion folders. The phrase functions turn a ConverterState into a
 * message key and do not look for the converter themselves, so the caller passes the state in.
 * Convert only supplies default options to ConvertWithOptions.
 */
#include "legacyconv/legacyconv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "ooxml/package_kinds.h"

namespace legacyconv {

std::optional<std::string_view> LegacyExt(std::string_view ext) {
  if (const ooxml::PackageKind* kind = ooxml::FindPkgKindByLegacyExt(ext)) {
    return kind->ext;
  }
  return std::nullopt;
}

bool IsLegacyOLE(std::string_view head) {
  // The literal contains no zero byte, so the view, whose length is counted up to the terminator,
  // covers all 8 bytes.
  static constexpr std::string_view kOleSignature =
      "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
  return head.size() >= kOleSignature.size() && head.starts_with(kOleSignature);
}

base::Result<std::string> Convert(const std::string& path,
                                  std::string_view ext) {
  return ConvertWithOptions(path, ext, ConvertOptions{});
}

base::Phrase LegacyNote(ConverterState state) {
  switch (state) {
    case ConverterState::kReady:
      return base::Say("legacy.note_ready");
    case ConverterState::kNotInstalled:
      return base::Say("legacy.note_not_installed");
    case ConverterState::kUnsupported:
      break;
  }
  // Placed after the switch so that a value outside the enumerators still yields a phrase.
  return base::Say("legacy.note_unsupported");
}

base::Phrase LegacyHint(ConverterState state, std::string_view legacy_ext,
                        std::string_view ext) {
  switch (state) {
    case ConverterState::kReady:
      return base::Say("legacy.hint_ready", legacy_ext, ext);
    case ConverterState::kNotInstalled:
      return base::Say("legacy.hint_not_installed", legacy_ext, ext);
    case ConverterState::kUnsupported:
      break;
  }
  return base::Say("legacy.hint_unsupported", legacy_ext, ext);
}

base::Phrase ConvertingLine(ConverterState state) {
  if (state == ConverterState::kReady) {
    return base::Say("legacy.converting_ready");
  }
  return base::Say("legacy.converting_other");
}

void RemoveLeftoverFolders() {
  namespace fs = std::filesystem;
  auto state = base::StateDir();
  if (!state) return;
  std::error_code ec;
  fs::directory_iterator dir(*state, ec);
  // A state folder that cannot be opened or does not exist ends the cleanup quietly.
  if (ec) return;
  for (const auto& entry : dir) {
    const std::string name = entry.path().filename().string();
    struct stat st {};
    // Folders of this user only, never what a link points to.
    if (!name.starts_with(kFolderPrefix) ||
        ::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid()) {
      continue;
    }
    // An error code per entry lets the loop go on to the next folder when one cannot be removed.
    // remove_all deletes symbolic links inside the folder without following them.
    std::error_code remove_ec;
    fs::remove_all(entry.path(), remove_ec);
  }
}

}  // namespace legacyconv
