// The Word inventory over the real Word packages of the shared corpus,
// against the sizing it replaced: that one took each picture's shown width
// from the drawings of a fixed list of parts, keyed by relationship id alone
// across all parts and looked up through the first relationship only, and
// ignored crops and VML pictures. Now every relationship, every use and
// every crop counts, so no picture may come out narrower than before,
// except where
// - the former sizing borrowed the uses of the same id in another part (the
//   header's rId1 is not the document's rId1), or
// - a use of unknown size now makes the picture's size 0 (never shrunk).
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <pugixml.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "ooxml/ooxml.h"
#include "ooxml/ooxmlpath.h"
#include "ooxml/word.h"
#include "ooxml/zipio.h"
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

// One image relationship that reaches a media file.
struct PictureRel {
  std::string rels_file, owner, id, media;
};

std::vector<PictureRel> PictureRels(const ZipReader& zr) {
  std::vector<PictureRel> out;
  for (const ZipEntry& e : zr.entries()) {
    if (!e.name.ends_with(".rels")) continue;
    auto data = zr.Read(e);
    if (!data) continue;
    pugi::xml_document doc;
    if (!doc.load_buffer(data->data(), data->size())) continue;
    std::string base = RelsOwnerDir(e.name);
    if (!base.empty() && !base.ends_with('/')) base += '/';
    for (pugi::xml_node r :
         doc.child("Relationships").children("Relationship")) {
      if (std::string(r.attribute("Type").value()).find("/image") ==
          std::string::npos) {
        continue;
      }
      std::string target = r.attribute("Target").value();
      std::string media =
          target.starts_with('/') ? target.substr(1) : CleanPath(base + target);
      std::replace(media.begin(), media.end(), '\\', '/');
      if (!media.starts_with("word/media/") || !zr.Find(media)) continue;
      out.push_back(
          {e.name, RelsOwnerPart(e.name), r.attribute("Id").value(), media});
    }
  }
  return out;
}

// Parts the former sizing read: the main document, footnotes, endnotes,
// headers and footers (every word/*.xml when none of them exists).
std::vector<const ZipEntry*> FormerParts(const ZipReader& zr) {
  std::vector<const ZipEntry*> parts;
  for (bool any : {false, true}) {
    for (const ZipEntry& e : zr.entries()) {
      const std::string& n = e.name;
      if (!n.starts_with("word/") || !n.ends_with(".xml") ||
          n.find("_rels") != std::string::npos ||
          n.find("media/") != std::string::npos) {
        continue;
      }
      std::string_view last = base::BaseNameOf(n);
      if (any || last == "document.xml" || last == "footnotes.xml" ||
          last == "endnotes.xml" || last.starts_with("header") ||
          last.starts_with("footer")) {
        parts.push_back(&e);
      }
    }
    if (!parts.empty()) break;
  }
  return parts;
}

// Largest drawing width of each id in `text` the way the former sizing
// measured it.
void FormerWidths(std::string_view text, std::map<std::string, double>& w) {
  static const RE2 drawing(R"re((?s)(<w:drawing>.*?</w:drawing>))re");
  static const RE2 extent(R"re(<wp:extent[^>]*cx="(\d+)"[^>]*cy="(\d+)")re");
  static const RE2 embed(R"re(r:embed="(rId\d+)")re");
  re2::StringPiece in(text.data(), text.size()), d;
  while (RE2::FindAndConsume(&in, drawing, &d)) {
    int64_t cx = 0;
    double px = 0;
    if (RE2::PartialMatch(d, extent, &cx, nullptr)) px = cx / 914400.0 * 96;
    re2::StringPiece refs = d;
    std::string id;
    while (RE2::FindAndConsume(&refs, embed, &id)) {
      double& known = w[id];
      known = std::max(known, px);
    }
  }
}

// The former width of every media file; with `own_part`, each id is looked
// up only in the part its relationships belong to (so the ids of other parts
// lend it nothing).
std::map<std::string, double> FormerDisplayW(
    const ZipReader& zr, const std::vector<PictureRel>& rels, bool own_part) {
  std::map<std::string, double> by_id;
  std::map<std::string, std::map<std::string, double>> by_part;
  for (const ZipEntry* e : FormerParts(zr)) {
    auto text = zr.Read(*e);
    if (!text) continue;
    FormerWidths(*text, by_id);
    FormerWidths(*text, by_part[e->name]);
  }
  std::map<std::string, double> out;
  for (const PictureRel& r : rels) {
    if (out.contains(r.media)) continue;
    const auto& widths = own_part ? by_part[r.owner] : by_id;
    auto it = widths.find(r.id);
    out[r.media] = it == widths.end() ? 0 : it->second;
  }
  return out;
}

// Whether some relationship that reaches `media` has a use of unknown size
// in its own part.
bool HasUnknownUse(const ZipReader& zr, const std::vector<PictureRel>& rels,
                   const std::string& media) {
  for (const PictureRel& r : rels) {
    if (r.media != media) continue;
    const ZipEntry* part = zr.Find(r.owner);
    if (!part) continue;
    auto text = zr.Read(*part);
    if (!text) continue;
    auto uses = ScanWordPart(*text);
    if (auto it = uses.find(r.id); it != uses.end() && it->second.unknown) {
      return true;
    }
  }
  return false;
}

