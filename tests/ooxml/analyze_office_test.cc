/*
 * Checks how pictures in PowerPoint and Excel packages are found and measured, from the choice of
 * package kind up to the finished inventory. Small helpers put XML together as strings: a picture
 * goes into a slide or drawing, relationship records go into a .rels part, and the tests write
 * these as zip entries in a temporary folder before analysing the package. ScanOfficePart is tried
 * on bare XML first, so that the size rules are settled before AnalyzeOffice combines them over
 * several parts. The last tests cover AnalyzeAny, which picks the analysis by what the package
 * holds.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ooxml/office.h"
#include "ooxml/ooxml.h"
#include "ooxml/zipio.h"
#include "testing/package.h"
#include "testing/testing.h"

namespace ooxml {
namespace {

using testing_util::Entries;

// Default type of a Rel, so that a case names a type just where the target is no picture, as for
// the slide layout of slide 7.
constexpr char kImageType[] =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/image";

// A picture element as PowerPoint (prefix "p") or Excel ("xdr") writes it.
// `src_rect` is the whole crop element, if any.
std::string Pic(const std::string& rid, const std::string& cx,
                const std::string& cy, const std::string& src_rect = "",
                const std::string& prefix = "p") {
  // An empty prefix must drop the colon as well: "p" gives p:pic, "" gives pic. The a: elements
  // inside keep their prefix in both cases.
  const std::string p = prefix.empty() ? "" : prefix + ":";
  // The extent is taken as text, not as a number, so that cases can pass what an integer could not
  // carry, such as leading zeros or more digits than 64 bits hold. The crop comes before the
  // extent, so a scan from front to back meets it before the size it applies to.
  return "<" + p + "pic><" + p + "nvPicPr><" + p +
         "cNvPr id=\"4\" name=\"Picture 3\"/></" + p + "nvPicPr><" + p +
         "blipFill><a:blip r:embed=\"" + rid + "\"/>" + src_rect +
         "<a:stretch><a:fillRect/></a:stretch></" + p + "blipFill><" + p +
         "spPr><a:xfrm><a:off x=\"10\" y=\"20\"/><a:ext cx=\"" + cx +
         "\" cy=\"" + cy + "\"/></a:xfrm></" + p + "spPr></" + p + "pic>";
}

// One inch square: 914400 EMU at 9525 EMU to the pixel is 96 px, the size that the crop cases
// start from.
std::string Pic96(const std::string& rid, const std::string& src_rect = "") {
  return Pic(rid, "914400", "914400", src_rect);
}

// `shapes` is neither checked nor closed here, so cases may pass unbalanced groups. The slide is
// then not well-formed XML, and the scan has to cope with it.
std::string Slide(const std::string& shapes) {
  return "<?xml version=\"1.0\"?><p:sld "
         "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
         "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/"
         "relationships\" "
         "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/"
         "main\"><p:cSld><p:spTree>" +
         shapes + "</p:spTree></p:cSld></p:sld>";
}

// The constructor supplies defaults for the last two values: an id and a target alone make a
// picture inside the package, a third value changes the type and a fourth sets TargetMode.
struct Rel {
  Rel(std::string id, std::string target, std::string type = kImageType,
      std::string mode = "")
      : id(std::move(id)),
        target(std::move(target)),
        type(std::move(type)),
        mode(std::move(mode)) {}
  std::string id, target, type, mode;
};

// Relationships keep the order given. Values go in unescaped, so they must not hold quotes,
// ampersands or angle brackets.
std::string Rels(const std::vector<Rel>& rels) {
  std::string x =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/"
      "relationships\">";
  for (const Rel& r : rels) {
    x += "<Relationship Id=\"" + r.id + "\" Type=\"" + r.type + "\" Target=\"" +
         r.target + "\"";
    // With no mode the attribute is left out altogether, which the package format reads as a
    // target inside the package.
    if (!r.mode.empty()) x += " TargetMode=\"" + r.mode + "\"";
    x += "/>";
  }
  return x + "</Relationships>";
}

// The extension must come with its dot and in lower case: "docx" and ".DOCX" are unknown. Macro
// and template forms share the kind of their plain form (.docm is Word, .xltm Excel), the three
// old binary formats fall under kLegacy, and .ppsx is not taken for PowerPoint.
TEST(PkgKindTest, ForExtension) {
  const std::map<std::string, PkgKind> cases = {
      {".docx", PkgKind::kWord},       {".xlsx", PkgKind::kExcel},
      {".pptx", PkgKind::kPowerPoint}, {".doc", PkgKind::kLegacy},
      {".xls", PkgKind::kLegacy},      {".ppt", PkgKind::kLegacy},
      {".docm", PkgKind::kWord},       {".xltm", PkgKind::kExcel},
      {".potx", PkgKind::kPowerPoint}, {".DOCM", PkgKind::kUnknown},
      {".ppsx", PkgKind::kUnknown},    {"docx", PkgKind::kUnknown},
      {".DOCX", PkgKind::kUnknown},    {"", PkgKind::kUnknown},
      {".zip", PkgKind::kUnknown},
  };
  for (const auto& [ext, want] : cases) {
    EXPECT_EQ(PkgKindForExt(ext), want) << ext;
  }
}

// The first entry that is a main part decides, so a package holding both ppt/presentation.xml and
// word/document.xml is PowerPoint when the former is listed first. Names must match exactly:
// word/Document.xml and /xl/workbook.xml count for nothing, and a media folder alone does not tell
// the kind.
TEST(PkgKindTest, DetectsByContentInDirectoryOrder) {
  testing_util::ScopedTempDir tmp;
  struct {
    const char* name;
    Entries entries;
    PkgKind want;
  } cases[] = {
      {"word",
       {{"[Content_Types].xml", ""}, {"word/document.xml", ""}},
       PkgKind::kWord},
      {"excel", {{"xl/workbook.xml", ""}}, PkgKind::kExcel},
      {"powerpoint", {{"ppt/presentation.xml", ""}}, PkgKind::kPowerPoint},
      {"first wins",
       {{"ppt/presentation.xml", ""}, {"word/document.xml", ""}},
       PkgKind::kPowerPoint},
      {"first wins 2",
       {{"xl/workbook.xml", ""}, {"ppt/presentation.xml", ""}},
       PkgKind::kExcel},
      {"no main part",
       {{"xl/media/a.png", ""}, {"word/Document.xml", ""}},
       PkgKind::kUnknown},
      {"leading slash is another name",
       {{"/xl/workbook.xml", ""}},
       PkgKind::kUnknown},
  };
  for (const auto& c : cases) {
    // The neutral .bin keeps the extension from helping: the kind has to come from the entries.
    std::string path = tmp.path() + "/p.bin";
    testing_util::WritePackage(path, c.entries);
    EXPECT_EQ(DetectPkgKind(path), c.want) << c.name;
  }
  // A file that is no archive, or is not there, gives kUnknown and no error, even with an
  // extension that names a kind.
  std::ofstream(tmp.path() + "/plain.xlsx") << "not a zip";
  EXPECT_EQ(DetectPkgKind(tmp.path() + "/plain.xlsx"), PkgKind::kUnknown);
  EXPECT_EQ(DetectPkgKind(tmp.path() + "/missing.pptx"), PkgKind::kUnknown);
}

// The size of the whole picture is the extent divided by the part the crop leaves. Crop edges are
// in thousandths of a percent: l=25000 and r=25000 leave half, so 96 px becomes 96 / 0.5 = 192. A
// negative edge adds to the frame: l=-50000 leaves 1.5, giving 96 / 1.5 = 64. With 4 % left the
// size is unknown, while exactly 5 % still gives 96 / 0.05 = 1920.
TEST(ScanOfficePartTest, SizesOfOneUse) {
  // Opens a group and leaves the closing to the cases. Inside a group the extent is in the group's
  // own coordinates, so no size can be given. p:grpSpPr begins with the same letters as p:grpSp
  // but opens no group; taking it for one could leave later pictures marked as grouped.
  const std::string grouped = "<p:grpSp><p:nvGrpSpPr/><p:grpSpPr/>";
  struct {
    const char* name;
    std::string xml;
    OfficeRef want;
  } cases[] = {
      {"plain 1 inch", Pic96("rId1"), {96, 96, true, false, 1}},
      {"quarter cut on left and right",
       Pic96("rId1", "<a:srcRect l=\"25000\" r=\"25000\"/>"),
       {192, 96, true, false, 1}},
      {"4 % left is too little",
       Pic96("rId1", "<a:srcRect l=\"50000\" r=\"46000\"/>"),
       {0, 0, false, true, 1}},
      {"exactly 5 % left is kept",
       Pic96("rId1", "<a:srcRect t=\"50000\" b=\"45000\"/>"),
       {96, 1920, true, false, 1}},
      {"negative crop",
       Pic96("rId1", "<a:srcRect l=\"-50000\" b=\"-100000\"/>"),
       {64, 48, true, false, 1}},
      {"later edge wins",
       Pic96("rId1", "<a:srcRect l=\"99000\" r=\"0\" l=\"50000\"/>"),
       {192, 96, true, false, 1}},
      {"empty crop element",
       Pic96("rId1", "<a:srcRect/>"),
       {96, 96, true, false, 1}},
      {"crop with closing tag",
       Pic96("rId1", "<a:srcRect t=\"50000\"></a:srcRect>"),
       {96, 192, true, false, 1}},
      {"excel picture",
       Pic("rId1", "1828800", "457200", "", "xdr"),
       {192, 48, true, false, 1}},
      {"unprefixed picture",
       Pic("rId1", "914400", "914400", "", ""),
       {96, 96, true, false, 1}},
      {"leading zeros",
       Pic("rId1", "000000000000000000000000914400", "914400"),
       {96, 96, true, false, 1}},
      {"no extent",
       "<p:pic><p:blipFill><a:blip r:embed=\"rId1\"/></p:blipFill></p:pic>",
       {0, 0, false, true, 1}},
      {"zero width", Pic("rId1", "0", "914400"), {0, 0, false, true, 1}},
      {"extent too long",
       Pic("rId1", "99999999999999999999999", "914400"),
       {0, 0, false, true, 1}},
      {"crop edge too long",
       Pic96("rId1", "<a:srcRect l=\"-99999999999999999999999\"/>"),
       {0, 0, false, true, 1}},
      {"in a group",
       grouped + Pic96("rId1") + "</p:grpSp>",
       {0, 0, false, true, 1}},
      {"after an inner group, inside the outer",
       "<xdr:grpSp><xdr:grpSp></xdr:grpSp>" +
           Pic("rId1", "914400", "914400", "", "xdr") + "</xdr:grpSp>",
       {0, 0, false, true, 1}},
      {"deep in unprefixed groups",
       "<grpSp><grpSp><grpSp>" + Pic96("rId1") + "</grpSp></grpSp></grpSp>",
       {0, 0, false, true, 1}},
      {"after a closed group",
       grouped + "</p:grpSp>" + Pic96("rId1"),
       {96, 96, true, false, 1}},
      {"stray closing tag",
       "</p:grpSp>" + Pic96("rId1"),
       {96, 96, true, false, 1}},
      {"group properties are no group",
       "<p:grpSpPr>" + Pic96("rId1"),
       {96, 96, true, false, 1}},
      {"background fill",
       "<p:bg><p:bgPr><a:blipFill><a:blip "
       "r:embed=\"rId1\"/></a:blipFill></p:bgPr></p:bg>",
       {0, 0, false, true, 1}},
      {"largest width and height apart",
       Pic("rId1", "952500", "476250") + Pic("rId1", "381000", "762000"),
       {100, 80, true, false, 2}},
      {"alone and grouped",
       Pic96("rId1") + grouped + Pic96("rId1") + "</p:grpSp>",
       {96, 96, true, true, 2}},
  };
  // The wanted values are width, height, known, unknown and count. The two flags are not
  // opposites: a picture shown once alone and once in a group has both set and still carries the
  // 96 px of the measured use. Width and height are maxima taken apart, so uses of 100x50 and
  // 40x80 give 100x80.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refs = ScanOfficePart(Slide(c.xml));
    // Several uses of one id must merge into one entry. The lookup below would quietly add an
    // empty entry if the id were missing.
    ASSERT_EQ(refs.size(), 1u);
    const OfficeRef& got = refs["rId1"];
    // Crops divide by fractions such as 0.05 that binary cannot hold exactly, so the last digits
    // may differ.
    EXPECT_NEAR(got.w, c.want.w, 1e-6);
    EXPECT_NEAR(got.h, c.want.h, 1e-6);
    EXPECT_EQ(got.known, c.want.known);
    EXPECT_EQ(got.unknown, c.want.unknown);
    EXPECT_EQ(got.count, c.want.count);
  }

  // Any id is a reference, not only the "rId" form.
  auto refs = ScanOfficePart(Slide(Pic96("image 7") + Pic96("rId")));
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_TRUE(refs["image 7"].known);
  EXPECT_EQ(refs["rId"].count, 1);
}

// Tens of thousands of pictures and groups in one part stay fast.
TEST(ScanOfficePartTest, HugePart) {
  // Odd pictures sit in a group of their own and even ones stand free, so the group depth rises
  // and falls 20000 times. No time limit is checked: a scan that started over for each picture
  // would show as a very long run.
  constexpr int kPictures = 40000;
  std::string shapes;
  for (int i = 0; i < kPictures; ++i) {
    std::string pic = Pic96("rId" + std::to_string(i));
    shapes += i % 2 ? "<p:grpSp>" + pic + "</p:grpSp>" : pic;
  }
  auto refs = ScanOfficePart(Slide(shapes));
  ASSERT_EQ(refs.size(), static_cast<size_t>(kPictures));
  // Two from each end, one of each parity: an error in the group depth that builds up along the
  // part would show in the last ones.
  for (int i : {0, 1, kPictures - 2, kPictures - 1}) {
    const OfficeRef& r = refs["rId" + std::to_string(i)];
    EXPECT_EQ(r.known, i % 2 == 0) << i;
    EXPECT_EQ(r.unknown, i % 2 == 1) << i;
  }
}

// One deck holds many ways to reach a picture: shared between slides, grouped, external, from a
// layout, through the relationships of a slide that is not in the package, and not at all. The
// relationships of slide 9 break off in the middle, and the analysis must still succeed.
TEST(AnalyzeOfficeTest, Presentation) {
  testing_util::ScopedTempDir tmp;
  const std::string png = testing_util::TinyPng(8, 8);
  // Entries in the directory order the inventory walks.
  Entries entries = {
      {"[Content_Types].xml", "<Types/>"},
      {"ppt/presentation.xml", "<p:presentation/>"},
      {"ppt/slides/_rels/slide7.xml.rels",
       Rels({{"rId2", "../media/shared.png"},
             {"rId3", "../media/embed_elsewhere.png"},
             {"rId4", "../media/external.png", kImageType, "EXTERNAL"},
             {"rId5", "/ppt/media/grouped.jpeg"},
             {"rId6", "../media/anim.gif"},
             {"rId9", "../slideLayouts/slideLayout1.xml",
              "http://schemas.openxmlformats.org/officeDocument/2006/"
              "relationships/slideLayout"}})},
      {"ppt/slides/slide7.xml",
       Slide(Pic96("rId2") + Pic96("rId5") + "<p:grpSp><p:grpSp>" +
             Pic96("rId5") + "</p:grpSp></p:grpSp>" + Pic96("rId6"))},
      {"ppt/slides/_rels/slide3.xml.rels",
       Rels({{"rId1", "../media/shared.png"},
             {"rId2", "../media/embed_elsewhere.png"}})},
      {"ppt/slides/slide3.xml",
       Slide(Pic("rId1", "1828800", "457200") + Pic96("rId2"))},
      {"ppt/slideLayouts/_rels/slideLayout1.xml.rels",
       Rels({{"rId1", "../media/Layout.PNG"}})},
      {"ppt/slideLayouts/slideLayout1.xml",
       Slide(Pic("rId1", "914400", "457200"))},
      {"ppt/slides/_rels/slide8.xml.rels",
       Rels({{"rId1", "../media/no_owner.png"}})},
      {"ppt/slides/_rels/slide9.xml.rels", "<Relationships><Relationship Id="},
      {"ppt/media/shared.png", png},
      {"ppt/media/embed_elsewhere.png", png},
      {"ppt/media/external.png", png},
      {"ppt/media/grouped.jpeg", "jpeg bytes"},
      {"ppt/media/anim.gif", "GIF89a"},
      {"ppt/media/Layout.PNG", png},
      {"ppt/media/no_owner.png", png},
      {"ppt/media/orphan.png", png},
      {"ppt/media/notes.txt", "text"},
      {"ppt/media/sound.wav", "RIFF"},
      {"xl/media/other_kind.png", png},
  };
  const std::string path = tmp.path() + "/deck.pptx";
  testing_util::WritePackage(path, entries);

  auto a = AnalyzeOffice(path, PkgKind::kPowerPoint);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->path, path);
  EXPECT_TRUE(a->office);
  // total_size is the uncompressed size of all entries, media or not, rather than the size of the
  // archive on disk.
  int64_t total = 0;
  for (const auto& [name, content] : entries) total += content.size();
  EXPECT_EQ(a->total_size, total);

  // `refs` counts uses in the XML, not relationships: no_owner.png has a relationship on record
  // and 0 uses.
  struct Want {
    double w, h;
    int64_t refs;
    std::string rels, rid;
    int64_t page;
  };
  const std::string s7 = "ppt/slides/_rels/slide7.xml.rels";
  const std::string s3 = "ppt/slides/_rels/slide3.xml.rels";
  // shared.png is shown at 96x96 on slide 7 and 192x48 on slide 3, giving 192x96.
  // embed_elsewhere.png measures 96x96 on slide 3, yet the unused relationship of slide 7 turns
  // its size to 0. "EXTERNAL" in capitals is still recognised, so external.png gets no
  // relationship. The page is the number in the slide's file name, and the layout has page 0.
  const std::map<std::string, Want> want = {
      // Slides 7 and 3: the lower slide, the first relationships file.
      {"ppt/media/shared.png", {192, 96, 2, s7, "rId2", 3}},
      // Slide 7 names it but never embeds it: unknown, nothing counted there.
      {"ppt/media/embed_elsewhere.png", {0, 0, 1, s7, "rId3", 3}},
      {"ppt/media/external.png", {0, 0, 0, "", "", 0}},
      // Once alone, once in a group.
      {"ppt/media/grouped.jpeg", {0, 0, 2, s7, "rId5", 7}},
      {"ppt/media/Layout.PNG",
       {96, 48, 1, "ppt/slideLayouts/_rels/slideLayout1.xml.rels", "rId1", 0}},
      {"ppt/media/no_owner.png",
       {0, 0, 0, "ppt/slides/_rels/slide8.xml.rels", "rId1", 0}},
      {"ppt/media/orphan.png", {0, 0, 0, "", "", 0}},
  };
  // The GIF, the text file, the sound and the picture under xl/media/ must not be listed. Equal
  // counts also keep `w` from running past the end of the map in the loop below.
  ASSERT_EQ(a->images.size(), want.size());
  auto w = want.begin();
  int64_t media_bytes = 0;
  for (const auto& img : a->images) {
    SCOPED_TRACE(img->zip_path);
    // Stops at the first mismatch, since after it the two sequences are out of step and further
    // comparisons mean nothing.
    ASSERT_EQ(img->zip_path, w->first);  // sorted by zip_path
    EXPECT_DOUBLE_EQ(img->display_w, w->second.w);
    EXPECT_DOUBLE_EQ(img->display_h, w->second.h);
    EXPECT_EQ(img->ref_count, w->second.refs);
    EXPECT_EQ(img->rels_file, w->second.rels);
    EXPECT_EQ(img->rid, w->second.rid);
    EXPECT_EQ(img->page, w->second.page);
    EXPECT_EQ(img->caption, "");
    media_bytes += img->size;
    ++w;
  }
  // Sorting is by bytes, so the capital L of Layout.PNG comes before the lower-case names and
  // grouped.jpeg lands at index 3. The extension is reported in lower case without its dot, while
  // media_name keeps its spelling.
  const auto& layout = *a->images[0];
  EXPECT_EQ(layout.media_name, "Layout.PNG");
  EXPECT_EQ(layout.ext, "png");
  EXPECT_EQ(layout.size, static_cast<int64_t>(png.size()));
  EXPECT_EQ(a->images[3]->ext, "jpeg");
  // The sum covers the listed pictures, so the bytes of anim.gif are not in it.
  EXPECT_EQ(a->media_bytes, media_bytes);

  // The expected compressed total is read back from the archive itself, so the test does not
  // depend on how well a PNG compresses.
  auto zr = ZipReader::Open(path);
  ASSERT_TRUE(zr);
  int64_t media_zip = 0;
  for (const auto& img : a->images) {
    media_zip += static_cast<int64_t>(zr->Find(img->zip_path)->comp_size);
  }
  EXPECT_EQ(a->media_zip, media_zip);
}

// Drawings take the place of slides but carry no page, so page stays 0. The WMF is left out even
// though a relationship names it, while EMF, TIF and BMP are listed, and ppt/media/ lies outside
// the folder searched for Excel.
TEST(AnalyzeOfficeTest, Workbook) {
  testing_util::ScopedTempDir tmp;
  // Both anchor kinds hold an xdr:pic, and the size comes from the picture's own extent, not from
  // the anchor's cells. With the right half of rId1 cropped away, the width is 96 / 0.5 = 192 px
  // and the height stays 96.
  const std::string drawing =
      "<xdr:wsDr xmlns:xdr=\"x\" xmlns:a=\"a\" "
      "xmlns:r=\"r\"><xdr:twoCellAnchor>"
      "<xdr:from/><xdr:to/>" +
      Pic("rId1", "914400", "914400", "<a:srcRect r=\"50000\"/>", "xdr") +
      "<xdr:clientData/></xdr:twoCellAnchor><xdr:oneCellAnchor>" +
      Pic("rId2", "457200", "457200", "", "xdr") +
      "</xdr:oneCellAnchor></xdr:wsDr>";
  const std::string path = tmp.path() + "/book.xlsx";
  testing_util::WritePackage(path, {{"xl/workbook.xml", "<workbook/>"},
                                    {"xl/drawings/_rels/drawing1.xml.rels",
                                     Rels({{"rId1", "../media/image1.png"},
                                           {"rId2", "../media/image2.emf"},
                                           {"rId3", "../media/image3.wmf"}})},
                                    {"xl/drawings/drawing1.xml", drawing},
                                    {"xl/media/image1.png", "png"},
                                    {"xl/media/image2.emf", "emf"},
                                    {"xl/media/image3.wmf", "wmf"},
                                    {"xl/media/image4.TIF", "tif"},
                                    {"xl/media/image5.bmp", "bmp"},
                                    {"ppt/media/image9.png", "elsewhere"}});
  auto a = AnalyzeOffice(path, PkgKind::kExcel);
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_EQ(a->images.size(), 4u);
  EXPECT_EQ(a->images[0]->zip_path, "xl/media/image1.png");
  EXPECT_DOUBLE_EQ(a->images[0]->display_w, 192);
  EXPECT_DOUBLE_EQ(a->images[0]->display_h, 96);
  EXPECT_EQ(a->images[0]->page, 0);
  EXPECT_EQ(a->images[0]->rels_file, "xl/drawings/_rels/drawing1.xml.rels");
  EXPECT_EQ(a->images[1]->zip_path, "xl/media/image2.emf");
  EXPECT_DOUBLE_EQ(a->images[1]->display_w, 48);
  EXPECT_EQ(a->images[1]->ref_count, 1);
  EXPECT_EQ(a->images[2]->zip_path, "xl/media/image4.TIF");
  EXPECT_EQ(a->images[2]->ext, "tif");
  EXPECT_EQ(a->images[3]->zip_path, "xl/media/image5.bmp");
  // Four listed pictures of three bytes each; image3.wmf, also three bytes, is not counted.
  EXPECT_EQ(a->media_bytes, 3 + 3 + 3 + 3);
}

// One bad file gives two different messages. AnalyzeOffice has its own, while AnalyzeAny cannot
// tell the kind, falls back to the Word analysis and so reports a docx failure even for x.pptx.
TEST(AnalyzeOfficeTest, NotAZip) {
  testing_util::ScopedTempDir tmp;
  const std::string path = tmp.path() + "/x.pptx";
  std::ofstream(path) << "plain text, no archive";
  auto a = AnalyzeOffice(path, PkgKind::kPowerPoint);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "打开文件失败: Not a zip archive");
  // libzip's own words follow the prefix in either language.
  EXPECT_EQ(a.error().message(base::Lang::kEn),
            "Could not open the file: Not a zip archive");
  auto any = AnalyzeAny(path);
  ASSERT_FALSE(any);
  EXPECT_TRUE(any.error().message().starts_with("打开docx失败: "))
      << any.error().message();
}

// Content beats the name: book.docx holds a workbook and gets the Excel inventory, so the picture
// under word/media/ is not listed.
TEST(AnalyzeAnyTest, DispatchesOnContent) {
  testing_util::ScopedTempDir tmp;
  // No namespace is declared here and the picture is still measured at 96 px, so the scan does not
  // rely on xmlns attributes.
  const std::string drawing =
      "<xdr:wsDr>" + Pic("rId1", "914400", "914400", "", "xdr") + "</xdr:wsDr>";
  const std::string misnamed = tmp.path() + "/book.docx";
  testing_util::WritePackage(misnamed,
                             {{"xl/workbook.xml", "<workbook/>"},
                              {"xl/drawings/_rels/drawing1.xml.rels",
                               Rels({{"rId1", "../media/image1.jpeg"}})},
                              {"xl/drawings/drawing1.xml", drawing},
                              {"xl/media/image1.jpeg", "jpeg"},
                              {"word/media/image2.png", "png"}});
  auto a = AnalyzeAny(misnamed);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_TRUE(a->office);
  ASSERT_EQ(a->images.size(), 1u);
  EXPECT_EQ(a->images[0]->zip_path, "xl/media/image1.jpeg");
  EXPECT_DOUBLE_EQ(a->images[0]->display_w, 96);

  // No main part of a known kind: the Word inventory, which looks only at
  // word/media/.
  const std::string unknown = tmp.path() + "/odd.xlsx";
  testing_util::WritePackage(unknown, {{"xl/media/image1.png", "png"},
                                       {"word/media/image2.png", "png"}});
  auto b = AnalyzeAny(unknown);
  ASSERT_TRUE(b) << b.error().message();
  // `office` tells which analysis ran: it was true for the workbook above and is false after the
  // fallback to Word.
  EXPECT_FALSE(b->office);
  ASSERT_EQ(b->images.size(), 1u);
  EXPECT_EQ(b->images[0]->zip_path, "word/media/image2.png");
}

}  // namespace
}  // namespace ooxml
