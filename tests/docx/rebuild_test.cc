/*
 * Rebuilds sample packages into new files and reads them back to check what was kept, dropped,
 * renamed or rewritten. A rebuild copies the remaining parts in their order, blanks the metadata,
 * and puts replaced pictures at the end under names that collide with nothing. Relationships and
 * content types have to follow these changes, or the package would point to parts that are gone.
 * Smaller tests cover the naming and content type helpers alone, and the last ones damage archives
 * byte by byte to check that reading fails with an error naming the entry.
 */
#include "docx/rebuild.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <set>

#include "docx/docx.h"
#include "docx/zipio.h"
#include "testing/package.h"
#include "testing/testing.h"

namespace docx {
namespace {

using testing_util::Entries;

std::string Rel(const std::string& id, const std::string& target,
                const std::string& type = "image") {
  return "<Relationship Id=\"" + id +
         "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
         "relationships/" +
         type + "\" Target=\"" + target + "\"/>";
}

// The marker tells a missing entry from one that is present but empty.
std::string Get(const Entries& entries, const std::string& name) {
  for (const auto& [n, c] : entries) {
    if (n == name) return c;
  }
  return "<absent>";
}

// Keeps archive order and duplicates, since the tests check both.
std::vector<std::string> Names(const Entries& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.first);
  return out;
}

// A Word package with metadata, custom XML and two pictures.
Entries SamplePackage() {
  // The targets are spelled in three ways: relative, absolute within the package, and an external
  // URL that ends just like the relative one. The last must never be rewritten. rId4 and rId5
  // point to parts that a rebuild drops.
  std::string rels = Rel("rId1", "media/image1.png") +
                     Rel("rId2", "/word/media/image2.png") +
                     Rel("rId3", "http://example.invalid/media/image1.png") +
                     Rel("rId4", "../customXml/item1.xml", "customXml") +
                     Rel("rId5", "stylesWithEffects.xml", "stylesWithEffects");
  // image1.jpeg already holds the name that image1.png would get when converted to JPEG, which
  // forces a rename. The slide's relationships start from another folder, so its target climbs up
  // with "..".
  Entries extra = {
      {"word/media/image1.png", testing_util::TinyPng(4, 4)},
      {"word/media/image2.png", testing_util::TinyPng(6, 6)},
      {"word/media/image1.jpeg", "an older jpeg that keeps its name"},
      {"word/stylesWithEffects.xml", "<w:styles/>"},
      {"customXml/item1.xml", "<b:Sources/>"},
      {"customXml/_rels/item1.xml.rels", "<Relationships/>"},
      {"docProps/core.xml",
       "<?xml version=\"1.0\"?><cp:coreProperties><dc:creator>张三</dc:creator>"
       "<cp:revision>7</cp:revision></cp:coreProperties>"},
      {"docProps/app.xml",
       "<Properties><Company>某某公司</Company><Manager>李四</Manager>"
       "<Template>C:\\Users\\me\\Normal.dotm</Template><TitlesOfParts><vt:vector>"
       "<vt:lpstr>机密</vt:lpstr></vt:vector></TitlesOfParts><Pages>2</Pages>"
       "</Properties>"},
      {"docProps/custom.xml", "<Properties><property name=\"客户\"/></Properties>"},
      {"docProps/thumbnail.jpeg", "thumb"},
      {"ppt/slides/_rels/slide1.xml.rels",
       "<Relationships>" + Rel("rId9", "../media/p.png") + "</Relationships>"},
      {"ppt/media/p.png", testing_util::TinyPng(2, 2)},
  };
  // The content types part must be the first entry of the minimal package, because it is
  // overwritten by index below.
  Entries e = testing_util::MinimalDocx("<w:p/>", rels, extra);
  // Content types: overrides for the dropped parts, a JPG default in upper case.
  e[0].second =
      "<Types><Default Extension=\"JPG\" ContentType=\"image/jpeg\"/>"
      "<Override PartName=\"/customXml/itemProps1.xml\" ContentType=\"x\"/>"
      "<Override PartName=\"/docProps/custom.xml\" ContentType=\"y\"/>"
      "<Override PartName=\"/word/media/image1.png\" ContentType=\"image/png\"/>"
      "</Types>";
  return e;
}

class RebuildTest : public ::testing::Test {
 protected:
  // Each test gets a freshly written source, so no rebuild sees the output of another.
  void SetUp() override {
    src_ = tmp_.path() + "/src.docx";
    out_ = tmp_.path() + "/out.docx";
    testing_util::WritePackage(src_, SamplePackage());
  }
  testing_util::ScopedTempDir tmp_;
  std::string src_, out_;
};

TEST_F(RebuildTest, NoReplacementsKeepsOrderAndCleansMetadata) {
  std::vector<Replacement> none;
  ASSERT_TRUE(Rebuild(src_, out_, none));
  Entries in = testing_util::ReadPackage(src_);
  Entries out = testing_util::ReadPackage(out_);
  std::vector<std::string> want;
  // The expected list is the input filtered by the same predicate that names the removable parts,
  // so this checks the order and that nothing else is lost or added, not which parts the predicate
  // picks.
  for (const auto& [name, content] : in) {
    if (!isRemovedDocxPart(name)) want.push_back(name);
  }
  EXPECT_EQ(Names(out), want);
  EXPECT_EQ(Get(out, "docProps/core.xml"), emptyCoreXML());
  // The identifying elements stay as empty tags, while harmless ones such as Pages keep their
  // value.
  EXPECT_EQ(Get(out, "docProps/app.xml"),
            "<Properties><Company/><Manager/><Template/><TitlesOfParts/>"
            "<Pages>2</Pages></Properties>");
  std::string rels = Get(out, "word/_rels/document.xml.rels");
  EXPECT_EQ(rels.find("customXml"), std::string::npos);
  EXPECT_EQ(rels.find("stylesWithEffects"), std::string::npos);
  EXPECT_NE(rels.find("media/image1.png"), std::string::npos);
  // Both overrides for dropped parts are gone, even the one for itemProps1.xml, which had no entry
  // in the source. The override for a kept picture remains.
  std::string types = Get(out, "[Content_Types].xml");
  EXPECT_EQ(types,
            "<Types><Default Extension=\"JPG\" ContentType=\"image/jpeg\"/>"
            "<Override PartName=\"/word/media/image1.png\" "
            "ContentType=\"image/png\"/></Types>");
  // Pictures are copied untouched.
  EXPECT_EQ(Get(out, "word/media/image2.png"), Get(in, "word/media/image2.png"));
}

TEST_F(RebuildTest, ReplacementsRenameRewriteAndAddDefaults) {
  // Three cases: new content under the same name, a new name that is already taken, and a new name
  // that is free in another folder.
  std::vector<Replacement> reps = {
      {"word/media/image2.png", "word/media/image2.png", "same-name"},
      {"word/media/image1.png", "word/media/image1.jpeg", "new-jpeg-1"},
      {"ppt/media/p.png", "ppt/media/p.jpeg", "new-jpeg-p"},
  };
  ASSERT_TRUE(Rebuild(src_, out_, reps));
  Entries out = testing_util::ReadPackage(out_);
  auto names = Names(out);
  // The copied word/media/image1.jpeg keeps its name; the replacement moves.
  EXPECT_EQ(Get(out, "word/media/image1.jpeg"),
            "an older jpeg that keeps its name");
  // The requested image1.jpeg belongs to a copied entry, so the suffix -c1 goes in before the
  // extension.
  EXPECT_EQ(Get(out, "word/media/image1-c1.jpeg"), "new-jpeg-1");
  EXPECT_EQ(Get(out, "word/media/image1.png"), "<absent>");
  // Replacements come last, sorted by their requested new path.
  std::vector<std::string> tail(names.end() - 3, names.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"ppt/media/p.jpeg",
                                            "word/media/image1-c1.jpeg",
                                            "word/media/image2.png"}));
  // Rewritten targets keep their own style: relative stays relative, a leading slash stays, and
  // the slide's target still begins with "../". They use the final name, with the suffix, and not
  // the requested one.
  std::string rels = Get(out, "word/_rels/document.xml.rels");
  EXPECT_NE(rels.find("Target=\"media/image1-c1.jpeg\""), std::string::npos);
  EXPECT_NE(rels.find("Target=\"/word/media/image2.png\""), std::string::npos);
  EXPECT_NE(rels.find("Target=\"http://example.invalid/media/image1.png\""),
            std::string::npos);
  EXPECT_NE(Get(out, "ppt/slides/_rels/slide1.xml.rels")
                .find("Target=\"../media/p.jpeg\""),
            std::string::npos);
  std::string types = Get(out, "[Content_Types].xml");
  // jpeg was missing (JPG is another extension); the override of the old
  // entry stays.
  EXPECT_NE(types.find("<Default Extension=\"jpeg\" ContentType=\"image/jpeg\"/></Types>"),
            std::string::npos);
  EXPECT_NE(types.find("/word/media/image1.png"), std::string::npos);
  // Every name once.
  std::set<std::string> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), names.size());
}

