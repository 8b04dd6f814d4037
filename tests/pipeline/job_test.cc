// Jobs through the pipeline on small packages built in the test: what the
// sink hears and in which order, the layout of results and reports with and
// without a cache, the clean-only job and its fallback, and failures and
// faults with their texts.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <stop_token>

#include "pipeline/pipeline.h"
#include "testing/package.h"
#include "testing/testing.h"

namespace pipeline {
namespace {

namespace fs = std::filesystem;

// A Word package showing one photo 2 x 1.5 inches, different for each
// `seed`, or no picture at all.
std::string WriteDocx(const std::string& path, int seed, bool picture = true) {
  // Without a picture, `seed` plays no part, so two such packages differ in nothing this function
  // controls.
  if (!picture) {
    testing_util::WritePackage(path, testing_util::MinimalDocx("<w:p/>"));
    return path;
  }
  // Extents are in EMU, 914400 to the inch: 1828800 / 914400 = 2 and 1371600 / 914400 = 1.5. With
  // the 1200 x 900 photo below, that shows the picture at 600 pixels per inch.
  const std::string body =
      "<w:p><w:r><w:drawing><wp:inline><wp:extent cx=\"1828800\" "
      "cy=\"1371600\"/>"
      "<a:graphic><a:graphicData><pic:pic><pic:blipFill><a:blip "
      "r:embed=\"rIdImg\"/>"
      "</pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline></"
      "w:drawing>"
      "</w:r></w:p>";
  // The Id has to equal the r:embed value in the body, and the Target is relative to the word/
  // folder, so it resolves to word/media/image1.jpeg. Changing one of the three alone leaves the
  // picture unreachable.
  const std::string rels =
      "<Relationship Id=\"rIdImg\" Type=\"http://schemas.openxmlformats.org/"
      "officeDocument/2006/relationships/image\" "
      "Target=\"media/image1.jpeg\"/>";
  testing_util::Entries pkg = testing_util::MinimalDocx(
      body, rels,
      {{"word/media/image1.jpeg", testing_util::PhotoJpeg(1200, 900, seed)}});
  // Relies on MinimalDocx putting the content types part first. If entry 0 had no "</Types>", find
  // would give npos and insert would throw std::out_of_range rather than write a package with an
  // undeclared jpeg.
  std::string& types = pkg[0].second;
  types.insert(types.find("</Types>"),
               "<Default Extension=\"jpeg\" ContentType=\"image/jpeg\"/>");
  testing_util::WritePackage(path, pkg);
  return path;
}

// Every file below `dir`, relative, "/"-separated, sorted, with the time
// stamps of result names blanked.
std::vector<std::string> Layout(const std::string& dir) {
  // Matches, for example, "_20300102_030405", so names from runs in different seconds compare
  // equal.
  static const RE2 kStamp("_20\\d{6}_\\d{6}");
  std::vector<std::string> out;
  // The iterator throws when `dir` does not exist, so a caller that expects an empty layout also
  // asserts that the folder itself is there.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    RE2::GlobalReplace(&rel, kStamp, "_<stamp>");
    // The trailing slash tells folders from files; the cancellation test filters on it.
    out.push_back(rel + (e.is_directory() ? "/" : ""));
  }
  // Iteration order is unspecified, so sort by bytes: a folder comes right before its contents,
  // and ASCII names come before Chinese ones.
  std::sort(out.begin(), out.end());
  return out;
}

// Hears everything; the order of the job-level events and of each entry's
// start and end.
class RecordingSink : public ProgressSink {
 public:
  // Log lines share one list with the events and are told apart by the "log " prefix alone:
  // Events() drops them, Logged() and LogLine() look only at them.
  void Log(const std::string& line) override { Add("log " + line); }
  void Planned(JobKind kind, const std::vector<std::string>& labels) override {
    std::string all;
    for (const auto& l : labels) all += (all.empty() ? "" : ",") + l;
    Add(std::string(kind == JobKind::kClean ? "planned clean "
                                            : "planned presets ") +
        all);
  }
  void AnalysisStarted() override { Add("analysis started"); }
  // The lock ends before the callback runs, so a callback may use the sink's other methods;
  // std::mutex is not recursive, and holding it here would deadlock them.
  void AnalysisProgress(int done, int) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++analysis_reports_;
    }
    // Fires on every report with at least one picture done, not just the first, so the callback
    // must bear repeated calls. It is read without the lock and therefore has to be set before the
    // job starts.
    if (done >= 1 && on_first_analysed) on_first_analysed();
  }
  // Called, from a worker thread, once a picture has been analysed.
  std::function<void()> on_first_analysed;
  void AnalysisDone(bool from_cache) override {
    Add(from_cache ? "analysis done (cache)" : "analysis done");
  }
  void PresetsStarted(int n) override {
    Add("presets started " + std::to_string(n));
  }
  void EntryStarted(size_t i) override {
    Add("entry " + std::to_string(i) + " started");
  }
  void EntryProgress(size_t, int, int) override {}
  // Kept as a set of indices outside the event list: repeated calls for one entry count once, and
  // the exact event counts in the tests are not affected.
  void EntryFinalizing(size_t i) override {
    std::lock_guard<std::mutex> lock(mu_);
    finalizing_.insert(i);
  }
  void EntryDone(size_t i, const EntryOutcome&) override {
    Add("entry " + std::to_string(i) + " done");
  }

  // The events without log lines.
  std::vector<std::string> Events() const {
    // Returns a copy made under the lock, because workers may still be adding events.
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (!e.starts_with("log ")) out.push_back(e);
    }
    return out;
  }
  bool Logged(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(mu_);
    return std::any_of(
        events_.begin(), events_.end(),
        [&](const std::string& e) { return e.starts_with("log " + prefix); });
  }
  // The first log line starting with `prefix`, or "".
  std::string LogLine(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& e : events_) {
      // Skips the four characters of "log ", so the caller gets the line as the job wrote it, with
      // all its text after the prefix, line breaks included.
      if (e.starts_with("log " + prefix)) return e.substr(4);
    }
    return "";
  }
  int analysis_reports() const {
    std::lock_guard<std::mutex> lock(mu_);
    return analysis_reports_;
  }
  size_t finalizing() const {
    std::lock_guard<std::mutex> lock(mu_);
    return finalizing_.size();
  }

 private:
  void Add(std::string e) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(e));
  }
  // Mutable so that the const readers can lock it too.
  mutable std::mutex mu_;
  std::vector<std::string> events_;
  int analysis_reports_ = 0;
  std::set<size_t> finalizing_;
};

