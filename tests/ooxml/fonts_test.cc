/*
 * Tests the detection and removal of fonts embedded in Word and PowerPoint packages. The builders
 * at the top assemble small packages as entry lists, which the tests write to a temporary folder,
 * sometimes damage by one byte, and hand to the functions under test. Results are checked twice
 * over: by the returned counts, names and byte totals, and by reading the written archive back
 * through libzip, so that copied entries can be compared down to their stored bytes. The sizes,
 * relationship ids and entry positions chosen in the builders are repeated as literals in the
 * tests, so the two must change together.
 */
#include "ooxml/fonts.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/files.h"
#include "base/memory.h"
#include "base/strings.h"
#include "testing/package.h"
#include "testing/testing.h"

namespace ooxml {
namespace {

namespace fs = std::filesystem;
using testing_util::Entries;

// Serves both as the namespace bound to the r: prefix and as the start of every relationship Type
// built here, for example this text plus "/font".
constexpr char kRelNs[] =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// The Type ends in "/font" right before its closing quote. ExpectFontFreeCopy searches for exactly
// that ending, which keeps "/fontTable" relationships from being taken for font ones.
std::string FontRel(const std::string& id, const std::string& target) {
  return "<Relationship Id=\"" + id + "\" Type=\"" + kRelNs +
         "/font\" Target=\"" + target + "\"/>";
}

// The body is inserted unescaped, so callers pass finished Relationship elements; an empty body
// gives a valid part without relationships.
std::string Rels(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/"
         "2006/relationships\">" +
         body + "</Relationships>";
}

// Bytes that look like an obfuscated font and do not deflate to nothing.
std::string FontBytes(int n, char seed) {
  // The bytes depend on n and seed alone, so the same call gives the same font on every run. Two
  // calls with one seed differ only in length: the shorter result is a prefix of the longer one.
  std::string s(static_cast<size_t>(n), '\0');
  // Unsigned 32-bit arithmetic wraps, which the generator relies on. The multiplication spreads
  // neighbouring seeds such as 'a' and 'b' far apart.
  uint32_t x = static_cast<unsigned char>(seed) * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    // The top byte is taken because the low bits of such a linear congruential generator repeat
    // after short periods, and a repeating pattern would compress well.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// `n` Word font declarations; those named in `embedded` get embed children.
std::string FontTable(const std::vector<std::string>& names,
                      const std::vector<std::string>& embedded) {
  // Names go into the XML unescaped, so a name holding an ampersand or a quote has to arrive
  // already escaped.
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<w:fonts xmlns:r=\"" +
      std::string(kRelNs) +
      "\" xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/"
      "main\">";
  // The id counts on across fonts and follows the order of `names`, not of `embedded`. With 宋体
  // declared before Cambria Math, 宋体 gets rId1 and rId2 and Cambria Math rId3 and rId4, which are
  // the four ids WordWithFonts puts into the relationships part.
  int rid = 1;
  for (const auto& n : names) {
    xml += "<w:font w:name=\"" + n +
           "\"><w:charset w:val=\"86\"/><w:family w:val=\"auto\"/>";
    if (std::find(embedded.begin(), embedded.end(), n) != embedded.end()) {
      // The two references carry different attributes, a font key here and a subset flag below, so
      // removal has to cope with both shapes.
      xml += "<w:embedRegular r:id=\"rId" + std::to_string(rid++) +
             "\" w:fontKey=\"{75E47363-20F1-45D4-9A84-815E26C8EAAE}\"/>";
      xml += "<w:embedBold r:id=\"rId" + std::to_string(rid++) +
             "\" w:subsetted=\"1\"/>";
    }
    xml += "</w:font>";
  }
  return xml + "</w:fonts>";
}

// The root carries the two font switches next to autoCompressPictures, and the font list sits
// between other elements. A removal therefore has to cut out attributes and one element while
// their neighbours stay.
std::string Presentation(const std::vector<std::string>& typefaces) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<p:presentation xmlns:a=\"http://schemas.openxmlformats.org/"
      "drawingml/2006/main\" xmlns:r=\"" +
      std::string(kRelNs) +
      "\" xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/"
      "main\" embedTrueTypeFonts=\"1\" saveSubsetFonts=\"1\" "
      "autoCompressPictures=\"0\"><p:sldIdLst><p:sldId id=\"256\" "
      "r:id=\"rId2\"/></p:sldIdLst><p:sldSz cx=\"9144000\" cy=\"5143500\"/>"
      "<p:embeddedFontLst>";
  // Numbering starts at 10 to match the ids PresentationWithFonts gives its font relationships;
  // rId2 is taken by the slide.
  int rid = 10;
  for (const auto& t : typefaces) {
    xml += "<p:embeddedFont><p:font typeface=\"" + t +
           "\" pitchFamily=\"34\" charset=\"-122\"/><p:regular r:id=\"rId" +
           std::to_string(rid++) + "\"/></p:embeddedFont>";
  }
  // This typeface stands outside the embedded list. It is a mere use of a font, so detection must
  // not report Nunito because of it when the list lacks that name.
  return xml +
         "</p:embeddedFontLst><p:defaultTextStyle><a:lvl1pPr><a:defRPr>"
         "<a:latin typeface=\"Nunito\"/></a:defRPr></a:lvl1pPr>"
         "</p:defaultTextStyle></p:presentation>";
}

// A Word package embedding two of twelve declared fonts, with a picture, a
// web link whose address ends in a "fonts" folder, and the settings
// switches.
Entries WordWithFonts() {
  // Twelve names are declared but two are embedded below, so a detector that simply lists the
  // declarations would return ten names too many.
  std::vector<std::string> declared = {
      "Calibri",      "Times New Roman", "宋体",
      "Cambria Math", "微软雅黑",        "Arial",
      "Symbol",       "Courier New",     "Wingdings",
      "等线",         "等线 Light",      "Segoe UI"};
  // The address looks like a font file in a "fonts" folder, but the link is external and has to
  // survive a removal. The tests look for this very address in the copy.
  std::string hyperlink =
      "<Relationship Id=\"rId9\" Type=\"" + std::string(kRelNs) +
      "/hyperlink\" Target=\"https://example.com/fonts/Roboto.ttf\" "
      "TargetMode=\"External\"/>";
  // The font files hold 3000 + 2500 + 1000 + 700 = 7200 bytes, the total the tests expect from
  // detection and removal. The settings part mixes the two switches to be removed with
  // w:embedSystemFonts, which stays.
  return testing_util::MinimalDocx(
      "<w:p><w:r><w:t>正文</w:t></w:r></w:p>",
      "<Relationship Id=\"rId3\" Type=\"" + std::string(kRelNs) +
          "/fontTable\" Target=\"fontTable.xml\"/>"
          "<Relationship Id=\"rId4\" Type=\"" +
          kRelNs +
          "/settings\" Target=\"settings.xml\"/>"
          "<Relationship Id=\"rId5\" Type=\"" +
          kRelNs + "/image\" Target=\"media/image1.png\"/>" + hyperlink,
      {
          {"word/fontTable.xml", FontTable(declared, {"宋体", "Cambria Math"})},
          {"word/_rels/fontTable.xml.rels",
           Rels(FontRel("rId1", "fonts/font1.odttf") +
                FontRel("rId2", "fonts/font2.odttf") +
                FontRel("rId3", "fonts/font3.odttf") +
                FontRel("rId4", "fonts/font4.odttf"))},
          {"word/settings.xml",
           "<?xml version=\"1.0\"?><w:settings xmlns:w=\"x\"><w:zoom "
           "w:percent=\"100\"/><w:embedTrueTypeFonts/><w:saveSubsetFonts "
           "w:val=\"true\"/><w:embedSystemFonts/><w:defaultTabStop "
           "w:val=\"420\"/></w:settings>"},
          {"word/fonts/font1.odttf", FontBytes(3000, 'a')},
          {"word/fonts/font2.odttf", FontBytes(2500, 'b')},
          {"word/fonts/font3.odttf", FontBytes(1000, 'c')},
          {"word/fonts/font4.odttf", FontBytes(700, 'd')},
          {"word/media/image1.png", testing_util::TinyPng(32, 32)},
          {"docProps/app.xml",
           "<Properties><Application>Microsoft Office "
           "Word</Application></Properties>"},
      });
}

// A presentation embedding `typefaces`, one font file each.
Entries PresentationWithFonts(const std::vector<std::string>& typefaces) {
  // The slide relationship is no font relationship and has to outlast the removal, so the edited
  // part does not simply become empty.
  std::string rels = "<Relationship Id=\"rId2\" Type=\"" + std::string(kRelNs) +
                     "/slide\" Target=\"slides/slide1.xml\"/>";
  Entries fonts;
  // Index 0 gives font1.fntdata under rId10 with 1000 bytes, index 1 gives font2.fntdata under
  // rId11 with 1100 bytes, and so on. Two fonts therefore add up to 2100 bytes.
  for (size_t i = 0; i < typefaces.size(); ++i) {
    std::string file = "font" + std::to_string(i + 1) + ".fntdata";
    rels += FontRel("rId" + std::to_string(10 + i), "fonts/" + file);
    fonts.emplace_back("ppt/fonts/" + file,
                       FontBytes(1000 + 100 * static_cast<int>(i), 'p'));
  }
  // The order matters: FontFilesWithoutDeclaredNames replaces the presentation part through index
  // 2. The content types name the fonts both by a Default for the extension and by an Override for
  // font1, and both have to go in a removal.
  Entries e = {
      {"[Content_Types].xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
       "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/"
       "content-types\"><Default Extension=\"fntdata\" "
       "ContentType=\"application/x-fontdata\"/><Default Extension=\"rels\" "
       "ContentType=\"application/vnd.openxmlformats-package.relationships+"
       "xml\"/><Default Extension=\"xml\" ContentType=\"application/xml\"/>"
       "<Override PartName=\"/ppt/presentation.xml\" "
       "ContentType=\"application/vnd.openxmlformats-officedocument."
       "presentationml.presentation.main+xml\"/><Override "
       "PartName=\"/ppt/fonts/font1.fntdata\" "
       "ContentType=\"application/x-fontdata\"/></Types>"},
      {"_rels/.rels",
       Rels("<Relationship Id=\"rId1\" Type=\"" + std::string(kRelNs) +
            "/officeDocument\" Target=\"ppt/presentation.xml\"/>")},
      {"ppt/presentation.xml", Presentation(typefaces)},
      {"ppt/_rels/presentation.xml.rels", Rels(rels)},
      {"ppt/slides/slide1.xml", "<p:sld><p:cSld/></p:sld>"},
      {"ppt/slides/_rels/slide1.xml.rels", Rels("")},
  };
  // The font files come last, so the indices of the fixed parts above do not depend on how many
  // typefaces are passed.
  e.insert(e.end(), fonts.begin(), fonts.end());
  return e;
}

// Keeps the order of detection, so comparisons with the result check the order of the names as
// well as the names.
std::vector<std::string> Names(const FontInfo& info) {
  std::vector<std::string> out;
  for (const auto& f : info.fonts) out.push_back(f.name);
  return out;
}

// One entry as libzip reports it, with both its content and the bytes
// stored in the archive.
struct RawEntry {
  std::string name;
  // Method, checksum and compressed size describe the entry as stored. Together with the stored
  // bytes they tell a raw copy from an entry that was unpacked and deflated again to the same
  // content.
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t comp_size = 0;
  time_t mtime = 0;
  std::string stored;   // compressed bytes
  std::string content;  // uncompressed
};

// Takes over f and closes it. A null handle gives a marker text instead of an empty string, so
// that an entry that cannot be opened is not mistaken for an empty one; a failed read gives an
// empty string and a short read what was received.
std::string ReadAll(zip_file_t* f, uint64_t n) {
  std::string s(n, '\0');
  if (f == nullptr) return "<unreadable>";
  zip_int64_t got = zip_fread(f, s.data(), n);
  zip_fclose(f);
  s.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return s;
}

// Entries come in archive order, which the order check in ExpectFontFreeCopy depends on. An
// archive that cannot be opened gives an empty list, so callers have to check for that before
// comparing.
std::vector<RawEntry> ReadRaw(const std::string& path) {
  std::vector<RawEntry> out;
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (za == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    RawEntry e;
    e.name = st.name;
    e.method = st.comp_method;
    e.crc = st.crc;
    e.comp_size = st.comp_size;
    e.mtime = st.mtime;
    // With ZIP_FL_COMPRESSED libzip hands out the bytes as they lie in the archive, so the length
    // to read is comp_size; the next line reads the unpacked content and needs size instead.
    e.stored = ReadAll(zip_fopen_index(za, i, ZIP_FL_COMPRESSED), st.comp_size);
    e.content = ReadAll(zip_fopen_index(za, i, 0), st.size);
    out.push_back(std::move(e));
  }
  // Closes the archive without writing anything back, so the file under test is left as it was.
  zip_discard(za);
  return out;
}

bool Contains(const std::string& s, const std::string& what) {
  return s.find(what) != std::string::npos;
}

// The promises of a removal, checked on the whole output against its
// source: the same entries in the same order minus the font files; every
// entry whose content is unchanged copied as its stored bytes; the changed
// ones deflated anew with their old time; no trace of embedding left.
void ExpectFontFreeCopy(const std::string& src, const std::string& out) {
  SCOPED_TRACE(out);
  // `kept` below holds pointers into `before`, so that vector must not grow or shrink until the
  // comparison is done.
  std::vector<RawEntry> before = ReadRaw(src), after = ReadRaw(out);
  ASSERT_FALSE(before.empty());
  std::vector<std::string> want, got;
  std::vector<const RawEntry*> kept;
  for (const auto& e : before) {
    // A font file lies directly in one of the two folders. In "word/fonts/font1.odttf" the name
    // starts at 5 + 6 = 11 and has no further slash, so it counts; "word/fonts/sub/x" has one and
    // does not. The folder entry "word/fonts/" has nothing after position 11, so it takes the last
    // condition to keep it out.
    bool font_file =
        (e.name.starts_with("word/fonts/") ||
         e.name.starts_with("ppt/fonts/")) &&
        e.name.find('/', e.name.find("fonts/") + 6) == std::string::npos &&
        !e.name.ends_with("/");
    if (!font_file) {
      want.push_back(e.name);
      kept.push_back(&e);
    }
  }
  for (const auto& e : after) got.push_back(e.name);
  // Has to be fatal: the loop below pairs after[i] with kept[i], which is valid only when both
  // lists have the same length and order.
  ASSERT_EQ(got, want);
  for (size_t i = 0; i < after.size(); ++i) {
    const RawEntry& a = after[i];
    const RawEntry& b = *kept[i];
    SCOPED_TRACE(a.name);
    // Equal content alone does not prove a raw copy, since deflating again could give other bytes
    // for the same text. Hence the comparison of method, sizes and stored bytes.
    if (a.content == b.content) {
      EXPECT_EQ(a.method, b.method);
      EXPECT_EQ(a.crc, b.crc);
      EXPECT_EQ(a.comp_size, b.comp_size);
      EXPECT_TRUE(a.stored == b.stored) << "stored bytes differ";
    } else {
      // An entry may differ from its source only if it is one of the parts that can mention fonts;
      // a change anywhere else fails here.
      EXPECT_TRUE(IsFontRelatedPart(a.name));
      // This holds for a stored source too: an edited part ends up deflated even when its original
      // was not compressed.
      EXPECT_EQ(a.method, ZIP_CM_DEFLATE);
      EXPECT_EQ(a.mtime, b.mtime);
    }
    // Extensions are compared in lower case because a content type may spell them "ODTTF". The
    // part names further down are compared as written.
    std::string lower = base::ToLowerASCII(a.content);
    if (a.name == "[Content_Types].xml") {
      EXPECT_FALSE(Contains(lower, "extension=\"odttf\""));
      EXPECT_FALSE(Contains(lower, "extension=\"fntdata\""));
      EXPECT_FALSE(Contains(a.content, "PartName=\"/word/fonts/"));
      EXPECT_FALSE(Contains(a.content, "PartName=\"/ppt/fonts/"));
    } else if (a.name.ends_with(".rels")) {
      static const RE2 kRel(R"(<Relationship\b[^>]*>)");
      // Matches a target whose last folder is "fonts", such as "fonts/a" or "../fonts/a".
      // "fonts/sub/a" fails because no slash may follow the file name, and "myfonts/a" because
      // "fonts" has to start the target or follow a slash.
      static const RE2 kFontTarget(R"re(Target="([^"]*/)?fonts/[^/"]+")re");
      re2::StringPiece rest(a.content);
      re2::StringPiece m;
      while (kRel.Match(rest, 0, rest.size(), RE2::UNANCHORED, &m, 1)) {
        std::string elem(m.data(), m.size());
        // m points into the same buffer as rest, so the difference is the distance from the start
        // of rest to the end of the match. Skipping that much moves the search past this element;
        // without it the loop would find the same one forever.
        rest.remove_prefix(m.data() + m.size() - rest.data());
        EXPECT_FALSE(Contains(base::ToLowerASCII(elem), "/font\"")) << elem;
        // An external target is an address and no part of the package, so a "fonts" folder in it
        // is allowed.
        if (!Contains(elem, "TargetMode=\"External\"")) {
          EXPECT_FALSE(RE2::PartialMatch(elem, kFontTarget)) << elem;
        }
      }
    } else if (a.name == "word/settings.xml") {
      EXPECT_FALSE(Contains(a.content, "w:embedTrueTypeFonts"));
      EXPECT_FALSE(Contains(a.content, "w:saveSubsetFonts"));
    } else if (a.name == "ppt/presentation.xml") {
      EXPECT_FALSE(Contains(a.content, "p:embeddedFontLst"));
      EXPECT_FALSE(Contains(a.content, "embedTrueTypeFonts"));
      EXPECT_FALSE(Contains(a.content, "saveSubsetFonts"));
    } else if (a.name == "word/fontTable.xml") {
      // The common prefix covers the regular, bold, italic and bold italic references in one
      // check.
      EXPECT_FALSE(Contains(a.content, "<w:embed"));
    }
  }
}

// Flips one byte of `marker` inside a stored (uncompressed) package, so
// that the entry holding it fails its CRC check when read.
void Corrupt(const std::string& path, const std::string& marker) {
  // The package has to be written with store = true, because in a deflated one the marker does not
  // appear as plain text. The first occurrence is changed, so the marker should be unique in the
  // file.
  std::string bytes = *base::ReadFile(path);
  size_t at = bytes.find(marker);
  ASSERT_NE(at, std::string::npos) << marker;
  // For a letter this bit switches the case: 'M' (0x4D) becomes 'm' (0x6D). The length stays the
  // same, so all offsets in the archive remain valid and the checksum alone gives the damage away.
  bytes[at] ^= 0x20;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Like WritePackage, but entry names are stored as raw bytes.
void WriteRawNames(const std::string& path, const Entries& entries) {
  // Needed for names that are not valid UTF-8; ZIP_FL_ENC_RAW makes libzip take the bytes as they
  // are.
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const auto& [name, content] : entries) {
    // The final 0 leaves the buffer with the caller, and libzip reads it no earlier than
    // zip_close. `entries` therefore has to stay alive and unchanged until then.
    zip_source_t* s = zip_source_buffer(za, content.data(), content.size(), 0);
    ASSERT_GE(zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_RAW), 0) << name;
  }
  // The archive is written at this point, so an error in any source may show up only here.
  ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

std::vector<std::string> FolderListing(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  // Directory iteration has no fixed order; without sorting, two listings of the same folder could
  // compare unequal.
  std::sort(out.begin(), out.end());
  return out;
}

// ---------------------------------------------------------------------------

TEST(IsSystemFontTest, TrimsLowerCasesAndMatchesExactly) {
  // The whole name has to match a list entry after trimming and lower-casing. "Calibri Light" is
  // listed and passes, while "Calibri Lite" and "Arial Bold" fail although they begin with a
  // listed name. Blank names and invalid UTF-8 count as unknown fonts.
  struct {
    const char* name;
    bool want;
  } cases[] = {
      {"Calibri", true},
      {"  Calibri \t", true},
      {"CALIBRI", true},
      {"Calibri Light", true},
      {"Calibri Lite", false},
      {"Calibri (Body)", false},
      {"Arial Bold", false},
      {"Microsoft YaHei UI", true},
      {"微软雅黑", true},
      {"微软雅黑 LIGHT", true},
      {"\u3000宋体\u3000", true},    // ideographic spaces
      {"\u00a0Tahoma\u2003", true},  // no-break and em spaces
      {"宋 体", false},
      {"DFKai-SB", true},
      {"Ari\u0307al", false},  // combining mark: another name
      {"ARİAL", true},         // U+0130 lower-cases to "i"
      {"ÄRIAL", false},
      {"", false},
      {"   ", false},
      {"arial\xff", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSystemFont(c.name), c.want) << "[" << c.name << "]";
  }
}

// A reference that cannot be decoded stays in the text letter for letter. That covers unknown
// names, a missing semicolon, empty digits, zero, surrogates such as D800 and values above 10FFFF,
// including one too large for 32 bits. Both number forms meet in the table: 23435 is 0x5B8B, the
// character 宋.
TEST(DecodeCharRefsTest, DecodesValidReferencesAndKeepsTheRest) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"Times New Roman", "Times New Roman"},
      {"A&amp;B &lt;x&gt; &quot;q&quot; &apos;", "A&B <x> \"q\" '"},
      {"&#23435;&#x4F53;", "宋体"},
      {"&#X5b8b;&#x1F;", "宋\x1f"},
      {"Segoe&nbsp;UI&reg;&trade;", "Segoe\u00a0UI®™"},
      {"&amp;amp;", "&amp;"},  // decoded once
      {"AT&T", "AT&T"},
      {"&amp", "&amp"},
      {"&unknown;", "&unknown;"},
      {"&;&#;&#x;", "&;&#;&#x;"},
      {"&#0;&#xD800;&#x110000;&#99999999999;",
       "&#0;&#xD800;&#x110000;&#99999999999;"},
      {"&#12a;", "&#12a;"},
      {"&&lt;", "&<"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeCharRefs(c.in), c.want) << c.in;
  }
}

