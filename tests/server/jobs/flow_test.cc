// Jobs seen from the outside while they run and across jobs: the font step
// on documents with and without pictures, the status while three presets
// run, the shared analysis taken from the cache, and its eviction.
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

#include "jobs_testing.h"
#include "re2/re2.h"

namespace server {
namespace {

namespace fs = std::filesystem;

using jobs_testing::JobsTest;
using jobs_testing::ParseJson;

// Embedded Calibri, Times New Roman and Cambria: all system fonts.
constexpr char kSystemFontsDocx[] = "docx/docx4j_FontEmbedded.docx";
// Embeds "Noto Sans Symbols" among others: not all system fonts.
constexpr char kOtherFontsDocx[] = "docx/docling_docx_rich_tables_01.docx";
// No pictures, no embedded fonts.
constexpr char kPlainDocx[] = "docx/phpword_reader-comments.docx";
constexpr char kTwoPictures[] = "docx/tika_2pic.docx";

bool PackageHasFonts(const std::string& bytes, const std::string& dir) {
  const std::string path = dir + "/probe.zip";
  std::ofstream(path, std::ios::binary) << bytes;
  for (const auto& [name, content] : testing_util::ReadPackage(path)) {
    if (name.starts_with("word/fonts/")) return true;
  }
  return false;
}

class FlowTest : public JobsTest {
 protected:
  // The corpus document `rel` with one photo (from kTwoPictures) added to
  // its body; returns the package bytes.
  std::string WithPhoto(const std::string& rel) {
    std::string photo;
    for (const auto& [name, content] :
         testing_util::ReadPackage(Corpus(kTwoPictures))) {
      if (name == "word/media/image1.jpeg") photo = content;
    }
    EXPECT_FALSE(photo.empty());
    testing_util::Entries entries = testing_util::ReadPackage(Corpus(rel));
    for (auto& [name, content] : entries) {
      if (name == "[Content_Types].xml" &&
          content.find("Extension=\"jpeg\"") == std::string::npos) {
        size_t at = content.find("<Default ");
        content.insert(
            at, "<Default Extension=\"jpeg\" ContentType=\"image/jpeg\"/>");
      } else if (name == "word/_rels/document.xml.rels") {
        content.insert(content.rfind("</Relationships>"),
                       "<Relationship Id=\"rIdPhoto\" "
                       "Type=\"http://schemas.openxmlformats."
                       "org/officeDocument/2006/relationships/image\" "
                       "Target=\"media/photo1.jpeg\"/>");
      } else if (name == "word/document.xml") {
        content.insert(
            content.find("<w:body>") + 8,
            "<w:p><w:r><w:drawing><wp:inline><wp:extent cx=\"5486400\" "
            "cy=\"3657600\"/>"
            "<a:graphic "
            "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\">"
            "<a:graphicData><pic:pic "
            "xmlns:pic=\"http://schemas.openxmlformats.org/"
            "drawingml/2006/picture\"><pic:blipFill><a:blip "
            "r:embed=\"rIdPhoto\"/>"
            "</pic:blipFill></pic:pic></a:graphicData></a:graphic></wp:inline>"
            "</w:drawing></w:r></w:p>");
      }
    }
    entries.push_back({"word/media/photo1.jpeg", photo});
    const std::string path =
        tmp_.path() + "/photo_" + fs::path(rel).filename().string();
    testing_util::WritePackage(path, entries);
    return jobs_testing::ReadFileBytes(path);
  }