// Builds requests by hand instead of through Admit, with a fixed document name that the result
// names start with, whatever the input file is called. Each test gets its own fixture and so its
// own temporary folder, which lets the tests reuse names such as in.docx and out.
class JobTest : public ::testing::Test {
 protected:
  JobRequest Request(const std::string& input, Mode mode,
                     const std::string& out) {
    JobRequest req;
    req.doc.path = input;
    req.doc.name = "报告";
    req.doc.ext = ".docx";
    // The key is computed from the file's bytes, so the input must be written before Request is
    // called. A damaged package gets a key as well, since nothing is parsed here.
    req.doc.key = ContentKeyOf(input).value();
    req.mode = mode;
    req.out_dir = out;
    return req;
  }
  std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  testing_util::ScopedTempDir tmp_;
};

// All three presets: the sink hears the plan, the analysis and each entry
// in order; results and reports lie where every caller finds them; the
// input stays.
TEST_F(JobTest, ThreePresetsInOrderAndInPlace) {
  const std::string input = WriteDocx(tmp_.path() + "/in.docx", 1);
  const std::string out = tmp_.path() + "/out";
  RecordingSink sink;
  JobOutcome done = RunJob(Request(input, Mode::kAll, out), sink);
  ASSERT_EQ(done.status, JobOutcome::Status::kDone)
      << testing_util::Zh(done.error);
  EXPECT_FALSE(done.clean);

  std::vector<std::string> events = sink.Events();
  // Stops the test before the fixed indices below could read past the end.
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events[0], "planned presets 清晰优先,均衡推荐,极限压缩");
  EXPECT_EQ(events[1], "analysis started");
  EXPECT_EQ(events[2], "analysis done");
  EXPECT_EQ(events[3], "presets started 3");
  // The order between presets is left open, as they run in parallel; only each entry's own start
  // must precede its end. A missing start is found as end(), which makes the comparison false.
  for (int i = 0; i < 3; ++i) {
    auto started = std::find(events.begin(), events.end(),
                             fmt::format("entry {} started", i));
    auto ended = std::find(events.begin(), events.end(),
                           fmt::format("entry {} done", i));
    EXPECT_TRUE(started < ended && ended != events.end()) << i;
  }
  // Four job-level events plus a start and an end for each of three entries: 4 + 3 * 2 = 10, so
  // nothing else was reported.
  EXPECT_EQ(events.size(), 10u);
  EXPECT_GT(sink.analysis_reports(), 0);
  EXPECT_EQ(sink.finalizing(), 3u);
  EXPECT_TRUE(sink.Logged("开始: 方案数=3"));
  EXPECT_TRUE(sink.Logged("分析完成，开始并行压缩"));
  EXPECT_TRUE(sink.Logged("方案[极限压缩] 完成: "));
  EXPECT_TRUE(sink.Logged("全部完成，共耗时"));

  // Each preset has its numbered folder with the result and two reports, twelve paths with the
  // folders themselves.
  EXPECT_EQ(Layout(out), (std::vector<std::string>{
                             "1-清晰优先/",
                             "1-清晰优先/quality_report.json",
                             "1-清晰优先/压缩质量报告.html",
                             "1-清晰优先/报告_清晰版_<stamp>.docx",
                             "2-均衡推荐/",
                             "2-均衡推荐/quality_report.json",
                             "2-均衡推荐/压缩质量报告.html",
                             "2-均衡推荐/报告_均衡版_<stamp>.docx",
                             "3-极限压缩/",
                             "3-极限压缩/quality_report.json",
                             "3-极限压缩/压缩质量报告.html",
                             "3-极限压缩/报告_极限版_<stamp>.docx",
                         }));
  ASSERT_EQ(done.entries.size(), 3u);
  const char* labels[] = {"清晰优先", "均衡推荐", "极限压缩"};
  for (size_t i = 0; i < 3; ++i) {
    const EntryOutcome& e = done.entries[i];
    EXPECT_EQ(e.status, EntryOutcome::Status::kDone) << e.error;
    EXPECT_EQ(e.label, labels[i]);
    // rel_path is relative to the job's output folder and includes the preset folder, so joining
    // the two must give exactly `path`.
    EXPECT_EQ(out + "/" + e.rel_path, e.path);
    EXPECT_TRUE(fs::exists(out + "/" + e.report_rel)) << e.report_rel;
    // The sizes in the outcome must be those on disk; the casts avoid comparing signed with
    // unsigned, as file_size returns an unsigned type.
    EXPECT_EQ(e.orig_size, static_cast<int64_t>(fs::file_size(input)));
    EXPECT_EQ(e.new_size, static_cast<int64_t>(fs::file_size(e.path)));
    EXPECT_FALSE(e.fonts.embedded);
  }
  EXPECT_TRUE(fs::exists(input));
}

