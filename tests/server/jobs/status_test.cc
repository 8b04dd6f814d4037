// The status object and the downloads of "/api/jobs/": exact JSON, file
// names, content types, ranges, conditional requests and path checks.
#include <sys/stat.h>

#include <filesystem>

#include "jobs_testing.h"

namespace server {
namespace {

using jobs_testing::JobsTest;
using jobs_testing::ParseJson;
using testing_util::HttpReply;

// Pins the job status JSON and the download replies, first on hand-built records, then over HTTP.
// The StatusJsonTest and SanitizeASCIITest cases call the functions directly and need no server.
// The DownloadTest fixture submits a document in SetUp, waits for the job to finish, and keeps its
// id, link, folder and result file in members. Those tests compare replies with the bytes on disk,
// so they depend on that finished job. Dl sends a raw request for a given path, which lets a test
// add its own headers.
TEST(StatusJsonTest, ExactText) {
  JobRecord job;
  job.id = "j1";
  job.stage = base::Say("job.stage_queued");
  job.base_name = "a<b>";
  EXPECT_EQ(JobStatusJson(job, base::Lang::kZh),
            "{\"baseName\":\"a\\u003cb\\u003e\",\"done\":false,\"error\":\"\","
            "\"pct\":0,"
            "\"preparePct\":0,\"prepareStage\":\"\",\"results\":null,\"stage\":"
            "\"排队中…\"}");

  // Only preset and stage are set, to show which keys an entry may lack. The expected text has no
  // warns, error, noImages, fontNote or fontHint, yet origMB, newMB, pct, dlUrl and reportUrl stay
  // as empty strings.
  JobEntry bare;
  bare.preset = "均衡推荐";
  bare.stage = base::Say("job.stage_preset_queued", 1, 1);
  JobEntry full;
  full.preset = "清晰优先";
  full.orig_mb = "1.0";
  full.new_mb = "0.5";
  full.pct = "50";
  full.danger = 2;
  full.warns = {base::Phrase::Same("w1"), base::Phrase::Same("w2")};
  full.dl_url = "/d";
  full.report_url = "/r";
  full.stage = base::Say("job.stage_done");
  full.prog = 100;
  full.done = true;
  full.error = base::Phrase::Same("e");
  full.no_images = true;
  full.font_note = base::Phrase::Same("n");
  // The values land, in order, under mb, size, names, system and err.
  full.font_hint = FontHint{"0.3", "300 KB", base::Phrase::Same("宋体、Arial"),
                            true, base::Phrase::Same("x")};
  // The record is reused, so its stage is still the queued one while done becomes true. The
  // expected text shows both: the writer reports the fields as they stand and does not reconcile
  // them.
  job.results = {bare, full};
  job.done = true;
  job.pct = 100;
  // The whole text is compared, so key order counts. The outer keys are alphabetical, but an entry
  // starts with preset and keeps an order of its own.
  EXPECT_EQ(JobStatusJson(job, base::Lang::kZh),
            "{\"baseName\":\"a\\u003cb\\u003e\",\"done\":true,\"error\":\"\","
            "\"pct\":100,"
            "\"preparePct\":0,\"prepareStage\":\"\",\"results\":["
            "{\"preset\":\"均衡推荐\",\"origMB\":\"\",\"newMB\":\"\",\"pct\":"
            "\"\",\"danger\":0,"
            "\"dlUrl\":\"\",\"reportUrl\":\"\",\"stage\":\"方案 1/1 "
            "排队中\",\"prog\":0,"
            "\"done\":false},"
            "{\"preset\":\"清晰优先\",\"origMB\":\"1.0\",\"newMB\":\"0.5\","
            "\"pct\":\"50\","
            "\"danger\":2,\"warns\":[\"w1\",\"w2\"],\"dlUrl\":\"/"
            "d\",\"reportUrl\":\"/r\","
            "\"stage\":\"完成\",\"prog\":100,\"done\":true,\"error\":\"e\","
            "\"noImages\":true,"
            "\"fontNote\":\"n\",\"fontHint\":{\"mb\":\"0.3\",\"size\":\"300 "
            "KB\",\"names\":"
            "\"宋体、Arial\","
            "\"system\":true,\"err\":\"x\"}}],\"stage\":\"排队中…\"}");
  // An empty error phrase drops the err key, whereas a false system is still written.
  EXPECT_EQ(
      base::EncodeJson(
          FontHintJson(FontHint{"1.2", "1.2 MB", base::Phrase::Same("A"), false,
                                base::Phrase()},
                       base::Lang::kZh)),
      "{\"mb\":\"1.2\",\"size\":\"1.2 MB\",\"names\":\"A\",\"system\":false}");
}

// The record keeps Phrases; the status object shows them in the language
// asked for, entry labels included, and never shows where our files live.
TEST(StatusJsonTest, TextsInTheReadersLanguageWithOurPathsHidden) {
  const std::string input = base::StateDirPath() + "/papertrim_j1/input.docx";
  JobRecord job;
  job.stage = base::Say("job.stage_failed");
  // The message carries a full path below the state folder. The reader should get only its last
  // part: "open <state folder>/papertrim_j1/input.docx: gone" becomes "open input.docx: gone".
  job.error = base::Say("job.internal_fault", "open " + input + ": gone");
  JobEntry entry;
  // The record holds the Chinese label whatever the reader's language; "Smallest" appears only
  // when the status is written in English.
  entry.preset = "极限压缩";
  entry.stage = base::Say("job.stage_compressing_count", 50, 1, 2);
  // The same phrase sits on the job and on its entry, so path hiding is checked at both levels.
  entry.error = job.error;
  job.results = {entry};
  struct Case {
    base::Lang lang;
    const char* stage;
    const char* error;
    const char* preset;
    const char* entry_stage;
  } cases[] = {
      {base::Lang::kZh, "失败", "内部异常: open input.docx: gone", "极限压缩",
       "压缩中 50%（1/2 张图）"},
      {base::Lang::kEn, "Failed", "Internal fault: open input.docx: gone",
       "Smallest", "Compressing 50% (1/2 pictures)"},
  };
  for (const Case& c : cases) {
    base::Json j = jobs_testing::ParseJson(JobStatusJson(job, c.lang));
    EXPECT_EQ(j["stage"], c.stage);
    EXPECT_EQ(j["error"], c.error);
    EXPECT_EQ(j["results"][0]["preset"], c.preset);
    EXPECT_EQ(j["results"][0]["stage"], c.entry_stage);
    EXPECT_EQ(j["results"][0]["error"], c.error);
  }
}

// One underscore replaces each character, not each byte: "报告" is six bytes but gives "__". Bytes
// that are not valid UTF-8 count one each. Quotes, backslashes and line breaks are replaced too,
// as they would break a quoted header value. If nothing but underscores and spaces would remain,
// the fixed fallback name is used. In the last case 2 + 1 + 3 + 1 characters make the seven
// underscores before the stamp.
TEST(SanitizeASCIITest, Names) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"report.docx", "report.docx"},
      {"报告.docx", "__.docx"},
      {"报告", "papertrim_output.docx"},
      {"报告 _ ", "papertrim_output.docx"},
      {"a\"b\\c\r\nd.docx", "a_b_c__d.docx"},
      {"\xff\xfe.docx", "__.docx"},
      {"报告_均衡版_20240102_030405.docx", "_______20240102_030405.docx"},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeAscii(c.in), c.want) << c.in;
}