  std::vector<std::string> CacheCopies() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e :
         fs::directory_iterator(server_->Jobs().cache().dir(), ec)) {
      std::string name = e.path().filename().string();
      if (name.ends_with(".docx")) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The font step on finished results: removal by the "fonts" field and the
// kind of fonts, the note or the hint on every entry.
TEST_F(FlowTest, FontsOnDocumentsWithPictures) {
  const std::string system_doc = WithPhoto(kSystemFontsDocx);
  const std::string other_doc = WithPhoto(kOtherFontsDocx);
  const std::string plain_doc = WithPhoto(kPlainDocx);
  struct Case {
    const char* what;
    const std::string& data;
    const char* fonts;
    const char* mode;
    bool removed;
    bool hint;  // a hint (when not removed)
    bool system;
  } cases[] = {
      {"system fonts, kept", system_doc, "", "all", false, true, true},
      {"system fonts, auto", system_doc, "auto", "balanced", true, false, true},
      {"system fonts, all", system_doc, "all", "balanced", true, false, true},
      {"other fonts, auto", other_doc, "auto", "balanced", false, true, false},
      {"other fonts, all", other_doc, "all", "balanced", true, false, false},
      {"no fonts, all", plain_doc, "all", "balanced", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string id =
        Submit("字体.docx", c.data, {{"fonts", c.fonts}, {"mode", c.mode}});
    base::Json st = WaitDone(id);
    ASSERT_EQ(st["results"].size(), std::string(c.mode) == "all" ? 3u : 1u)
        << st.dump();
    for (const base::Json& e : st["results"]) {
      ASSERT_EQ(e["stage"], "完成") << e.dump();
      const std::string link = e["dlUrl"];
      const std::string body = Get(link).body;
      const bool renamed =
          link.find(base::QueryEscape("_已去字体.docx")) != std::string::npos;
      EXPECT_EQ(renamed, c.removed) << link;
      EXPECT_EQ(e.contains("fontNote"), c.removed) << e.dump();
      EXPECT_EQ(e.contains("fontHint"), c.hint) << e.dump();
      EXPECT_EQ(PackageHasFonts(body, tmp_.path()),
                !c.removed &&
                    std::string(c.what).find("no fonts") == std::string::npos);
      if (c.removed) {
        const std::string note = e["fontNote"];
        EXPECT_TRUE(note.starts_with("已移除嵌入字体（")) << note;
        EXPECT_TRUE(note.ends_with(" MB")) << note;
      }
      if (c.hint) {
        const base::Json& h = e["fontHint"];
        EXPECT_EQ(h["system"], c.system) << h.dump();
        EXPECT_FALSE(h.contains("err")) << h.dump();
        if (c.system) {
          EXPECT_EQ(h["names"], "Calibri、Times New Roman、Cambria");
          // The stored bytes of the font files (2,127,308 unpacked).
          EXPECT_EQ(h["mb"], "1.2");
          EXPECT_EQ(h["size"], "1.2 MB");
        } else {
          EXPECT_NE(h["names"].get<std::string>().find("Noto Sans Symbols"),
                    std::string::npos);
        }
      }
    }
  }
}

// Documents without pictures: the font removal turns the job into a clean
// one; otherwise every entry says there are no pictures, with no font
// note or hint whatever "fonts" says.
TEST_F(FlowTest, FontsOnDocumentsWithoutPictures) {
  struct Case {
    const char* file;
    const char* fonts;
    bool clean;
  } cases[] = {
      {kSystemFontsDocx, "auto", true}, {kSystemFontsDocx, "", false},
      {kOtherFontsDocx, "auto", false}, {kOtherFontsDocx, "all", true},
      {kPlainDocx, "all", false},       {kPlainDocx, "auto", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " fonts=" + c.fonts);
    std::string id =
        Submit("无图.docx", CorpusBytes(c.file), {{"fonts", c.fonts}});
    base::Json st = WaitDone(id);
    EXPECT_EQ(st["error"], "");
    EXPECT_EQ(st["stage"], "完成");
    EXPECT_EQ(st["preparePct"], 100);
    if (c.clean) {
      ASSERT_EQ(st["results"].size(), 1u) << st.dump();
      const base::Json& e = st["results"][0];
      EXPECT_EQ(e["preset"], "移除嵌入字体 + 清文件信息");
      EXPECT_TRUE(e.contains("fontNote")) << e.dump();
      EXPECT_FALSE(e.contains("fontHint")) << e.dump();
      EXPECT_FALSE(PackageHasFonts(Get(e["dlUrl"]).body, tmp_.path()));
      continue;
    }
    ASSERT_EQ(st["results"].size(), 3u) << st.dump();
    for (const base::Json& e : st["results"]) {
      EXPECT_EQ(e["noImages"], true) << e.dump();
      EXPECT_EQ(e["error"], "这份文档里没有图片，没有可压缩的内容");
      EXPECT_EQ(e["dlUrl"], "");
      EXPECT_FALSE(e.contains("fontNote")) << e.dump();
      EXPECT_FALSE(e.contains("fontHint")) << e.dump();
    }
  }
}

// Tight polling while three presets run: every entry moves from its queued
// state to 100, no figure leaves 0–100, and a download link only comes with
// a finished entry. The preset tasks wait until the queued state was seen.
TEST_F(FlowTest, PollingWhileThreePresetsRun) {
  std::mutex mu;
  std::condition_variable cv;
  bool seen_queued = false;
  JobOptions jobs;
  jobs.preset_task_hook = [&](int) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return seen_queued; });
  };
  StartServer(std::move(jobs));
  std::string id =
      Submit("三个方案.docx", CorpusBytes(kTwoPictures), {{"mode", "all"}});
  std::map<std::string, std::vector<int64_t>> progs;
  int polls = 0;
  base::Json st;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    st = ParseJson(StatusText(id));
    ASSERT_TRUE(st.is_object());
    ++polls;
    EXPECT_GE(st["pct"].get<int64_t>(), 0);
    EXPECT_LE(st["pct"].get<int64_t>(), 100);
    EXPECT_GE(st["preparePct"].get<int64_t>(), 0);
    EXPECT_LE(st["preparePct"].get<int64_t>(), 100);
    bool all_queued = st["results"].size() == 3;
    if (st["results"].is_array()) {
      for (const base::Json& e : st["results"]) {
        const int64_t prog = e["prog"];
        EXPECT_GE(prog, 0) << e.dump();
        EXPECT_LE(prog, 100) << e.dump();
        if (!e["dlUrl"].get<std::string>().empty()) {
          EXPECT_TRUE(e["done"] == true && prog == 100) << e.dump();
        }
        all_queued = all_queued && prog == 0 && !e["done"].get<bool>();
        auto& seq = progs[e["preset"]];
        if (seq.empty() || seq.back() != prog) seq.push_back(prog);
      }
    }
    if (all_queued) {
      std::lock_guard<std::mutex> lock(mu);
      seen_queued = true;
      cv.notify_all();
    }
    if (st["done"] == true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(st["done"], true) << st.dump();
  EXPECT_EQ(st["pct"], 100);
  ASSERT_EQ(progs.size(), 3u);
  for (const auto& [preset, seq] : progs) {
    EXPECT_GE(seq.size(), 2u) << preset;  // it moved
    EXPECT_EQ(seq.front(), 0) << preset;
    EXPECT_EQ(seq.back(), 100) << preset;
    // Picture threads report out of order, yet the bar never moves back,
    // but for the rebuild's fixed 98 after a count of 99.
    for (size_t i = 1; i < seq.size(); ++i) {
      EXPECT_TRUE(seq[i] > seq[i - 1] || (seq[i - 1] == 99 && seq[i] == 98))
          << preset << ": " << testing::PrintToString(seq);
    }
  }
  for (const base::Json& e : st["results"]) {
    EXPECT_EQ(Get(e["dlUrl"]).status, 200) << e.dump();
    EXPECT_EQ(Get(e["reportUrl"]).status, 200) << e.dump();
  }
  RecordProperty("polls", polls);
}

// The second upload of the same content takes the analysis from the cache:
// its analysis progress goes from 0 to 100 with nothing between, and the
// run log says so.
TEST_F(FlowTest, SecondUploadServedFromTheCache) {
  const std::string data = CorpusBytes(kTwoPictures);
  std::string first = Submit("a.docx", data, {{"mode", "balanced"}});
  WaitDone(first);
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(LogHas("任务 " + first + " 分析完成，开始并行压缩"));

  std::string second = Submit("b.docx", data, {{"mode", "balanced"}});
  std::set<int64_t> prepare;
  std::set<std::string> stages;
  base::Json st;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    st = ParseJson(StatusText(second));
    prepare.insert(st["preparePct"].get<int64_t>());
    stages.insert(st["prepareStage"].get<std::string>());
    if (st["done"] == true) break;
  }
  ASSERT_EQ(st["done"], true);
  EXPECT_EQ(st["results"][0]["stage"], "完成");
  for (int64_t p : prepare) EXPECT_TRUE(p == 0 || p == 100) << p;
  EXPECT_EQ(st["preparePct"], 100);
  for (const std::string& s : stages) {
    EXPECT_FALSE(s.starts_with("分析图片 ")) << s;
  }
  EXPECT_TRUE(
      LogHas("任务 " + second +
             " 分析完成（跨任务缓存命中，跳过重复分析），开始并行压缩"));
  EXPECT_EQ(CacheCopies().size(), 1u);
}

// Three different files one after another: adding the third evicts the
// first (least recently taken) entry and deletes its copy.
TEST_F(FlowTest, ThirdFileEvictsTheFirstCacheEntry) {
  std::vector<std::string> copies;
  for (const char* rel :
       {kTwoPictures, "docx/markitdown_test.docx", kPlainDocx}) {
    std::string id = Submit("x.docx", CorpusBytes(rel), {{"mode", "balanced"}});
    WaitDone(id);
    ASSERT_TRUE(WaitIdle());
    EXPECT_FALSE(LogHas("任务 " + id + " 分析完成（跨任务缓存命中")) << rel;
    std::vector<std::string> now = CacheCopies();
    for (const std::string& c : now) {
      if (std::find(copies.begin(), copies.end(), c) == copies.end())
        copies.push_back(c);
    }
  }
  ASSERT_EQ(copies.size(), 3u);
  EXPECT_FALSE(fs::exists(server_->Jobs().cache().dir() + "/" + copies[0]));
  EXPECT_EQ(CacheCopies(),
            (std::vector<std::string>{std::min(copies[1], copies[2]),
                                      std::max(copies[1], copies[2])}));
  // The first file again is analysed afresh.
  std::string again =
      Submit("x.docx", CorpusBytes(kTwoPictures), {{"mode", "balanced"}});
  WaitDone(again);
  EXPECT_TRUE(LogHas("任务 " + again + " 分析完成，开始并行压缩"));
}

}  // namespace