// The first replacement to ask for a free name gets it, and the next one asking for the same name
// gets -c1. noext2 belongs to an entry that is not being replaced, so that name is taken too;
// without an extension the suffix goes at the end.
TEST(UniquifyTest, Collisions) {
  std::vector<Replacement> reps = {
      {"word/media/image1.bmp", "word/media/image1.jpeg", ""},
      {"word/media/image1.png", "word/media/image1.jpeg", ""},
      {"word/media/noext", "word/media/noext2", ""},
  };
  uniquifyNewPaths({"word/media/image1.bmp", "word/media/image1.png",
                    "word/media/noext", "word/media/noext2"},
                   reps);
  EXPECT_EQ(reps[0].NewPath, "word/media/image1.jpeg");
  EXPECT_EQ(reps[1].NewPath, "word/media/image1-c1.jpeg");
  EXPECT_EQ(reps[2].NewPath, "word/media/noext2-c1");

  std::vector<Replacement> taken = {
      {"a/x.png", "a/x.jpeg", ""}, {"a/y.png", "a/x.jpeg", ""},
      {"a/x.jpeg", "a/x.jpeg", ""}};  // keeps its own name: never moved
  // All three ask for the same path, so the sort leaves their order open. The checks below
  // therefore compare a set and pin only the entry that already owns the name; the other two share
  // -c1 and -c2 in either order.
  std::sort(taken.begin(), taken.end(),
            [](auto& a, auto& b) { return a.NewPath < b.NewPath; });
  uniquifyNewPaths({"a/x.png", "a/y.png", "a/x.jpeg"}, taken);
  std::set<std::string> paths;
  for (const auto& r : taken) {
    paths.insert(r.NewPath);
    if (r.ZipPath == "a/x.jpeg") {
      EXPECT_EQ(r.NewPath, "a/x.jpeg");
    }
  }
  EXPECT_EQ(paths, (std::set<std::string>{"a/x.jpeg", "a/x-c1.jpeg",
                                          "a/x-c2.jpeg"}));
}

