#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/platform.h"
#include "base/stacktrace.h"
#include "testing/testing.h"

namespace base {
namespace {

int ModeOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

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

TEST(FilesTest, HidePathsUnderCutsOurFoldersFromMessages) {
  const std::string dir = "/tmp/My Temp/papertrim-1000";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"zip: 写入 " + dir +
           "/ab12/out/clear/关于 报告: 终稿.docx 失败: No space",
       "zip: 写入 关于 报告: 终稿.docx 失败: No space"},
      {"open " + dir + "/ab12/input.docx: Permission denied",
       "open input.docx: Permission denied"},
      {"a " + dir + "/x/1.png\nb " + dir + "/y/2.png", "a 1.png\nb 2.png"},
      {"at the end " + dir + "/job/out.docx", "at the end out.docx"},
      // The folder itself, a neighbour that only starts like it, and a
      // message without it stay as they are.
      {"私有临时目录 " + dir + " 属于其他用户",
       "私有临时目录 " + dir + " 属于其他用户"},
      {dir + "0/x.docx", dir + "0/x.docx"},
      {"图片数据不完整", "图片数据不完整"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HidePathsUnder(c.in, dir), c.want) << c.in;
  }
  EXPECT_EQ(HidePathsUnder("a /x/y", ""), "a /x/y");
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

// The two logs append to one file in the private state folder: created for
// this user alone whatever the umask, never written through a link planted
// under its name, never blocked on a pipe.
TEST(FilesTest, AppendCreatesAPrivateFileAndAppends) {
  testing_util::ScopedTempDir dir;
  std::string path = JoinPath(dir.path(), "x.log");
  const mode_t old_mask = umask(022);
  for (const char* piece : {"one\n", "two\n"}) {
    auto fd = OpenAppend(path);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(WriteAll(fd->get(), piece));
  }
  umask(old_mask);
  EXPECT_EQ(*ReadFile(path), "one\ntwo\n");
  EXPECT_EQ(ModeOf(path), 0600);
  auto missing = ReadFile(JoinPath(dir.path(), "nope"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("No such file"), std::string::npos);

  const std::string victim = JoinPath(dir.path(), "victim");
  ASSERT_TRUE(std::ofstream(victim) << "keep");
  const std::string link = JoinPath(dir.path(), "link.log");
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  auto through_link = OpenAppend(link);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().message(),
            "open " + link + ": Too many levels of symbolic links");
  EXPECT_EQ(*ReadFile(victim), "keep");

  // A pipe without a reader fails at once instead of blocking.
  const std::string pipe = JoinPath(dir.path(), "pipe.log");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_FALSE(OpenAppend(pipe));

  // Only root can give a file away.
  if (geteuid() == 0) {
    const std::string theirs = JoinPath(dir.path(), "theirs.log");
    ASSERT_TRUE(std::ofstream(theirs) << "theirs\n");
    ASSERT_EQ(chmod(theirs.c_str(), 0666), 0);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    auto to_theirs = OpenAppend(theirs);
    ASSERT_FALSE(to_theirs);
    EXPECT_EQ(to_theirs.error().message(),
              "open " + theirs + ": 不是本用户的普通文件");
    EXPECT_EQ(*ReadFile(theirs), "theirs\n");
  }
}

// The state folder is made 0700 under umask 022 where TMPDIR says (with the
// temporary folder itself when that is missing); loose permission bits on
// our own folder are taken away; what is not a folder of ours is refused
// with its reason, and whatever it leads to stays as it was.
TEST(StateDirTest, MadePrivateOrRefused) {
  testing_util::ScopedTempDir dir;
  const mode_t old_mask = umask(022);
  const std::string state =
      JoinPath(dir.path(), "papertrim-" + std::to_string(geteuid()));
  EXPECT_EQ(StateDirPath(), state);
  auto made = StateDir();
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, state);
  EXPECT_EQ(ModeOf(state), 0700);
  ASSERT_EQ(chmod(state.c_str(), 0755), 0);
  EXPECT_TRUE(StateDir());
  EXPECT_EQ(ModeOf(state), 0700);

