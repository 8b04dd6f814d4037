// Macro-enabled documents and templates through the service: uploaded under
// their own extension, results named with it, and downloads served with the
// content type of that form. The inputs are the LibreOffice-made files of
// tests/fixtures/forms.
#include <re2/re2.h>

#include "base/files.h"
#include "jobs_testing.h"

namespace server {
namespace {

// The fixtures live in the source tree: unlike the other job tests, these
// need no shared corpus.
class FormsTest : public jobs_testing::JobsTest {
 protected:
  void SetUp() override { StartServer(); }
};

TEST_F(FormsTest, ResultsKeepTheFormAndItsContentType) {
  const struct {
    const char* file;
    const char* type;  // written out: what browsers and Office go by
  } cases[] = {
      {"lo_writer_vba.docm",
       "application/vnd.ms-word.document.macroEnabled.12"},
      {"lo_writer_template.dotx",
       "application/"
       "vnd.openxmlformats-officedocument.wordprocessingml.template"},
      {"lo_calc_vba.xlsm", "application/vnd.ms-excel.sheet.macroEnabled.12"},
      {"lo_calc_template.xltx",
       "application/"
       "vnd.openxmlformats-officedocument.spreadsheetml.template"},
      {"lo_impress_vba.pptm",
       "application/vnd.ms-powerpoint.presentation.macroEnabled.12"},
      {"lo_impress_template.potx",
       "application/"
       "vnd.openxmlformats-officedocument.presentationml.template"},
  };
  const struct {
    const char* mode;
    const char* prefix;  // of the result's path below "out"
  } modes[] = {
      {"balanced", "2-均衡推荐/报告_均衡版_"},
      {"clean", "报告_已清除信息_"},
  };
  for (const auto& c : cases) {
    const std::string data = jobs_testing::ReadFileBytes(
        testing_util::SourceDir() + "/tests/fixtures/forms/" + c.file);
    ASSERT_FALSE(data.empty()) << c.file;
    const std::string ext(base::ExtensionOf(c.file));
    for (const auto& m : modes) {
      SCOPED_TRACE(std::string(c.file) + " " + m.mode);
      const std::string id = Submit("报告" + ext, data, {{"mode", m.mode}});
      ASSERT_FALSE(id.empty());
      const base::Json st = WaitDone(id);
      ASSERT_EQ(st["error"], "") << st.dump();
      ASSERT_EQ(st["results"].size(), 1u) << st.dump();
      const std::string link = st["results"][0].value("dlUrl", "");
      const std::string head =
          "/api/jobs/" + id + "/dl?p=" + base::QueryEscape(m.prefix);
      ASSERT_TRUE(link.starts_with(head)) << link;
      EXPECT_TRUE(RE2::FullMatch(link.substr(head.size()),
                                 "20\\d{6}_\\d{6}" + RE2::QuoteMeta(ext)))
          << link;

      const testing_util::HttpReply r = Get(link);
      ASSERT_EQ(r.status, 200);
      EXPECT_EQ(r.header("Content-Type"), c.type);
      EXPECT_TRUE(r.body.starts_with("PK\x03\x04"));
      EXPECT_TRUE(r.header("Content-Disposition").ends_with(ext))
          << r.header("Content-Disposition");
    }
  }
}

}  // namespace
}  // namespace server
