#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "pipeline/files.h"
#include "pipeline/pipeline.h"
#include "testing/package.h"
#include "testing/testing.h"

namespace pipeline {
namespace {

namespace fs = std::filesystem;

std::string Key(char c) { return std::string(64, c); }

// A Word package showing one picture, different for each `seed`.
std::string WriteDocx(const std::string& dir, int seed) {
  const std::string body =
      "<w:p><w:r><w:drawing><wp:inline><wp:extent cx=\"914400\" cy=\"914400\"/>"
      "<a:graphic><a:graphicData><pic:pic><pic:blipFill><a:blip "
      "r:embed=\"rIdImg\"/>"
      "</pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline></"
      "w:drawing>"
      "</w:r></w:p>";
  const std::string rels =
      "<Relationship Id=\"rIdImg\" Type=\"http://schemas.openxmlformats.org/"
      "officeDocument/2006/relationships/image\" Target=\"media/image1.png\"/>";
  const std::string path = dir + "/in" + std::to_string(seed) + ".docx";
  testing_util::WritePackage(
      path, testing_util::MinimalDocx(body, rels,
                                      {{"word/media/image1.png",
                                        testing_util::TinyPng(8 + seed, 8)}}));
  return path;
}

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

int ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

void SetModTime(const std::string& path, std::chrono::seconds age) {
  const auto when = std::chrono::system_clock::now() - age;
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch());
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(secs.count());
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
      << path;
}

// A cache of its own in this process's cache folder of a private temporary
// folder.
class CacheTest : public ::testing::Test {
 protected:
  // Acquires a Word package's analysis.
  base::Result<AnalysisCache::Handle> Acquire(
      const std::string& key, const std::string& input, int workers,
      const planner::ProgressFunc& progress) {
    return cache_.Acquire(key, input, ".docx", workers, progress);
  }
  // Acquires and gives back at once; returns whether it came from the cache.
  bool Use(const std::string& key, const std::string& input) {
    auto got = Acquire(key, input, 2, nullptr);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message());
    if (!got) return false;
    cache_.Release(got->key);
    return got->from_cache;
  }
  std::vector<std::string> Keys() {
    std::vector<std::string> out;
    for (const auto& e : cache_.Entries()) out.push_back(e.key);
    return out;
  }
  const std::string& Dir() const { return cache_.dir(); }

  testing_util::ScopedTempDir tmp_;  // first: TMPDIR for the cache's folder
  AnalysisCache cache_{DefaultCacheDir()};
};

TEST_F(CacheTest, SecondJobOnTheSameContentTakesTheAnalysisWithoutProgress) {
  const std::string input = WriteDocx(tmp_.path(), 1);
  std::atomic<int> calls{0};
  std::atomic<int> last_done{-1};
  planner::ProgressFunc progress = [&](std::string_view stage, int done,
                                       int total) {
    EXPECT_EQ(stage, "analyze");
    EXPECT_EQ(total, 1);
    ++calls;
    last_done = std::max(last_done.load(), done);
  };

  auto first = Acquire(Key('a'), input, 2, progress);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_FALSE(first->from_cache);
  EXPECT_EQ(first->key, Key('a'));
  EXPECT_GT(calls.load(), 0);
  EXPECT_EQ(last_done.load(), 1);
  const std::string copy = Dir() + "/" + Key('a') + ".docx";
  EXPECT_EQ(first->sh->input_path, copy);
  EXPECT_EQ(first->sh->preloaded.size(), 1u);
  EXPECT_EQ(base::ReadFile(copy).value(), base::ReadFile(input).value());
  EXPECT_EQ(ModeOf(Dir()), 0755);
  EXPECT_EQ(ModeOf(copy), 0600);  // private, like the temporary file it was
  // Only the finished copy: no temporary file stays behind.
  EXPECT_EQ(FilesIn(Dir()), std::vector<std::string>{Key('a') + ".docx"});

  calls = 0;
  fs::remove(input);  // a hit neither copies nor analyses
  auto second = Acquire(Key('a'), input, 2, progress);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_TRUE(second->from_cache);
  EXPECT_EQ(second->sh.get(), first->sh.get());
  EXPECT_EQ(calls.load(), 0);
  ASSERT_EQ(cache_.Entries().size(), 1u);
  EXPECT_EQ(cache_.Entries()[0].users, 2);

  cache_.Release(first->key);
  cache_.Release(second->key);
  cache_.Release(second->key);  // one too many: stays at 0
  cache_.Release(Key('z'));     // unknown: ignored
  ASSERT_EQ(cache_.Entries().size(), 1u);
  EXPECT_EQ(cache_.Entries()[0].users, 0);
  EXPECT_TRUE(fs::exists(copy));  // kept for later jobs
}

