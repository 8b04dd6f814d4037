// Errors as values.
//
// An Error is a message, optionally wrapping the error that caused it. The
// message of a wrapping error already contains its cause's text (the way
// "重组文档失败: " + cause reads as one sentence), and the cause stays
// reachable, so a caller can recognise a particular failure by identity:
//
//   const Error& ErrNoImages();             // a sentinel, made once
//   ...
//   if (result.error().Is(ErrNoImages())) { ...fall back... }
//
// An error may also carry a code, the kind of failure it stands for, for
// callers that act on the kind rather than on the words (which sentence the
// user sees, whether to try again). A wrapping error reports its cause's
// code unless it is given one of its own, so the kind survives the context
// that layers add:
//
//   Error timeout("dial tcp: i/o timeout", ErrorCode::kTimeout);
//   Error::Wrap("fetch: ", timeout).code() == ErrorCode::kTimeout
//
// The message is for the user, in every language the program speaks (a
// Phrase, see base/text.h); whoever shows it picks the reader's. What the
// system or a library said in its own words ("No space left on device",
// libzip's text) may ride along as the detail, for the run log only:
//
//   Error(Say("files.no_space"), ErrorCode::kNoSpace, "write out.docx: ...")
//
// Errors are cheap to copy (one shared pointer) and immutable, so they may be
// passed between threads freely.
#ifndef PAPERTRIM_BASE_ERROR_H_
#define PAPERTRIM_BASE_ERROR_H_

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

#include "base/text.h"

namespace base {

// The kinds of failure that callers tell apart. Most errors are kNone: their
// text is all there is to them. Add a kind only for a caller that acts on it.
enum class ErrorCode {
  kNone,
  kCancelled,       // the work was stopped on request
  kTimeout,         // a time limit passed: a deadline, a connect, a wait
  kHostNotFound,    // a host name did not resolve
  kCertificate,     // the peer's certificate could not be verified
  kRefused,         // the connection was refused
  kConnectionLost,  // the connection broke off: reset, early end, broken pipe
  kProxy,           // the proxy could not be used
  kMemoryLimit,     // the work needs more memory than the process may use
  kNoSpace,         // a write found no room: the disk, a quota or a file-size
                    // limit is full
};

// "none", "cancelled", "timeout", ... for logs and test failures.
std::string_view ErrorCodeName(ErrorCode code);

class Error {
 public:
  // A new error with its own identity, no cause and the code `code`.
  explicit Error(Phrase message, ErrorCode code = ErrorCode::kNone,
                 std::string detail = "");
  // The same, with words that are the same in every language (what a
  // library said, a name).
  explicit Error(std::string message, ErrorCode code = ErrorCode::kNone,
                 std::string detail = "")
      : Error(Phrase::Same(std::move(message)), code, std::move(detail)) {}

  // An error whose text is `prefix` followed by the cause's text, wrapping it
  // ("%w" at the end of a format). Is() looks through it to the cause. Its
  // code is `code`, or the cause's code when `code` is kNone.
  static Error Wrap(const Phrase& prefix, const Error& cause,
                    ErrorCode code = ErrorCode::kNone);
  static Error Wrap(std::string_view prefix, const Error& cause,
                    ErrorCode code = ErrorCode::kNone) {
    return Wrap(Phrase::Same(std::string(prefix)), cause, code);
  }

  // The full text in `lang`, cause included. The run log and the tests read
  // it in Chinese, the language the program spoke first.
  const std::string& message(Lang lang = Lang::kZh) const {
    return node_->message.in(lang);
  }
  const Phrase& phrase() const { return node_->message; }
  const char* what() const { return message().c_str(); }

  // The kind of failure (see Wrap for a wrapping error).
  ErrorCode code() const { return node_->code; }

  // The system's or library's own words about the failure, "" when none:
  // for logs, never for the user.
  const std::string& detail() const { return node_->detail; }

  // The message, then the detail in parentheses when there is one: the text
  // a log records.
  std::string LogText() const;

  // The wrapped error, or nullptr.
  const Error* cause() const { return node_->cause.get(); }

  // True when this error or any error it wraps is `target` itself (the same
  // error, or a copy of it): identity, not equal text.
  bool Is(const Error& target) const;

 private:
  struct Node {
    Phrase message;
    std::shared_ptr<const Error> cause;
    ErrorCode code = ErrorCode::kNone;
    std::string detail;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

template <typename T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

// Helpers for return statements: `return Fail("端口 {}-{} 均被占用", a, b);`
template <typename... Args>
tl::unexpected<Error> Fail(fmt::format_string<Args...> format, Args&&... args) {
  return tl::unexpected<Error>(
      Error(fmt::format(format, std::forward<Args>(args)...)));
}
inline tl::unexpected<Error> Fail(Phrase message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
inline tl::unexpected<Error> Fail(const Error& error) {
  return tl::unexpected<Error>(error);
}
// `return WrapFail(cause, Say("rebuild.failed_prefix"));`
inline tl::unexpected<Error> WrapFail(const Error& cause,
                                      const Phrase& prefix) {
  return tl::unexpected<Error>(Error::Wrap(prefix, cause));
}
inline tl::unexpected<Error> WrapFail(const Error& cause,
                                      std::string_view prefix) {
  return tl::unexpected<Error>(Error::Wrap(prefix, cause));
}

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

#endif  // PAPERTRIM_BASE_ERROR_H_
