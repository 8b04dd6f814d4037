// Cancelling a job and deleting its files through the real service: a job
// held in its preset tasks or in the queue by a test hook is stopped, its
// folder goes, its threads end; a finished job's files and record go at
// once.
#include <filesystem>
#include <future>

#include "jobs_testing.h"

namespace server {
namespace {

using jobs_testing::JobsTest;
using jobs_testing::ParseJson;

constexpr char kDoc[] = "docx/markitdown_test.docx";

class CancelTest : public JobsTest {
 protected:
  testing_util::HttpReply Send(const std::string& method,
                               const std::string& target) {
    return testing_util::Request(port_, method, target,
                                 "127.0.0.1:" + std::to_string(port_));
  }
  testing_util::HttpReply Cancel(const std::string& id) {
    return Send("POST", "/api/jobs/" + id + "/cancel");
  }
  testing_util::HttpReply Delete(const std::string& id) {
    return Send("DELETE", "/api/jobs/" + id);
  }
  // Holds every task of the kind the hook is given to until Release.
  struct Gate {
    std::shared_ptr<std::promise<void>> go =
        std::make_shared<std::promise<void>>();
    std::shared_future<void> ready = go->get_future().share();
    std::shared_ptr<std::atomic<int>> entered =
        std::make_shared<std::atomic<int>>(0);
    void Release() { go->set_value(); }
    void WaitEntered(int n) {
      while (*entered < n)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  // Starts the service and a job of mode "all" whose three preset tasks
  // `gate` holds; returns once all three are held.
  std::string StartHeldJob(Gate& gate) {
    JobOptions jobs;
    jobs.preset_task_hook = [ready = gate.ready, entered = gate.entered](int) {
      ++*entered;
      ready.wait();
    };
    StartServer(std::move(jobs));
    std::string id = Submit("a.docx", CorpusBytes(kDoc));
    gate.WaitEntered(3);
    return id;
  }
};

// A running job held in its preset tasks: the cancel answers at once, the
// status says so until the tasks let go; then the job ends as "已取消" with
// its folder gone and no download left, and a second cancel is refused.
TEST_F(CancelTest, RunningJobStopsAndItsFolderGoes) {
  Gate gate;
  std::string id = StartHeldJob(gate);
  const std::string root = JobRoot(id);
  ASSERT_TRUE(std::filesystem::exists(root));

  auto r = Cancel(id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}");
  base::Json st = ParseJson(StatusText(id));
  EXPECT_EQ(st["done"], false);
  EXPECT_EQ(st["stage"], "正在取消…");

  gate.Release();
  st = WaitDone(id);
  EXPECT_EQ(st["stage"], "已取消");
  EXPECT_EQ(st["error"], "已取消");
  EXPECT_EQ(st["pct"], 100);
  ASSERT_EQ(st["results"].size(), 3u) << st.dump();
  for (const base::Json& e : st["results"]) {
    EXPECT_EQ(e["error"], "已取消");
    EXPECT_EQ(e["dlUrl"], "");
    EXPECT_EQ(e["reportUrl"], "");
  }
  EXPECT_TRUE(WaitIdle());  // the job's threads ended
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_EQ(server_->ActiveJobs(), 0);
  EXPECT_TRUE(LogHas("任务 " + id + " 收到取消请求"));
  EXPECT_TRUE(LogHas("任务 " + id + " 已取消，文件已删除"));

  r = Cancel(id);
  EXPECT_EQ(ParseJson(r.body)["error"], "任务已结束，无法取消") << r.body;
  r = Send("POST", "/api/jobs/" + id + "/cancel?lang=en");
  EXPECT_EQ(r.body,
            "{\"ok\":false,\"error\":\"The job has already ended and cannot "
            "be cancelled\"}");
  st = ParseJson(StatusText(id + "?lang=en"));
  EXPECT_EQ(st["stage"], "Cancelled");
  EXPECT_EQ(st["results"][0]["error"], "Cancelled");
}

// A job waiting for its turn leaves the queue at once: it ends while the job
// ahead of it still runs, which then ends as usual.
TEST_F(CancelTest, QueuedJobLeavesAtOnce) {
  Gate gate;
  JobOptions jobs;
  jobs.max_running_jobs = 1;
  jobs.job_task_hook = [ready = gate.ready, entered = gate.entered] {
    ++*entered;
    ready.wait();
  };
  StartServer(std::move(jobs));
  const std::string doc = CorpusBytes(kDoc);
  std::string first = Submit("a.docx", doc);
  gate.WaitEntered(1);
  std::string second = Submit("b.docx", doc);
  const std::string root = JobRoot(second);
  EXPECT_EQ(ParseJson(StatusText(second))["stage"], "排队中…");
  EXPECT_EQ(Cancel(second).body, "{\"ok\":true}");
  base::Json st = WaitDone(second);  // with the first job still held
  EXPECT_EQ(st["stage"], "已取消");
  EXPECT_EQ(*gate.entered, 1);
  EXPECT_FALSE(std::filesystem::exists(root));
  gate.Release();
  EXPECT_EQ(WaitDone(first)["stage"], "完成");
  EXPECT_EQ(*gate.entered, 1);  // the cancelled job never ran
}

// Deleting a finished job: its folder and record go; the status, its
// downloads and a second delete get the 404 of a job that never was.
TEST_F(CancelTest, DeleteFinishedJob) {
  std::string id = Submit("a.docx", CorpusBytes(kDoc));
  base::Json st = WaitDone(id);
  ASSERT_EQ(st["stage"], "完成");
  const std::string link = st["results"][1]["dlUrl"];
  ASSERT_EQ(Get(link).status, 200);
  const std::string root = JobRoot(id);
  ASSERT_TRUE(std::filesystem::exists(root + "/out"));

  auto r = Delete(id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}");
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_EQ(Store().Count(), 0u);
  const auto unknown = Get("/api/jobs/j1");
  for (const auto& gone : {Get("/api/jobs/" + id), Get(link), Delete(id)}) {
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, unknown.body);
  }
  EXPECT_TRUE(LogHas("任务 " + id + " 的文件已按请求删除"));
}

// Deleting a running job stops it too: the record goes at once, the folder
// again when the job's threads have ended (they may write after the
// delete).
TEST_F(CancelTest, DeleteRunningJob) {
  Gate gate;
  std::string id = StartHeldJob(gate);
  auto job = FindJob(id);
  ASSERT_TRUE(job);
  EXPECT_EQ(Delete(id).body, "{\"ok\":true}");
  EXPECT_EQ(Get("/api/jobs/" + id).status, 404);
  EXPECT_EQ(server_->ActiveJobs(), 0);
  gate.Release();
  EXPECT_TRUE(WaitIdle());
  EXPECT_FALSE(std::filesystem::exists(job->root_dir));
  base::MutexLock lock(&job->mu);
  EXPECT_EQ(job->stage, "已取消");
}

TEST_F(CancelTest, CancelIsPostOnly) {
  std::string id = Submit("a.docx", CorpusBytes(kDoc));
  WaitDone(id);
  auto r = Get("/api/jobs/" + id + "/cancel");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "POST only\n");
  EXPECT_EQ(Cancel("j1").status, 404);
}

}  // namespace
}  // namespace server