// With a cache and without, a job lays out the same files and writes the
// same reports; a second job on the same content takes the analysis as it
// stood, without a single progress report.
TEST_F(JobTest, SameResultsWithAndWithoutACache) {
  const std::string input = WriteDocx(tmp_.path() + "/in.docx", 2);
  AnalysisCache cache(tmp_.path() + "/cache");
  const std::string cached_out = tmp_.path() + "/cached";
  const std::string plain_out = tmp_.path() + "/plain";

  JobRequest req = Request(input, Mode::kBalanced, cached_out);
  // The request only points to the cache, which must outlive each job run with it.
  req.cache = &cache;
  RecordingSink first;
  ASSERT_EQ(RunJob(req, first).status, JobOutcome::Status::kDone);
  EXPECT_EQ(cache.Entries().size(), 1u);
  EXPECT_EQ(cache.Entries()[0].users, 0);  // given back
  // The copy is named after the content key, so a later job with the same bytes arrives at the
  // same entry.
  EXPECT_EQ(cache.Entries()[0].file, cache.dir() + "/" + req.doc.key + ".docx");

  RecordingSink plain;
  ASSERT_EQ(RunJob(Request(input, Mode::kBalanced, plain_out), plain).status,
            JobOutcome::Status::kDone);
  EXPECT_EQ(Layout(cached_out), Layout(plain_out));
  // Drops the fields that may differ from run to run, the two paths and the time taken, and leaves
  // all others to be compared. Comparing parsed JSON also ignores the order of keys.
  auto report = [&](const std::string& dir) {
    auto j =
        nlohmann::json::parse(Slurp(dir + "/2-均衡推荐/quality_report.json"));
    for (const char* path_key : {"InputPath", "OutputPath", "DurationMS"})
      j.erase(path_key);
    return j;
  };
  EXPECT_EQ(report(cached_out), report(plain_out));

  RecordingSink second;
  // Same document, key and cache but a fresh output folder, so only the analysis can be shared
  // with the first job.
  req.out_dir = tmp_.path() + "/again";
  ASSERT_EQ(RunJob(req, second).status, JobOutcome::Status::kDone);
  EXPECT_TRUE(
      second.Logged("分析完成（跨任务缓存命中，跳过重复分析），开始并行压缩"));
  // Index 2 follows the plan and the start of the analysis: a cache hit still ends the analysis
  // phase, under its own event.
  EXPECT_EQ(second.Events()[2], "analysis done (cache)");
  EXPECT_EQ(second.analysis_reports(), 0);
}