TEST(DetectFontsTest, PresentationFontsAgainstTheSystemList) {
  testing_util::ScopedTempDir tmp;
  std::string path = tmp.path() + "/deck.pptx";
  testing_util::WritePackage(
      path, PresentationWithFonts({"Microsoft YaHei", "Arial"}));
  auto info = DetectEmbeddedFonts(path);
  // The result has three states: an error, success without a value when the package has no font
  // files, and success with the findings. Hence the separate checks before the double dereference.
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_TRUE(info->has_value());
  EXPECT_EQ((*info)->count, 2);
  // The first two font files have 1000 and 1100 bytes, so this is the sum of the file sizes and
  // not a value taken from the declarations.
  EXPECT_EQ((*info)->bytes, 1000 + 1100);
  ASSERT_EQ(Names(**info),
            (std::vector<std::string>{"Microsoft YaHei", "Arial"}));
  EXPECT_TRUE((*info)->fonts[0].system);
  EXPECT_TRUE((*info)->fonts[1].system);
  EXPECT_TRUE((*info)->all_system);

  // The same path is written again with one more font that is not on the system list. A single
  // such name is enough to turn all_system off, while the flags of the other fonts stand on their
  // own.
  testing_util::WritePackage(
      path, PresentationWithFonts({"Microsoft YaHei", "Arial", "Maven Pro"}));
  info = DetectEmbeddedFonts(path);
  ASSERT_TRUE(info && info->has_value());
  EXPECT_EQ((*info)->count, 3);
  ASSERT_EQ((*info)->fonts.size(), 3u);
  EXPECT_FALSE((*info)->fonts[2].system);
  EXPECT_FALSE((*info)->all_system);
}