TEST_F(CacheTest, EvictsTheLeastRecentlyTakenIdleEntryAndItsCopy) {
  const std::string a = WriteDocx(tmp_.path(), 1);
  const std::string b = WriteDocx(tmp_.path(), 2);
  const std::string c = WriteDocx(tmp_.path(), 3);
  EXPECT_FALSE(Use(Key('a'), a));
  EXPECT_FALSE(Use(Key('b'), b));
  EXPECT_TRUE(Use(Key('a'), a));  // a is now taken more recently than b
  EXPECT_EQ(Keys(), (std::vector<std::string>{Key('b'), Key('a')}));

  EXPECT_FALSE(Use(Key('c'), c));
  EXPECT_EQ(Keys(), (std::vector<std::string>{Key('a'), Key('c')}));
  EXPECT_EQ(FilesIn(Dir()),
            (std::vector<std::string>{Key('a') + ".docx", Key('c') + ".docx"}));

  // An evicted content is analysed afresh.
  EXPECT_FALSE(Use(Key('b'), b));
  EXPECT_EQ(Keys(), (std::vector<std::string>{Key('c'), Key('b')}));
}

TEST_F(CacheTest, EntriesInUseAreNeverEvicted) {
  std::vector<AnalysisCache::Handle> held;
  for (int i = 0; i < 3; ++i) {
    auto got = Acquire(Key('a' + i), WriteDocx(tmp_.path(), i), 0, nullptr);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    held.push_back(*got);
  }
  EXPECT_EQ(Keys().size(), 3u);

  cache_.Release(Key('a'));
  EXPECT_FALSE(
      Use(Key('d'), WriteDocx(tmp_.path(), 3)));  // evicts only the idle a
  EXPECT_EQ(Keys(), (std::vector<std::string>{Key('b'), Key('c'), Key('d')}));
  EXPECT_FALSE(fs::exists(Dir() + "/" + Key('a') + ".docx"));
  // The analyses of entries in use still read their copies.
  EXPECT_TRUE(fs::exists(held[1].sh->input_path));
  EXPECT_TRUE(fs::exists(held[2].sh->input_path));

  // Once all are idle, adding one leaves two.
  cache_.Release(Key('b'));
  cache_.Release(Key('c'));
  EXPECT_FALSE(Use(Key('e'), WriteDocx(tmp_.path(), 4)));
  EXPECT_EQ(Keys(), (std::vector<std::string>{Key('d'), Key('e')}));
  EXPECT_EQ(FilesIn(Dir()),
            (std::vector<std::string>{Key('d') + ".docx", Key('e') + ".docx"}));
}

TEST_F(CacheTest, FailuresLeaveNoEntryAndNoCopy) {
  // The analysis fails: Prepare's error as it is, the copy deleted.
  const std::string junk = tmp_.path() + "/junk.docx";
  ASSERT_TRUE(std::ofstream(junk) << "not a zip package");
  auto bad = Acquire(Key('a'), junk, 0, nullptr);
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().message().starts_with("写分析缓存失败"));
  EXPECT_TRUE(Keys().empty());
  EXPECT_TRUE(FilesIn(Dir()).empty());

  // The copy fails: the source is missing.
  auto missing = Acquire(Key('b'), tmp_.path() + "/nowhere.docx", 0, nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "写分析缓存失败: open " + tmp_.path() +
                "/nowhere.docx: No such file or directory");
  ASSERT_NE(missing.error().cause(), nullptr);
  EXPECT_TRUE(FilesIn(Dir()).empty());

  // The cache folder cannot be created: a file stands in its place.
  fs::remove_all(Dir());
  ASSERT_TRUE(std::ofstream(Dir()) << "x");
  cache_.Heartbeat();  // skipped silently
  auto blocked = Acquire(Key('c'), WriteDocx(tmp_.path(), 1), 0, nullptr);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message(),
            "写分析缓存失败: mkdir " + Dir() + ": Not a directory");
  EXPECT_TRUE(Keys().empty());
}

