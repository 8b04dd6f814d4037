/*
 * Answers extension and header questions from the package kind table and a fixed signature, and
 * hands conversion to the platform's ConvertWithOptions.
 */
#include "legacyconv/legacyconv.h"

#include "ooxml/package_kinds.h"

namespace legacyconv {

std::optional<std::string_view> LegacyExt(std::string_view ext) {
  if (const ooxml::PackageKind* kind = ooxml::FindPkgKindByLegacyExt(ext)) {
    return kind->ext;
  }
  return std::nullopt;
}

bool IsLegacyOLE(std::string_view head) {
  // No signature byte is zero, so the view built from the literal spans all eight.
  static constexpr std::string_view kOleSignature =
      "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
  return head.size() >= kOleSignature.size() && head.starts_with(kOleSignature);
}

base::Result<std::string> Convert(const std::string& path,
                                  std::string_view ext) {
  return ConvertWithOptions(path, ext, ConvertOptions{});
}

}  // namespace legacyconv