TEST(DetectFontsTest, WordListsOnlyFontsWithEmbeddedFiles) {
  testing_util::ScopedTempDir tmp;
  std::string path = tmp.path() + "/doc.docx";
  testing_util::WritePackage(path, WordWithFonts());
  auto info = DetectEmbeddedFonts(path);
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_TRUE(info->has_value());
  // Files and names are counted apart: two fonts with a regular and a bold file each make four
  // files but two names.
  EXPECT_EQ((*info)->count, 4);
  EXPECT_EQ((*info)->bytes, 3000 + 2500 + 1000 + 700);
  EXPECT_EQ(Names(**info), (std::vector<std::string>{"宋体", "Cambria Math"}));
  EXPECT_TRUE((*info)->all_system);
}

// The declarations of one package and the names they should yield.
TEST(DetectFontsTest, DeclarationCases) {
  // The reference uses the italic form, which the other builders do not, so the cases built with
  // it show that this form alone marks a font as embedded.
  const std::string embed = "<w:embedItalic r:id=\"rId1\"/>";
  auto font = [](const std::string& name, const std::string& body) {
    return "<w:font w:name=\"" + name + "\">" + body + "</w:font>";
  };
  auto table = [](const std::string& fonts) {
    return "<w:fonts xmlns:w=\"x\">" + fonts + "</w:fonts>";
  };
  struct Case {
    const char* label;
    std::string presentation;  // "" for none
    std::string font_table;    // "" for none
    std::vector<std::string> want;
    // Expected to be false when no name is found, so an empty list does not pass as "all of them
    // are system fonts".
    bool all_system;
  } cases[] = {
      {"presentation fonts come before Word fonts",
       Presentation({"Nunito", "Arial"}),
       table(font("Georgia", embed) + font("Nunito", embed)),
       {"Nunito", "Arial", "Georgia"},
       false},
      {"repeats are compared exactly",
       "",
       table(font("Arial", embed) + font("arial", embed) +
             font("Arial", embed)),
       {"Arial", "arial"},
       true},
      {"references decoded before comparing",
       "",
       table(font("A&amp;B", embed) + font("A&#38;B", embed) +
             font("&#x5B8B;&#x4F53;", embed)),
       {"A&B", "宋体"},
       false},
      {"declared without embedding",
       "",
       table(font("Calibri", "<w:charset w:val=\"00\"/>") +
             font("Cambria", "<w:embedded/>")),
       {},
       false},
      {"every kind of embed reference",
       "",
       table(font("F1", "<w:embedRegular r:id=\"a\"/>") +
             font("F2", "<w:embedBold r:id=\"a\"></w:embedBold>") +
             font("F3", "<w:embedBoldItalic r:id=\"a\"/>") +
             font("F4", "<w:embedSystemFonts/>")),
       {"F1", "F2", "F3"},
       false},
      {"a self-closing font does not take the next one's files",
       "",
       table("<w:font w:name=\"Arial\"/>" + font("My Script", embed)),
       {"My Script"},
       false},
      {"name after other attributes, spaces around =",
       "",
       table("<w:font w:x=\"1\" w:name = \"Tahoma\" w:y=\"2\">" + embed +
             "</w:font>"),
       {"Tahoma"},
       true},
      {"empty names are skipped",
       Presentation({"", "Verdana"}),
       table(font("", embed)),
       {"Verdana"},
       true},
      {"only the first font list counts",
       "<p:embeddedFontLst><p:font typeface=\"Impact\"/></p:embeddedFontLst>"
       "<p:embeddedFontLst><p:font typeface=\"Other\"/></p:embeddedFontLst>",
       "",
       {"Impact"},
       true},
      {"fonts outside the list are not embedded ones",
       "<p:font typeface=\"Loose\"/><p:embeddedFontLst>\n<p:embeddedFont>"
       "<p:font\ntypeface=\"Wingdings\"/></p:embeddedFont>\n"
       "</p:embeddedFontLst>",
       "",
       {"Wingdings"},
       true},
      {"no declarations at all", "", "", {}, false},
  };
  testing_util::ScopedTempDir tmp;
  std::string path = tmp.path() + "/p.zip";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Both font files are present in each case, so detection has something to report even without
    // declarations. Count 2 and 10 + 20 = 30 bytes therefore hold for the whole table, whatever
    // names are found.
    Entries e = {{"ppt/fonts/font1.fntdata", FontBytes(10, 'x')},
                 {"word/fonts/font1.odttf", FontBytes(20, 'y')}};
    // An empty text leaves the part out of the package altogether, so these cases also cover a
    // package that lacks one or both declaration parts.
    if (!c.presentation.empty())
      e.emplace_back("ppt/presentation.xml", c.presentation);
    if (!c.font_table.empty())
      e.emplace_back("word/fontTable.xml", c.font_table);
    testing_util::WritePackage(path, e);
    auto info = DetectEmbeddedFonts(path);
    ASSERT_TRUE(info) << info.error().message();
    ASSERT_TRUE(info->has_value());
    EXPECT_EQ(Names(**info), c.want);
    EXPECT_EQ((*info)->all_system, c.all_system);
    EXPECT_EQ((*info)->count, 2);
    EXPECT_EQ((*info)->bytes, 30);
  }
}