// A clean-only job skips the analysis and preset phases: one plan, one entry, and a result that
// lies directly in the output folder with no preset folder and no report.
TEST_F(JobTest, CleanOnly) {
  const std::string input = WriteDocx(tmp_.path() + "/in.docx", 3);
  const std::string out = tmp_.path() + "/out";
  RecordingSink sink;
  JobOutcome done = RunJob(Request(input, Mode::kClean, out), sink);
  ASSERT_EQ(done.status, JobOutcome::Status::kDone)
      << testing_util::Zh(done.error);
  EXPECT_TRUE(done.clean);
  EXPECT_EQ(sink.Events(),
            (std::vector<std::string>{"planned clean 只清文件信息",
                                      "entry 0 started", "entry 0 done"}));
  EXPECT_EQ(Layout(out),
            std::vector<std::string>{"报告_已清除信息_<stamp>.docx"});
  ASSERT_EQ(done.entries.size(), 1u);
  const EntryOutcome& e = done.entries[0];
  EXPECT_EQ(e.label, "只清文件信息");
  // With no preset folder in between, the relative path is just the file name.
  EXPECT_EQ(e.rel_path, fs::path(e.path).filename().string());
  EXPECT_EQ(e.report_rel, "");
  EXPECT_EQ(e.danger, 0);
  EXPECT_TRUE(sink.Logged("只清信息模式开始（深度清属性，不压缩图片）"));
  EXPECT_TRUE(sink.Logged("只清信息完成: "));
}

