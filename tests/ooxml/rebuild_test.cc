/*
 * Checks how Rebuild turns one Office package into another: which parts it drops, cleans, renames,
 * strips or copies byte for byte, and what it reports on failure. Small helpers build
 * relationships, JPEG, EXIF and PNG bytes by hand, WritePackage puts them into a zip in a
 * temporary directory, and Rebuild writes a second zip beside it. ReadPackage then gives the names
 * and contents to compare, while ZipReader shows how an entry was stored, which tells a copied
 * entry from one written anew. UniquifyNewPaths, EnsureImageDefaults and ZipReader::Read are also
 * called directly. The memory budget belongs to the whole process, so a test that lowers it has to
 * put it back.
 */
#include "ooxml/rebuild.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <zip.h>
#include <zlib.h>

#include <fstream>
#include <map>
#include <set>
#include <vector>

#include "base/memory.h"
#include "imgproc/stripmeta.h"
#include "ooxml/ooxml.h"
#include "ooxml/zipio.h"
#include "testing/package.h"
#include "testing/testing.h"

namespace ooxml {
namespace {

using testing_util::Entries;

// The type is only the last piece of the relationship URI, and the target goes in without XML
// escaping, so callers pass plain text.
std::string Rel(const std::string& id, const std::string& target,
                const std::string& type = "image") {
  return "<Relationship Id=\"" + id +
         "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
         "relationships/" +
         type + "\" Target=\"" + target + "\"/>";
}

// The first entry of that name wins. A missing part gives "<absent>" rather than an empty string,
// so a dropped part cannot pass for an empty one.
std::string Get(const Entries& entries, const std::string& name) {
  for (const auto& [n, c] : entries) {
    if (n == name) return c;
  }
  return "<absent>";
}

// Keeps the order of the archive and any duplicates, which the tests of order and uniqueness
// depend on.
std::vector<std::string> Names(const Entries& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.first);
  return out;
}

// A Word package with metadata, custom XML and two pictures.
Entries SamplePackage() {
  // The targets cover a relative path, an absolute one, a URL that ends like a package path, and
  // two parts that the rebuild drops.
  std::string rels = Rel("rId1", "media/image1.png") +
                     Rel("rId2", "/word/media/image2.png") +
                     Rel("rId3", "http://example.invalid/media/image1.png") +
                     Rel("rId4", "../customXml/item1.xml", "customXml") +
                     Rel("rId5", "stylesWithEffects.xml", "stylesWithEffects");
  // image1.jpeg already holds the name that image1.png gets when it is converted, which forces a
  // collision. The ppt parts add a target that climbs with "../" from a second folder.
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
       "<Template>C:\\Users\\me\\Normal.dotm</"
       "Template><TitlesOfParts><vt:vector>"
       "<vt:lpstr>机密</vt:lpstr></vt:vector></TitlesOfParts><Pages>2</Pages>"
       "</Properties>"},
      {"docProps/custom.xml",
       "<Properties><property name=\"客户\"/></Properties>"},
      {"docProps/thumbnail.jpeg", "thumb"},
      {"ppt/slides/_rels/slide1.xml.rels",
       "<Relationships>" + Rel("rId9", "../media/p.png") + "</Relationships>"},
      {"ppt/media/p.png", testing_util::TinyPng(2, 2)},
  };
  // The assignment to e[0] below relies on MinimalDocx putting [Content_Types].xml first; with
  // another order it would overwrite some other part.
  Entries e = testing_util::MinimalDocx("<w:p/>", rels, extra);
  // Content types: overrides for the dropped parts, a JPG default in upper
  // case.
  e[0].second =
      "<Types><Default Extension=\"JPG\" ContentType=\"image/jpeg\"/>"
      "<Override PartName=\"/customXml/itemProps1.xml\" ContentType=\"x\"/>"
      "<Override PartName=\"/docProps/custom.xml\" ContentType=\"y\"/>"
      "<Override PartName=\"/word/media/image1.png\" "
      "ContentType=\"image/png\"/>"
      "</Types>";
  return e;
}

