// The intake checks shared by the service and the command line, and the
// content key.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/files.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "legacyconv/legacyconv.h"
#include "ooxml/ooxml.h"
#include "ooxml/zipio.h"
#include "pipeline/files.h"
#include "pipeline/pipeline.h"

namespace pipeline {
namespace {

namespace fs = std::filesystem;

constexpr size_t kHeadBytes = 8;
constexpr size_t kHashBufferBytes = 64 * 1024;

// The refusal of a file that is no Office package (or a legacy one under a
// new name): what it seems to be decides the advice.
base::Phrase Encrypted() { return base::Say("upload.encrypted"); }
base::Phrase Damaged() { return base::Say("upload.damaged"); }

// The extension a job works with for a package kind; a kind of no row
// (a legacy container read as a package) works as the fallback kind.
std::string PkgKindExt(ooxml::PkgKind kind) {
  const ooxml::PackageKind* row = ooxml::FindPkgKind(kind);
  if (row == nullptr) row = ooxml::FindPkgKind(ooxml::kFallbackKind);
  return std::string(row->ext);
}

// The last element of a "/"-separated name, trailing slashes ignored; "/"
// for a name of slashes only, "." for "".
std::string BaseOf(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (name.empty()) return ".";
  if (name == "/") return "/";
  size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name
                                                     : name.substr(slash + 1));
}

// `line` is in the options' language.
void LogLine(const IntakeOptions& options, const std::string& line) {
  if (options.log) options.log(line);
}

void RemoveAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// A legacy binary file converted by the service: the package replaces the
// saved file. Returns the converted package's path.
base::Result<std::string> ConvertLegacy(const std::string& path,
                                        const std::string& ext,
                                        std::string_view new_ext,
                                        const IntakeOptions& options) {
  const base::Lang lang = options.lang;
  LogLine(options,
          base::SayIn(lang, "upload.log_legacy_converting", ext, new_ext));
  auto converted = options.convert_legacy(path, ext);
  if (!converted) {
    return base::WrapFail(
        converted.error(),
        base::Say("upload.legacy_convert_failed_prefix", ext));
  }
  const std::string conv_dir = fs::path(*converted).parent_path().string();
  const std::string dst =
      base::JoinPath(options.work_dir, "input_legacy" + std::string(new_ext));
  auto moved = MoveFile(*converted, dst);
  if (!conv_dir.empty()) RemoveAll(conv_dir);
  if (!moved) {
    return base::WrapFail(moved.error(),
                          base::Say("upload.converted_save_failed_prefix"));
  }
  ::unlink(path.c_str());
  LogLine(options,
          base::SayIn(lang, "upload.log_legacy_converted", BaseOf(dst)));
  return dst;
}

}  // namespace

base::Status CheckExtension(std::string_view ext, bool converts_legacy) {
  if (ooxml::PkgKindForExt(std::string(ext)) != ooxml::PkgKind::kUnknown)
    return {};
  if (!converts_legacy)
    return base::Fail(base::Say("upload.unsupported_save_anew"));
  return base::Fail(
      base::Say("upload.unsupported_kinds",
                legacyconv::LegacyNote(legacyconv::FindConverter())));
}

base::Result<Document> Admit(const std::string& path,
                             std::string_view shown_name, std::string key,
                             const IntakeOptions& options) {
  const bool converts = static_cast<bool>(options.convert_legacy);
  const base::Lang lang = options.lang;
  std::string_view shown_ext = base::ExtensionOf(shown_name);
  std::string ext = base::ToLowerASCII(shown_ext);
  if (auto ok = CheckExtension(ext, converts); !ok)
    return tl::unexpected(ok.error());

  Document doc;
  doc.path = path;
  doc.name = BaseOf(shown_name);
  if (doc.name.ends_with(shown_ext))
    doc.name.resize(doc.name.size() - shown_ext.size());
  doc.key = std::move(key);

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return base::Fail(base::Say("upload.unreadable", std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Say("upload.not_regular"));

  if (auto successor = legacyconv::LegacyExt(ext)) {
    if (legacyconv::IsLegacyOLE(ReadFileHead(path, kHeadBytes))) {
      // LibreOffice cannot ask for a password: it would fail after seconds.
      if (legacyconv::HasOpenPassword(path)) {
        LogLine(options, base::SayIn(lang, "upload.log_legacy_password", ext));
        return base::Fail(base::Say("upload.password_protected"));
      }
      if (!converts) {
        return base::Fail(base::Say("upload.legacy_save_anew", ext));
      }
      auto converted = ConvertLegacy(path, ext, *successor, options);
      if (!converted) return tl::unexpected(converted.error());
      doc.path = *converted;
      if (auto sum = ContentKeyOf(doc.path)) doc.key = *sum;
      ext = std::string(*successor);
    } else if (ooxml::PkgKind kind = ooxml::DetectPkgKind(path);
               kind != ooxml::PkgKind::kUnknown) {
      std::string as = PkgKindExt(kind);
      LogLine(options,
              base::SayIn(lang, "upload.log_misnamed_package", ext, as));
      ext = as;
    } else if (!converts) {
      // Without a converter nothing can be made of a legacy name on
      // anything but a package of a known kind.
      return base::Fail(Damaged());
    }
  }

  std::string head = ReadFileHead(doc.path, kHeadBytes);
  if (head.size() < 2 || !head.starts_with("PK")) {
    return base::Fail(legacyconv::IsLegacyOLE(head) ? Encrypted() : Damaged());
  }
  // An archive cut short (an interrupted download) starts like a whole one;
  // only its directory at the end tells, and the library's own words for
  // that are English.
  if (!ooxml::ZipReader::Open(doc.path)) return base::Fail(Damaged());
  doc.ext = ext;
  if (auto info = ooxml::DetectEmbeddedFonts(doc.path);
      info && info->has_value()) {
    doc.fonts = std::make_shared<const ooxml::FontInfo>(std::move(**info));
  }
  return doc;
}

// ---------------------------------------------------------------------------
// Content key.

base::Result<std::string> ContentKeyOf(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::Fail("open {}: {}", path, std::strerror(errno));
  base::Sha256 hash;
  std::string buf(kHashBufferBytes, '\0');
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail("read {}: {}", path, std::strerror(errno));
    if (n == 0) break;
    hash.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  std::string hex = hash.Hex();
  if (hex.empty()) return base::Fail(base::Say("upload.no_sha256"));
  return hex;
}

}  // namespace pipeline
