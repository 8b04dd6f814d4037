// Expiry of jobs and orphan job folders with a moved clock, the
// housekeeping that runs them, and the count of active jobs.
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "jobs_testing.h"

namespace server {
namespace {

using jobs_testing::JobsTest;
using namespace std::chrono_literals;

class CleanupTest : public JobsTest {
 protected:
  // Registers a record with a folder holding one file.
  std::shared_ptr<JobRecord> AddJob(
      const std::string& id, bool done, base::TimePoint started,
      std::optional<base::TimePoint> ended = std::nullopt) {
    auto job = std::make_shared<JobRecord>();
    job->id = id;
    job->root_dir = base::StateDirPath() + "/papertrim_" + id;
    job->started_at = started;
    job->done = done;
    job->done_at = ended;
    std::filesystem::create_directories(job->root_dir + "/out");
    std::ofstream(job->root_dir + "/out/r.docx") << "x";
    Store().Add(job);
    return job;
  }
  bool Known(const std::string& id) { return FindJob(id) != nullptr; }
  static void MoveClock(std::chrono::nanoseconds by) {
    base::SetClockOffsetForTesting(by);
  }
};

TEST_F(CleanupTest, FinishedJobsLastOneHour) {
  std::string id =
      Submit("a.docx", CorpusBytes("docx/poi_56392.docx"), {{"mode", "clean"}});
  base::Json st = WaitDone(id);
  const std::string link = st["results"][0]["dlUrl"];
  const std::string root = JobRoot(id);

  MoveClock(59min);
  Store().CleanupOld();
  EXPECT_EQ(Get("/api/jobs/" + id).status, 200);
  EXPECT_EQ(Get(link).status, 200);

  MoveClock(61min);
  Store().CleanupOld();
  EXPECT_EQ(Get("/api/jobs/" + id).status, 404);
  EXPECT_EQ(Get(link).status, 404);
  EXPECT_FALSE(std::filesystem::exists(root));
}

TEST_F(CleanupTest, AgesOfRecords) {
  base::TimePoint now = base::Now();
  AddJob("j1", false, now - 5h - 59min);
  AddJob("j2", false, now - 6h - 1min);
  AddJob("j3", true, now - 3h, now - 59min);
  AddJob("j4", true, now - 3h, now - 61min);
  AddJob("j5", true,
         now - 61min);  // ended without an end time: its start counts
  EXPECT_EQ(server_->ActiveJobs(), 2);
  Store().CleanupOld();
  EXPECT_TRUE(Known("j1"));
  EXPECT_FALSE(Known("j2"));
  EXPECT_TRUE(Known("j3"));
  EXPECT_FALSE(Known("j4"));
  EXPECT_FALSE(Known("j5"));
  const std::string state = base::StateDirPath();
  EXPECT_FALSE(std::filesystem::exists(state + "/papertrim_j2"));
  EXPECT_TRUE(std::filesystem::exists(state + "/papertrim_j3/out/r.docx"));
  EXPECT_EQ(server_->ActiveJobs(), 1);
}

TEST_F(CleanupTest, OrphanFolders) {
  const std::string tmp = base::StateDirPath();
  std::filesystem::create_directories(tmp + "/papertrim_j100/out");
  AddJob("j200", true, base::Now(), base::Now());
  std::filesystem::create_directories(tmp + "/papertrim_cache_1");
  std::filesystem::create_directories(tmp + "/papertrim_other");
  std::ofstream(tmp + "/papertrim_jfile") << "x";

  MoveClock(5h);
  Store().CleanupOrphans();
  EXPECT_TRUE(std::filesystem::exists(tmp + "/papertrim_j100"));

  MoveClock(6h + 1min);
  Store().CleanupOrphans();
  EXPECT_FALSE(std::filesystem::exists(tmp + "/papertrim_j100"));
  EXPECT_TRUE(
      std::filesystem::exists(tmp + "/papertrim_j200"));  // its record owns it
  EXPECT_TRUE(std::filesystem::exists(tmp + "/papertrim_cache_1"));
  EXPECT_TRUE(std::filesystem::exists(tmp + "/papertrim_other"));
  EXPECT_TRUE(std::filesystem::exists(tmp + "/papertrim_jfile"));
}

// The service clears at its start what an ended service left in the state
// folder, however fresh (a kill -9 during a job left the upload and its
// cache copy for six hours, and a full disk refused every upload
// meanwhile); then the periodic clean-ups go by age.
TEST_F(CleanupTest, Housekeeping) {
  server_.reset();
  const std::string tmp = base::StateDirPath();
  auto backdate = [](const std::string& path) {
    std::filesystem::last_write_time(
        path, std::filesystem::file_time_type::clock::now() - 7h);
  };
  std::filesystem::create_directories(tmp + "/papertrim_j1/out");
  std::ofstream(tmp + "/papertrim_j1/input.docx") << "an upload";
  std::filesystem::create_directories(tmp + "/papertrim_cache_77_Xy12Ab");
  std::ofstream(tmp + "/papertrim_cache_77_Xy12Ab/alive") << "now";
  std::filesystem::create_directories(tmp + "/papertrim_other");
  // A link under a job folder's name is not followed into what it leads to.
  const std::string outside = tmp_.path() + "/outside";
  std::filesystem::create_directories(outside);
  std::ofstream(outside + "/keep.docx") << "x";
  std::filesystem::create_directory_symlink(outside, tmp + "/papertrim_j9");
  ServerOptions opt;
  opt.port = 0;
  opt.housekeeping_period = 50ms;
  auto s = Start(opt);
  ASSERT_TRUE(s);
  server_ = std::move(*s);
  EXPECT_FALSE(std::filesystem::exists(tmp + "/papertrim_j1"));
  EXPECT_FALSE(std::filesystem::exists(tmp + "/papertrim_cache_77_Xy12Ab"));
  EXPECT_TRUE(std::filesystem::exists(tmp + "/papertrim_other"));
  EXPECT_TRUE(std::filesystem::is_symlink(tmp + "/papertrim_j9"));
  EXPECT_TRUE(std::filesystem::exists(outside + "/keep.docx"));
  EXPECT_TRUE(
      std::filesystem::exists(server_->Jobs().cache().dir() + "/alive"));

  AddJob("j2", true, base::Now() - 3h, base::Now() - 2h);
  std::filesystem::create_directories(tmp + "/papertrim_j3");
  backdate(tmp + "/papertrim_j3");
  std::filesystem::create_directories(tmp + "/papertrim_j4");  // young
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((Known("j2") || std::filesystem::exists(tmp + "/papertrim_j3")) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(Known("j2"));
  EXPECT_FALSE(std::filesystem::exists(tmp + "/papertrim_j3"));
  EXPECT_TRUE(std::filesystem::exists(tmp + "/papertrim_j4"));
}

}  // namespace
}  // namespace server