class RebuildTest : public ::testing::Test {
 protected:
  // Only the source is written here; out_ is just a path until a test calls Rebuild.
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
  // The expected list is the input filtered by IsRemovedDocxPart, so this checks that Rebuild
  // follows that predicate and keeps the order, not which parts the predicate names.
  for (const auto& [name, content] : in) {
    if (!IsRemovedDocxPart(name)) want.push_back(name);
  }
  EXPECT_EQ(Names(out), want);
  EXPECT_EQ(Get(out, "docProps/core.xml"), EmptyCoreXml());
  // The identifying elements stay as empty tags, and Pages keeps its value.
  EXPECT_EQ(Get(out, "docProps/app.xml"),
            "<Properties><Company/><Manager/><Template/><TitlesOfParts/>"
            "<Pages>2</Pages></Properties>");
  std::string rels = Get(out, "word/_rels/document.xml.rels");
  EXPECT_EQ(rels.find("customXml"), std::string::npos);
  EXPECT_EQ(rels.find("stylesWithEffects"), std::string::npos);
  EXPECT_NE(rels.find("media/image1.png"), std::string::npos);
  std::string types = Get(out, "[Content_Types].xml");
  // Both overrides of dropped parts are gone. No jpeg default is added, since nothing was
  // replaced.
  EXPECT_EQ(types,
            "<Types><Default Extension=\"JPG\" ContentType=\"image/jpeg\"/>"
            "<Override PartName=\"/word/media/image1.png\" "
            "ContentType=\"image/png\"/></Types>");
  // Pictures are copied untouched.
  EXPECT_EQ(Get(out, "word/media/image2.png"),
            Get(in, "word/media/image2.png"));
}

TEST_F(RebuildTest, ReplacementsRenameRewriteAndAddDefaults) {
  // Each row holds the current path, the wanted path and the new bytes. The rows are out of order
  // on purpose, as the order of the output is checked below.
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
  // The wanted name image1.jpeg belongs to an entry that is copied, so the replacement gets "-c1"
  // before its extension.
  EXPECT_EQ(Get(out, "word/media/image1-c1.jpeg"), "new-jpeg-1");
  EXPECT_EQ(Get(out, "word/media/image1.png"), "<absent>");
  // Replacements come last, sorted by their requested new path.
  std::vector<std::string> tail(names.end() - 3, names.end());
  // The sort uses the wanted path word/media/image1.jpeg, not the final one with "-c1".
  EXPECT_EQ(tail, (std::vector<std::string>{"ppt/media/p.jpeg",
                                            "word/media/image1-c1.jpeg",
                                            "word/media/image2.png"}));
  std::string rels = Get(out, "word/_rels/document.xml.rels");
  // A relationship must follow the final name, suffix included, or the document would point at the
  // older jpeg. Relative targets stay relative and absolute ones absolute.
  EXPECT_NE(rels.find("Target=\"media/image1-c1.jpeg\""), std::string::npos);
  EXPECT_NE(rels.find("Target=\"/word/media/image2.png\""), std::string::npos);
  // The URL ends in media/image1.png like the replaced part, yet it must not be rewritten.
  EXPECT_NE(rels.find("Target=\"http://example.invalid/media/image1.png\""),
            std::string::npos);
  EXPECT_NE(Get(out, "ppt/slides/_rels/slide1.xml.rels")
                .find("Target=\"../media/p.jpeg\""),
            std::string::npos);
  std::string types = Get(out, "[Content_Types].xml");
  // jpeg was missing (JPG is another extension); the override of the old
  // entry stays.
  EXPECT_NE(
      types.find(
          "<Default Extension=\"jpeg\" ContentType=\"image/jpeg\"/></Types>"),
      std::string::npos);
  EXPECT_NE(types.find("/word/media/image1.png"), std::string::npos);
  // Every name once.
  std::set<std::string> unique(names.begin(), names.end());
  // A zip can hold two entries of the same name, so a collision that was missed would show up here
  // as a smaller set.
  EXPECT_EQ(unique.size(), names.size());
}