// A document without pictures whose fonts are to go becomes a clean-only
// job after the analysis.
TEST_F(JobTest, NoPicturesButFontsToDropTurnsClean) {
  const std::string corpus = testing_util::CorpusDir();
  if (corpus.empty()) GTEST_SKIP() << "the shared corpus is absent";
  // Embedded Calibri, Times New Roman and Cambria: all system fonts.
  const std::string input = corpus + "/docx/docx4j_FontEmbedded.docx";
  // Goes through Admit, unlike the other tests, because the embedded fonts are found there;
  // Request() leaves `fonts` unset.
  auto doc = Admit(input, "fonts.docx", "", IntakeOptions{});
  ASSERT_TRUE(doc.has_value());
  ASSERT_NE(doc->fonts, nullptr);
  // `mode` keeps its default, which the first event below shows to be all three presets.
  JobRequest req;
  req.doc = *doc;
  req.fonts = "auto";
  req.out_dir = tmp_.path() + "/out";
  RecordingSink sink;
  JobOutcome done = RunJob(req, sink);
  ASSERT_EQ(done.status, JobOutcome::Status::kDone)
      << testing_util::Zh(done.error);
  EXPECT_TRUE(done.clean);
  std::vector<std::string> events = sink.Events();
  // The preset plan and the analysis's start and end make three; the clean-only plan and its
  // entry's start and end make the other three. The sink thus hears Planned twice in one job, and
  // the second plan replaces the first.
  ASSERT_EQ(events.size(), 6u) << testing::PrintToString(events);
  EXPECT_EQ(events[0], "planned presets 清晰优先,均衡推荐,极限压缩");
  EXPECT_EQ(events[3], "planned clean 移除嵌入字体 + 清文件信息");
  ASSERT_EQ(done.entries.size(), 1u);
  const EntryOutcome& e = done.entries[0];
  EXPECT_EQ(e.fonts.names, "Calibri、Times New Roman、Cambria");
  EXPECT_FALSE(e.fonts.saved.empty());
  EXPECT_EQ(RemovedFontsNote(e.fonts),
            "已移除嵌入字体（Calibri、Times New Roman、Cambria），省约 " +
                e.fonts.saved);
  // The leading "fonts" comes from the name given to Admit, not from the corpus file's own name.
  EXPECT_TRUE(RE2::FullMatch(
      e.rel_path, "fonts_已清除信息_20\\d{6}_\\d{6}_已去字体\\.docx"))
      << e.rel_path;
  // The single path is the result itself, so no preset folder remains from the plan that was given
  // up.
  EXPECT_EQ(Layout(req.out_dir).size(), 1u);
}

// Failures: each with the text the user sees, and nothing half-made left in
// the results.
TEST_F(JobTest, Failures) {
  const std::string out = tmp_.path() + "/out";
  {
    SCOPED_TRACE("no pictures");
    const std::string input =
        WriteDocx(tmp_.path() + "/plain.docx", 0, /*picture=*/false);
    RecordingSink sink;
    JobOutcome done = RunJob(Request(input, Mode::kBalanced, out + "1"), sink);
    // Having no pictures is the entry's outcome, not a failure of the job, so the job itself still
    // counts as done.
    ASSERT_EQ(done.status, JobOutcome::Status::kDone);
    ASSERT_EQ(done.entries.size(), 1u);
    EXPECT_EQ(done.entries[0].status, EntryOutcome::Status::kNoImages);
    EXPECT_EQ(done.entries[0].error, "这份文档里没有图片，没有可压缩的内容");
    EXPECT_TRUE(
        Layout(out + "1").empty());  // the preset folder went with the run
  }
  {
    SCOPED_TRACE("damaged package");
    const std::string input = tmp_.path() + "/cut.docx";
    // The space after \x04 matters: a hex escape takes in every hex digit that follows, so a "c"
    // directly behind it would become part of the number.
    std::ofstream(input) << "PK\x03\x04 cut off";
    RecordingSink sink;
    JobOutcome done = RunJob(Request(input, Mode::kAll, out + "2"), sink);
    ASSERT_EQ(done.status, JobOutcome::Status::kFailed);
    EXPECT_TRUE(testing_util::Zh(done.error).starts_with("分析文档失败: "))
        << testing_util::Zh(done.error);
    // The analysis serves all presets and fails before any of them runs, so the error belongs to
    // the job and there are no entries.
    EXPECT_TRUE(done.entries.empty());
    EXPECT_TRUE(sink.Logged("整体失败: 分析文档失败: "));
    // A clean-only job on the same file reports the failure under its own wording.
    RecordingSink clean;
    JobOutcome cleaned = RunJob(Request(input, Mode::kClean, out + "3"), clean);
    ASSERT_EQ(cleaned.status, JobOutcome::Status::kFailed);
    EXPECT_TRUE(
        testing_util::Zh(cleaned.error).starts_with("清除文件信息失败: "))
        << testing_util::Zh(cleaned.error);
    EXPECT_TRUE(clean.Logged("清除失败: "));
    EXPECT_TRUE(Layout(out + "3").empty());  // no half-written result

    // Asked for in English: the outcome holds both languages, the sink's
    // lines are English.
    RecordingSink english;
    JobRequest req = Request(input, Mode::kBalanced, out + "4");
    req.lang = base::Lang::kEn;
    JobOutcome failed = RunJob(req, english);
    ASSERT_EQ(failed.status, JobOutcome::Status::kFailed);
    EXPECT_TRUE(testing_util::Zh(failed.error).starts_with("分析文档失败: "));
    EXPECT_TRUE(failed.error.in(base::Lang::kEn)
                    .starts_with("Could not analyse the document: "))
        << failed.error.in(base::Lang::kEn);
    EXPECT_TRUE(english.Logged("Started: presets=1"));
    EXPECT_TRUE(english.Logged("Failed: Could not analyse the document: "));
    EXPECT_FALSE(english.Logged("整体失败"));
  }
  {
    SCOPED_TRACE("results folder taken by a file");
    const std::string input = WriteDocx(tmp_.path() + "/in.docx", 4);
    const std::string blocked = tmp_.path() + "/blocked";
    // A plain file at the output path makes it impossible to create a folder below it. The preset
    // run needs such a subfolder and fails as an entry; the clean-only run needs the path itself
    // and fails as a job.
    std::ofstream(blocked) << "a file";
    RecordingSink sink;
    JobOutcome done = RunJob(Request(input, Mode::kBalanced, blocked), sink);
    ASSERT_EQ(done.entries.size(), 1u);
    EXPECT_EQ(done.entries[0].status, EntryOutcome::Status::kFailed);
    EXPECT_EQ(done.entries[0].error,
              "创建目录失败: " + blocked + "/2-均衡推荐: Not a directory");
    EXPECT_EQ(done.entries[0].error.in(base::Lang::kEn),
              "Could not create the folder " + blocked +
                  "/2-均衡推荐: Not a directory");
    // Reusing the sink is harmless here, as nothing it recorded is checked.
    JobOutcome clean = RunJob(Request(input, Mode::kClean, blocked), sink);
    EXPECT_EQ(clean.status, JobOutcome::Status::kFailed);
    EXPECT_EQ(clean.error, "创建目录失败: " + blocked + ": 不是目录");
    EXPECT_EQ(clean.error.in(base::Lang::kEn),
              "Could not create the folder " + blocked + ": not a folder");
  }
}

