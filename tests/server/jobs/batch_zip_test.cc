// The batch download: the results of several finished jobs in one ZIP,
// fetched from the real service over a real socket and opened with libzip.
#include <set>

#include "jobs_testing.h"

namespace server {
namespace {

using jobs_testing::JobsTest;

constexpr char kTwoPictures[] = "docx/tika_2pic.docx";

class BatchZipTest : public JobsTest {
 protected:
  // The finished job's result links, in entry order.
  std::vector<std::string> ResultLinks(const std::string& id) {
    std::vector<std::string> links;
    base::Json st = WaitDone(id);
    for (const base::Json& e : st["results"]) {
      EXPECT_FALSE(e.value("dlUrl", "").empty()) << e.dump();
      links.push_back(e.value("dlUrl", ""));
    }
    return links;
  }

  // The entries of a ZIP reply, in order.
  testing_util::Entries Unpack(const testing_util::HttpReply& r) {
    const std::string path = tmp_.path() + "/batch.zip";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << r.body;
    return testing_util::ReadPackage(path);
  }
};

TEST_F(BatchZipTest, HoldsEachJobsResultsAsItsDownloadsGiveThem) {
  const std::string doc = CorpusBytes(kTwoPictures);
  const std::string a = Submit("报告 A.docx", doc, {{"mode", "balanced"}});
  const std::string b = Submit("报告 B.docx", doc, {{"mode", "clean"}});
  const std::string all = Submit("三个方案.docx", doc, {{"mode", "all"}});
  std::vector<std::string> links_a = ResultLinks(a);
  std::vector<std::string> links_b = ResultLinks(b);
  std::vector<std::string> links_all = ResultLinks(all);
  ASSERT_EQ(links_a.size(), 1u);
  ASSERT_EQ(links_b.size(), 1u);
  ASSERT_EQ(links_all.size(), 3u);

  struct Case {
    const char* what;
    std::string query;
    std::vector<std::string> links;  // the downloads the entries equal
  } cases[] = {
      {"two jobs", "jobs=" + a + "," + b, {links_a[0], links_b[0]}},
      {"a repeated id counts once",
       "jobs=" + b + "," + a + "," + b,
       {links_b[0], links_a[0]}},
      {"every result of a job", "jobs=" + all, links_all},
      {"the chosen preset's results",
       "jobs=" + a + "," + all + "&preset=" + base::QueryEscape("均衡推荐"),
       {links_a[0], links_all[1]}},
      // The page names the preset as it read it, in its own language.
      {"the chosen preset named in English",
       "jobs=" + a + "," + all + "&preset=Balanced&lang=en",
       {links_a[0], links_all[1]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_util::HttpReply r = Get("/api/batch.zip?" + c.query);
    ASSERT_EQ(r.status, 200) << r.raw.substr(0, 300);
    EXPECT_EQ(r.header("content-type"), "application/zip");
    const std::string disposition = r.header("content-disposition");
    EXPECT_TRUE(disposition.starts_with("attachment; filename=\"Papertrim_"))
        << disposition;
    EXPECT_NE(disposition.find("filename*=UTF-8''Papertrim_" +
                               base::PathSegmentEscape("批量结果_")),
              std::string::npos)
        << disposition;
    EXPECT_TRUE(disposition.ends_with(".zip")) << disposition;

    testing_util::Entries entries = Unpack(r);
    ASSERT_EQ(entries.size(), c.links.size());
    std::set<std::string> names;
    for (size_t i = 0; i < entries.size(); ++i) {
      const auto& [name, content] = entries[i];
      names.insert(name);
      const std::string want = Get(c.links[i]).body;
      ASSERT_FALSE(want.empty());
      EXPECT_EQ(content, want) << name;
      EXPECT_TRUE(name.ends_with(".docx")) << name;
      // Stored, not deflated again: the result's bytes stand in the archive
      // as they are.
      EXPECT_NE(r.body.find(want), std::string::npos) << name;
    }
    EXPECT_EQ(names.size(), entries.size());
  }

  // Nothing of the archive stays behind: only the three job folders.
  EXPECT_EQ(jobs_testing::JobFolders(base::StateDirPath()).size(), 3u);

  // A HEAD checks without building anything.
  testing_util::HttpReply head =
      testing_util::Request(port_, "HEAD", "/api/batch.zip?jobs=" + a,
                            "127.0.0.1:" + std::to_string(port_));
  EXPECT_EQ(head.status, 200) << head.raw;
  EXPECT_TRUE(head.body.empty());
}

TEST_F(BatchZipTest, RefusesBadUnknownAndTooManyJobs) {
  const std::string a =
      Submit("a.docx", CorpusBytes(kTwoPictures), {{"mode", "balanced"}});
  WaitDone(a);
  std::string many = "jobs=" + a;
  for (size_t i = 0; i < kMaxBatchJobs; ++i) many += fmt::format(",j{}", i + 1);
  struct Case {
    const char* what;
    std::string method, query;
    int status;
    std::string body;
  } cases[] = {
      {"no jobs", "GET", "", 400, "missing jobs"},
      {"empty jobs", "GET", "jobs=", 400, "missing jobs"},
      {"not an id", "GET", "jobs=" + a + ",x1", 400, "bad job id"},
      {"an empty id", "GET", "jobs=" + a + ",", 400, "bad job id"},
      {"a path", "GET", "jobs=" + base::QueryEscape("../" + a), 400,
       "bad job id"},
      {"too many", "GET", many, 400, "too many jobs"},
      {"unknown job", "GET", "jobs=" + a + ",j123", 404, "404 page not found"},
      {"unknown job, HEAD", "HEAD", "jobs=j123", 404, ""},
      {"no result of that preset", "GET",
       "jobs=" + a + "&preset=" + base::QueryEscape("极限压缩"), 404,
       "404 page not found"},
      {"no result of that preset, named in English", "GET",
       "jobs=" + a + "&preset=Smallest&lang=en", 404, "404 page not found"},
      {"an unknown preset", "GET", "jobs=" + a + "&preset=Medium", 404,
       "404 page not found"},
      // The protocol's words are the same in every language.
      {"too many, asked in English", "GET", many + "&lang=en", 400,
       "too many jobs"},
  };
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_util::HttpReply r = testing_util::Request(
        port_, c.method, "/api/batch.zip?" + c.query, host);
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (c.method == "GET") {
      EXPECT_EQ(r.body, c.body + "\n");
    }
  }

  // A job whose result went (its record expired with its folder) is
  // refused like an unknown one.
  base::SetClockOffsetForTesting(kDoneJobTTL + std::chrono::minutes(1));
  Store().CleanupOld();
  EXPECT_EQ(Get("/api/batch.zip?jobs=" + a).status, 404);
}

}  // namespace
}  // namespace server