// New pictures set aside on disk make the same package as ones in memory.
TEST_F(RebuildTest, SpilledReplacementsWriteTheSamePackage) {
  // Each run gets a fresh list, so nothing the first Rebuild does to its own can affect the
  // second.
  auto make = [] {
    return std::vector<Replacement>{
        {"word/media/image2.png", "word/media/image2.png", "same-name"},
        {"word/media/image1.png", "word/media/image1.jpeg", "new-jpeg-1"},
        {"ppt/media/p.png", "ppt/media/p.jpeg", std::string(3 << 20, 'p')},
    };
  };
  std::vector<Replacement> in_memory = make();
  ASSERT_TRUE(Rebuild(src_, out_, in_memory));

  std::vector<Replacement> spilled = make();
  {
    auto file = SpillFile::Create(tmp_.path());
    ASSERT_TRUE(file) << file.error().message();
    for (Replacement& r : spilled) {
      auto piece = (*file)->Append(r.new_content);
      ASSERT_TRUE(piece) << piece.error().message();
      r.spilled = {*file, *piece};
      // With the bytes in memory gone, the right output can only come from the spill file.
      r.new_content.clear();
    }
  }  // the replacements own the file now
  const std::string out2 = tmp_.path() + "/out2.docx";
  ASSERT_TRUE(Rebuild(src_, out2, spilled));
  EXPECT_TRUE(testing_util::ReadPackage(out2) ==
              testing_util::ReadPackage(out_));
  // Dropping the last owners must also remove the spill file, which was created in this same
  // directory; the listing below would show a leftover.
  spilled.clear();
  EXPECT_EQ(testing_util::FilesIn(tmp_.path()),
            (std::vector<std::string>{"out.docx", "out2.docx", "src.docx"}));
}

// --- Pictures the rebuild copies ---

std::string U16(unsigned v) {
  // High byte first, as JPEG, PNG and "MM" TIFF data need: 0x8825 gives 88 25. Bits above the low
  // 16 are lost, so 32-bit values are written as two calls. The braces build the string from two
  // characters, so zero bytes are kept.
  return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

// The length field counts its own two bytes but not the marker, hence the + 2. A payload may
// therefore have at most 65533 bytes.
std::string Segment(unsigned marker, const std::string& payload) {
  return std::string{'\xFF', static_cast<char>(marker)} +
         U16(static_cast<unsigned>(payload.size() + 2)) + payload;
}

// A 16 x 8 baseline JPEG as TurboJPEG writes it: SOI, APP0, the rest.
std::string TinyJpeg() {
  std::vector<unsigned char> rgb(16 * 8 * 3, 90);
  tjhandle h = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // A null buffer makes TurboJPEG allocate one, so the bytes must be copied into a string before
  // tjFree. The pitch of 0 means rows without padding, here 48 bytes each.
  EXPECT_EQ(tjCompress2(h, rgb.data(), 16, 0, 8, TJPF_RGB, &buf, &size,
                        TJSAMP_420, 80, 0),
            0);
  std::string out(reinterpret_cast<char*>(buf), size);
  tjFree(buf);
  tjDestroy(h);
  return out;
}

// Big-endian EXIF with an orientation (0: none) and a GPS directory whose
// latitude reference is "N".
std::string ExifWithGps(int orientation) {
  const unsigned count = orientation > 0 ? 2 : 1;
  // The explicit length of 14 keeps the embedded zero bytes: 6 for the Exif prefix, 2 for "MM", 2
  // for the number 42 and 4 for the offset 8 of the first directory.
  std::string t = std::string("Exif\0\0MM\0\x2A\0\0\0\x08", 14) + U16(count);
  if (orientation > 0) {
    // A SHORT fills only the first half of the four-byte value field, so the orientation comes
    // before the zero padding.
    t += U16(0x0112) + U16(3) + U16(0) + U16(1) + U16(orientation) + U16(0);
  }
  // The offset of the GPS directory counts from "MM", not from "Exif": 8 for the header, 2 for the
  // entry count, 12 per entry and 4 for the next-directory link. With an orientation that is 8 + 2
  // + 24 + 4 = 38, without one 26.
  t += U16(0x8825) + U16(4) + U16(0) + U16(1) + U16(0) +
       U16(8 + 2 + 12 * count + 4);
  // A zero link says that no further directory follows. These are the 4 bytes counted in the
  // offset above.
  t += U16(0) + U16(0);
  // "N" and its terminator fit into the value field, so they are stored inline and padded to four
  // bytes. The picture test searches for exactly this pattern.
  t += U16(1) + U16(0x0001) + U16(2) + U16(0) + U16(2) +
       std::string("N\0\0\0", 4) + U16(0) + U16(0);
  return t;
}

// `jpeg` with an EXIF segment after its APP0.
std::string WithExif(const std::string& jpeg, int orientation) {
  // Bytes 0 to 3 are the SOI and APP0 markers, and the length at bytes 4 and 5 counts from itself.
  // A length of 16 thus puts the end of APP0 at 20. This only holds when APP0 comes directly after
  // SOI.
  const size_t after_app0 = 4 + (static_cast<unsigned char>(jpeg[4]) << 8 |
                                 static_cast<unsigned char>(jpeg[5]));
  return jpeg.substr(0, after_app0) + Segment(0xE1, ExifWithGps(orientation)) +
         jpeg.substr(after_app0);
}

// The length covers the data alone, while the CRC covers type and data. The type must be four
// characters long.
std::string Chunk(const std::string& type, const std::string& data) {
  const std::string body = type + data;
  const uint32_t crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(body.data()),
            static_cast<uInt>(body.size())));
  return U16(static_cast<unsigned>(data.size() >> 16)) +
         U16(data.size() & 0xFFFF) + body + U16(crc >> 16) + U16(crc & 0xFFFF);
}

