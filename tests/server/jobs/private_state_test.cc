// What the service keeps on disk is for its user alone, whatever the umask
// says: with folders 0755 and files 0644 in the shared temporary folder,
// another local user listed job identifiers from the log and downloaded
// results.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "base/files.h"
#include "jobs_testing.h"

namespace server {
namespace {

namespace fs = std::filesystem;
using jobs_testing::JobsTest;
using jobs_testing::ParseJson;

int ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// The umask of the reported fault, for the test's length.
class Umask022 {
 public:
  Umask022() : old_(::umask(022)) {}
  ~Umask022() { ::umask(old_); }

 private:
  mode_t old_;
};

using PrivateStateTest = JobsTest;

TEST_F(PrivateStateTest, EveryFolderAndFileOfTheServiceIsTheUsersAlone) {
  Umask022 umask;
  const std::string state = base::StateDirPath();
  server_.reset();
  fs::remove_all(state);
  // The upload, seen while its job runs (it goes when the job ends).
  std::atomic<int> input_mode{-1};
  JobOptions jobs;
  jobs.job_task_hook = [&input_mode, state] {
    for (const auto& e : fs::directory_iterator(state)) {
      if (e.path().filename().string().starts_with("papertrim_j")) {
        input_mode = ModeOf((e.path() / "input.docx").string());
      }
    }
  };
  StartServer(std::move(jobs));
  const std::string id =
      Submit("两张图.docx", CorpusBytes("docx/tika_2pic.docx"),
             {{"mode", "balanced"}});
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(WaitDone(id)["stage"], "完成");

  EXPECT_EQ(ModeOf(state), 0700);
  EXPECT_EQ(input_mode.load(), 0600);
  const std::string root = JobRoot(id);
  EXPECT_EQ(fs::path(root).parent_path().string(), state);
  EXPECT_EQ(ModeOf(root), 0700);
  // Results and both reports, and the folders that hold them.
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string path = e.path().string();
    EXPECT_EQ(ModeOf(path), e.is_directory() ? 0700 : 0600) << path;
    if (e.is_regular_file()) ++files;
  }
  EXPECT_EQ(files, 3);  // the result, the HTML and the JSON report
  for (const char* name : {"papertrim_gui.log", "papertrim.lock"}) {
    EXPECT_EQ(ModeOf(state + "/" + name), 0600) << name;
  }
  const std::string cache = server_->Jobs().cache().dir();
  EXPECT_EQ(ModeOf(cache), 0700);
  for (const auto& e : fs::directory_iterator(cache)) {
    EXPECT_EQ(ModeOf(e.path().string()), 0600) << e.path();
  }
  // The page's log view names the file where it now is.
  EXPECT_EQ(ParseJson(Get("/api/log").body)["file"],
            state + "/papertrim_gui.log");
}

}  // namespace
}  // namespace server