class DownloadTest : public JobsTest {
 protected:
  void SetUp() override {
    JobsTest::SetUp();
    // A skip inside the base SetUp returns only from that function, so without this check the body
    // would go on to submit a job.
    if (IsSkipped()) return;
    // The name mixes Chinese, a space and digits, so that both forms of the download name have
    // something to convert.
    id_ = Submit("报告 2024.docx", CorpusBytes("docx/poi_56392.docx"),
                 {{"mode", "clean"}});
    base::Json st = WaitDone(id_);
    link_ = st["results"][0]["dlUrl"];
    root_ = JobRoot(id_);
    // The last entry seen wins and the iteration order is unspecified, so result_ is well defined
    // only while the job leaves a single file in "out".
    for (const auto& e : std::filesystem::directory_iterator(root_ + "/out")) {
      result_ = e.path().string();
    }
  }
  // Takes the path unescaped and escapes it here. Each extra header must bring its own line break,
  // because the final one appended closes the header block.
  HttpReply Dl(const std::string& p, const std::string& extra_headers = "") {
    return testing_util::RawHttp(
        port_, "GET /api/jobs/" + id_ + "/dl?p=" + base::QueryEscape(p) +
                   " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                   "\r\nConnection: close\r\n" + extra_headers + "\r\n");
  }

  std::string id_, link_, root_, result_;
};

TEST_F(DownloadTest, StatusOfTheJob) {
  auto r = Get("/api/jobs/" + id_);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_FALSE(r.body.ends_with("\n"));
  EXPECT_EQ(Get("/api/jobs/" + id_ + "/").body, r.body);
  base::Json j = ParseJson(r.body);
  // The list is exact: a key added to the status object has to be added here as well.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"baseName", "done", "error", "pct",
                                            "preparePct", "prepareStage",
                                            "results", "stage"}));
  EXPECT_EQ(j["baseName"], "报告 2024");
  // An id that was never handed out, an empty id and a download from an unknown job all get the
  // same plain 404.
  for (const char* target :
       {"/api/jobs/j1", "/api/jobs/", "/api/jobs/j1/dl?p=x"}) {
    auto nf = Get(target);
    EXPECT_EQ(nf.status, 404) << target;
    EXPECT_EQ(nf.body, "404 page not found\n") << target;
  }
  EXPECT_EQ(Get("/api/jobs/" + id_ + "/other").status, 404);
}