// Every compression run rebuilds with Rebuild: a picture no preset replaced
// must not keep its camera metadata, and must keep its orientation.
TEST(RebuildPicturesTest, KeptPicturesLoseTheirMetadata) {
  testing_util::ScopedTempDir tmp;
  const std::string jpeg = TinyJpeg();
  // A phone picture: EXIF with orientation and GPS, and a second picture
  // after the end of image with its own GPS.
  const std::string phone = WithExif(jpeg, 6) + WithExif(jpeg, 0);
  const std::string png = testing_util::TinyPng(4, 4);
  // 33 is the 8-byte PNG signature plus the 25-byte IHDR chunk, which has to stay first. The
  // length 13 keeps the zero byte between the keyword and the six UTF-8 bytes of the name.
  const std::string png_text = png.substr(0, 33) +
                               Chunk("tEXt", std::string("Author\0张三", 13)) +
                               png.substr(33);
  const std::string src = tmp.path() + "/src.pptx",
                    out = tmp.path() + "/o.pptx";
  // Everything is stored without compression, so a deflated entry in the output must have been
  // written anew. photo.bin holds the same JPEG outside the media folder and has to come through
  // unchanged, and the upper-case PNG extension must still count as a picture.
  testing_util::WritePackage(src,
                             {{"[Content_Types].xml", "<Types/>"},
                              {"ppt/media/image1.jpeg", phone},
                              {"ppt/media/image2.PNG", png_text},
                              {"ppt/media/image3.png", png},
                              {"ppt/media/image4.jpg", jpeg},
                              {"ppt/media/image5.jpeg", WithExif(jpeg, 0)},
                              {"ppt/embeddings/photo.bin", phone}},
                             {.store = true});
  std::vector<Replacement> reps = {
      {"ppt/media/image5.jpeg", "ppt/media/image5.jpeg", "recompressed"}};
  ASSERT_TRUE(Rebuild(src, out, reps));

  Entries got = testing_util::ReadPackage(out);
  const std::string image1 = Get(got, "ppt/media/image1.jpeg");
  EXPECT_EQ(image1, imgproc::StripJPEGMeta(phone).data);
  // Equality with StripJPEGMeta alone would also hold if that function left the GPS data in, so
  // the result is searched as well.
  EXPECT_EQ(image1.find('N' + std::string(3, '\0')), std::string::npos);
  // Searching backwards finds the last SOI marker; at position 0 it is also the only one.
  EXPECT_EQ(image1.rfind("\xFF\xD8"), 0u);  // no second picture
  EXPECT_EQ(imgproc::JpegOrientation(image1), 6);
  EXPECT_EQ(Get(got, "ppt/media/image2.PNG"), png);
  EXPECT_EQ(Get(got, "ppt/media/image3.png"), png);
  EXPECT_EQ(Get(got, "ppt/media/image4.jpg"), jpeg);
  EXPECT_EQ(Get(got, "ppt/media/image5.jpeg"), "recompressed");
  EXPECT_EQ(Get(got, "ppt/embeddings/photo.bin"), phone);

  // Only the pictures that changed are written anew; the others keep their
  // stored bytes.
  auto zr = ZipReader::Open(out);
  ASSERT_TRUE(zr);
  std::map<std::string, uint16_t> method;
  for (const auto& e : zr->entries()) method[e.name] = e.method;
  // Method 8 is deflate and 0 is stored.
  EXPECT_EQ(method["ppt/media/image1.jpeg"], 8);
  EXPECT_EQ(method["ppt/media/image2.PNG"], 8);
  EXPECT_EQ(method["ppt/media/image3.png"], 0);
  EXPECT_EQ(method["ppt/media/image4.jpg"], 0);
  EXPECT_EQ(method["ppt/embeddings/photo.bin"], 0);
}

