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
  static constexpr std::string_view kOleSignature =
      "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
  return head.size() >= kOleSignature.size() && head.starts_with(kOleSignature);
}

base::Result<std::string> Convert(const std::string& path,
                                  std::string_view ext) {
  return ConvertWithOptions(path, ext, ConvertOptions{});
}

std::string_view LegacyNote(ConverterState state) {
  switch (state) {
    case ConverterState::kReady:
      return "会用本机的 LibreOffice 自动转换";
    case ConverterState::kNotInstalled:
      return "需本机安装 LibreOffice 才能自动转换，或先用 WPS/Office "
             "另存为新格式";
    case ConverterState::kUnsupported:
      break;
  }
  return "需先用 WPS 或 Office 另存为新格式";
}

std::string LegacyHint(ConverterState state, std::string_view legacy_ext,
                       std::string_view ext) {
  switch (state) {
    case ConverterState::kReady:
      return fmt::format(
          "检测到旧版 {}：将用本机的 LibreOffice 自动转换为 {} "
          "处理，转换后即可压缩或清信息",
          legacy_ext, ext);
    case ConverterState::kNotInstalled:
      return fmt::format(
          "检测到旧版 {}：本机未安装 LibreOffice，无法自动转换。请安装 "
          "LibreOffice，或用 WPS/Office 另存为 {} 后再选择",
          legacy_ext, ext);
    case ConverterState::kUnsupported:
      break;
  }
  return fmt::format(
      "检测到旧版 {}：当前系统不能自动转换，请用 WPS 或 Office 另存为 {} "
      "后再选择",
      legacy_ext, ext);
}

std::string_view ConvertingLine(ConverterState state) {
  if (state == ConverterState::kReady) {
    return "正在把旧版文件转换为新格式（LibreOffice，通常需要 10 秒左右）…";
  }
  return "文件已上传，正在检查…";
}

void RemoveLeftoverFolders() {
  namespace fs = std::filesystem;
  auto state = base::StateDir();
  if (!state) return;
  std::error_code ec;
  fs::directory_iterator dir(*state, ec);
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
    std::error_code remove_ec;
    fs::remove_all(entry.path(), remove_ec);
  }
}

}  // namespace legacyconv