  const std::string elsewhere = JoinPath(dir.path(), "elsewhere");
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
  const std::string nowhere = JoinPath(dir.path(), "nowhere");
  struct Case {
    const char* name;
    std::function<void()> put;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"link to a folder",
       [&] { ASSERT_EQ(symlink(elsewhere.c_str(), state.c_str()), 0); },
       "私有临时目录 " + state + " 是符号链接，拒绝使用"},
      {"dangling link",
       [&] { ASSERT_EQ(symlink(nowhere.c_str(), state.c_str()), 0); },
       "私有临时目录 " + state + " 是符号链接，拒绝使用"},
      {"file", [&] { ASSERT_TRUE(std::ofstream(state) << "x"); },
       "私有临时目录 " + state + " 不是目录，拒绝使用"},
      {"another user's folder",
       [&] {
         ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
         ASSERT_EQ(chown(state.c_str(), 65534, 65534), 0);
       },
       "私有临时目录 " + state + " 属于其他用户，拒绝使用"},
  };
  for (const Case& c : cases) {
    // Only root can give a folder away.
    if (c.error.find("其他用户") != std::string::npos && geteuid() != 0) {
      continue;
    }
    std::filesystem::remove_all(state);
    c.put();
    auto refused = StateDir();
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().message(), c.error) << c.name;
  }
  EXPECT_EQ(ModeOf(elsewhere), 0755);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  EXPECT_FALSE(std::filesystem::exists(nowhere));

  const std::string missing_tmp = JoinPath(dir.path(), "new/tmp");
  setenv("TMPDIR", missing_tmp.c_str(), 1);
  auto in_missing = StateDir();
  ASSERT_TRUE(in_missing) << in_missing.error().message();
  EXPECT_EQ(ModeOf(*in_missing), 0700);
  umask(old_mask);
}

TEST(FilesTest, UniqueFoldersArePrivateAndNew) {
  testing_util::ScopedTempDir dir;
  auto a = MakeUniqueFolder(dir.path(), "c_");
  auto b = MakeUniqueFolder(dir.path(), "c_");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(a->starts_with(JoinPath(dir.path(), "c_")));
  EXPECT_EQ(ModeOf(*a), 0700);
  auto failed = MakeUniqueFolder(JoinPath(dir.path(), "none"), "c_");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "mkdir " + JoinPath(dir.path(), "none/c_XXXXXX") +
                ": No such file or directory");
}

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

// One holder at a time, in this process as in a child started while it is
// held (the child must not keep it when the holder lets go); a link under
// the name is refused.
TEST(PlatformTest, FileLockHasOneHolder) {
  testing_util::ScopedTempDir dir;
  const std::string path = JoinPath(dir.path(), "x.lock");
  auto first = FileLock::TryAcquire(path);
  ASSERT_TRUE(first && *first) << (first ? "held" : first.error().message());
  EXPECT_EQ(ModeOf(path), 0600);
  auto second = FileLock::TryAcquire(path);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(*second);

  ASSERT_TRUE(SpawnDetached({"sleep", "3"}));
  ASSERT_TRUE((*first)->Replace("longer text first"));
  ASSERT_TRUE((*first)->Replace("12 34\n"));
  EXPECT_EQ(*ReadFile(path), "12 34\n");
  (*first)->Release();
  EXPECT_FALSE((*first)->held());
  auto third = FileLock::TryAcquire(path);
  ASSERT_TRUE(third && *third);
  EXPECT_EQ(*ReadFile(path), "12 34\n");  // letting go keeps the text

  const std::string link = JoinPath(dir.path(), "link.lock");
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  auto through_link = FileLock::TryAcquire(link);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().message(),
            "open " + link + ": Too many levels of symbolic links");

  EXPECT_TRUE(ProcessExists(getpid()));
  EXPECT_FALSE(ProcessExists(0));
  testing_util::Child ended({"/bin/sh", "-c", ":"}, {});
  EXPECT_EQ(ended.Wait(std::chrono::seconds(10)).exit_code, 0);
  EXPECT_FALSE(ProcessExists(ended.pid()));
}

[[gnu::noinline]] std::string TraceHere() { return StackTrace(); }

TEST(StackTraceTest, NamesTheCaller) {
  std::string trace = TraceHere();
  EXPECT_NE(trace.find("TraceHere"), std::string::npos) << trace;
  EXPECT_NE(trace.find("misc_test.cc"), std::string::npos) << trace;
}

}  // namespace
}  // namespace base