// A kept picture is read and stripped within the memory budget: three
// presets may rebuild a large one at once.
TEST(RebuildPicturesTest, KeptPicturesAreStrippedWithinTheMemoryBudget) {
  testing_util::ScopedTempDir tmp;
  const std::string png = testing_util::TinyPng(4, 4);
  // 600 KB of text the strip removes: the picture and its copy take 1.2 MB.
  const std::string big =
      png.substr(0, 33) +
      Chunk("tEXt", std::string("Author\0", 7) + std::string(600 << 10, 'x')) +
      png.substr(33);
  const std::string src = tmp.path() + "/src.docx",
                    out = tmp.path() + "/out.docx";
  testing_util::WritePackage(
      src, {{"[Content_Types].xml", "<Types/>"}, {"word/media/big.png", big}});
  base::MemoryBudget& budget = base::ProcessBudget();
  std::vector<Replacement> none;

  // The picture and its copy need about 1.17 MiB against a limit of 1 MiB; the message gives this
  // as 2 MB.
  budget.SetCapacity(1 << 20);
  base::Status refused = Rebuild(src, out, none);
  // Restored before the first assertion, because a failing ASSERT leaves the test at once and
  // later tests in the process would keep the small limit.
  budget.SetCapacity(base::kDefaultMemoryBudget);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), base::ErrorCode::kMemoryLimit);
  EXPECT_EQ(refused.error().message(),
            "读取部件word/media/big.png约需 2 MB 内存，超过内存上限 1 MB");
  // A refused rebuild must leave no partial output behind.
  EXPECT_EQ(testing_util::FilesIn(tmp.path()),
            std::vector<std::string>{"src.docx"});

  // Without the reset, a peak left by earlier work could satisfy the check below.
  budget.ResetPeak();
  ASSERT_TRUE(Rebuild(src, out, none));
  // The peak shows that both copies were charged to the budget, and the zero after it that all of
  // it was given back.
  EXPECT_GE(budget.peak(), static_cast<int64_t>(2 * big.size()));
  EXPECT_EQ(budget.in_use(), 0);
  EXPECT_EQ(Get(testing_util::ReadPackage(out), "word/media/big.png"), png);
}

// The smallest rebuild deflates every XML part anew, its text unchanged;
// a picture it keeps is copied as it was; the ordinary rebuild copies
// unchanged parts with their stored bytes.
TEST(RebuildOptionsTest, SmallestXmlDeflatesUnchangedPartsAnew) {
  testing_util::ScopedTempDir tmp;
  std::string body;
  for (int i = 0; i < 400; ++i)
    body += "<w:p><w:r><w:t>第" + std::to_string(i) + "段</w:t></w:r></w:p>";
  const Entries extra = {
      {"word/media/image1.png", testing_util::TinyPng(8, 8)}};
  const std::string src = tmp.path() + "/src.docx";
  testing_util::WritePackage(src, testing_util::MinimalDocx(body, "", extra),
                             {.store = true});
  struct Case {
    const char* name;
    bool smallest_xml;
    bool xml_deflated;
  };
  for (const Case& c :
       {Case{"ordinary", false, false}, Case{"smallest", true, true}}) {
    SCOPED_TRACE(c.name);
    const std::string out = tmp.path() + "/" + c.name + ".docx";
    std::vector<Replacement> none;
    ASSERT_TRUE(Rebuild(src, out, none, {.smallest_xml = c.smallest_xml}));
    EXPECT_EQ(Get(testing_util::ReadPackage(out), "word/document.xml"),
              Get(testing_util::ReadPackage(src), "word/document.xml"));
    auto zr = ZipReader::Open(out);
    ASSERT_TRUE(zr);
    const ZipEntry* doc = zr->Find("word/document.xml");
    ASSERT_NE(doc, nullptr);
    // The source is stored, so the ordinary rebuild shows STORE only if it took the entry over as
    // it was.
    EXPECT_EQ(doc->method, c.xml_deflated ? ZIP_CM_DEFLATE : ZIP_CM_STORE);
    if (c.xml_deflated) {
      // The 400 paragraphs differ only in their number, so they must shrink to less than a fifth.
      EXPECT_LT(doc->comp_size * 5, doc->size);
    }
    const ZipEntry* png = zr->Find("word/media/image1.png");
    ASSERT_NE(png, nullptr);
    EXPECT_EQ(png->method, ZIP_CM_STORE);
  }
}

