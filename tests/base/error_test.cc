/*
 * Checks what happens to an error on its way up through the callers. Each wrap puts its context in
 * front of the message, keeps the wrapped error as the cause and passes on its code unless it is
 * given one of its own. Identity is tested apart from text, by sending one shared error through
 * two small functions. The last tests cover where messages come from: system error numbers turned
 * into plain words, with the technical detail kept for the log, and format strings.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/files.h"

namespace base {
namespace {

const Error& ErrSentinel() {
  // Built once, on the first call, and then shared. Identity checks need this, because a second
  // error made from the same text would not count as the same one.
  static const Error e("没有可压缩的图片");
  return e;
}

Result<int> Inner(bool fail) {
  if (fail) return Fail(ErrSentinel());
  return 7;
}

Result<int> Outer(bool fail) {
  auto r = Inner(fail);
  // The context goes in front and the original stays reachable as the cause, which is what lets
  // the caller still recognise the sentinel.
  if (!r) return WrapFail(r.error(), "重组文档失败: ");
  // Doubling shows that the value really came through Inner: 7 becomes 14.
  return *r * 2;
}

TEST(ErrorTest, WrapReadsAsOneSentenceAndKeepsTheCause) {
  Error cause("zip: not a valid zip file");
  Error wrapped = Error::Wrap("打开docx失败: ", cause);
  EXPECT_EQ(wrapped.message(), "打开docx失败: zip: not a valid zip file");
  // Asserted, not just expected, because the next line dereferences the pointer.
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), "zip: not a valid zip file");
  EXPECT_EQ(fmt::format("{}", wrapped), wrapped.message());
}

TEST(ErrorTest, IsRecognisesIdentityThroughWrapsAndCopies) {
  auto ok = Outer(false);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 14);

  auto bad = Outer(true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "重组文档失败: 没有可压缩的图片");
  EXPECT_TRUE(bad.error().Is(ErrSentinel()));
  Error copy = bad.error();
  EXPECT_TRUE(copy.Is(ErrSentinel()));
  // Same text, other identity: not the sentinel.
  EXPECT_FALSE(Error("没有可压缩的图片").Is(ErrSentinel()));
  // The question runs one way only, from a wrapper down to its causes; the sentinel is not an
  // instance of the error that wraps it.
  EXPECT_FALSE(ErrSentinel().Is(bad.error()));
}

// The kind of a failure survives the context that layers wrap around it, so
// that a caller several layers up still acts on the kind and not the words.
TEST(ErrorTest, CodeIsKeptThroughWrapping) {
  EXPECT_EQ(Error("zip: not a valid zip file").code(), ErrorCode::kNone);
  EXPECT_EQ(Error("").code(), ErrorCode::kNone);

  const Error timeout("dial tcp: i/o timeout", ErrorCode::kTimeout);
  struct Case {
    const char* name;
    Error error;
    // The outermost code that was set: "a: " without a code, around "b: " with kProxy, around a
    // kTimeout error, reports kProxy.
    ErrorCode want;
    std::string text;
  } cases[] = {
      {"own code", timeout, ErrorCode::kTimeout, "dial tcp: i/o timeout"},
      {"wrapped once", Error::Wrap("fetch: ", timeout), ErrorCode::kTimeout,
       "fetch: dial tcp: i/o timeout"},
      {"wrapped twice",
       Error::Wrap("检查更新失败: ", Error::Wrap("fetch: ", timeout)),
       ErrorCode::kTimeout, "检查更新失败: fetch: dial tcp: i/o timeout"},
      {"the wrapper's own code wins",
       Error::Wrap("proxyconnect: ", timeout, ErrorCode::kProxy),
       ErrorCode::kProxy, "proxyconnect: dial tcp: i/o timeout"},
      {"and is what its own wrappers report",
       Error::Wrap("a: ", Error::Wrap("b: ", timeout, ErrorCode::kProxy)),
       ErrorCode::kProxy, "a: b: dial tcp: i/o timeout"},
      {"a cause without a code", Error::Wrap("a: ", Error("b")),
       ErrorCode::kNone, "a: b"},
      {"WrapFail", WrapFail(timeout, "下载: ").value(), ErrorCode::kTimeout,
       "下载: dial tcp: i/o timeout"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code(), c.want)
        << c.name << ": " << ErrorCodeName(c.error.code());
    EXPECT_EQ(c.error.message(), c.text) << c.name;
  }
  // An own code changes nothing about identity.
  EXPECT_TRUE(Error::Wrap("p: ", timeout, ErrorCode::kProxy).Is(timeout));
  // Copies keep the code.
  Error copy = Error::Wrap("fetch: ", timeout);
  EXPECT_EQ(copy.code(), ErrorCode::kTimeout);
}

// The user reads the message; the log reads the library's words as well,
// however many layers wrapped them.
TEST(ErrorTest, DetailIsKeptThroughWrappingAndOnlyTheLogShowsIt) {
  const Error full =
      WriteError(ENOSPC, Phrase::Same("无法写入结果文件"), "zip_close a.docx");
  const Error wrapped =
      Error::Wrap("方案失败: ", Error::Wrap("重组文档失败: ", full));
  // The reason for ENOSPC has replaced the phrase passed to WriteError, and the file name appears
  // only in the log text.
  EXPECT_EQ(wrapped.message(), "方案失败: 重组文档失败: 磁盘空间不足");
  EXPECT_EQ(wrapped.code(), ErrorCode::kNoSpace);
  // The detail sits two causes down, yet it is found and added once, in brackets after the whole
  // message. An error without detail, as in the last check, gets no brackets.
  EXPECT_EQ(wrapped.LogText(),
            "方案失败: 重组文档失败: 磁盘空间不足 (zip_close a.docx: " +
                std::string(std::strerror(ENOSPC)) + ")");
  EXPECT_EQ(Error("没有图片").LogText(), "没有图片");
}

TEST(ErrorTest, WriteErrorsInPlainWords) {
  struct Case {
    int err;
    const char* want;
    bool no_space;
  } cases[] = {
      {ENOSPC, "磁盘空间不足", true},  {EDQUOT, "磁盘空间不足", true},
      {EFBIG, "磁盘空间不足", true},   {EACCES, "没有写入权限", false},
      {EPERM, "没有写入权限", false},  {EROFS, "磁盘为只读", false},
      {ENOENT, "文件夹不存在", false}, {ENOTDIR, "文件夹不存在", false},
      {EIO, "无法写入", false},
  };
  for (const Case& c : cases) {
    // The passed phrase is only a fallback: of the numbers in the table, EIO alone ends up with
    // it.
    const Error e = WriteError(c.err, Phrase::Same("无法写入"), "write x");
    EXPECT_EQ(e.message(), c.want) << c.err;
    // Compares both ways, so the quota and file size errors must carry kNoSpace and the other
    // failures must not.
    EXPECT_EQ(e.code() == ErrorCode::kNoSpace, c.no_space) << c.err;
    // The system's own words are kept beside the operation's name, even where the message replaces
    // them.
    EXPECT_EQ(e.detail(), "write x: " + std::string(std::strerror(c.err)));
  }
}

TEST(ErrorTest, FailFormats) {
  Status s = Fail("端口 {}-{} 均被占用", 8787, 8791);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "端口 8787-8791 均被占用");
  // A formatted failure starts a new chain, so it has neither a cause nor a code.
  EXPECT_EQ(s.error().cause(), nullptr);
  EXPECT_EQ(s.error().code(), ErrorCode::kNone);
}

}  // namespace
}  // namespace base