TEST(DetectFontsTest, OnlyFilesDirectlyInsideTheFontFoldersCount) {
  testing_util::ScopedTempDir tmp;
  std::string path = tmp.path() + "/a.docx";
  // The entries are a folder, a file one level too deep, a folder name in other letter case and a
  // folder of another application. The font table does declare an embedded Arial, but without a
  // font file next to it nothing is reported.
  Entries look_alikes =
      testing_util::MinimalDocx("", "",
                                {{"word/fonts/", ""},
                                 {"word/fonts/sub/font1.odttf", "x"},
                                 {"Word/fonts/font1.odttf", "x"},
                                 {"xl/fonts/font1.odttf", "x"},
                                 {"word/fontTable.xml",
                                  "<w:fonts><w:font w:name=\"Arial\">"
                                  "<w:embedRegular/></w:font></w:fonts>"}});
  testing_util::WritePackage(path, look_alikes);
  auto info = DetectEmbeddedFonts(path);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_FALSE(info->has_value());

  // A name that is not UTF-8 (an old zipper's code page) still counts.
  look_alikes.emplace_back("word/fonts/font\xe9.odttf", "12345");
  // An empty file without an extension counts as a font file as well: it raises the count to 2 and
  // adds nothing to the 5 bytes of the other one.
  look_alikes.emplace_back("ppt/fonts/f", "");
  WriteRawNames(path, look_alikes);
  auto zip = ZipReader::Open(path);
  ASSERT_TRUE(zip);
  // Runs the detection on an archive that is already open, where the other tests go through the
  // path.
  info = DetectFonts(*zip);
  ASSERT_TRUE(info && info->has_value());
  EXPECT_EQ((*info)->count, 2);
  EXPECT_EQ((*info)->bytes, 5);
  EXPECT_EQ(Names(**info), std::vector<std::string>{"Arial"});
}