TEST_F(DownloadTest, ResultAsAttachment) {
  const std::string name = std::filesystem::path(result_).filename().string();
  ASSERT_TRUE(name.starts_with("报告 2024_已清除信息_")) << name;
  auto r = Get(link_);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, jobs_testing::ReadFileBytes(result_));
  EXPECT_EQ(r.header("Content-Type"),
            "application/"
            "vnd.openxmlformats-officedocument.wordprocessingml.document");
  // "报告 2024_已清除信息_20240102_030405.docx": the ASCII name keeps the
  // stamp, the full name travels encoded.
  std::string stamp = name.substr(std::string("报告 2024_已清除信息_").size());
  // The prefix "报告 2024_已清除信息_" turns into two underscores, the space, 2024 and seven more: one
  // for each separator and five for the characters between them.
  EXPECT_EQ(r.header("Content-Disposition"),
            "attachment; filename=\"__ 2024_______" + stamp +
                "\"; filename*=UTF-8''" + base::PathSegmentEscape(name));
  // A literal check beside the one built with PathSegmentEscape, so a change in that helper cannot
  // slip through. The space must be %20, not a plus sign.
  EXPECT_NE(r.header("Content-Disposition").find("%E6%8A%A5%E5%91%8A%202024_"),
            std::string::npos);
  EXPECT_FALSE(r.header("Last-Modified").empty());
}

TEST_F(DownloadTest, RangesAndConditions) {
  const std::string file = jobs_testing::ReadFileBytes(result_);
  const std::string p = std::filesystem::path(result_).filename().string();
  // Both ends of a range are inclusive, so 0-9 is ten bytes.
  auto part = Dl(p, "Range: bytes=0-9\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, file.substr(0, 10));
  EXPECT_EQ(part.header("Content-Range"),
            fmt::format("bytes 0-9/{}", file.size()));
  auto tail = Dl(p, "Range: bytes=-5\r\n");
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, file.substr(file.size() - 5));

  // The server's own text is sent back as the condition, so its format and whole-second precision
  // match exactly.
  const std::string modified = Dl(p).header("Last-Modified");
  ASSERT_TRUE(modified.ends_with(" GMT")) << modified;
  auto same = Dl(p, "If-Modified-Since: " + modified + "\r\n");
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  EXPECT_EQ(
      Dl(p, "If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT\r\n").status,
      200);
  // An If-None-Match (no entity tags here) outranks If-Modified-Since.
  EXPECT_EQ(
      Dl(p, "If-None-Match: \"x\"\r\nIf-Modified-Since: " + modified + "\r\n")
          .status,
      200);
  // If-Range: the range only while the file is unchanged.
  auto kept = Dl(p, "Range: bytes=0-9\r\nIf-Range: " + modified + "\r\n");
  EXPECT_EQ(kept.status, 206);
  // The date does not match the file, so the range is ignored and the full body comes with 200
  // instead of 206.
  auto whole =
      Dl(p, "Range: bytes=0-9\r\nIf-Range: Mon, 01 Jan 2001 00:00:00 GMT\r\n");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, file);
}