namespace {

// Every file below `dir`, "/"-separated relative paths with the time stamp
// of result names ("_20261215_093005") written as "_<stamp>", each with its
// full path.
std::map<std::string, std::string> LaidOut(const std::string& dir) {
  static const RE2 stamp("_\\d{8}_\\d{6}");
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    // The command line's hidden record of what it made, for resuming.
    if (e.path().filename() == ".papertrim-results.json") continue;
    std::string rel = fs::relative(e.path(), dir).generic_string();
    RE2::Replace(&rel, stamp, "_<stamp>");
    out[rel] = e.path().string();
  }
  return out;
}

// The JSON report without what names this run's own files and time.
base::Json ReportWithoutRunFields(const std::string& path) {
  base::Json j = ParseJson(jobs_testing::ReadFileBytes(path));
  for (const char* key : {"InputPath", "OutputPath", "DurationMS"})
    j.erase(key);
  return j;
}

}  // namespace

// papertrim-cli and a job of the service run the same pipeline: for the same
// document and options they lay out the same files, with the same package
// entries and the same reports.
TEST_F(FlowTest, CommandLineAndServiceLayOutTheSameResults) {
  const std::string doc = WithPhoto(kSystemFontsDocx);
  const std::string input = tmp_.path() + "/报告.docx";
  std::ofstream(input, std::ios::binary) << doc;

  struct Case {
    const char* what;
    std::map<std::string, std::string> fields;  // the page's form
    std::vector<std::string> flags;             // the same for the CLI
  } cases[] = {
      {"all presets, fonts auto",
       {{"mode", "all"}, {"fonts", "auto"}},
       {"-mode", "all", "-fonts", "auto"}},
      {"balanced with a forced target",
       {{"mode", "balanced"}, {"target", "0.05"}, {"force", "1"}},
       {"-mode", "balanced", "-target", "0.05", "-force"}},
      {"clean only", {{"mode", "clean"}}, {"-mode", "clean"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = Submit("报告.docx", doc, c.fields);
    const base::Json st = WaitDone(id);
    ASSERT_TRUE(st.value("error", std::string()).empty()) << st.dump();
    const std::string service_out = JobRoot(id) + "/out";

    const std::string cli_out = tmp_.path() + "/cli_" + id;
    std::vector<std::string> argv = {testing_util::BinaryDir() +
                                     "/papertrim-cli"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    argv.insert(argv.end(), {input, "-o", cli_out});
    // Reports in the language of the service's job.
    argv.insert(argv.end(), {"-lang", "zh"});
    const testing_util::ProcessResult r =
        testing_util::Run(argv, {}, std::chrono::seconds(120));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    const auto service_files = LaidOut(service_out);
    const auto cli_files = LaidOut(cli_out);
    std::vector<std::string> service_names, cli_names;
    for (const auto& [rel, path] : service_files) service_names.push_back(rel);
    for (const auto& [rel, path] : cli_files) cli_names.push_back(rel);
    ASSERT_EQ(cli_names, service_names);
    ASSERT_FALSE(service_names.empty());

    for (const auto& [rel, service_path] : service_files) {
      SCOPED_TRACE(rel);
      const std::string& cli_path = cli_files.at(rel);
      if (rel.ends_with(".docx")) {
        EXPECT_EQ(testing_util::ReadPackage(cli_path),
                  testing_util::ReadPackage(service_path));
      } else if (rel.ends_with(".json")) {
        EXPECT_EQ(ReportWithoutRunFields(cli_path),
                  ReportWithoutRunFields(service_path));
      }
    }
  }
}

}  // namespace server