TEST(ContentTypesTest, DefaultsOnlyWhenMissingAndClosable) {
  std::vector<Replacement> reps = {{"a.bmp", "a.png", ""},
                                   {"b.bmp", "b.jpeg", ""},
                                   {"c.png", "c.png", ""}};
  // The png default is found although it is written in upper case, so only jpeg is added, right
  // before the closing tag.
  EXPECT_EQ(ensureImageDefaults("<Types><Default Extension=\"PNG\" "
                                "ContentType=\"image/png\"/></Types>",
                                reps),
            "<Types><Default Extension=\"PNG\" ContentType=\"image/png\"/>"
            "<Default Extension=\"jpeg\" ContentType=\"image/jpeg\"/></Types>");
  // Without a closing tag there is no place to insert, and the text comes back unchanged.
  EXPECT_EQ(ensureImageDefaults("<Types>", reps), "<Types>");
  // A picture that keeps its name brings no new extension, so no default is added even though png
  // has none here.
  std::vector<Replacement> same = {{"c.png", "c.png", ""}};
  EXPECT_EQ(ensureImageDefaults("<Types></Types>", same), "<Types></Types>");
}

TEST(RebuildErrorsTest, SourceAndOutputFailures) {
  testing_util::ScopedTempDir tmp;
  std::vector<Replacement> none;
  std::string junk = tmp.path() + "/junk.docx";
  std::ofstream(junk) << "junk";
  // The two failures have different prefixes, so a caller can tell an unreadable source from an
  // output path that cannot be created.
  auto bad = Rebuild(junk, tmp.path() + "/o.docx", none);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("打开源docx失败: "));

  std::string ok = tmp.path() + "/ok.docx";
  testing_util::WritePackage(ok, testing_util::MinimalDocx("<w:p/>"));
  auto out = Rebuild(ok, tmp.path() + "/missing/dir/o.docx", none);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message().starts_with("创建输出文件失败: "));
}