// A fault in one preset run fails that entry alone; a fault elsewhere the
// job, and the sink hears why with a stack trace.
TEST_F(JobTest, Faults) {
  const std::string input = WriteDocx(tmp_.path() + "/in.docx", 5);
  JobRequest req = Request(input, Mode::kAll, tmp_.path() + "/out");
  // Clarity is entry 0 and extreme is entry 2; balanced, entry 1, passes the hook and must finish
  // despite the other two. An int is not a std::exception and has no what(), hence the "unknown
  // exception" text and the unknown_fault flag for entry 2.
  req.preset_hook = [](planner::Preset k) {
    if (k == planner::Preset::kClarity) throw std::runtime_error("boom");
    if (k == planner::Preset::kExtreme) throw 42;
  };
  RecordingSink sink;
  JobOutcome done = RunJob(req, sink);
  ASSERT_EQ(done.status, JobOutcome::Status::kDone);
  ASSERT_EQ(done.entries.size(), 3u);
  EXPECT_EQ(done.entries[0].status, EntryOutcome::Status::kFault);
  EXPECT_EQ(done.entries[0].error, "内部异常: boom");
  EXPECT_FALSE(done.entries[0].unknown_fault);
  EXPECT_EQ(done.entries[1].status, EntryOutcome::Status::kDone);
  EXPECT_EQ(done.entries[2].error, "内部异常: unknown exception");
  EXPECT_TRUE(done.entries[2].unknown_fault);
  // The fault, then its stack trace.
  EXPECT_NE(sink.LogLine("方案[清晰优先] 内部异常: boom\n").find("#"),
            std::string::npos);

  // Cleared so that the second run can fault only through the job hook.
  req.preset_hook = nullptr;
  req.job_hook = [] { throw std::runtime_error("bang"); };
  RecordingSink job_sink;
  JobOutcome failed = RunJob(req, job_sink);
  EXPECT_EQ(failed.status, JobOutcome::Status::kFault);
  EXPECT_EQ(failed.error, "内部异常: bang");
  EXPECT_NE(job_sink.LogLine("内部异常: bang\n").find("#"), std::string::npos);
  EXPECT_TRUE(job_sink.Logged("整体失败（兜底）: 内部异常: bang"));
  // The job hook runs before the plan is announced, so the sink gets log lines but no events.
  EXPECT_TRUE(job_sink.Events().empty());
}

