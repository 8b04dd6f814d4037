/*
 * Builds small Word packages in a temporary directory and checks what the analysis reports about
 * their pictures. References in the XML parts lead through relationship ids to media files, and
 * each media file collects its reference count, display size, page and caption. One large package
 * holds most of the special cases at once, so its paragraphs, relationships and files have to be
 * read together. The page and caption rules are then tested on bare document XML, without a
 * package.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "base/strings.h"
#include "docx/docx.h"
#include "docx/word.h"
#include "testing/package.h"
#include "testing/testing.h"

namespace docx {
namespace {

using testing_util::Entries;

// Sizes are in EMU, 914400 to the inch, which makes 9525 per pixel at 96 dpi. A negative cx leaves
// the extent element out. Since cx is an int64_t, a value too large for that type cannot be passed
// in and has to be patched into the returned string.
std::string Drawing(const std::string& rid, int64_t cx, int64_t cy) {
  std::string ext = cx < 0 ? "" : "<wp:extent cx=\"" + std::to_string(cx) +
                                      "\" cy=\"" + std::to_string(cy) + "\"/>";
  return "<w:drawing><wp:inline>" + ext +
         "<a:graphic><a:graphicData><pic:pic><pic:blipFill><a:blip r:embed=\"" +
         rid + "\"/></pic:blipFill></pic:pic></a:graphicData></a:graphic>"
         "</wp:inline></w:drawing>";
}
std::string Para(const std::string& inner) { return "<w:p>" + inner + "</w:p>"; }
std::string TextRun(const std::string& text) {
  return "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r>";
}
// The target is written as given, so callers can try relative, absolute, backslash and external
// forms.
std::string Rel(const std::string& id, const std::string& target,
                const std::string& type = "image") {
  return "<Relationship Id=\"" + id +
         "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
         "relationships/" +
         type + "\" Target=\"" + target + "\"/>";
}

// The returned pointer belongs to the Analysis and is valid only as long as that lives; nullptr
// means the path is not listed.
const ImageInfo* Find(const Analysis& a, const std::string& path) {
  for (const auto& i : a.Images) {
    if (i->ZipPath == path) return i.get();
  }
  return nullptr;
}

TEST(AnalyzeTest, InventoryOfAWordPackage) {
  testing_util::ScopedTempDir tmp;
  std::string png = testing_util::TinyPng(8, 8);
  std::string long_caption;
  // 80 characters are more than a caption may hold: 60 are kept and an ellipsis is added, which
  // gives the 61 runes expected below.
  for (int i = 0; i < 80; ++i) long_caption += "图";
  // The order of the paragraphs decides pages and captions. rId5 first appears on page 1; the
  // break in the third paragraph starts page 2, and the two breaks in the fourth lead to page 4,
  // where rId6 stands. The second rId5 is therefore on page 4 as well, after a different text.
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
      // Legacy VML and a foreign id form: listed but not counted.
      Para("<w:pict><v:shape><v:imagedata r:id=\"rId9\"/></v:shape></w:pict>") +
      Para(Drawing("pic1", 914400, 914400)) +
      // Overflowing extent reads as 0.
      Para(std::string(Drawing("rId11", 1, 914400))
               .replace(std::string(Drawing("rId11", 1, 914400)).find("cx=\"1\"") + 4, 1,
                        "99999999999999999999"));
  // rId5 and rId15 both lead to a.png, one by a relative and one by an absolute target, and the
  // first id is the one reported. The external target, the missing file and the styles
  // relationship must not add any picture to the list.
  std::string rels = Rel("rId5", "media/a.png") + Rel("rId6", "media/b.png") +
                     Rel("rId15", "/word/media/a.png") +
                     Rel("rId8", "media\\c.png") + Rel("rId9", "media/d.png") +
                     Rel("pic1", "media/e.png") + Rel("rId11", "media/f.png") +
                     Rel("rId12", "https://example.invalid/x.png") +
                     Rel("rId13", "media/missing.png") +
                     Rel("rId14", "styles.xml", "styles");
  // The header has its own relationship file, so rId7 has to be looked up there and not in the
  // document's. The last entry is cut off in the middle of a tag, and the analysis must still
  // succeed.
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
      {"word/header1.xml", "<w:hdr>" + Para(Drawing("rId7", 1828800, 914400)) +
                               "</w:hdr>"},
      {"word/_rels/header1.xml.rels",
       "<Relationships>" + Rel("rId7", "media/h.png") + "</Relationships>"},
      {"word/_rels/broken.xml.rels", "<Relationships><Relationship"},
  };
  std::string path = tmp.path() + "/doc.docx";
  testing_util::WritePackage(path, testing_util::MinimalDocx(body, rels, extra));

  auto r = Analyze(path);
  ASSERT_TRUE(r) << r.error().message();
  const Analysis& a = *r;
  EXPECT_EQ(a.Path, path);
  EXPECT_FALSE(a.Office);
  std::vector<std::string> names;
  for (const auto& i : a.Images) names.push_back(i->ZipPath);
  // Everything under word/media is listed, whatever its extension and whether or not anything
  // refers to it.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "word/media/a.png", "word/media/b.png",
                       "word/media/c.png", "word/media/d.png",
                       "word/media/e.png", "word/media/f.png",
                       "word/media/h.png", "word/media/notes.txt",
                       "word/media/unused.jpeg"}));

  const ImageInfo* img = Find(a, "word/media/a.png");
  EXPECT_EQ(img->RID, "rId5");
  EXPECT_EQ(img->RelsFile, "word/_rels/document.xml.rels");
  EXPECT_EQ(img->RefCount, 2);
  // Width and height are each the largest over all references: the widths are 952500 / 9525 = 100
  // and 40, the heights 50 and 80. The result is 100 by 80, although the picture is never shown at
  // that size.
  EXPECT_DOUBLE_EQ(img->DisplayW, 100);
  EXPECT_DOUBLE_EQ(img->DisplayH, 80);
  // Page and caption come from the first reference; the one on page 4 does not replace them. The
  // caption keeps the entity &amp; undecoded.
  EXPECT_EQ(img->Page, 1);
  EXPECT_EQ(img->Caption, "第一段 &amp; 说明");
  EXPECT_EQ(img->MediaName, "a.png");
  EXPECT_EQ(img->Ext, "png");
  EXPECT_EQ(img->Size, static_cast<int64_t>(png.size()));

  img = Find(a, "word/media/b.png");
  EXPECT_DOUBLE_EQ(img->DisplayW, 96);
  EXPECT_EQ(img->Page, 4);  // one break before, a rendered and an explicit one
  EXPECT_EQ(base::RuneCount(img->Caption), 61u);
  EXPECT_TRUE(img->Caption.ends_with("…"));

  img = Find(a, "word/media/c.png");  // backslash target, no extent
  EXPECT_EQ(img->RefCount, 1);
  EXPECT_EQ(img->DisplayW, 0);

  // The relationship is still found, so RID is set, but everything that depends on a counted
  // reference stays at zero or empty.
  for (const char* p : {"word/media/d.png", "word/media/e.png"}) {
    img = Find(a, p);
    EXPECT_EQ(img->RefCount, 0) << p;
    EXPECT_EQ(img->DisplayW, 0) << p;
    EXPECT_EQ(img->Page, 0) << p;
    EXPECT_EQ(img->Caption, "") << p;
    EXPECT_FALSE(img->RID.empty()) << p;
  }
  EXPECT_EQ(Find(a, "word/media/f.png")->DisplayW, 0);
  // A zero width keeps the height out too.
  EXPECT_EQ(Find(a, "word/media/f.png")->DisplayH, 0);
  EXPECT_EQ(Find(a, "word/media/f.png")->RefCount, 1);

  img = Find(a, "word/media/h.png");
  EXPECT_EQ(img->RelsFile, "word/_rels/header1.xml.rels");
  EXPECT_EQ(img->RefCount, 1);
  EXPECT_DOUBLE_EQ(img->DisplayW, 192);
  // Text in a header belongs to no single page, so the page stays 0 even though the reference is
  // counted and measured.
  EXPECT_EQ(img->Page, 0);

  img = Find(a, "word/media/notes.txt");
  EXPECT_EQ(img->Ext, "txt");
  EXPECT_EQ(img->RID, "");
  EXPECT_EQ(img->RefCount, 0);

  // Size is the unpacked length, as the check against png.size() shows, and MediaBytes is the
  // plain sum over the list.
  int64_t sum = 0;
  for (const auto& i : a.Images) sum += i->Size;
  EXPECT_EQ(a.MediaBytes, sum);
  EXPECT_GT(a.MediaZip, 0);
  EXPECT_GT(a.TotalSize, a.MediaBytes);
}

TEST(AnalyzeTest, NoMediaAndNotAZip) {
  testing_util::ScopedTempDir tmp;
  std::string path = tmp.path() + "/plain.docx";
  testing_util::WritePackage(path, testing_util::MinimalDocx(Para(TextRun("hi"))));
  auto r = Analyze(path);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Images.empty());
  EXPECT_EQ(r->MediaBytes, 0);
  EXPECT_EQ(r->MediaZip, 0);

  std::string junk = tmp.path() + "/junk.docx";
  // Starting with the letters PK is not enough to pass as an archive. The error must carry the
  // underlying one as its cause.
  std::ofstream(junk) << "PK but not really";
  auto bad = Analyze(junk);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("打开docx失败: "));
  EXPECT_NE(bad.error().cause(), nullptr);
}

// Pages count from 1, and breaks count only when they come before the reference. The caption is
// the nearest single run before the picture, "b" and not "ab"; text after it is used only from the
// same paragraph. With several references the smallest page and the first caption stay, so "zzz"
// does not replace "one".
TEST(DocContextTest, PagesAndCaptions) {
  struct Case {
    const char* name;
    std::string doc;
    int64_t page;
    const char* caption;  // nullptr: none
  } cases[] = {
      {"text after the picture", Para(Drawing("rId1", 1, 1) + TextRun("之后")), 1,
       "之后"},
      {"nearest text before wins", Para(TextRun("a") + TextRun("b") + Drawing("rId1", 1, 1) + TextRun("c")),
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
    DocContext ctx = extractDocContext(c.doc);
    EXPECT_EQ(ctx.pages["rId1"], c.page) << c.name;
    if (c.caption) {
      EXPECT_EQ(ctx.captions["rId1"], c.caption) << c.name;
    } else {
      // A picture without a caption has no entry at all, which differs from an empty caption.
      EXPECT_FALSE(ctx.captions.contains("rId1")) << c.name;
    }
  }
  // The limit does not include the ellipsis: four runes cut to three give "abc…", again four
  // runes.
  EXPECT_EQ(truncateRunes("abc", 3), "abc");
  EXPECT_EQ(truncateRunes("abcd", 3), "abc…");
}

}  // namespace
}  // namespace docx