TEST(RebuildErrorsTest, CorruptPartFailsTheRebuild) {
  testing_util::ScopedTempDir tmp;
  std::string src = tmp.path() + "/c.docx";
  std::string body(20000, 'x');
  testing_util::WritePackage(src, testing_util::MinimalDocx(body));
  // Damage the deflate stream of word/document.xml in place.
  std::fstream f(src, std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), {});
  size_t at = bytes.find("word/document.xml");
  ASSERT_NE(at, std::string::npos);
  // The found name is 17 bytes long, so flipping starts 23 bytes past its end and leaves the name
  // readable for the error message. XOR with a nonzero mask changes each byte for certain, and the
  // length stays the same, so all offsets in the archive still hold.
  for (size_t i = at + 40; i < at + 60; ++i) bytes[i] ^= 0x55;
  // A file stream needs a seek between reading and writing, and the changed bytes must go over the
  // old ones.
  f.seekp(0);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the damage to disk before Rebuild opens the file by its path.
  f.close();
  std::vector<Replacement> none;
  auto r = Rebuild(src, tmp.path() + "/o.docx", none);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("word/document.xml"), std::string::npos)
      << r.error().message();
}

TEST(ZipBombTest, EntryLargerThanDeclaredIsRefused) {
  testing_util::ScopedTempDir tmp;
  std::string path = tmp.path() + "/bomb.zip";
  // 4 << 20 is 4194304 zero bytes, which deflate packs very small.
  testing_util::WritePackage(path, {{"big.xml", std::string(4 << 20, '\0')}});
  // Make both headers claim 1000 bytes.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(f)), {});
  // Writes 1000 as a four-byte little-endian number: 1000 is 0x03e8, so the bytes are e8 03 00 00.
  auto patch = [&](size_t at) {
    b[at] = static_cast<char>(1000 & 0xff);
    b[at + 1] = static_cast<char>(1000 >> 8);
    b[at + 2] = b[at + 3] = 0;
  };
  // The archive has a single entry, whose local header starts at byte 0, so the field offset can
  // be used directly. Both headers get the same value and thus agree with each other.
  patch(22);                         // local header: uncompressed size
  patch(b.find("PK\x01\x02") + 24);  // central directory: uncompressed size
  f.seekp(0);
  f.write(b.data(), static_cast<std::streamsize>(b.size()));
  f.close();
  auto zr = ZipReader::Open(path);
  // Opening succeeds because the forged size looks plausible until the data is unpacked; the
  // refusal has to come from Read.
  ASSERT_TRUE(zr) << zr.error().message();
  auto data = zr->Read(zr->entries()[0]);
  ASSERT_FALSE(data);
  EXPECT_NE(data.error().message().find("big.xml"), std::string::npos);
}

}  // namespace
}  // namespace docx
