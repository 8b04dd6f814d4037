// Jobs from upload to download over a real socket with corpus documents:
// one preset, all three, the clean-only mode, documents without pictures,
// a damaged package, and a preset task that faults.
#include <filesystem>
#include <future>
#include <map>
#include <stdexcept>

#include "jobs_testing.h"

namespace server {
namespace {

using jobs_testing::JobsTest;
using jobs_testing::ParseJson;

class RunnerTest : public JobsTest {
 protected:
  // Downloads a result link and checks that it is an Office package with
  // the given entry.
  std::string FetchPackage(const std::string& link, const std::string& entry) {
    auto r = Get(link);
    EXPECT_EQ(r.status, 200) << link;
    std::string path = tmp_.path() + "/fetched.zip";
    { std::ofstream(path, std::ios::binary) << r.body; }
    bool found = false;
    for (const auto& [name, content] : testing_util::ReadPackage(path)) {
      found = found || name == entry;
    }
    EXPECT_TRUE(found) << link << " lacks " << entry;
    return r.body;
  }
};

TEST_F(RunnerTest, BalancedThenAllFromTheCache) {
  const std::string data = CorpusBytes("docx/tika_2pic.docx");
  std::string id = Submit("两张图.docx", data, {{"mode", "balanced"}});
  ASSERT_FALSE(id.empty());
  base::Json st = WaitDone(id);
  EXPECT_EQ(st["stage"], "完成");
  EXPECT_EQ(st["pct"], 100);
  EXPECT_EQ(st["error"], "");
  EXPECT_EQ(st["prepareStage"], "");
  EXPECT_EQ(st["preparePct"], 100);
  ASSERT_EQ(st["results"].size(), 1u);
  const base::Json& e = st["results"][0];
  EXPECT_EQ(e["preset"], "均衡推荐");
  EXPECT_EQ(e["stage"], "完成");
  EXPECT_EQ(e["prog"], 100);
  EXPECT_EQ(e["done"], true);
  EXPECT_EQ(e["origMB"], "0.9");
  const std::string link = e["dlUrl"];
  const std::string prefix = "/api/jobs/" + id + "/dl?p=" +
                             base::QueryEscape("2-均衡推荐/两张图_均衡版_");
  EXPECT_TRUE(link.starts_with(prefix)) << link;
  EXPECT_TRUE(link.ends_with(".docx")) << link;
  EXPECT_EQ(e["reportUrl"],
            "/api/jobs/" + id +
                "/dl?p=" + base::QueryEscape("2-均衡推荐/压缩质量报告.html"));
  std::string result = FetchPackage(link, "word/document.xml");
  EXPECT_LT(result.size(), data.size());
  EXPECT_EQ(e["newMB"], base::FormatFixed(result.size() / 1e6, 1));
  // The exact sizes for figures the page computes, and how many pictures
  // were rated (both of the two were replaced).
  EXPECT_EQ(e["origBytes"], data.size());
  EXPECT_EQ(e["newBytes"], result.size());
  EXPECT_EQ(e["rated"], 2);
  auto report = Get(e["reportUrl"]);
  EXPECT_EQ(report.status, 200);
  EXPECT_EQ(report.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(report.header("Content-Disposition"), "");
  // The JSON report lies beside it and downloads as an attachment.
  auto json = Get("/api/jobs/" + id + "/dl?p=" +
                  base::QueryEscape("2-均衡推荐/quality_report.json"));
  EXPECT_EQ(json.status, 200);
  EXPECT_TRUE(ParseJson(json.body).is_object());
  EXPECT_EQ(json.header("Content-Type"),
            "application/"
            "vnd.openxmlformats-officedocument.wordprocessingml.document");
  // The upload is removed when the job ends; results stay.
  EXPECT_FALSE(std::filesystem::exists(JobRoot(id) + "/input.docx"));
  EXPECT_TRUE(LogHas("任务 " + id + " 开始: 方案数=1"));
  EXPECT_TRUE(LogHas("任务 " + id + " 分析完成，开始并行压缩"));
  EXPECT_TRUE(LogHas("任务 " + id + " 方案[均衡推荐] 完成: 0.9MB→"));

  // The same content again under "all": the analysis comes from the cache,
  // three entries in preset order.
  std::string id2 = Submit("两张图.docx", data, {{"mode", "whatever"}});
  st = WaitDone(id2);
  EXPECT_TRUE(
      LogHas("任务 " + id2 +
             " 分析完成（跨任务缓存命中，跳过重复分析），开始并行压缩"));
  ASSERT_EQ(st["results"].size(), 3u);
  const char* labels[] = {"清晰优先", "均衡推荐", "极限压缩"};
  const char* dirs[] = {"1-清晰优先", "2-均衡推荐", "3-极限压缩"};
  const char* tags[] = {"清晰版", "均衡版", "极限版"};
  for (int i = 0; i < 3; ++i) {
    const base::Json& r = st["results"][i];
    EXPECT_EQ(r["preset"], labels[i]);
    EXPECT_EQ(r["done"], true) << r.dump();
    EXPECT_FALSE(r.contains("error")) << r.dump();
    std::string want =
        "/api/jobs/" + id2 + "/dl?p=" +
        base::QueryEscape(std::string(dirs[i]) + "/两张图_" + tags[i] + "_");
    EXPECT_TRUE(r["dlUrl"].get<std::string>().starts_with(want)) << r["dlUrl"];
    FetchPackage(r["dlUrl"], "word/document.xml");
  }
  EXPECT_TRUE(LogHas("任务 " + id2 + " 开始: 方案数=3"));
}

TEST_F(RunnerTest, CleanOnly) {
  std::string id = Submit("带图.docx", CorpusBytes("docx/tika_2pic.docx"),
                          {{"mode", "clean"}});
  base::Json st = WaitDone(id);
  EXPECT_EQ(st["stage"], "完成");
  EXPECT_EQ(st["prepareStage"], "");
  EXPECT_EQ(st["preparePct"], 0);
  ASSERT_EQ(st["results"].size(), 1u);
  const base::Json& e = st["results"][0];
  EXPECT_EQ(e["preset"], "只清文件信息");
  EXPECT_EQ(e["stage"], "完成（文件信息已清除，可直接转发）");
  EXPECT_EQ(e["reportUrl"], "");
  EXPECT_EQ(e["danger"], 0);
  EXPECT_FALSE(e.contains("warns"));
  const std::string link = e["dlUrl"];
  EXPECT_TRUE(link.starts_with(
      "/api/jobs/" + id + "/dl?p=" + base::QueryEscape("带图_已清除信息_")))
      << link;
  std::string body = FetchPackage(link, "word/document.xml");
  EXPECT_EQ(e["newMB"], base::FormatFixed(body.size() / 1e6, 1));
  EXPECT_EQ(e["newBytes"], body.size());
  EXPECT_FALSE(e.contains("rated"));  // nothing is rated
  EXPECT_TRUE(
      LogHas("任务 " + id + " 只清信息模式开始（深度清属性，不压缩图片）"));
  EXPECT_TRUE(LogHas("任务 " + id + " 只清信息完成: 0.9MB → "));
  EXPECT_FALSE(std::filesystem::exists(JobRoot(id) + "/input.docx"));
}

// A document without pictures: every preset says so, unless its fonts are
// to go, which makes it a clean-only job that removes them.
TEST_F(RunnerTest, NoPictures) {
  const std::string data = CorpusBytes("docx/docx4j_FontEmbedded.docx");
  std::string id = Submit("fonts.docx", data);
  base::Json st = WaitDone(id);
  EXPECT_EQ(st["error"], "");
  EXPECT_EQ(st["stage"], "完成");
  ASSERT_EQ(st["results"].size(), 3u);
  for (const base::Json& r : st["results"]) {
    EXPECT_EQ(r["error"], "这份文档里没有图片，没有可压缩的内容");
    EXPECT_EQ(r["noImages"], true);
    EXPECT_EQ(r["stage"], "失败");
    EXPECT_EQ(r["prog"], 100);
  }

  std::string id2 = Submit("fonts.docx", data, {{"fonts", "all"}});
  st = WaitDone(id2);
  EXPECT_EQ(st["error"], "");
  EXPECT_EQ(st["preparePct"], 100);
  ASSERT_EQ(st["results"].size(), 1u) << st.dump();
  const base::Json& e = st["results"][0];
  EXPECT_EQ(e["preset"], "移除嵌入字体 + 清文件信息");
  EXPECT_TRUE(e["fontNote"].get<std::string>().starts_with("已移除嵌入字体（"))
      << e.dump();
  EXPECT_FALSE(e.contains("fontHint"));
  const std::string link = e["dlUrl"];
  EXPECT_NE(link.find(base::QueryEscape("_已去字体.docx")), std::string::npos)
      << link;
  std::string body = FetchPackage(link, "word/document.xml");
  EXPECT_LT(body.size(), data.size() / 2);  // the fonts were most of it
  EXPECT_TRUE(LogHas("任务 " + id2 + " 已移除嵌入字体: "));
}

// A package that starts like a ZIP but is cut off: the intake takes it, the
// analysis fails, and the whole job fails with the reason.
// A package that passed the intake but is damaged when the job reads it
// (cut short on the disk here) fails the job in the analysis.
TEST_F(RunnerTest, DamagedPackageFailsTheJob) {
  JobOptions jobs;
  jobs.job_task_hook = [] {
    for (const auto& dir :
         std::filesystem::directory_iterator(base::StateDirPath())) {
      const std::string input = dir.path().string() + "/input.docx";
      if (std::filesystem::exists(input)) {
        std::filesystem::resize_file(input, 100);
      }
    }
  };
  StartServer(std::move(jobs));
  std::string id = Submit("cut.docx", CorpusBytes("docx/poi_56392.docx"));
  base::Json st = WaitDone(id);
  EXPECT_EQ(st["stage"], "失败");
  EXPECT_EQ(st["pct"], 100);
  std::string error = st["error"];
  EXPECT_TRUE(error.starts_with("分析文档失败: ")) << error;
  ASSERT_EQ(st["results"].size(), 3u);
  for (const base::Json& r : st["results"]) {
    EXPECT_EQ(r["error"], error);
    EXPECT_EQ(r["stage"], "失败");
  }
  EXPECT_TRUE(LogHas("任务 " + id + " 整体失败: 分析文档失败: "));
  EXPECT_FALSE(std::filesystem::exists(JobRoot(id) + "/input.docx"));
  EXPECT_EQ(server_->ActiveJobs(), 0);
}

// A fault in the job task while another thread holds the record's lock for
// a moment: the fault handler waits for the lock (it never gives up on it)
// and fails the job.
TEST_F(RunnerTest, FaultWhileTheRecordIsHeldFailsTheJob) {
  auto go = std::make_shared<std::promise<void>>();
  std::shared_future<void> ready = go->get_future().share();
  JobOptions jobs;
  jobs.job_task_hook = [ready] {
    ready.wait();
    throw std::runtime_error("boom");
  };
  StartServer(std::move(jobs));
  std::string id = Submit("a.docx", CorpusBytes("docx/markitdown_test.docx"));
  auto job = FindJob(id);
  if (!job) go->set_value();  // lets the job end
  ASSERT_TRUE(job);
  {
    base::MutexLock lock(&job->mu);
    go->set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(job->done);
  }
  base::Json st = WaitDone(id);
  EXPECT_EQ(st["stage"], "失败");
  EXPECT_EQ(st["error"], "内部异常: boom");
  EXPECT_EQ(st["pct"], 100);
  EXPECT_TRUE(LogHas("任务 " + id + " 整体失败（兜底）: 内部异常: boom"));
}

// Jobs beyond the number that run at once wait their turn, shown as queued,
// and run when one ends.
TEST_F(RunnerTest, JobsBeyondTheLimitWaitTheirTurn) {
  auto go = std::make_shared<std::promise<void>>();
  std::shared_future<void> ready = go->get_future().share();
  auto entered = std::make_shared<std::atomic<int>>(0);
  JobOptions jobs;
  jobs.max_running_jobs = 1;
  jobs.job_task_hook = [ready, entered] {
    ++*entered;
    ready.wait();
  };
  StartServer(std::move(jobs));
  const std::string doc = CorpusBytes("docx/markitdown_test.docx");
  std::string first = Submit("a.docx", doc);
  while (*entered == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::string second = Submit("b.docx", doc);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(*entered, 1);
  EXPECT_EQ(ParseJson(StatusText(second))["stage"], "排队中…");
  go->set_value();
  EXPECT_EQ(WaitDone(first)["stage"], "完成");
  EXPECT_EQ(WaitDone(second)["stage"], "完成");
  EXPECT_EQ(*entered, 2);
}

// A fault inside one preset task fails that entry alone; the job ends.
TEST_F(RunnerTest, FaultInOnePreset) {
  JobOptions jobs;
  jobs.preset_task_hook = [](int preset) {
    if (preset == 0) throw std::runtime_error("boom");
  };
  StartServer(std::move(jobs));
  std::string id = Submit("a.docx", CorpusBytes("docx/markitdown_test.docx"));
  base::Json st = WaitDone(id);
  EXPECT_EQ(st["stage"], "完成");
  EXPECT_EQ(st["error"], "");
  ASSERT_EQ(st["results"].size(), 3u);
  EXPECT_EQ(st["results"][0]["error"], "内部异常: boom");
  EXPECT_EQ(st["results"][0]["stage"], "失败");
  EXPECT_EQ(st["results"][0]["done"], true);
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(st["results"][i]["stage"], "完成") << st["results"][i].dump();
  }
  // The log line carries the fault and, on the next lines, the stack.
  bool logged = false;
  for (const std::string& line : server_->Log().Tail(0)) {
    if (line.find("任务 " + id + " 方案[清晰优先] 内部异常: boom\n") !=
        std::string::npos) {
      logged = line.find("#") != std::string::npos;
    }
  }
  EXPECT_TRUE(logged);
}

// A target no preset can reach: the last warning of the balanced preset on
// kTwoPictures, in each language.
constexpr char kTargetUnreachedZh[] =
    "已到文档清晰度保护下限（证件分辨率≥2倍显示需求、质量≥68）仍无法达到目标"
    "体积——继续压小只能牺牲证件文字清晰度。若平台有上传大小限制，可勾选\"允许"
    "牺牲清晰度\"重试。";
constexpr char kTargetUnreachedEn[] =
    "Reached the clarity floor for documents (scans at ≥2× the display "
    "resolution, quality ≥68) and still above the target size. Going smaller "
    "would cost the legibility of scanned text. If an upload limit forces it, "
    "tick “Give up legibility to reach the target” and try again.";
constexpr char kTwoPictures[] = "docx/tika_2pic.docx";
const std::map<std::string, std::string> kUnreachableTarget = {
    {"mode", "balanced"}, {"target", "0.01"}};

bool HasChinese(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const base::Rune r = base::DecodeRune(text, i);
    if (r.value >= 0x3000 && r.value <= 0x9FFF) return true;
    i += r.size;
  }
  return false;
}

// The record keeps its texts in every language: each poll reads them in
// the language it asks for (Chinese when it asks for none), so that a page
// that switches its language sees a finished job's words switch too.
TEST_F(RunnerTest, EachPollReadsTheJobInItsOwnLanguage) {
  const std::string warned =
      Submit("两张图.docx", CorpusBytes(kTwoPictures), kUnreachableTarget);
  const std::string failed =
      Submit("fonts.docx", CorpusBytes("docx/docx4j_FontEmbedded.docx"),
             {{"mode", "balanced"}});
  WaitDone(warned);
  WaitDone(failed);
  auto poll = [&](const std::string& id, const std::string& query) {
    return ParseJson(StatusText(id + query));
  };

  const base::Json zh = poll(warned, "?lang=zh");
  const base::Json en = poll(warned, "?lang=en");
  EXPECT_EQ(poll(warned, ""), zh);
  EXPECT_EQ(poll(warned, "?lang=fr"), zh);
  EXPECT_EQ(zh["stage"], "完成");
  EXPECT_EQ(en["stage"], "Done");
  ASSERT_EQ(en["results"].size(), 1u);
  ASSERT_EQ(zh["results"].size(), 1u);
  EXPECT_EQ(zh["results"][0]["preset"], "均衡推荐");
  EXPECT_EQ(en["results"][0]["preset"], "Balanced");
  EXPECT_EQ(en["results"][0]["stage"], "Done");
  const base::Json& zh_warns = zh["results"][0]["warns"];
  const base::Json& en_warns = en["results"][0]["warns"];
  ASSERT_FALSE(zh_warns.empty()) << zh.dump();
  ASSERT_EQ(en_warns.size(), zh_warns.size());
  EXPECT_EQ(zh_warns.back(), kTargetUnreachedZh);
  EXPECT_EQ(en_warns.back(), kTargetUnreachedEn);
  // Everything but the words is the same.
  base::Json en_words_aside = en, zh_words_aside = zh;
  for (base::Json* j : {&en_words_aside, &zh_words_aside}) {
    (*j)["stage"] = "";
    (*j)["results"][0].erase("stage");
    (*j)["results"][0].erase("preset");
    (*j)["results"][0].erase("warns");
  }
  EXPECT_EQ(en_words_aside, zh_words_aside);

  const base::Json zh_failed = poll(failed, "?lang=zh")["results"][0];
  const base::Json en_failed = poll(failed, "?lang=en")["results"][0];
  EXPECT_EQ(zh_failed["error"], "这份文档里没有图片，没有可压缩的内容");
  EXPECT_EQ(en_failed["error"],
            "This document has no pictures, so there is nothing to compress");
  EXPECT_EQ(zh_failed["stage"], "失败");
  EXPECT_EQ(en_failed["stage"], "Failed");
}

// A job made by a request in English writes its reports and its lines of
// the run log in English; its status still answers each poll in the poll's
// language.
TEST_F(RunnerTest, AJobAskedForInEnglishReportsInEnglish) {
  const std::string id = Submit("两张图.docx", CorpusBytes(kTwoPictures),
                                kUnreachableTarget, "/api/compress?lang=en");
  const base::Json st = WaitDone(id);
  EXPECT_EQ(st["stage"], "完成");
  ASSERT_EQ(st["results"].size(), 1u);
  EXPECT_EQ(st["results"][0]["warns"].back(), kTargetUnreachedZh);

  auto json = Get("/api/jobs/" + id + "/dl?p=" +
                  base::QueryEscape("2-均衡推荐/quality_report.json"));
  ASSERT_EQ(json.status, 200);
  const base::Json report = ParseJson(json.body);
  ASSERT_TRUE(report.is_object()) << json.body;
  EXPECT_EQ(report["Warnings"].back(), kTargetUnreachedEn);
  ASSERT_FALSE(report["Items"].empty());
  for (const base::Json& item : report["Items"]) {
    ASSERT_FALSE(item["Reasons"].empty()) << item.dump();
    for (const base::Json& reason : item["Reasons"]) {
      EXPECT_FALSE(HasChinese(reason.get<std::string>())) << reason;
    }
  }

  EXPECT_TRUE(LogHas("Job received: 两张图.docx (0.9MB, mode=balanced"));
  EXPECT_TRUE(LogHas("Job " + id + ": Started: presets=1"));
  EXPECT_TRUE(LogHas("Job " + id + ": Preset [Balanced] done: 0.9MB→"));
  EXPECT_FALSE(LogHas("任务 " + id));
}

}  // namespace
}  // namespace server