TEST(DetectFontsTest, FontFilesWithoutDeclaredNames) {
  testing_util::ScopedTempDir tmp;
  std::string path = tmp.path() + "/a.pptx";
  Entries e = PresentationWithFonts({"Nunito", "Arial"});
  // Index 2 is ppt/presentation.xml in the list built by PresentationWithFonts. The replacement
  // has no font list, so the two files of 1000 and 1100 bytes are still counted but stay nameless.
  e[2].second = "<p:presentation embedTrueTypeFonts=\"1\"/>";
  testing_util::WritePackage(path, e);
  auto info = DetectEmbeddedFonts(path);
  ASSERT_TRUE(info && info->has_value());
  EXPECT_TRUE((*info)->fonts.empty());
  EXPECT_FALSE((*info)->all_system);
  EXPECT_EQ((*info)->count, 2);
  EXPECT_EQ((*info)->bytes, 2100);
}

TEST(DetectFontsTest, UnreadablePackagesAndParts) {
  testing_util::ScopedTempDir tmp;
  std::string junk = tmp.path() + "/junk.docx";
  std::ofstream(junk) << "PK but not really a zip";
  auto info = DetectEmbeddedFonts(junk);
  ASSERT_FALSE(info);
  // The message of the ZIP reader has to come through unchanged, without a prefix of the font
  // code.
  EXPECT_EQ(info.error().message(), ZipReader::Open(junk).error().message());
  EXPECT_FALSE(DetectEmbeddedFonts(tmp.path() + "/missing.docx"));

  // A damaged declaration part is an error, not "no names".
  for (const char* part : {"ppt/presentation.xml", "word/fontTable.xml"}) {
    // Stored without compression so that Corrupt can find the marker. The changed letter leaves
    // the XML well formed, so the failure has to come from the checksum, and the message has to
    // name the part.
    SCOPED_TRACE(part);
    std::string path = tmp.path() + "/bad.zip";
    testing_util::WritePackage(path,
                               {{"ppt/fonts/font1.fntdata", "x"},
                                {part, "<root><MARKER-MARKER-MARKER/></root>"}},
                               {.store = true});
    Corrupt(path, "MARKER-MARKER-MARKER");
    info = DetectEmbeddedFonts(path);
    ASSERT_FALSE(info);
    EXPECT_TRUE(Contains(info.error().message(), part))
        << info.error().message();
  }
}

