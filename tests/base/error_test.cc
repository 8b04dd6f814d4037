#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

const Error& ErrSentinel() {
  static const Error e("没有可压缩的图片");
  return e;
}

Result<int> Inner(bool fail) {
  if (fail) return Fail(ErrSentinel());
  return 7;
}

Result<int> Outer(bool fail) {
  auto r = Inner(fail);
  if (!r) return WrapFail(r.error(), "重组文档失败: ");
  return *r * 2;
}

TEST(ErrorTest, WrapReadsAsOneSentenceAndKeepsTheCause) {
  Error cause("zip: not a valid zip file");
  Error wrapped = Error::Wrap("打开docx失败: ", cause);
  EXPECT_EQ(wrapped.message(), "打开docx失败: zip: not a valid zip file");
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
  EXPECT_FALSE(ErrSentinel().Is(bad.error()));
}

TEST(ErrorTest, FailFormats) {
  Status s = Fail("端口 {}-{} 均被占用", 8787, 8791);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "端口 8787-8791 均被占用");
  EXPECT_EQ(s.error().cause(), nullptr);
}

}  // namespace
}  // namespace base
