/*
 * Builds errors as immutable nodes behind shared pointers. Wrapping makes a new node that holds
 * the joined text and a copy of the cause, forming the chain that Is() walks from the outermost
 * error inwards.
 */
#include "base/error.h"

namespace base {

std::string_view ErrorCodeName(ErrorCode code) {
  switch (code) {
    case ErrorCode::kNone:
      return "none";
    case ErrorCode::kCancelled:
      return "cancelled";
    case ErrorCode::kTimeout:
      return "timeout";
    case ErrorCode::kHostNotFound:
      return "host not found";
    case ErrorCode::kCertificate:
      return "certificate";
    case ErrorCode::kRefused:
      return "refused";
    case ErrorCode::kConnectionLost:
      return "connection lost";
    case ErrorCode::kProxy:
      return "proxy";
    case ErrorCode::kMemoryLimit:
      return "memory limit";
    case ErrorCode::kNoSpace:
      return "no space";
  }
  return "unknown";
}

Error::Error(Phrase message, ErrorCode code, std::string detail)
    : node_(std::make_shared<const Node>(
          Node{std::move(message), nullptr, code, std::move(detail)})) {}

Error Error::Wrap(const Phrase& prefix, const Error& cause, ErrorCode code) {
  Phrase text = prefix + cause.phrase();
  // The cause's code already accounts for its own causes.
  if (code == ErrorCode::kNone) code = cause.code();
  // The cause's detail is carried up into the new node, so LogText() on the outermost error still
  // includes it.
  return Error(std::make_shared<const Node>(
      Node{std::move(text), std::make_shared<const Error>(cause), code,
           cause.detail()}));
}

std::string Error::LogText() const {
  if (detail().empty()) return message();
  return fmt::format("{} ({})", message(), detail());
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // Compares node pointers: a copy shares its original's node and matches, while a separately
    // built error with the same text does not.
    if (e->node_ == target.node_) return true;
  }
  return false;
}

}  // namespace base