std::vector<fs::path> WordPackages() {
  std::vector<fs::path> files;
  for (const auto& e :
       fs::recursive_directory_iterator(testing_util::CorpusDir())) {
    if (e.is_regular_file() &&
        DetectPkgKind(e.path().string()) == PkgKind::kWord) {
      files.push_back(e.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(AnalyzeCorpusTest, NoPictureNarrowerThanBeforeUnlessUnknown) {
  REQUIRE_CORPUS();
  int packages = 0, pictures = 0, same = 0, wider = 0, unborrowed = 0,
      unknown = 0;
  for (const fs::path& file : WordPackages()) {
    const std::string name =
        fs::relative(file, testing_util::CorpusDir()).string();
    SCOPED_TRACE(name);
    auto zr = ZipReader::Open(file.string());
    auto a = Analyze(file.string());
    ASSERT_EQ(zr.has_value(), a.has_value());
    if (!a) continue;
    ++packages;
    const std::vector<PictureRel> rels = PictureRels(*zr);
    const auto former = FormerDisplayW(*zr, rels, false);
    const auto own = FormerDisplayW(*zr, rels, true);
    for (const auto& img : a->images) {
      ++pictures;
      auto get = [&](const std::map<std::string, double>& m) {
        auto it = m.find(img->zip_path);
        return it == m.end() ? 0.0 : it->second;
      };
      const double before = get(former), before_own = get(own);
      const double now = img->display_w;
      std::string how;
      if (std::abs(now - before) < 1e-6) {
        ++same;
        continue;
      }
      if (now == 0) {
        EXPECT_TRUE(HasUnknownUse(*zr, rels, img->zip_path)) << img->zip_path;
        ++unknown;
        how = "a use of unknown size";
      } else if (now > before) {
        ++wider;
        how = "wider";
      } else {
        EXPECT_GE(now, before_own - 1e-6) << img->zip_path;
        ++unborrowed;
        how = "no longer borrows the uses of the same id in another part";
      }
      std::printf("  %s %s: %.1f -> %.1f px (%s)\n", name.c_str(),
                  img->zip_path.c_str(), before, now, how.c_str());
    }
  }
  std::printf(
      "%d Word packages, %d pictures: %d unchanged, %d wider, %d narrower "
      "through their own part's uses only, %d now of unknown size\n",
      packages, pictures, same, wider, unborrowed, unknown);
  EXPECT_GT(packages, 40);
}

const ImageInfo* Find(const Analysis& a, const std::string& zip_path) {
  for (const auto& img : a.images) {
    if (img->zip_path == zip_path) return img.get();
  }
  return nullptr;
}

// image2.jpeg is shown in the body at about 279 px (rId7 of the document)
// and four times in the first header at 604 px (rId1 of the header); the
// second header's rId1 is another picture, image4.jpeg, at 143 px.
TEST(AnalyzeCorpusTest, HeaderAndBodyUsesOfOnePicture) {
  REQUIRE_CORPUS();
  auto a = Analyze(testing_util::CorpusDir() + "/docx/poi_issue_51265_3.docx");
  ASSERT_TRUE(a) << a.error().message();
  const ImageInfo* img = Find(*a, "word/media/image2.jpeg");
  ASSERT_NE(img, nullptr);
  EXPECT_NEAR(img->display_w, 5755005 / 914400.0 * 96, 1e-9);  // 604.2
  EXPECT_NEAR(img->display_h, 4311650 / 914400.0 * 96, 1e-9);
  EXPECT_EQ(img->ref_count, 7);  // 2 in the body, 4 + 1 in the headers
  EXPECT_EQ(img->rels_file, "word/_rels/document.xml.rels");
  EXPECT_EQ(img->rid, "rId7");
  EXPECT_EQ(img->page, 1);
  const ImageInfo* other = Find(*a, "word/media/image4.jpeg");
  ASSERT_NE(other, nullptr);
  EXPECT_NEAR(other->display_w, 1366065 / 914400.0 * 96, 1e-9);
  EXPECT_EQ(other->ref_count, 1);
  EXPECT_EQ(other->page, 0);
}

// Pictures whose uses the files pin down.
TEST(AnalyzeCorpusTest, PinnedPictures) {
  REQUIRE_CORPUS();
  const double pt = 96.0 / 72, emu = 96.0 / 914400;
  struct Case {
    const char* file;
    const char* media;
    double w, h;
    int64_t refs;
    const char* why;
  } cases[] = {
      {"docx/oxsdk_complex1_NOR.docx", "word/media/image1.png", 427.5 * pt,
       160.5 * pt, 1, "a VML picture in a header: the shape's style"},
      {"docx/poi_stress015.docx", "word/media/image1.png", 127.25 * pt,
       127.25 * pt, 1,
       "a VML picture in a text box of a VML group: its own shape"},
      {"docx/docxrs_image.docx", "word/media/image1.png", 929005 * emu,
       929005 * emu, 1, "the relationship id \"rIdhoge\""},
      {"docx/docx4j_jaxb-binder-issue.docx", "word/media/image1.jpeg",
       6304280 * emu / (1 - 631 / 1e5), 4010660 * emu / (1 - 7704 / 1e5), 1,
       "a crop of l=423 t=7704 r=208"},
      {"docx/docx4j_headers_footers.docx", "word/media/image1.gif",
       3990975 * emu, 5400675 * emu, 1,
       "text quoting r:id=\"rId7\" in its runs is no use"},
      {"docx/poi_stress015.docx", "word/media/image3.jpeg", 0, 0, 1,
       "a VML stroke pattern is a use of unknown size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.media + ": " + c.why);
    auto a = Analyze(testing_util::CorpusDir() + "/" + c.file);
    ASSERT_TRUE(a) << a.error().message();
    const ImageInfo* img = Find(*a, c.media);
    ASSERT_NE(img, nullptr);
    EXPECT_NEAR(img->display_w, c.w, 1e-9);
    EXPECT_NEAR(img->display_h, c.h, 1e-9);
    EXPECT_EQ(img->ref_count, c.refs);
  }
}

}  // namespace
}  // namespace ooxml