TEST_F(DownloadTest, PathChecks) {
  // The files planted outside "out" are real copies, so a check that let a path through would
  // answer 200 and not hide behind a 404.
  const std::string outside = tmp_.path() + "/outside.docx";
  std::filesystem::copy_file(result_, outside);
  // A folder beside "out" whose name differs only in letter case.
  std::filesystem::create_directories(root_ + "/OUT");
  std::filesystem::copy_file(result_, root_ + "/OUT/secret.docx");
  std::filesystem::copy_file(result_, root_ + "/secret.docx");
  // Links inside "out": one leads out of it, one stays inside.
  std::filesystem::create_symlink(outside, root_ + "/out/link.docx");
  // "self" resolves back to "out" and must keep working, while "up" resolves to the job folder and
  // must be refused.
  std::filesystem::create_symlink(root_ + "/out", root_ + "/out/self");
  std::filesystem::create_symlink(root_, root_ + "/out/up");
  std::filesystem::create_directories(root_ + "/out/sub");

  const std::string name = std::filesystem::path(result_).filename().string();
  // An empty body means only the status is compared. Paths that resolve outside "out", or to "out"
  // itself, give 400; those that stay inside but name no regular file give 404. A leading slash
  // counts from "out", not from the root of the disk.
  struct Case {
    const char* what;
    std::string p;
    int status;
    std::string body;
  } cases[] = {
      {"missing p", "", 400, "missing p\n"},
      {"climbs to the job folder", "../secret.docx", 400, "bad path\n"},
      {"climbs far", "../../../../etc/passwd", 400, "bad path\n"},
      {"the out folder itself", ".", 400, "bad path\n"},
      {"folder differing in case", "../OUT/secret.docx", 400, "bad path\n"},
      {"link leading out", "link.docx", 400, "bad path\n"},
      {"through a linked folder", "up/secret.docx", 400, "bad path\n"},
      {"absolute path stays inside", "/" + name, 200, ""},
      {"through a link inside", "self/" + name, 200, ""},
      {"dots inside", "sub/../" + name, 200, ""},
      {"NUL byte", name + std::string(1, '\0') + "/..", 400, "bad path\n"},
      {"a folder", "sub", 404, "404 page not found\n"},
      {"absent", "nothing.docx", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    auto r = Dl(c.p);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.what;
    }
  }

  // Targets written as clients may send them: percent-encoded dots and
  // slashes are decoded once, then checked like any other path.
  const std::string job = "/api/jobs/" + id_;
  const std::string escaped = base::QueryEscape(name);
  // Here p holds a whole request target, sent with Get because Dl would escape it again.
  // "%252e%252e%252Fsecret.docx" decodes once to "%2e%2e%2Fsecret.docx", an ordinary absent name,
  // hence 404; a second decoding would make it "../secret.docx" and give 400.
  const Case raw[] = {
      {"encoded dots and slash", job + "/dl?p=%2e%2e%2Fsecret.docx", 400,
       "bad path\n"},
      {"encoded dots", job + "/dl?p=%2E%2E/secret.docx", 400, "bad path\n"},
      {"encoded slashes far up", job + "/dl?p=..%2F..%2F..%2F..%2Fetc%2Fpasswd",
       400, "bad path\n"},
      {"encoded absolute path stays inside", job + "/dl?p=%2Fetc%2Fpasswd", 404,
       "404 page not found\n"},
      {"decoded only once", job + "/dl?p=%252e%252e%252Fsecret.docx", 404,
       "404 page not found\n"},
      {"encoded slash inside", job + "/dl?p=sub%2F..%2F" + escaped, 200, ""},
      // The route is matched after decoding: this is the same job's file.
      {"encoded slash in the route", job + "%2Fdl?p=" + escaped, 200, ""},
      {"encoded dots in the route",
       "/api/jobs/x%2F..%2F" + id_ + "/dl?p=" + escaped, 404, ""},
  };
  for (const Case& c : raw) {
    auto r = Get(c.p);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.what;
    }
  }
}

}  // namespace
}  // namespace server
