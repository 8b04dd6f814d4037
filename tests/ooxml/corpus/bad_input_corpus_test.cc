// Damaged, encrypted and legacy files from other producers: every package
// function ends in an error value or the documented "absent" result.
#include <gtest/gtest.h>

#include <filesystem>

#include "ooxml/fonts.h"
#include "ooxml/ooxml.h"
#include "testing/package.h"
#include "testing/testing.h"

namespace ooxml {
namespace {

TEST(BadInputCorpusTest, NeverCrashes) {
  std::string corpus = testing_util::CorpusDir();
  if (corpus.empty()) GTEST_SKIP() << "corpus folder not found";
  testing_util::ScopedTempDir tmp;
  int files = 0, analyzed = 0;
  for (const char* folder : {"broken", "legacy"}) {
    for (const auto& f :
         std::filesystem::directory_iterator(corpus + "/" + folder)) {
      std::string path = f.path().string();
      ++files;
      auto a = AnalyzeAny(path);
      if (a) {
        ++analyzed;
        int64_t sum = 0;
        for (const auto& img : a->images) sum += img->size;
        EXPECT_EQ(a->media_bytes, sum) << path;
      } else {
        EXPECT_FALSE(a.error().message().empty()) << path;
      }
      (void)DetectPkgKind(path);
      (void)DetectEmbeddedFonts(path);
      std::vector<Replacement> none;
      (void)Rebuild(path, tmp.path() + "/out.docx", none);
    }
  }
  EXPECT_GT(files, 20);
  EXPECT_GT(analyzed, 0);
  // An OLE file (legacy or encrypted OOXML) is no ZIP.
  auto ole = Analyze(corpus + "/legacy/poi_protected_agile.docx");
  ASSERT_FALSE(ole);
  EXPECT_TRUE(ole.error().message().starts_with("打开docx失败: "));
}

}  // namespace
}  // namespace ooxml
