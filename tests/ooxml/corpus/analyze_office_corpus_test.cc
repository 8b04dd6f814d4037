// The workbook and presentation inventory over the real files of the shared
// corpus: no file breaks it, every result is consistent, and a few pictures
// whose placement the manifest and the files themselves pin down come out
// as they should.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "ooxml/ooxml.h"
#include "testing/package.h"

namespace ooxml {
namespace {

namespace fs = std::filesystem;

#define REQUIRE_CORPUS()                                              \
  do {                                                                \
    if (testing_util::CorpusDir().empty()) {                          \
      GTEST_SKIP() << "shared corpus folder ../shared/corpus absent"; \
    }                                                                 \
  } while (0)

// file (relative to the corpus) -> its feature tokens.
std::map<std::string, std::set<std::string>> Manifest() {
  std::map<std::string, std::set<std::string>> out;
  std::ifstream in(testing_util::CorpusDir() + "/MANIFEST.tsv");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string file, repo, orig, license, features;
    std::getline(row, file, '\t');
    std::getline(row, repo, '\t');
    std::getline(row, orig, '\t');
    std::getline(row, license, '\t');
    std::getline(row, features, '\t');
    std::istringstream tokens(features);
    std::string t;
    while (tokens >> t) out[file].insert(t);
  }
  return out;
}

bool HasToken(const std::set<std::string>& tokens, const std::string& prefix) {
  return std::any_of(tokens.begin(), tokens.end(), [&](const std::string& t) {
    return t.starts_with(prefix);
  });
}

double Px(double emu) { return emu / 914400 * 96; }

TEST(AnalyzeOfficeCorpusTest, EveryFileGivesAConsistentInventory) {
  REQUIRE_CORPUS();
  const auto manifest = Manifest();
  const std::set<std::string> exts = {"jpg", "jpeg", "png", "bmp",
                                      "tif", "tiff", "emf"};
  int office = 0;
  for (const char* folder : {"xlsx", "pptx", "broken"}) {
    std::vector<fs::path> files;
    for (const auto& e :
         fs::directory_iterator(testing_util::CorpusDir() + "/" + folder)) {
      files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      const std::string rel =
          std::string(folder) + "/" + file.filename().string();
      SCOPED_TRACE(rel);
      const PkgKind kind = DetectPkgKind(file.string());
      if (std::string(folder) == "xlsx") {
        EXPECT_EQ(kind, PkgExcel);
      } else if (std::string(folder) == "pptx") {
        EXPECT_EQ(kind, PkgPowerPoint);
      }
      auto a = AnalyzeAny(file.string());
      if (!a) {
        EXPECT_EQ(std::string(folder), "broken") << a.error().message();
        EXPECT_FALSE(a.error().message().empty());
        continue;
      }
      EXPECT_EQ(a->Office, kind == PkgExcel || kind == PkgPowerPoint);
      if (!a->Office) continue;
      ++office;
      const std::string media = kind == PkgExcel ? "xl/media/" : "ppt/media/";
      int64_t bytes = 0;
      for (size_t i = 0; i < a->Images.size(); ++i) {
        const ImageInfo& img = *a->Images[i];
        SCOPED_TRACE(img.ZipPath);
        if (i > 0) {
          EXPECT_LT(a->Images[i - 1]->ZipPath, img.ZipPath);
        }
        EXPECT_TRUE(img.ZipPath.starts_with(media));
        EXPECT_TRUE(exts.contains(img.Ext));
        EXPECT_TRUE(img.ZipPath.ends_with("/" + img.MediaName));
        EXPECT_EQ(img.Caption, "");
        EXPECT_EQ(img.DisplayW > 0, img.DisplayH > 0);
        EXPECT_GE(img.RefCount, 0);
        EXPECT_GE(img.Page, 0);
        if (kind == PkgExcel) {
          EXPECT_EQ(img.Page, 0);
        }
        if (img.RelsFile.empty()) {
          EXPECT_EQ(img.RefCount, 0);
          EXPECT_EQ(img.DisplayW, 0);
        }
        if (img.DisplayW > 0) {
          EXPECT_GE(img.RefCount, 1);
        }
        bytes += img.Size;
      }
      EXPECT_EQ(a->MediaBytes, bytes);
      EXPECT_GE(a->TotalSize, a->MediaBytes);
      // Without any picture element nothing can be measured.
      auto it = manifest.find(rel);
      if (it != manifest.end() && !HasToken(it->second, "pics=")) {
        for (const auto& img : a->Images) {
          EXPECT_EQ(img->DisplayW, 0) << img->ZipPath;
        }
      }
    }
  }
  EXPECT_GT(office, 50);
}

const ImageInfo* Find(const Analysis& a, const std::string& zip_path) {
  for (const auto& img : a.Images) {
    if (img->ZipPath == zip_path) return img.get();
  }
  return nullptr;
}

// Every picture of this sheet lies in a group; GIF and SVG are not listed.
TEST(AnalyzeOfficeCorpusTest, GroupedPicturesHaveNoSize) {
  REQUIRE_CORPUS();
  auto a =
      AnalyzeAny(testing_util::CorpusDir() + "/xlsx/phpss_grouped_images.xlsx");
  ASSERT_TRUE(a) << a.error().message();
  std::vector<std::string> names;
  for (const auto& img : a->Images) {
    names.push_back(img->ZipPath);
    EXPECT_EQ(img->RefCount, 1) << img->ZipPath;
    EXPECT_EQ(img->DisplayW, 0) << img->ZipPath;
    EXPECT_EQ(img->DisplayH, 0) << img->ZipPath;
    EXPECT_EQ(img->RelsFile, "xl/drawings/_rels/drawing1.xml.rels");
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "xl/media/image1.png", "xl/media/image2.bmp",
                       "xl/media/image3.tif", "xl/media/image5.png"}));
}

// Each slide shows its picture once whole and once cropped; the cropped use
// implies the same stored size as the whole one.
TEST(AnalyzeOfficeCorpusTest, CroppedPicturesOnSlides) {
  REQUIRE_CORPUS();
  auto a =
      AnalyzeAny(testing_util::CorpusDir() + "/pptx/pypptx_shp-picture.pptx");
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_EQ(a->Images.size(), 2u);
  const ImageInfo* one = Find(*a, "ppt/media/image1.png");
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->RefCount, 2);
  EXPECT_EQ(one->Page, 1);
  EXPECT_EQ(one->RelsFile, "ppt/slides/_rels/slide1.xml.rels");
  EXPECT_EQ(one->RID, "rId2");
  // <a:srcRect l="15479" t="25571" r="10463" b="25572"/>, 1316736 x 347472
  // EMU; uncropped 1778000 x 711200 EMU.
  EXPECT_DOUBLE_EQ(one->DisplayW,
                   std::max(Px(1778000), Px(1316736) / (1 - 25942 / 1e5)));
  EXPECT_DOUBLE_EQ(one->DisplayH,
                   std::max(Px(711200), Px(347472) / (1 - 51143 / 1e5)));
  EXPECT_NEAR(one->DisplayW, 186.67, 0.01);
  EXPECT_NEAR(one->DisplayH, 74.67, 0.01);

  const ImageInfo* two = Find(*a, "ppt/media/image2.png");
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->RefCount, 2);
  EXPECT_EQ(two->Page, 2);
  EXPECT_NEAR(two->DisplayW, 199.68, 0.01);
  EXPECT_NEAR(two->DisplayH, 284.88, 0.01);
}

}  // namespace
}  // namespace ooxml
