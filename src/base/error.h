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

namespace base {

class Error {
 public:
  // A new error with its own identity and no cause.
  explicit Error(std::string message);

  // An error whose text is `prefix` followed by the cause's text, wrapping it
  // ("%w" at the end of a format). Is() looks through it to the cause.
  static Error Wrap(std::string_view prefix, const Error& cause);

  // The full text, cause included.
  const std::string& message() const { return node_->message; }
  const char* what() const { return node_->message.c_str(); }

  // The wrapped error, or nullptr.
  const Error* cause() const { return node_->cause.get(); }

  // True when this error or any error it wraps is `target` itself (the same
  // error, or a copy of it): identity, not equal text.
  bool Is(const Error& target) const;

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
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
inline tl::unexpected<Error> Fail(const Error& error) {
  return tl::unexpected<Error>(error);
}
// `return WrapFail(cause, "重组文档失败: ");`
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
