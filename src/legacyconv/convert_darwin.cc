// macOS: no converter; the user saves the file in the new format.
#ifdef __APPLE__

#include "legacyconv/legacyconv.h"

namespace legacyconv {

ConverterState FindConverter() { return ConverterState::kUnsupported; }

base::Result<std::string> ConvertWithOptions(const std::string&,
                                             std::string_view,
                                             const ConvertOptions&) {
  return base::Fail(kUnsupportedText);
}

}  // namespace legacyconv

#endif  // __APPLE__
