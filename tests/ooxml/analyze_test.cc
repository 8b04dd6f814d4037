/*
 * Checks the picture inventory of Word packages: which files under word/media/ are listed, how
 * large each is shown, and with which page and caption. Helpers build drawings, VML shapes,
 * paragraphs and relationships as strings, MinimalDocx joins them into package entries, and
 * Analyze reads the written file back. Sizes also draw on uses in headers, comments and other
 * parts, whereas pages and captions come from the main document, so separate tests cover the two.
 * The memory test changes a budget shared by the whole process and has to put it back before it
 * can fail.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "base/memory.h"
#include "base/strings.h"
#include "ooxml/ooxml.h"
#include "ooxml/word.h"
#include "testing/package.h"
#include "testing/testing.h"

namespace ooxml {
namespace {

using testing_util::Entries;

// At 9525 EMU to the pixel one inch is 96 px, the unit of the expected sizes.
constexpr int64_t kInch = 914400;  // EMU

// A picture element referencing `rid`, with `crop` as the attributes of its
// a:srcRect (none when empty).
std::string Pic(const std::string& rid, const std::string& crop = "") {
  // A `crop` of one space is not empty and so yields an a:srcRect without edges, a form that must
  // leave the size alone.
  return "<pic:pic><pic:blipFill><a:blip r:embed=\"" + rid + "\"/>" +
         (crop.empty() ? "" : "<a:srcRect " + crop + "/>") +
         "</pic:blipFill></pic:pic>";
}
// A drawing of cx x cy EMU (no extent when cx < 0) around `graphic`.
std::string DrawingOf(const std::string& graphic, int64_t cx, int64_t cy) {
  // Zero is written out as it stands, because an extent of 0 and a missing extent are separate
  // cases. With a negative cx the value of cy is ignored.
  std::string ext = cx < 0 ? ""
                           : "<wp:extent cx=\"" + std::to_string(cx) +
                                 "\" cy=\"" + std::to_string(cy) + "\"/>";
  // `graphic` may itself hold paragraphs with drawings, which is how the text box case nests one
  // drawing in another.
  return "<w:drawing><wp:inline>" + ext + "<a:graphic><a:graphicData>" +
         graphic + "</a:graphicData></a:graphic></wp:inline></w:drawing>";
}
std::string Drawing(const std::string& rid, int64_t cx, int64_t cy,
                    const std::string& crop = "") {
  return DrawingOf(Pic(rid, crop), cx, cy);
}
// A legacy VML picture: a shape with `style` holding a v:imagedata.
std::string Vml(const std::string& rid, const std::string& style,
                const std::string& imagedata_attrs = "") {
  // VML names the picture by r:id, not r:embed, and keeps its size as CSS-like text in the style
  // of the shape. Crops are attributes of v:imagedata instead of an element of their own, hence
  // `imagedata_attrs`. An empty `style` leaves the attribute out, which makes a use of unknown
  // size.
  return "<w:r><w:pict><v:shape id=\"_x0000_i1025\" type=\"#_x0000_t75\"" +
         (style.empty() ? "" : " style=\"" + style + "\"") +
         "><v:imagedata r:id=\"" + rid + "\" o:title=\"\"" +
         (imagedata_attrs.empty() ? "" : " " + imagedata_attrs) +
         "/></v:shape></w:pict></w:r>";
}
std::string Para(const std::string& inner) {
  return "<w:p>" + inner + "</w:p>";
}
// The text goes in unescaped, so callers write &amp; themselves. xml:space keeps blanks
// significant, which lets a case show that a run of blanks still makes no caption.
std::string TextRun(const std::string& text) {
  return "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r>";
}
// `type` is the last word of the type URI; "styles" makes a relationship that does not lead to a
// picture.
std::string Rel(const std::string& id, const std::string& target,
                const std::string& type = "image") {
  return "<Relationship Id=\"" + id +
         "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
         "relationships/" +
         type + "\" Target=\"" + target + "\"/>";
}

// The pointer belongs to `a` and lasts as long as it does; nullptr when the path is not listed.
// Paths compare exactly, with folder and letter case.
const ImageInfo* Find(const Analysis& a, const std::string& path) {
  for (const auto& i : a.images) {
    if (i->zip_path == path) return i.get();
  }
  return nullptr;
}

TEST(AnalyzeTest, InventoryOfAWordPackage) {
  testing_util::ScopedTempDir tmp;
  std::string png = testing_util::TinyPng(8, 8);
  // 80 characters of three bytes each, longer than a caption may be, so a cut by bytes instead of
  // characters would show.
  std::string long_caption;
  for (int i = 0; i < 80; ++i) long_caption += "图";
  // Pages follow from the breaks passed on the way: rId5 is on page 1, the break after "x" starts
  // page 2, the rendered break page 3 and the explicit break before rId6 page 4, where the later
  // uses stay. The last paragraph swaps the width 1 for a number too long for 64 bits; the + 4
  // steps over the attribute name, the equals sign and the quote to reach the digit.
  std::string body =
      Para(TextRun("第一段 &amp; 说明")) +
      // rId5 shown at 100x50 px and later at 40x80 px.
      Para(Drawing("rId5", 952500, 476250)) +
      Para(TextRun("x") + "<w:br w:type=\"page\"/>") +
      Para("<w:lastRenderedPageBreak/>" + TextRun(long_caption) +
           "<w:br w:type=\"page\"/>" + Drawing("rId6", 914400, 914400)) +
      Para(Drawing("rId5", 381000, 762000)) +
      // No extent: counted, not measured.
      Para(Drawing("rId8", -1, 0)) +
      // Legacy VML without a size, and a foreign id form.
      Para("<w:pict><v:shape><v:imagedata r:id=\"rId9\"/></v:shape></w:pict>") +
      Para(Drawing("pic1", 914400, 914400)) +
      // Overflowing extent reads as 0.
      Para(
          std::string(Drawing("rId11", 1, 914400))
              .replace(
                  std::string(Drawing("rId11", 1, 914400)).find("cx=\"1\"") + 4,
                  1, "99999999999999999999"));
  // rId15 reaches a.png a second time by an absolute path but is not used in the body, so it
  // changes neither rid, count nor size. The web link, the target without a file and the styles
  // relationship must add nothing to the list. A backslash in a target is read as a slash.
  std::string rels = Rel("rId5", "media/a.png") + Rel("rId6", "media/b.png") +
                     Rel("rId15", "/word/media/a.png") +
                     Rel("rId8", "media\\c.png") + Rel("rId9", "media/d.png") +
                     Rel("pic1", "media/e.png") + Rel("rId11", "media/f.png") +
                     Rel("rId12", "https://example.invalid/x.png") +
                     Rel("rId13", "media/missing.png") +
                     Rel("rId14", "styles.xml", "styles");
  // Besides the pictures of the body there are a text file in the media folder, a picture that no
  // relationship names, a header with relationships of its own, and a .rels part cut off in the
  // middle, which must not fail the analysis.
  Entries extra = {
      {"word/media/a.png", png},
      {"word/media/b.png", png + "b"},
      {"word/media/c.png", png},
      {"word/media/d.png", png},
      {"word/media/e.png", png},
      {"word/media/f.png", png},
      {"word/media/h.png", png},
      {"word/media/notes.txt", "hello"},
      {"word/media/unused.jpeg", "jpegbytes"},
      {"word/header1.xml",
       "<w:hdr>" + Para(Drawing("rId7", 1828800, 914400)) + "</w:hdr>"},
      {"word/_rels/header1.xml.rels",
       "<Relationships>" + Rel("rId7", "media/h.png") + "</Relationships>"},
      {"word/_rels/broken.xml.rels", "<Relationships><Relationship"},
  };
  std::string path = tmp.path() + "/doc.docx";
  testing_util::WritePackage(path,
                             testing_util::MinimalDocx(body, rels, extra));

  auto r = Analyze(path);
  ASSERT_TRUE(r) << r.error().message();
  const Analysis& a = *r;
  EXPECT_EQ(a.path, path);
  EXPECT_FALSE(a.office);
  // Word lists whatever lies in word/media/, notes.txt included, unlike the PowerPoint and Excel
  // inventory, which leaves out files such as text and sound. The order is by path.
  std::vector<std::string> names;
  for (const auto& i : a.images) names.push_back(i->zip_path);
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "word/media/a.png", "word/media/b.png", "word/media/c.png",
                "word/media/d.png", "word/media/e.png", "word/media/f.png",
                "word/media/h.png", "word/media/notes.txt",
                "word/media/unused.jpeg"}));

  // The two uses are 952500x476250 and 381000x762000 EMU, that is 100x50 and 40x80 px. Width and
  // height take their maxima apart, giving 100x80. The page stays 1 although the second use is on
  // page 4.
  const ImageInfo* img = Find(a, "word/media/a.png");
  EXPECT_EQ(img->rid, "rId5");
  EXPECT_EQ(img->rels_file, "word/_rels/document.xml.rels");
  EXPECT_EQ(img->ref_count, 2);
  EXPECT_DOUBLE_EQ(img->display_w, 100);
  EXPECT_DOUBLE_EQ(img->display_h, 80);
  EXPECT_EQ(img->page, 1);
  // The caption is the text as it stands in the XML: the entity is not decoded.
  EXPECT_EQ(img->caption, "第一段 &amp; 说明");
  EXPECT_EQ(img->media_name, "a.png");
  EXPECT_EQ(img->ext, "png");
  EXPECT_EQ(img->size, static_cast<int64_t>(png.size()));

  img = Find(a, "word/media/b.png");
  EXPECT_DOUBLE_EQ(img->display_w, 96);
  EXPECT_EQ(img->page, 4);  // one break before, a rendered and an explicit one
  // The cut keeps 60 of the 80 characters and adds the ellipsis, 61 in all.
  EXPECT_EQ(base::RuneCount(img->caption), 61u);
  EXPECT_TRUE(img->caption.ends_with("…"));

  img = Find(a, "word/media/c.png");  // backslash target, no extent
  EXPECT_EQ(img->ref_count, 1);
  EXPECT_EQ(img->display_w, 0);

  // A VML picture whose shape has no style: a use of unknown size.
  img = Find(a, "word/media/d.png");
  EXPECT_EQ(img->ref_count, 1);
  EXPECT_EQ(img->display_w, 0);
  EXPECT_EQ(img->page, 4);
  // No text stands between rId6 and this picture, so the nearest text before both is the same long
  // run.
  EXPECT_EQ(img->caption, Find(a, "word/media/b.png")->caption);
  // An id not of the form rId<digits> is a reference like any other.
  img = Find(a, "word/media/e.png");
  EXPECT_EQ(img->ref_count, 1);
  EXPECT_DOUBLE_EQ(img->display_w, 96);
  EXPECT_EQ(img->page, 4);
  EXPECT_EQ(img->rid, "pic1");
  EXPECT_EQ(Find(a, "word/media/f.png")->display_w, 0);
  // A zero width keeps the height out too.
  EXPECT_EQ(Find(a, "word/media/f.png")->display_h, 0);
  EXPECT_EQ(Find(a, "word/media/f.png")->ref_count, 1);

  img = Find(a, "word/media/h.png");
  EXPECT_EQ(img->rels_file, "word/_rels/header1.xml.rels");
  EXPECT_EQ(img->ref_count, 1);
  EXPECT_DOUBLE_EQ(img->display_w, 192);
  // Page breaks are counted in the main document, so a picture used just in a header has page 0.
  EXPECT_EQ(img->page, 0);

  // A file that no relationship names is still listed, with an empty rid and no uses.
  img = Find(a, "word/media/notes.txt");
  EXPECT_EQ(img->ext, "txt");
  EXPECT_EQ(img->rid, "");
  EXPECT_EQ(img->ref_count, 0);

  // media_bytes covers every listed file, notes.txt too. total_size is larger because it also
  // counts the document and relationship parts.
  int64_t sum = 0;
  for (const auto& i : a.images) sum += i->size;
  EXPECT_EQ(a.media_bytes, sum);
  EXPECT_GT(a.media_zip, 0);
  EXPECT_GT(a.total_size, a.media_bytes);
}

std::string Rels(const std::string& inner) {
  return "<Relationships>" + inner + "</Relationships>";
}
std::string Header(const std::string& inner) {
  return std::string("<w:hdr ") + testing_util::kDocumentNamespaces + ">" +
         inner + "</w:hdr>";
}

// Every use of a picture, through any relationship of any part, sizes it:
// the largest use wins, a crop widens the use to the whole picture, and
// one use of unknown size leaves the picture's size unknown (0).
TEST(AnalyzeTest, ShownSizeFromEveryUse) {
  // One inch in each notation used below: 914400 EMU, 72pt, 2.54cm or 25.4mm.
  const double in = 96;  // px
  // `refs` counts a use even when it cannot be measured, so 0, 0, 2 is a picture used twice and of
  // unknown size.
  struct Want {
    std::string media;
    double w, h;
    int64_t refs;
  };
  // Crops divide the extent by what they leave. 30 % off both sides of 5 inches gives 5 / 0.4 =
  // 12.5; t=50000 and b=25000 on 2 inches give 2 / 0.25 = 8; l=-100000 gives 2 / 2 = 1; t=95000
  // leaves 5 % and gives 1 / 0.05 = 20. Pictures in a wpg group are measured against the frame of
  // the whole drawing: in 4 inches the half-cropped one comes to 4 / 0.5 = 8 and its neighbour to
  // 4.
  struct Case {
    const char* name;
    // Where text boxes nest, the innermost drawing or shape around a picture gives its size, and
    // once that one closes the outer applies again: rId6, placed after a 1-inch picture in a text
    // box, still gets the outer 6 inches. A scan that kept a single current extent instead of a
    // stack would fail here.
    std::string body;
    std::string rels;  // of the main document
    Entries extra;
    // VML lengths turn into pixels by their unit: 150pt is 150 * 4 / 3 = 200. A number without a
    // unit is a group coordinate, and a width in em or a crop in percent is not measured, so these
    // uses are unknown. A crop ending in f is in 65536ths: 16384f is 0.25, hence a height of 50pt
    // becomes 50 * 4 / 3 / 0.75, about 88.9 px.
    std::vector<Want> want;
  } cases[] = {
      {"the header's rId3 and the document's rId3 are different pictures",
       Para(Drawing("rId3", kInch, kInch)),
       Rel("rId3", "media/a.png"),
       {{"word/header1.xml", Header(Para(Drawing("rId3", 6 * kInch, kInch)))},
        {"word/_rels/header1.xml.rels", Rels(Rel("rId3", "media/b.png"))}},
       {{"a.png", in, in, 1}, {"b.png", 6 * in, in, 1}}},
      {"one picture in the body and, larger, in a header",
       Para(Drawing("rId5", 2 * kInch, kInch)),
       Rel("rId5", "media/a.png"),
       {{"word/header1.xml", Header(Para(Drawing("rId1", 6 * kInch, kInch)) +
                                    Para(Drawing("rId1", kInch, 3 * kInch)))},
        {"word/_rels/header1.xml.rels", Rels(Rel("rId1", "media/a.png"))}},
       {{"a.png", 6 * in, 3 * in, 3}}},
      {"one picture through two relationships at 1 and 6 inches",
       Para(Drawing("rId5", kInch, kInch)) +
           Para(Drawing("rId9", 6 * kInch, 2 * kInch)),
       Rel("rId5", "media/a.png") + Rel("rId9", "/word/media/a.png"),
       {},
       {{"a.png", 6 * in, 2 * in, 2}}},
      {"a crop of 30 % left and right on a 5-inch frame",
       Para(Drawing("rId5", 5 * kInch, kInch, "l=\"30000\" r=\"30000\"")),
       Rel("rId5", "media/a.png"),
       {},
       {{"a.png", 12.5 * in, in, 1}}},
      {"crops on all sides, a negative one, and an empty a:srcRect",
       Para(Drawing("rId5", 2 * kInch, 2 * kInch,
                    "t=\"50000\" b=\"25000\" l=\"-100000\"")) +
           Para(Drawing("rId6", kInch, kInch, "")) +
           Para(Drawing("rId6", kInch, kInch, " ")),
       Rel("rId5", "media/a.png") + Rel("rId6", "media/b.png"),
       {},
       {{"a.png", in, 8 * in, 1}, {"b.png", in, in, 2}}},
      {"a crop leaving 4 % is not measured; 5 % still is",
       Para(Drawing("rId5", kInch, kInch, "l=\"50000\" r=\"46000\"")) +
           Para(Drawing("rId6", kInch, kInch, "t=\"95000\"")),
       Rel("rId5", "media/a.png") + Rel("rId6", "media/b.png"),
       {},
       {{"a.png", 0, 0, 1}, {"b.png", in, 20 * in, 1}}},
      {"each picture of a group takes its own crop in the drawing's frame",
       Para(DrawingOf("<wpg:wgp>" + Pic("rId5", "l=\"50000\"") + Pic("rId6") +
                          "</wpg:wgp>",
                      4 * kInch, kInch)),
       Rel("rId5", "media/a.png") + Rel("rId6", "media/b.png"),
       {},
       {{"a.png", 8 * in, in, 1}, {"b.png", 4 * in, in, 1}}},
      {"a picture in a text box drawing has its own drawing's extent",
       Para(DrawingOf(
           "<wps:wsp><wps:txbx><w:txbxContent>" +
               Para("<w:r>" + Drawing("rId5", kInch, kInch) + "</w:r>") +
               "</w:txbxContent></wps:txbx></wps:wsp>" + Pic("rId6"),
           6 * kInch, 6 * kInch)),
       Rel("rId5", "media/a.png") + Rel("rId6", "media/b.png"),
       {},
       {{"a.png", in, in, 1}, {"b.png", 6 * in, 6 * in, 1}}},
      {"a known use and a use of unknown size give 0",
       Para(Drawing("rId5", kInch, kInch)) + Para(Drawing("rId5", -1, 0)),
       Rel("rId5", "media/a.png"),
       {},
       {{"a.png", 0, 0, 2}}},
      {"a reference outside any drawing is of unknown size",
       Para(Drawing("rId5", kInch, kInch)) +
           Para("<w:r><w:object><a:blip r:embed=\"rId5\"/></w:object></w:r>"),
       Rel("rId5", "media/a.png"),
       {},
       {{"a.png", 0, 0, 2}}},
      {"a zero extent is of unknown size",
       Para(Drawing("rId5", kInch, 0)),
       Rel("rId5", "media/a.png"),
       {},
       {{"a.png", 0, 0, 1}}},
      {"an unreferenced relationship, an external link and text add nothing",
       Para(Drawing("rId5", kInch, kInch)) +
           Para(DrawingOf("<pic:pic><pic:blipFill><a:blip r:link=\"rId6\"/>"
                          "</pic:blipFill></pic:pic>",
                          9 * kInch, 9 * kInch)) +
           Para(TextRun("&lt;v:imagedata r:id=\"rId7\"/&gt; r:embed=\"rId7\"")),
       Rel("rId5", "media/a.png") + Rel("rId6", "media/a.png") +
           Rel("rId7", "media/a.png") + Rel("rId8", "media/a.png"),
       {},
       {{"a.png", in, in, 1}}},
      {"any id form",
       Para(Drawing("image-1", 2 * kInch, kInch)) +
           Para(Vml("R4f2a", "width:72pt;height:72pt")),
       Rel("image-1", "media/a.png") + Rel("R4f2a", "media/b.png"),
       {},
       {{"a.png", 2 * in, in, 1}, {"b.png", in, in, 1}}},
      {"VML sizes in pt, in, cm, mm and px",
       Para(Vml("rId5", "position:absolute;width:150pt;height:1in")) +
           Para(Vml("rId6", "height : 2.54cm ; width: 50.8MM")) +
           Para(Vml("rId7", "width:300px;height:.5in;mso-width-percent:0")),
       Rel("rId5", "media/a.png") + Rel("rId6", "media/b.png") +
           Rel("rId7", "media/c.png"),
       {},
       {{"a.png", 200, in, 1},
        {"b.png", 2 * in, in, 1},
        {"c.png", 300, in / 2, 1}}},
      {"VML crops as fractions and in 65536ths",
       Para(Vml("rId5", "width:100pt;height:50pt",
                "cropleft=\"0.25\" cropright=\".25\" croptop=\"16384f\"")) +
           Para(Vml("rId6", "width:1in;height:1in", "cropbottom=\"-.5\"")),
       Rel("rId5", "media/a.png") + Rel("rId6", "media/b.png"),
       {},
       {{"a.png", 100 * 4.0 / 3 / 0.5, 50 * 4.0 / 3 / 0.75, 1},
        {"b.png", in, in / 1.5, 1}}},
      {"VML without a readable size or crop is of unknown size",
       Para(Vml("rId5", "width:100;height:50")) +  // group coordinates
           Para(Vml("rId6", "width:1em;height:1in")) +
           Para(Vml("rId7", "width:1in;height:1in", "cropleft=\"25%\"")) +
           Para(Vml("rId8", "")) +
           Para(Vml("rId9", "width:1in;height:1in",
                    "cropleft=\"0.5\" cropright=\"0.46\"")) +
           Para("<w:r><w:pict><v:shape style=\"width:1in;height:1in\">"
                "<v:fill r:id=\"rId10\" type=\"frame\"/></v:shape></w:pict>"
                "</w:r>") +
           Para("<w:r><w:pict><v:imagedata r:id=\"rId11\"/></w:pict></w:r>"),
       Rel("rId5", "media/a.png") + Rel("rId6", "media/b.png") +
           Rel("rId7", "media/c.png") + Rel("rId8", "media/d.png") +
           Rel("rId9", "media/e.png") + Rel("rId10", "media/f.png") +
           Rel("rId11", "media/g.png"),
       {},
       {{"a.png", 0, 0, 1},
        {"b.png", 0, 0, 1},
        {"c.png", 0, 0, 1},
        {"d.png", 0, 0, 1},
        {"e.png", 0, 0, 1},
        {"f.png", 0, 0, 1},
        {"g.png", 0, 0, 1}}},
      {"a VML picture in a VML text box takes its own shape's size",
       Para("<w:r><w:pict><v:shape style=\"width:400pt;height:400pt\">"
            "<v:textbox><w:txbxContent>" +
            Para(Vml("rId5", "width:72pt;height:36pt")) +
            "</w:txbxContent></v:textbox></v:shape></w:pict></w:r>"),
       Rel("rId5", "media/a.png"),
       {},
       {{"a.png", in, in / 2, 1}}},
      {"every part with picture relationships is read",
       Para(TextRun("body")),
       "",
       {{"word/numbering.xml",
         "<w:numbering><w:numPicBullet w:numPicBulletId=\"0\">" +
             Vml("rId1", "width:9pt;height:9pt") +
             "</w:numPicBullet></w:numbering>"},
        {"word/_rels/numbering.xml.rels", Rels(Rel("rId1", "media/a.png"))},
        {"word/comments.xml", "<w:comments>" +
                                  Para(Drawing("rId1", kInch, kInch)) +
                                  "</w:comments>"},
        {"word/_rels/comments.xml.rels", Rels(Rel("rId1", "media/b.png"))},
        {"word/glossary/document.xml",
         "<w:glossaryDocument>" + Para(Drawing("rId1", 2 * kInch, kInch)) +
             "</w:glossaryDocument>"},
        {"word/glossary/_rels/document.xml.rels",
         Rels(Rel("rId1", "../media/c.png"))}},
       {{"a.png", 12, 12, 1}, {"b.png", in, in, 1}, {"c.png", 2 * in, in, 1}}},
  };
  // The pixels play no part in the shown size, so one small PNG serves for the whole table.
  const std::string png = testing_util::TinyPng(4, 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_util::ScopedTempDir tmp;
    // A copy, because the table is const. The media files are added from the wanted pictures, so a
    // case cannot ask about a file it forgot to pack.
    Entries extra = c.extra;
    for (const Want& w : c.want)
      extra.push_back({"word/media/" + w.media, png});
    const std::string path = tmp.path() + "/doc.docx";
    testing_util::WritePackage(
        path, testing_util::MinimalDocx(c.body, c.rels, extra));
    auto a = Analyze(path);
    ASSERT_TRUE(a) << a.error().message();
    for (const Want& w : c.want) {
      const ImageInfo* img = Find(*a, "word/media/" + w.media);
      // ASSERT and not EXPECT, since the next lines read through the pointer.
      ASSERT_NE(img, nullptr) << w.media;
      // Crops and units divide by values such as 0.4 or 0.75, so the tolerance absorbs rounding
      // far below a pixel.
      EXPECT_NEAR(img->display_w, w.w, 1e-9) << w.media;
      EXPECT_NEAR(img->display_h, w.h, 1e-9) << w.media;
      EXPECT_EQ(img->ref_count, w.refs) << w.media;
    }
  }
}

// Pages and captions come from the main document, for the document's own
// relationships: the smallest page and the first occurrence's caption over
// all of them; a header's rId1 is not the document's rId1.
TEST(AnalyzeTest, PageAndCaptionOverAllRelationships) {
  testing_util::ScopedTempDir tmp;
  const std::string png = testing_util::TinyPng(4, 4);
  // In reading order the uses are rId1, rId9 and, after the page break, rId5, while the
  // relationships are listed as rId5, rId9, rId1. Because the two orders differ, the checks can
  // tell which one each field follows.
  const std::string body =
      Para(TextRun("first")) + Para(Drawing("rId1", kInch, kInch)) +
      Para(TextRun("second") + Drawing("rId9", kInch, kInch)) +
      Para("<w:br w:type=\"page\"/>" + TextRun("third") +
           Drawing("rId5", kInch, kInch));
  const std::string path = tmp.path() + "/doc.docx";
  testing_util::WritePackage(
      path,
      testing_util::MinimalDocx(
          body,
          Rel("rId5", "media/a.png") + Rel("rId9", "media/a.png") +
              Rel("rId1", "media/c.png"),
          {{"word/media/a.png", png},
           {"word/media/b.png", png},
           {"word/media/c.png", png},
           {"word/header1.xml",
            Header(Para(TextRun("header") + Drawing("rId1", kInch, kInch)))},
           {"word/_rels/header1.xml.rels", Rels(Rel("rId1", "media/b.png"))}}));
  auto a = Analyze(path);
  ASSERT_TRUE(a) << a.error().message();
  const ImageInfo* img = Find(*a, "word/media/a.png");
  // rid is the first relationship listed for the picture, but page and caption come from rId9,
  // which is used earlier in the text: page 1 and "second" instead of page 2 and "third".
  EXPECT_EQ(img->rid, "rId5");
  EXPECT_EQ(img->page, 1);
  EXPECT_EQ(img->caption, "second");
  // Ids have meaning within their own part alone. If the header's rId1 were looked up in the main
  // document, b.png would wrongly take page 1 and the caption "first" from c.png.
  img = Find(*a, "word/media/b.png");
  EXPECT_EQ(img->rels_file, "word/_rels/header1.xml.rels");
  EXPECT_EQ(img->page, 0);
  EXPECT_EQ(img->caption, "");
  EXPECT_EQ(Find(*a, "word/media/c.png")->caption, "first");
}

// A document without pictures is a success with an empty list and zero totals, not an error.
TEST(AnalyzeTest, NoMediaAndNotAZip) {
  testing_util::ScopedTempDir tmp;
  std::string path = tmp.path() + "/plain.docx";
  testing_util::WritePackage(path,
                             testing_util::MinimalDocx(Para(TextRun("hi"))));
  auto r = Analyze(path);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->images.empty());
  EXPECT_EQ(r->media_bytes, 0);
  EXPECT_EQ(r->media_zip, 0);

  std::string junk = tmp.path() + "/junk.docx";
  // Begins with the PK of a zip header, which must not be enough to pass for an archive.
  std::ofstream(junk) << "PK but not really";
  auto bad = Analyze(junk);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("打开docx失败: "));
  // The underlying error stays available as the cause behind the docx message.
  EXPECT_NE(bad.error().cause(), nullptr);
}

TEST(AnalyzeTest, PartsAreReadWithinTheMemoryBudget) {
  testing_util::ScopedTempDir tmp;
  const std::string path = tmp.path() + "/long.docx";
  // The picture comes first, followed by text up to about 700 KiB. The XML alone is thus smaller
  // than the 1 MiB set below, and the refusal shows that more than its bare size is counted.
  // Putting the current size into each run makes the texts differ.
  std::string body = Para(Drawing("rId9", kInch, kInch));
  while (body.size() < (700 << 10)) {
    body += Para(TextRun("第" + std::to_string(body.size()) + "段"));
  }
  testing_util::WritePackage(
      path, testing_util::MinimalDocx(
                body, Rel("rId9", "media/image1.png"),
                {{"word/media/image1.png", testing_util::TinyPng()}}));
  base::MemoryBudget& budget = base::ProcessBudget();
  // The text and what is scanned from it do not fit in 1 MiB.
  budget.SetCapacity(1 << 20);
  auto refused = Analyze(path);
  // Put back before the first ASSERT: a failing ASSERT leaves the test at once, and later tests in
  // the same process would then run under 1 MiB.
  budget.SetCapacity(base::kDefaultMemoryBudget);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), base::ErrorCode::kMemoryLimit);
  // The message names the part and the limit. The amount needed, which stands between them, is an
  // estimate and is left unchecked.
  EXPECT_TRUE(
      refused.error().message().starts_with("读取部件word/document.xml约需 "))
      << refused.error().message();
  EXPECT_NE(refused.error().message().find("超过内存上限 1 MB"),
            std::string::npos);

  // The same file under the default budget: the refused attempt must leave nothing behind that
  // blocks a second one.
  auto read = Analyze(path);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->images.size(), 1u);
  // Checked while `read` is still alive, so a finished analysis must hold no share of the budget.
  EXPECT_EQ(base::ProcessBudget().in_use(), 0);
}

// The caption is the nearest text run before the picture, earlier paragraphs included; failing
// that, text after it in the same paragraph. Text of a later paragraph is not taken. With several
// uses the page is the smallest and the caption that of the first: after two breaks rId1 is on
// page 3 with "one", and the later "zzz" changes nothing.
TEST(DocContextTest, PagesAndCaptions) {
  struct Case {
    const char* name;
    std::string doc;
    int64_t page;
    const char* caption;  // nullptr: none
  } cases[] = {
      {"text after the picture", Para(Drawing("rId1", 1, 1) + TextRun("之后")),
       1, "之后"},
      {"nearest text before wins",
       Para(TextRun("a") + TextRun("b") + Drawing("rId1", 1, 1) + TextRun("c")),
       1, "b"},
      {"first paragraph without text has none even if later text exists",
       Para(Drawing("rId1", 1, 1)) + Para(TextRun("later")), 1, nullptr},
      {"smallest page, first caption",
       Para(TextRun("one")) + Para("<w:br w:type=\"page\"/>") +
           Para("<w:br w:type=\"page\"/>" + Drawing("rId1", 1, 1)) +
           Para(TextRun("zzz")) + Para(Drawing("rId1", 1, 1)),
       3, "one"},
      {"break after the reference does not count",
       Para(Drawing("rId1", 1, 1) + "<w:br w:type=\"page\"/>"), 1, nullptr},
      {"whitespace-only runs are no text",
       Para(TextRun("  ")) + Para(Drawing("rId1", 1, 1)), 1, nullptr},
  };
  for (const auto& c : cases) {
    // The cases pass bare paragraphs without a root element or namespaces, which the extraction
    // must accept.
    DocContext ctx = ExtractDocContext(c.doc);
    EXPECT_EQ(ctx.pages["rId1"], c.page) << c.name;
    if (c.caption) {
      EXPECT_EQ(ctx.captions["rId1"], c.caption) << c.name;
    } else {
      // contains() is used because operator[] would add an empty caption and blur the difference
      // between no caption and an empty one.
      EXPECT_FALSE(ctx.captions.contains("rId1")) << c.name;
    }
  }
  // A text of exactly the limit stays whole. Past it the ellipsis comes on top of the limit, so a
  // limit of 3 turns "abcd" into four characters.
  EXPECT_EQ(TruncateRunes("abc", 3), "abc");
  EXPECT_EQ(TruncateRunes("abcd", 3), "abc…");
}

}  // namespace
}  // namespace ooxml
