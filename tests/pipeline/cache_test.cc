#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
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
  EXPECT_EQ(ModeOf(Dir()), 0700);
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

TEST_F(CacheTest, EndingJobsLeaveAtMostTwoIdleEntriesAndCopies) {
  // Four jobs on different files at once: none can be evicted while it runs.
  std::vector<AnalysisCache::Handle> held;
  for (int i = 0; i < 4; ++i) {
    auto got = Acquire(Key('a' + i), WriteDocx(tmp_.path(), i), 0, nullptr);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    held.push_back(*got);
  }
  ASSERT_EQ(Keys().size(), 4u);

  // They end in another order than they started; each end keeps the two
  // most recently taken idle entries, whatever still runs.
  std::weak_ptr<const planner::Shared> first = held[0].sh;
  const std::vector<std::pair<char, std::vector<char>>> steps = {
      {'c', {'a', 'b', 'c', 'd'}},
      {'a', {'a', 'b', 'c', 'd'}},
      {'d', {'b', 'c', 'd'}},  // a, c and d idle: a goes
      {'b', {'c', 'd'}},
  };
  for (const auto& [ends, left] : steps) {
    SCOPED_TRACE(std::string("job ") + ends + " ends");
    held[ends - 'a'].sh.reset();  // as a job drops the analysis first
    cache_.Release(Key(ends));
    std::vector<std::string> want_keys, want_files;
    for (char k : left) {
      want_keys.push_back(Key(k));
      want_files.push_back(Key(k) + ".docx");
    }
    EXPECT_EQ(Keys(), want_keys);
    EXPECT_EQ(FilesIn(Dir()), want_files);
  }
  EXPECT_TRUE(first.expired()) << "the evicted analysis is still held";
  for (const auto& e : cache_.Entries()) EXPECT_EQ(e.users, 0);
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

// The cache folder is made afresh in the private state folder, never one
// that was there before, and the heartbeat never writes through a link
// planted as "alive" (a victim file was overwritten that way).
TEST_F(CacheTest, FolderIsNewAndHeartbeatWritesThroughNoLink) {
  const mode_t old_mask = umask(022);
  const std::string state = base::StateDirPath();
  const std::string pid_name = "papertrim_cache_" + std::to_string(getpid());
  EXPECT_EQ(fs::path(Dir()).parent_path().string(), state);
  EXPECT_TRUE(fs::path(Dir()).filename().string().starts_with(pid_name + "_"))
      << Dir();
  cache_.Heartbeat();
  const std::string alive = Dir() + "/alive";
  EXPECT_EQ(ModeOf(Dir()), 0700);
  EXPECT_EQ(ModeOf(alive), 0600);
  static const RE2 kRFC3339(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))");
  EXPECT_TRUE(RE2::FullMatch(base::ReadFile(alive).value(), kRFC3339))
      << base::ReadFile(alive).value();

  const std::string victim = tmp_.path() + "/victim";
  ASSERT_TRUE(std::ofstream(victim) << "precious");
  const std::string elsewhere = tmp_.path() + "/elsewhere";
  fs::create_directory(elsewhere);
  // The name an earlier process of the same id used, with a planted link.
  const std::string taken = state + "/" + pid_name;
  fs::create_directory(taken);
  fs::create_symlink(victim, taken + "/alive");
  const std::string fresh = DefaultCacheDir();
  EXPECT_NE(fresh, taken);
  EXPECT_NE(fresh, Dir());
  EXPECT_TRUE(fs::is_directory(fresh));
  // Even a cache told to use that folder writes nothing through the link;
  // one whose folder is a link does not use it at all.
  AnalysisCache planted(taken);
  planted.Heartbeat();
  const std::string linked_dir = state + "/papertrim_cache_link";
  fs::create_directory_symlink(elsewhere, linked_dir);
  AnalysisCache linked(linked_dir);
  linked.Heartbeat();
  auto refused =
      linked.Acquire(Key('a'), WriteDocx(tmp_.path(), 1), ".docx", 0, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "写分析缓存失败: mkdir " + linked_dir + ": Not a directory");
  umask(old_mask);

  EXPECT_EQ(base::ReadFile(victim).value(), "precious");
  EXPECT_TRUE(fs::is_symlink(taken + "/alive"));
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// The service holds the instance lock when it calls this: every other cache
// folder of the state folder is left from a process that ended, whatever its
// age. Anything that is not such a folder of ours stays.
TEST_F(CacheTest, RemoveOrphanCachesKeepsOnlyItsOwnFolder) {
  cache_.Heartbeat();
  const std::string state = base::StateDirPath();
  const std::string outside = tmp_.path() + "/outside";
  fs::create_directory(outside);
  ASSERT_TRUE(std::ofstream(outside + "/keep.docx") << "x");
  struct Case {
    std::string name;
    std::function<void(const std::string&)> put;
    bool kept;
  };
  auto folder = [](const std::string& path) {
    fs::create_directory(path);
    ASSERT_TRUE(std::ofstream(path + "/copy.docx") << "copy");
  };
  std::vector<Case> cases = {
      {"papertrim_cache_101",
       [&](const std::string& p) {
         folder(p);
         ASSERT_TRUE(std::ofstream(p + "/alive") << "now");  // fresh heartbeat
       },
       false},
      {"papertrim_cache_102_Ab3xYz", folder, false},
      {"papertrim_j105", folder, true},
      {"papertrim_cache_106",
       [](const std::string& p) { ASSERT_TRUE(std::ofstream(p) << "a file"); },
       true},
      {"papertrim_cache_107",
       [&](const std::string& p) { fs::create_directory_symlink(outside, p); },
       true},
  };
  // Only root can give a folder away.
  if (geteuid() == 0) {
    cases.push_back({"papertrim_cache_108",
                     [&](const std::string& p) {
                       folder(p);
                       ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
                     },
                     true});
  }
  for (const Case& c : cases) c.put(state + "/" + c.name);

  RemoveOrphanCaches(Dir());
  for (const Case& c : cases) {
    EXPECT_EQ(fs::symlink_status(state + "/" + c.name).type() !=
                  fs::file_type::not_found,
              c.kept)
        << c.name;
  }
  EXPECT_TRUE(fs::exists(Dir() + "/alive"));  // this process's own folder
  EXPECT_TRUE(fs::exists(outside + "/keep.docx"));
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