// A stop asked for while the job runs: where it is asked, the job ends
// cancelled with "已取消" and leaves no result behind.
TEST_F(JobTest, StopEndsTheJobCancelled) {
  const std::string input = WriteDocx(tmp_.path() + "/in.docx", 6);
  struct Case {
    const char* name;
    Mode mode;
    // Chooses the hook that asks for the stop: job_hook, the sink's analysis callback or
    // preset_hook.
    enum When { kOnEntering, kInAnalysis, kInPreset } when;
    // Expected events in full order, leaving out those of single entries.
    std::vector<std::string> events;
  } cases[] = {
      {"on entering", Mode::kAll, Case::kOnEntering, {}},
      {"on entering a clean-only job", Mode::kClean, Case::kOnEntering, {}},
      // The analysis stops at the next picture and keeps nothing.
      {"during the analysis",
       Mode::kAll,
       Case::kInAnalysis,
       {"planned presets 清晰优先,均衡推荐,极限压缩", "analysis started"}},
      {"as the presets start",
       Mode::kAll,
       Case::kInPreset,
       {"planned presets 清晰优先,均衡推荐,极限压缩", "analysis started",
        "analysis done", "presets started 3"}},
  };
  int n = 0;
  // A stopped analysis leaves no entry and no copy.
  AnalysisCache cache(tmp_.path() + "/cache");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = tmp_.path() + "/out" + std::to_string(n++);
    // A stop cannot be taken back, so each case needs a source of its own. The hooks hold it by
    // reference, and RunJob returns before it goes out of scope.
    std::stop_source stop;
    JobRequest req = Request(input, c.mode, out);
    req.stop = stop.get_token();
    RecordingSink sink;
    if (c.when == Case::kInPreset) {
      // May run once for each preset, on several threads; request_stop is thread-safe, and calls
      // after the first do nothing.
      req.preset_hook = [&stop](planner::Preset) { stop.request_stop(); };
    } else if (c.when == Case::kInAnalysis) {
      // The document has one picture, so the stop comes with the report on that picture; even so,
      // "analysis done" must not follow.
      sink.on_first_analysed = [&stop] { stop.request_stop(); };
      // Only this case uses the cache, so the checks after the loop speak for the stopped analysis
      // alone.
      req.cache = &cache;
    } else {
      req.job_hook = [&stop] { stop.request_stop(); };
    }
    JobOutcome done = RunJob(req, sink);
    EXPECT_EQ(done.status, JobOutcome::Status::kCancelled);
    EXPECT_EQ(done.error, "已取消");
    // With a stop before the presets there may be no entries, and the loop checks nothing. Once
    // presets have started, each entry must carry the cancelled text and none may count as done.
    for (const EntryOutcome& e : done.entries) {
      EXPECT_NE(e.status, EntryOutcome::Status::kDone);
      EXPECT_EQ(e.error, "已取消");
    }
    std::vector<std::string> events = sink.Events();
    // How many entries had started when the stop took hold depends on thread timing, so their
    // events are left out of the comparison.
    std::erase_if(events,
                  [](const std::string& e) { return e.starts_with("entry "); });
    EXPECT_EQ(events, c.events);
    EXPECT_TRUE(sink.Logged("已取消"));
    std::vector<std::string> files;
    // A job stopped early may never create its output folder, and Layout throws on a missing one.
    if (fs::exists(out)) files = Layout(out);
    // Empty folders may stay behind; only files would be leftover results.
    std::erase_if(files, [](const std::string& f) { return f.ends_with("/"); });
    // front() is evaluated only when the check fails, that is, when the list is not empty.
    EXPECT_TRUE(files.empty()) << files.front();
  }
  // Checks both sides of the cache: no entry in its list, and no file left in its folder.
  EXPECT_TRUE(cache.Entries().empty());
  EXPECT_TRUE(testing_util::FilesIn(tmp_.path() + "/cache").empty());
}

}  // namespace
}  // namespace pipeline