TEST(UniquifyTest, Collisions) {
  // The first two rows want the same name, and the third wants one that an existing entry, not
  // itself replaced, already holds.
  std::vector<Replacement> reps = {
      {"word/media/image1.bmp", "word/media/image1.jpeg", ""},
      {"word/media/image1.png", "word/media/image1.jpeg", ""},
      {"word/media/noext", "word/media/noext2", ""},
  };
  UniquifyNewPaths({"word/media/image1.bmp", "word/media/image1.png",
                    "word/media/noext", "word/media/noext2"},
                   reps);
  EXPECT_EQ(reps[0].new_path, "word/media/image1.jpeg");
  // The earlier row keeps the wanted name and the later one moves.
  EXPECT_EQ(reps[1].new_path, "word/media/image1-c1.jpeg");
  // Without an extension the suffix goes at the end.
  EXPECT_EQ(reps[2].new_path, "word/media/noext2-c1");

  std::vector<Replacement> taken = {
      {"a/x.png", "a/x.jpeg", ""},
      {"a/y.png", "a/x.jpeg", ""},
      {"a/x.jpeg", "a/x.jpeg", ""}};  // keeps its own name: never moved
  // All three wanted paths are equal, so the sort may leave the rows in any order. The checks
  // therefore find the fixed row by its zip_path and compare the rest as a set.
  std::sort(taken.begin(), taken.end(),
            [](auto& a, auto& b) { return a.new_path < b.new_path; });
  UniquifyNewPaths({"a/x.png", "a/y.png", "a/x.jpeg"}, taken);
  std::set<std::string> paths;
  for (const auto& r : taken) {
    paths.insert(r.new_path);
    if (r.zip_path == "a/x.jpeg") {
      EXPECT_EQ(r.new_path, "a/x.jpeg");
    }
  }
  EXPECT_EQ(paths,
            (std::set<std::string>{"a/x.jpeg", "a/x-c1.jpeg", "a/x-c2.jpeg"}));
}

TEST(ContentTypesTest, DefaultsOnlyWhenMissingAndClosable) {
  std::vector<Replacement> reps = {
      {"a.bmp", "a.png", ""}, {"b.bmp", "b.jpeg", ""}, {"c.png", "c.png", ""}};
  // The existing "PNG" default covers png, since case does not count, so only jpeg is added, just
  // before the closing tag.
  EXPECT_EQ(EnsureImageDefaults("<Types><Default Extension=\"PNG\" "
                                "ContentType=\"image/png\"/></Types>",
                                reps),
            "<Types><Default Extension=\"PNG\" ContentType=\"image/png\"/>"
            "<Default Extension=\"jpeg\" ContentType=\"image/jpeg\"/></Types>");
  // Without a closing tag there is no place to insert, and the text comes back unchanged.
  EXPECT_EQ(EnsureImageDefaults("<Types>", reps), "<Types>");
  std::vector<Replacement> same = {{"c.png", "c.png", ""}};
  // A replacement that keeps its path asks for no default, even though png is not declared here.
  EXPECT_EQ(EnsureImageDefaults("<Types></Types>", same), "<Types></Types>");
}

