/*
 * Checks how results are bundled into one zip: first the pure renaming of clashing entry names,
 * then the archive written to disk, read back through the package helper, and its absence after a
 * failed write.
 */
#include "pipeline/bundle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/package.h"
#include "testing/testing.h"

namespace pipeline {
namespace {

// Clashes ignore letter case, and a number already present in the input is skipped: with "a
// (2).docx" listed first, the second "a.docx" becomes "a (3).docx".
TEST(BundleTest, RepeatedNamesGetANumber) {
  struct Case {
    const char* what;
    std::vector<std::string> in, want;
  } cases[] = {
      {"distinct", {"a.docx", "b.docx"}, {"a.docx", "b.docx"}},
      {"twice and thrice",
       {"a.docx", "a.docx", "a.docx"},
       {"a.docx", "a (2).docx", "a (3).docx"}},
      {"letter case only", {"A.DOCX", "a.docx"}, {"A.DOCX", "a (2).docx"}},
      {"a number already taken",
       {"a (2).docx", "a.docx", "a.docx"},
       {"a (2).docx", "a.docx", "a (3).docx"}},
      {"no extension", {"报告", "报告"}, {"报告", "报告 (2)"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UniqueBundleNames(c.in), c.want) << c.what;
  }
}

TEST(BundleTest, WritesStoredEntriesAndLeavesNothingOnFailure) {
  testing_util::ScopedTempDir tmp;
  const std::string a = tmp.path() + "/a.docx", b = tmp.path() + "/b.docx";
  // The temporary stream closes at the end of the statement, so the bytes are on file before
  // WriteBundle reads them.
  std::ofstream(a, std::ios::binary) << std::string(5000, 'x');
  std::ofstream(b, std::ios::binary) << "second";
  const std::string out = tmp.path() + "/out.zip";
  ASSERT_TRUE(WriteBundle({{a, "结果.docx"}, {b, "结果.docx"}}, out));
  EXPECT_EQ(testing_util::ReadPackage(out),
            (testing_util::Entries{{"结果.docx", std::string(5000, 'x')},
                                   {"结果 (2).docx", "second"}}));
  // Stored: 5000 bytes of one letter would deflate to a few dozen.
  EXPECT_GT(std::filesystem::file_size(out), 5000u);

  // The first source exists and only the second is missing, so one good entry must not leave a
  // partial archive.
  const std::string bad = tmp.path() + "/bad.zip";
  base::Status r = WriteBundle(
      {{a, "a.docx"}, {tmp.path() + "/gone.docx", "gone.docx"}}, bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("打包结果失败: "))
      << r.error().message();
  EXPECT_FALSE(std::filesystem::exists(bad));
}

}  // namespace
}  // namespace pipeline
