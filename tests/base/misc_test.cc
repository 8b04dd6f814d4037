#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/files.h"
#include "base/memory.h"
#include "base/platform.h"
#include "base/stacktrace.h"
#include "testing/testing.h"

namespace base {
namespace {

TEST(FilesTest, TempDirRule) {
  testing_util::ScopedTempDir dir;
  EXPECT_EQ(TempDir(), dir.path());
  setenv("TMPDIR", "", 1);
  EXPECT_EQ(TempDir(), "/tmp");
  unsetenv("TMPDIR");
  EXPECT_EQ(TempDir(), "/tmp");
}

TEST(FilesTest, JoinPath) {
  EXPECT_EQ(JoinPath("/tmp", "a.log"), "/tmp/a.log");
  EXPECT_EQ(JoinPath("/tmp/", "/a.log"), "/tmp/a.log");
  EXPECT_EQ(JoinPath("/", "a"), "/a");
  EXPECT_EQ(JoinPath("", "a"), "a");
}

TEST(FilesTest, BaseNameAndExtension) {
  struct Case {
    std::string_view name, base, ext;
  } cases[] = {
      {"a/b.docx", "b.docx", ".docx"},
      {"B.DOCX", "B.DOCX", ".DOCX"},
      {"a.tar.gz", "a.tar.gz", ".gz"},
      {"a.d/b", "b", ""},
      {"dir/", "", ""},
      {".hidden", ".hidden", ".hidden"},
      {"报告.终稿.pptx", "报告.终稿.pptx", ".pptx"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BaseNameOf(c.name), c.base) << c.name;
    EXPECT_EQ(ExtensionOf(c.name), c.ext) << c.name;
  }
}

TEST(FilesTest, FileSizeIsZeroWhenUnreadable) {
  testing_util::ScopedTempDir dir;
  const std::string path = JoinPath(dir.path(), "five");
  auto fd = OpenAppend(path);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(WriteAll(fd->get(), "12345"));
  EXPECT_EQ(FileSize(path), 5);
  EXPECT_EQ(FileSize(JoinPath(dir.path(), "missing")), 0);
}

TEST(FilesTest, AppendCreatesWith0644AndAppends) {
  testing_util::ScopedTempDir dir;
  std::string path = JoinPath(dir.path(), "x.log");
  umask(022);
  for (const char* piece : {"one\n", "two\n"}) {
    auto fd = OpenAppend(path);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(WriteAll(fd->get(), piece));
  }
  EXPECT_EQ(*ReadFile(path), "one\ntwo\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto missing = ReadFile(JoinPath(dir.path(), "nope"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("No such file"), std::string::npos);
}

// The sanitizers bring their own allocator, which ignores mallopt.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
TEST(MemoryTest, BlocksAboveTheLibraryThresholdComeFromTheHeap) {
  // Above the largest threshold glibc picks by itself (32 MiB), below ours.
  constexpr size_t kBlock = 40 << 20;
  KeepLargeBlocksForReuse();
  const size_t mapped_before = mallinfo2().hblks;
  void* block = std::malloc(kBlock);
  ASSERT_NE(block, nullptr);
  asm volatile("" : : "r"(block) : "memory");  // keep the allocation
  const size_t mapped_with_block = mallinfo2().hblks;
  std::free(block);
  EXPECT_EQ(mapped_with_block, mapped_before);
}
#endif

TEST(PlatformTest, SpawnDetachedRunsWithoutShellOrWaiting) {
  testing_util::ScopedTempDir dir;
  // A name with shell syntax stays one argument.
  std::string target = JoinPath(dir.path(), "a b;$(x)");
  ASSERT_TRUE(SpawnDetached({"touch", target}));
  struct stat st {};
  for (int i = 0; i < 200 && stat(target.c_str(), &st) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(stat(target.c_str(), &st), 0);
  auto missing = SpawnDetached({"papertrim-no-such-program"});
  EXPECT_FALSE(missing);
}

[[gnu::noinline]] std::string TraceHere() { return StackTrace(); }

TEST(StackTraceTest, NamesTheCaller) {
  std::string trace = TraceHere();
  EXPECT_NE(trace.find("TraceHere"), std::string::npos) << trace;
  EXPECT_NE(trace.find("misc_test.cc"), std::string::npos) << trace;
}

}  // namespace
}  // namespace base
