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

// GTEST_SKIP returns from the function it is expanded in, so this must stand in the test body
// itself, ahead of the first path built from CorpusDir(). The do-while makes the macro a single
// statement.
#define REQUIRE_CORPUS()                                              \
  do {                                                                \
    if (testing_util::CorpusDir().empty()) {                          \
      GTEST_SKIP() << "shared corpus folder ../shared/corpus absent"; \
    }                                                                 \
  } while (0)

// file (relative to the corpus) -> its feature tokens.
std::map<std::string, std::set<std::string>> Manifest() {
  // A row adds an entry only once a token is read, so a file with an empty or absent fifth column
  // is missing from the map rather than mapped to an empty set. A manifest that cannot be opened
  // gives an empty map.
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

// Matches by prefix because a token may carry a value after its name: "pics=" finds "pics=3" as
// well as a bare "pics=".
bool HasToken(const std::set<std::string>& tokens, const std::string& prefix) {
  return std::any_of(tokens.begin(), tokens.end(), [&](const std::string& t) {
    return t.starts_with(prefix);
  });
}

// 914400 EMU make an inch, shown at 96 px: 1778000 EMU give about 186.67 px. The double parameter
// keeps the division from truncating.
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
    // Directory iteration has no defined order; sorting keeps the order of failures stable between
    // runs.
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      const std::string rel =
          std::string(folder) + "/" + file.filename().string();
      SCOPED_TRACE(rel);
      const PkgKind kind = DetectPkgKind(file.string());
      if (std::string(folder) == "xlsx") {
        EXPECT_EQ(kind, PkgKind::kExcel);
      } else if (std::string(folder) == "pptx") {
        EXPECT_EQ(kind, PkgKind::kPowerPoint);
      }
      // Only files under "broken" may fail here, and even they must carry a message. Those that do
      // open go through the same checks as the sound files.
      auto a = AnalyzeAny(file.string());
      if (!a) {
        EXPECT_EQ(std::string(folder), "broken") << a.error().message();
        EXPECT_FALSE(a.error().message().empty());
        continue;
      }
      // The flag must agree with the kind found separately by DetectPkgKind; packages of another
      // kind stop here, as the media folder below is chosen for these two only.
      EXPECT_EQ(a->office,
                kind == PkgKind::kExcel || kind == PkgKind::kPowerPoint);
      if (!a->office) continue;
      ++office;
      const std::string media =
          kind == PkgKind::kExcel ? "xl/media/" : "ppt/media/";
      int64_t bytes = 0;
      for (size_t i = 0; i < a->images.size(); ++i) {
        const ImageInfo& img = *a->images[i];
        SCOPED_TRACE(img.zip_path);
        // Strictly less, so the list is sorted by path and also holds no path twice.
        if (i > 0) {
          EXPECT_LT(a->images[i - 1]->zip_path, img.zip_path);
        }
        EXPECT_TRUE(img.zip_path.starts_with(media));
        EXPECT_TRUE(exts.contains(img.ext));
        EXPECT_TRUE(img.zip_path.ends_with("/" + img.media_name));
        EXPECT_EQ(img.caption, "");
        // A size is known in both directions or in neither; 0 stands for unknown.
        EXPECT_EQ(img.display_w > 0, img.display_h > 0);
        EXPECT_GE(img.ref_count, 0);
        EXPECT_GE(img.page, 0);
        if (kind == PkgKind::kExcel) {
          EXPECT_EQ(img.page, 0);
        }
        if (img.rels_file.empty()) {
          EXPECT_EQ(img.ref_count, 0);
          EXPECT_EQ(img.display_w, 0);
        }
        // Holds one way only: a measured picture needs a use, but a used one may have no size,
        // like the grouped pictures below with ref_count 1 and width 0.
        if (img.display_w > 0) {
          EXPECT_GE(img.ref_count, 1);
        }
        bytes += img.size;
      }
      EXPECT_EQ(a->media_bytes, bytes);
      EXPECT_GE(a->total_size, a->media_bytes);
      // Without any picture element nothing can be measured.
      auto it = manifest.find(rel);
      // A file the manifest does not list is passed over, since a missing token says something
      // only about listed files.
      if (it != manifest.end() && !HasToken(it->second, "pics=")) {
        for (const auto& img : a->images) {
          EXPECT_EQ(img->display_w, 0) << img->zip_path;
        }
      }
    }
  }
  // Keeps the test from passing when hardly any file reached the checks above.
  EXPECT_GT(office, 50);
}

// The pointer belongs to the analysis and is valid only while that lives; null means no image has
// this path.
const ImageInfo* Find(const Analysis& a, const std::string& zip_path) {
  for (const auto& img : a.images) {
    if (img->zip_path == zip_path) return img.get();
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
  for (const auto& img : a->images) {
    names.push_back(img->zip_path);
    EXPECT_EQ(img->ref_count, 1) << img->zip_path;
    EXPECT_EQ(img->display_w, 0) << img->zip_path;
    EXPECT_EQ(img->display_h, 0) << img->zip_path;
    EXPECT_EQ(img->rels_file, "xl/drawings/_rels/drawing1.xml.rels");
  }
  // Comparing the whole list in order also shows that no further picture is listed.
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
  ASSERT_EQ(a->images.size(), 2u);
  const ImageInfo* one = Find(*a, "ppt/media/image1.png");
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->ref_count, 2);
  EXPECT_EQ(one->page, 1);
  EXPECT_EQ(one->rels_file, "ppt/slides/_rels/slide1.xml.rels");
  EXPECT_EQ(one->rid, "rId2");
  // <a:srcRect l="15479" t="25571" r="10463" b="25572"/>, 1316736 x 347472
  // EMU; uncropped 1778000 x 711200 EMU.
  EXPECT_DOUBLE_EQ(one->display_w,
                   std::max(Px(1778000), Px(1316736) / (1 - 25942 / 1e5)));
  // The larger use wins for each direction on its own. Top and bottom crops add up to 51143, so
  // 347472 / 0.48857 is about 711202 EMU, just above the whole picture's 711200. For the width,
  // 1316736 / 0.74058 is about 1777979, so there the whole picture's 1778000 wins.
  EXPECT_DOUBLE_EQ(one->display_h,
                   std::max(Px(711200), Px(347472) / (1 - 51143 / 1e5)));
  // Literal pixel values, so that an error in Px, which both sides above could share, would still
  // show.
  EXPECT_NEAR(one->display_w, 186.67, 0.01);
  EXPECT_NEAR(one->display_h, 74.67, 0.01);

  const ImageInfo* two = Find(*a, "ppt/media/image2.png");
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->ref_count, 2);
  EXPECT_EQ(two->page, 2);
  EXPECT_NEAR(two->display_w, 199.68, 0.01);
  EXPECT_NEAR(two->display_h, 284.88, 0.01);
}

}  // namespace
}  // namespace ooxml