TEST(RemoveFontsFromPartTest, EditsEachKindOfPart) {
  // In relationship parts, either sign is enough for removal: a Type ending in "/font" in any
  // letter case, or an internal target directly inside a "fonts" folder. The rows therefore
  // include near misses that stay: the fontTable type, "fonts/sub/x.xml", "myfonts/x.bin" and an
  // external address.
  const std::string font_rel = FontRel("rId7", "fonts/font1.odttf");
  struct {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"ppt/presentation.xml",
       "<p:presentation xmlns:p=\"p\" embedTrueTypeFonts=\"1\"\n"
       "  saveSubsetFonts = \"1\" autoCompressPictures=\"0\"><p:sldSz/>"
       "<p:embeddedFontLst>\n<p:embeddedFont><p:font typeface=\"A\"/>"
       "</p:embeddedFont></p:embeddedFontLst><p:x/></p:presentation>",
       "<p:presentation xmlns:p=\"p\" autoCompressPictures=\"0\"><p:sldSz/>"
       "<p:x/></p:presentation>"},
      {"word/fontTable.xml",
       "<w:font w:name=\"A\"><w:charset/><w:embedRegular r:id=\"rId1\" "
       "w:fontKey=\"{1}\"/><w:embedBold r:id=\"rId2\"/><w:embedItalic/>"
       "<w:embedBoldItalic r:id=\"rId4\" w:subsetted=\"1\"/></w:font>",
       "<w:font w:name=\"A\"><w:charset/></w:font>"},
      {"word/settings.xml",
       "<w:settings><w:embedTrueTypeFonts/><w:embedSystemFonts/>"
       "<w:saveSubsetFonts w:val=\"true\"/><w:zoom/></w:settings>",
       "<w:settings><w:embedSystemFonts/><w:zoom/></w:settings>"},
      {"[Content_Types].xml",
       "<Types><Default Extension=\"ODTTF\" ContentType=\"x\"/>"
       "<Default Extension=\"rels\" ContentType=\"r\"/>"
       "<default extension=\"fntdata\" ContentType=\"f\"/>"
       "<Override PartName=\"/word/fonts/font1.odttf\" ContentType=\"o\"/>"
       "<Override PartName=\"/ppt/fonts/font2.fntdata\" ContentType=\"o\"/>"
       "<Override PartName=\"/word/document.xml\" ContentType=\"d\"/>"
       "<Override PartName=\"/xl/fonts/x.odttf\" ContentType=\"o\"/></Types>",
       "<Types><Default Extension=\"rels\" ContentType=\"r\"/>"
       "<Override PartName=\"/word/document.xml\" ContentType=\"d\"/>"
       "<Override PartName=\"/xl/fonts/x.odttf\" ContentType=\"o\"/></Types>"},
      {"word/_rels/fontTable.xml.rels",
       Rels(font_rel +
            "<Relationship Id=\"rId8\" Type=\"urn:X/FONT\" Target=\"a.bin\"/>"
            "<Relationship Id=\"rId9\" Type=\"urn:x/fontTable\" "
            "Target=\"fontTable.xml\"/>"),
       Rels("<Relationship Id=\"rId9\" Type=\"urn:x/fontTable\" "
            "Target=\"fontTable.xml\"/>")},
      {"ppt/slides/_rels/slide1.xml.rels",
       Rels("<Relationship Id=\"rId1\" Type=\"urn:other\" "
            "Target=\"../fonts/font3.fntdata\"/>"
            "<Relationship Id=\"rId2\" Type=\"urn:other\" "
            "Target=\"fonts/sub/x.xml\"/>"
            "<Relationship Id=\"rId3\" Type=\"urn:hyperlink\" "
            "Target=\"http://example.com/fonts/x.ttf\" "
            "TargetMode=\"External\"/>"
            "<Relationship Id=\"rId4\" Target=\"/ppt/fonts/f.fntdata\" "
            "Type=\"urn:other\"/>"
            "<Relationship Id=\"rId5\" Type=\"urn:other\" "
            "Target=\"myfonts/x.bin\"/>"),
       Rels("<Relationship Id=\"rId2\" Type=\"urn:other\" "
            "Target=\"fonts/sub/x.xml\"/>"
            "<Relationship Id=\"rId3\" Type=\"urn:hyperlink\" "
            "Target=\"http://example.com/fonts/x.ttf\" "
            "TargetMode=\"External\"/>"
            "<Relationship Id=\"rId5\" Type=\"urn:other\" "
            "Target=\"myfonts/x.bin\"/>")},
      {"_rels/.rels", Rels(font_rel), Rels("")},
      {"word/document.xml",
       "<w:embedRegular/><w:embedTrueTypeFonts/>" + font_rel,
       "<w:embedRegular/><w:embedTrueTypeFonts/>" + font_rel},
      {"word/Settings.xml", "<w:embedTrueTypeFonts/>",
       "<w:embedTrueTypeFonts/>"},
      {"word/settings.xml", "<w:zoom/>", "<w:zoom/>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PartEdit edit = RemoveFontsFromPart(c.name, c.in);
    EXPECT_EQ(edit.content, c.want);
    // The flag has to agree with the text in both directions. The rows where input and result are
    // equal, such as word/document.xml or the capitalised word/Settings.xml, check that no change
    // is claimed when nothing was edited.
    EXPECT_EQ(edit.changed, c.want != c.in);
  }
  // The ending alone makes a relationships part, whatever folder it is in. Part names are expected
  // without a leading slash, so the last of these three is not recognised.
  EXPECT_TRUE(IsFontRelatedPart("x.rels"));
  EXPECT_FALSE(IsFontRelatedPart("word/document.xml"));
  EXPECT_FALSE(IsFontRelatedPart("/word/settings.xml"));
}

