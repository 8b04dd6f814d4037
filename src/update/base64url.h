// Strict base64 with the URL-safe alphabet and no padding (RFC 4648,
// section 5, unpadded), the encoding of the signed update manifest.
#ifndef PAPERTRIM_UPDATE_BASE64URL_H_
#define PAPERTRIM_UPDATE_BASE64URL_H_

#include <optional>
#include <string>
#include <string_view>

namespace update {

// Decodes `text`. Returns nullopt for anything that is not the canonical
// unpadded URL-safe form: a character outside A-Z a-z 0-9 "-" "_" (so "=",
// "+", "/" and white space are refused), a length that leaves one lone
// character (length % 4 == 1), or non-zero bits in the last character beyond
// the decoded bytes.
std::optional<std::string> DecodeBase64URL(std::string_view text);

// The canonical unpadded URL-safe encoding of `bytes`.
std::string EncodeBase64URL(std::string_view bytes);

}  // namespace update

#endif  // PAPERTRIM_UPDATE_BASE64URL_H_