TEST_F(CacheTest, ASecondAnalysisOfTheSameContentAdoptsTheFirstEntry) {
  const std::string input = WriteDocx(tmp_.path(), 1);
  std::promise<void> started, go;
  std::shared_future<void> go_future = go.get_future().share();
  std::atomic<bool> first_call{true};
  // The slow job stops at its first progress report, after its copy was made.
  planner::ProgressFunc slow = [&](std::string_view, int, int) {
    if (first_call.exchange(false)) {
      started.set_value();
      go_future.wait();
    }
  };
  auto slow_job = std::async(std::launch::async,
                             [&] { return Acquire(Key('a'), input, 2, slow); });
  started.get_future().wait();

  auto fast = Acquire(Key('a'), input, 2, nullptr);
  ASSERT_TRUE(fast.has_value()) << fast.error().message();
  EXPECT_FALSE(fast->from_cache);
  go.set_value();
  auto late = slow_job.get();
  ASSERT_TRUE(late.has_value()) << late.error().message();
  EXPECT_FALSE(late->from_cache);
  EXPECT_EQ(late->sh.get(), fast->sh.get());  // its own analysis is dropped
  ASSERT_EQ(cache_.Entries().size(), 1u);
  EXPECT_EQ(cache_.Entries()[0].users, 2);
  cache_.Release(fast->key);
  cache_.Release(late->key);
}

TEST_F(CacheTest, HeartbeatAndCleanupOfStaleFolders) {
  cache_.Heartbeat();
  const std::string alive = Dir() + "/alive";
  ASSERT_TRUE(fs::exists(alive));
  EXPECT_EQ(ModeOf(Dir()), 0755);
  EXPECT_EQ(ModeOf(alive), 0644);
  static const RE2 kRFC3339(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))");
  EXPECT_TRUE(RE2::FullMatch(base::ReadFile(alive).value(), kRFC3339))
      << base::ReadFile(alive).value();

  using std::chrono::hours;
  using std::chrono::minutes;
  struct Case {
    std::string name;
    bool with_alive;
    std::chrono::seconds age;  // of "alive", or of the folder without one
    bool kept;
  };
  const std::vector<Case> cases = {
      {"papertrim_cache_101", true, minutes(31), false},
      {"papertrim_cache_102", true, minutes(29), true},
      {"papertrim_cache_103", false, hours(2), false},
      {"papertrim_cache_104", false, minutes(50), true},
      {"papertrim_cache_105", true, hours(3),
       false},  // a fresh folder, an old heartbeat
      {"papertrim_j105", false, hours(2), true},  // not a cache folder
  };
  for (const auto& c : cases) {
    const std::string dir = tmp_.path() + "/" + c.name;
    fs::create_directory(dir);
    std::ofstream(dir + "/x.docx") << "copy";
    if (c.with_alive) {
      std::ofstream(dir + "/alive") << "2020-01-01T00:00:00Z";
      SetModTime(dir + "/alive", c.age);
    } else {
      SetModTime(dir, c.age);
    }
  }
  const std::string plain_file = tmp_.path() + "/papertrim_cache_106";
  std::ofstream(plain_file) << "a file, not a folder";
  SetModTime(plain_file, hours(5));

  CleanupOldCaches();
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(tmp_.path() + "/" + c.name), c.kept) << c.name;
  }
  EXPECT_TRUE(fs::exists(plain_file));
  EXPECT_TRUE(fs::exists(alive));  // this process's own folder
}

TEST_F(CacheTest, CopyFileAtomicLeavesNoPartFileOnFailure) {
  const std::string src = tmp_.path() + "/src.bin";
  std::string data(3 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(std::ofstream(src, std::ios::binary) << data);

  const std::string folder = tmp_.path() + "/a/b";
  ASSERT_TRUE(CopyFileAtomic(src, folder + "/dst.docx").has_value());
  EXPECT_EQ(base::ReadFile(folder + "/dst.docx").value(), data);
  EXPECT_EQ(ModeOf(tmp_.path() + "/a"), 0755);
  // Replaces a file that is there already.
  ASSERT_TRUE(std::ofstream(src) << "short");
  ASSERT_TRUE(CopyFileAtomic(src, folder + "/dst.docx").has_value());
  EXPECT_EQ(base::ReadFile(folder + "/dst.docx").value(), "short");

  // A missing source, and a destination that is a folder (the rename fails).
  fs::create_directory(folder + "/taken");
  auto no_src = CopyFileAtomic(tmp_.path() + "/none", folder + "/x.docx");
  ASSERT_FALSE(no_src.has_value());
  EXPECT_EQ(no_src.error().message(),
            "open " + tmp_.path() + "/none: No such file or directory");
  auto no_rename = CopyFileAtomic(src, folder + "/taken");
  ASSERT_FALSE(no_rename.has_value());
  EXPECT_TRUE(no_rename.error().message().starts_with("rename "))
      << no_rename.error().message();
  EXPECT_EQ(FilesIn(folder), (std::vector<std::string>{"dst.docx", "taken"}));
  EXPECT_TRUE(FilesIn(folder + "/taken").empty());
}

}  // namespace
}  // namespace pipeline