TEST(RemoveFontsToTest, WritesACopyWithoutFontsKeepingTheRestByteForByte) {
  testing_util::ScopedTempDir tmp;
  struct {
    const char* label;
    Entries entries;
  } packages[] = {
      {"word", WordWithFonts()},
      {"presentation", PresentationWithFonts({"Nunito", "等线", "Arial"})},
  };
  for (const auto& p : packages) {
    // The stored run tells more about edited parts: they have to come out deflated while their
    // untouched neighbours remain uncompressed.
    for (bool store : {false, true}) {
      SCOPED_TRACE(std::string(p.label) + (store ? " stored" : " deflated"));
      std::string src = tmp.path() + "/src.zip";
      std::string out = tmp.path() + "/out.zip";
      testing_util::WritePackage(src, p.entries, {.store = store});
      auto info = DetectEmbeddedFonts(src);
      ASSERT_TRUE(info && info->has_value());
      auto removed = RemoveFontsTo(src, out);
      ASSERT_TRUE(removed) << removed.error().message();
      // Both numbers are unpacked sizes of the font files, not the space saved in the archive:
      // 7200 for the Word package and 1000 + 1100 + 1200 = 3300 for the presentation.
      EXPECT_EQ(*removed, (*info)->bytes);
      ExpectFontFreeCopy(src, out);
      // Detecting again on the output closes the circle: success without a value means no font
      // file is left.
      auto again = DetectEmbeddedFonts(out);
      ASSERT_TRUE(again);
      EXPECT_FALSE(again->has_value());
    }
  }
  // The web link whose address ends in ".../fonts/x" survives.
  std::string src = tmp.path() + "/src.zip", out = tmp.path() + "/out.zip";
  // src.zip last held the stored presentation, so the Word package with the link has to be written
  // again first.
  testing_util::WritePackage(src, WordWithFonts());
  ASSERT_TRUE(RemoveFontsTo(src, out));
  for (const auto& [name, content] : testing_util::ReadPackage(out)) {
    if (name == "word/_rels/document.xml.rels") {
      EXPECT_TRUE(Contains(content, "https://example.com/fonts/Roboto.ttf"));
    }
  }
}

// The parts read whole are charged to the memory budget: one that can
// never fit fails, naming it, before a result is written.
TEST(RemoveFontsToTest, PartsAreReadWithinTheMemoryBudget) {
  testing_util::ScopedTempDir tmp;
  const struct {
    const char* part;  // padded to `size` bytes
    size_t size;
    bool detect_fails;  // read (text and findings) when fonts are detected
    const char* refusal;
  } cases[] = {
      // Text and findings: 1.2 MB.
      {"word/fontTable.xml", 600 << 10, true,
       "读取部件word/fontTable.xml约需 2 MB 内存，超过内存上限 1 MB"},
      // Read only for the copy: text and two edited copies, 1.2 MB.
      {"word/_rels/fontTable.xml.rels", 400 << 10, false,
       "读取部件word/_rels/fontTable.xml.rels约需 2 MB 内存，超过内存上限 1 "
       "MB"},
  };
  base::MemoryBudget& budget = base::ProcessBudget();
  // Both sizes are chosen to exceed the 1,048,576 bytes of the lowered budget by the same amount:
  // 2 x 614,400 and 3 x 409,600 are both 1,228,800. The messages round this up to 2 MB.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    Entries entries = WordWithFonts();
    for (auto& [name, content] : entries) {
      if (name == c.part) {
        // The comment marks take 4 + 3 = 7 characters, so the part ends up exactly c.size bytes
        // long. As a trailing comment the filler changes neither names nor relationships.
        content +=
            "<!--" + std::string(c.size - content.size() - 7, 'x') + "-->";
      }
    }
    const std::string src = tmp.path() + "/src.docx",
                      out = tmp.path() + "/out.docx";
    testing_util::WritePackage(src, entries);

    // The budget belongs to the whole process. It is restored before the first check, because a
    // failed ASSERT leaves the test at once and would hand the low limit on to the tests that
    // follow.
    budget.SetCapacity(1 << 20);
    auto detected = DetectEmbeddedFonts(src);
    auto removed = RemoveFontsTo(src, out);
    budget.SetCapacity(base::kDefaultMemoryBudget);
    // Detection reads the font table but not its relationships part, so in the second case it
    // succeeds and the removal alone is refused.
    EXPECT_EQ(detected.has_value(), !c.detect_fails);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().code(), base::ErrorCode::kMemoryLimit);
    EXPECT_EQ(removed.error().message(), c.refusal);
    // Both rounds use the same output path. In the second one this also demands that the copy
    // written by the first round is gone after the refusal.
    EXPECT_FALSE(fs::exists(out));

    // Clears the high-water mark left by earlier work, so the peak below belongs to this removal
    // alone.
    budget.ResetPeak();
    ASSERT_TRUE(RemoveFontsTo(src, out));
    // Shows that the part really was charged while it was being read: at least twice its size,
    // that is 1,228,800 bytes in the first case and 819,200 in the second. Afterwards everything
    // has to be given back.
    EXPECT_GE(budget.peak(), static_cast<int64_t>(2 * c.size));
    EXPECT_EQ(budget.in_use(), 0);
  }
}