TEST(RebuildErrorsTest, SourceAndOutputFailures) {
  testing_util::ScopedTempDir tmp;
  std::vector<Replacement> none;
  std::string junk = tmp.path() + "/junk.docx";
  // The temporary stream closes at the end of the statement, so the bytes are on disk before
  // Rebuild opens the file.
  std::ofstream(junk) << "junk";
  auto bad = Rebuild(junk, tmp.path() + "/o.docx", none);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("打开源文档失败: "));

  std::string ok = tmp.path() + "/ok.docx";
  testing_util::WritePackage(ok, testing_util::MinimalDocx("<w:p/>"));
  // The parent directory does not exist, so the failure comes from creating the output, not from
  // reading the source.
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
  // The first hit is the name in the local header, which comes before the central directory. The
  // name is 17 bytes long, so the damage from + 40 to + 59 falls in the data behind it. XOR
  // changes bytes but not their number, so the zip offsets stay valid.
  size_t at = bytes.find("word/document.xml");
  ASSERT_NE(at, std::string::npos);
  for (size_t i = at + 40; i < at + 60; ++i) bytes[i] ^= 0x55;
  f.seekp(0);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  f.close();
  std::vector<Replacement> none;
  auto r = Rebuild(src, tmp.path() + "/o.docx", none);
  ASSERT_FALSE(r);
  // The error has to name the part that could not be read.
  EXPECT_NE(r.error().message().find("word/document.xml"), std::string::npos)
      << r.error().message();
}

// A picture is read only to strip it: one that cannot be read is copied as
// it was, as before pictures were stripped.
TEST(RebuildErrorsTest, CorruptPictureIsCopiedAsItWas) {
  testing_util::ScopedTempDir tmp;
  std::string src = tmp.path() + "/c.pptx";
  testing_util::WritePackage(src,
                             {{"[Content_Types].xml", "<Types/>"},
                              {"ppt/media/image1.png",
                               "\x89PNG\r\n\x1A\n" + std::string(20000, 'x')}});
  std::fstream f(src, std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), {});
  size_t at = bytes.find("ppt/media/image1.png");
  ASSERT_NE(at, std::string::npos);
  // The name takes 20 bytes, so the damage starts 10 bytes after it.
  for (size_t i = at + 30; i < at + 50; ++i) bytes[i] ^= 0x55;
  f.seekp(0);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  f.close();
  auto in = ZipReader::Open(src);
  ASSERT_TRUE(in);
  // Proves that the damage really makes the entry unreadable; otherwise the copy below would show
  // nothing.
  ASSERT_FALSE(in->Read(*in->Find("ppt/media/image1.png")));

  std::vector<Replacement> none;
  const std::string out = tmp.path() + "/o.pptx";
  ASSERT_TRUE(Rebuild(src, out, none));
  auto zr = ZipReader::Open(out);
  ASSERT_TRUE(zr);
  const ZipEntry* e = zr->Find("ppt/media/image1.png");
  ASSERT_NE(e, nullptr);
  // The content cannot be compared, as it does not inflate, so the equal compressed size stands
  // for a raw copy.
  EXPECT_EQ(e->comp_size, in->Find("ppt/media/image1.png")->comp_size);
}

TEST(ZipBombTest, EntryLargerThanDeclaredIsRefused) {
  testing_util::ScopedTempDir tmp;
  std::string path = tmp.path() + "/bomb.zip";
  testing_util::WritePackage(path, {{"big.xml", std::string(4 << 20, '\0')}});
  // Make both headers claim 1000 bytes.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(f)), {});
  // Writes 1000 as a little-endian 32-bit field: E8 03 00 00.
  auto patch = [&](size_t at) {
    b[at] = static_cast<char>(1000 & 0xff);
    b[at + 1] = static_cast<char>(1000 >> 8);
    b[at + 2] = b[at + 3] = 0;
  };
  // The only entry starts at offset 0, so its local header fields can be addressed directly.
  patch(22);                         // local header: uncompressed size
  patch(b.find("PK\x01\x02") + 24);  // central directory: uncompressed size
  f.seekp(0);
  f.write(b.data(), static_cast<std::streamsize>(b.size()));
  f.close();
  auto zr = ZipReader::Open(path);
  // Opening still succeeds, since both headers agree on the wrong size. Only reading the 4 MiB
  // behind it shows the mismatch.
  ASSERT_TRUE(zr) << zr.error().message();
  auto data = zr->Read(zr->entries()[0]);
  ASSERT_FALSE(data);
  EXPECT_NE(data.error().message().find("big.xml"), std::string::npos);
}

}  // namespace
}  // namespace ooxml