TEST(RemoveFontsToTest, NothingToRemoveAndFailures) {
  testing_util::ScopedTempDir tmp;
  std::string plain = tmp.path() + "/plain.docx";
  testing_util::WritePackage(plain, testing_util::MinimalDocx("<w:p/>"));
  std::string out = tmp.path() + "/out.docx";
  auto removed = RemoveFontsTo(plain, out);
  ASSERT_TRUE(removed);
  // Success with 0 means that no output was written, so a caller has to look at the number before
  // it opens the copy.
  EXPECT_EQ(*removed, 0);
  EXPECT_FALSE(fs::exists(out));

  std::string junk = tmp.path() + "/junk.docx";
  std::ofstream(junk) << "junk";
  removed = RemoveFontsTo(junk, out);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), ZipReader::Open(junk).error().message());
  EXPECT_FALSE(fs::exists(out));

  std::string fonts = tmp.path() + "/fonts.docx";
  testing_util::WritePackage(fonts, WordWithFonts());
  // The target folder is not created on demand; a missing one is reported as an error.
  removed = RemoveFontsTo(fonts, tmp.path() + "/no/such/dir/out.docx");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(Contains(removed.error().message(), "文件夹不存在"))
      << removed.error().message();

  // A part that fails its CRC once the output exists: the output goes.
  Entries e = WordWithFonts();
  for (auto& [name, content] : e) {
    // The marker sits in a part that detection does not read but removal has to edit, so the
    // damage comes to light during the copy.
    if (name == "word/settings.xml") content += "<!--MARKER-MARKER-->";
  }
  testing_util::WritePackage(fonts, e, {.store = true});
  Corrupt(fonts, "MARKER-MARKER");
  removed = RemoveFontsTo(fonts, out);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(Contains(removed.error().message(), "word/settings.xml"))
      << removed.error().message();
  // A half-written copy must not remain after a failure, and the source has to be still there.
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(fs::exists(fonts));
}

TEST(RemoveEmbeddedFontsSiblingTest, WritesTheSiblingAndDeletesTheSource) {
  testing_util::ScopedTempDir tmp;
  // The suffix goes before the last dot of the file name, and a dot in a folder name does not
  // count. A name that is nothing but ".docx" is taken as an extension with an empty stem, unlike
  // in std::filesystem, where such a name has no extension.
  struct {
    const char* source;  // relative to the temporary folder
    const char* output;
  } cases[] = {
      {"a.docx", "a_已去字体.docx"},
      {"报告.v2.pptx", "报告.v2_已去字体.pptx"},
      {"noext", "noext_已去字体"},
      {"dir.v1/noext", "dir.v1/noext_已去字体"},
      {"dir.v1/.docx", "dir.v1/_已去字体.docx"},
  };
  fs::create_directory(tmp.path() + "/dir.v1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    std::string src = tmp.path() + "/" + c.source;
    // The content is the Word package in each case, also under the .pptx name and without an
    // extension, so the outcome has to rest on the entries and not on the file name.
    testing_util::WritePackage(src, WordWithFonts());
    auto got = RemoveEmbeddedFontsSibling(src);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->path, tmp.path() + "/" + c.output);
    EXPECT_EQ(got->removed, 3000 + 2500 + 1000 + 700);
    // The source is gone after a successful removal, so from here on the returned path is the one
    // to work with.
    EXPECT_FALSE(fs::exists(src));
    auto after = DetectEmbeddedFonts(got->path);
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_FALSE(after->has_value());
    fs::remove(got->path);
  }
}

TEST(RemoveEmbeddedFontsSiblingTest, NothingRemovedLeavesEverythingAsItWas) {
  testing_util::ScopedTempDir tmp;
  struct {
    // The second package does have a font file and an embedding switch, but removing it would free
    // 0 bytes. That counts as nothing to do, and the switch stays in the file as well.
    const char* label;
    Entries entries;
  } cases[] = {
      {"no font files", testing_util::MinimalDocx("<w:p/>")},
      {"only empty font files",
       testing_util::MinimalDocx("<w:p/>", "",
                                 {{"word/fonts/font1.odttf", ""},
                                  {"word/settings.xml",
                                   "<w:settings><w:embedTrueTypeFonts/>"
                                   "</w:settings>"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string src = tmp.path() + "/in.docx";
    testing_util::WritePackage(src, c.entries);
    // Comparing whole listings also catches a stray sibling or temporary file, and a source that
    // was deleted although nothing was removed.
    auto before = FolderListing(tmp.path());
    auto got = RemoveEmbeddedFontsSibling(src);
    ASSERT_TRUE(got) << got.error().message();
    // An empty path says that no sibling was made and the source is still the current file.
    EXPECT_EQ(got->path, "");
    EXPECT_EQ(got->removed, 0);
    EXPECT_EQ(FolderListing(tmp.path()), before);
  }

  std::string junk = tmp.path() + "/junk.docx";
  std::ofstream(junk) << "junk";
  // An error must not cost the caller the source: it stays in place, and no sibling appears beside
  // it.
  auto got = RemoveEmbeddedFontsSibling(junk);
  ASSERT_FALSE(got);
  EXPECT_TRUE(fs::exists(junk));
  EXPECT_FALSE(fs::exists(tmp.path() + "/junk_已去字体.docx"));
}

}  // namespace
}  // namespace ooxml
