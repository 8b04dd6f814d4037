// Embedded fonts on the real files of the shared corpus: detection against
// the corpus manifest, removal checked entry by entry, and the results
// opened by LibreOffice.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/strings.h"
#include "ooxml/fonts.h"
#include "testing/office.h"
#include "testing/package.h"
#include "testing/testing.h"

namespace ooxml {
namespace {

namespace fs = std::filesystem;

// A macro rather than a function because GTEST_SKIP returns from the function it is written in:
// inside a helper it would leave only the helper, and the test would run on with an empty root.
#define REQUIRE_CORPUS()                                              \
  do {                                                                \
    if (testing_util::CorpusDir().empty()) {                          \
      GTEST_SKIP() << "shared corpus folder ../shared/corpus absent"; \
    }                                                                 \
  } while (0)

// One row of known facts, shared by both tests: detection must report these values, and both ways
// of removal must return the same byte total.
struct Expected {
  const char* file;
  int64_t count;
  int64_t bytes;  // sums of the sizes `unzip -l` lists
  // Compared as a vector, so the order counts. There can be fewer names than font files: the rich
  // tables document has 8 files for 6 names.
  std::vector<std::string> names;
  bool all_system;
};

const std::vector<Expected>& KnownFontFiles() {
  static const std::vector<Expected> known = {
      {"docx/docx4j_FontEmbedded.docx",
       3,
       2127308,
       {"Calibri", "Times New Roman", "Cambria"},
       true},
      {"docx/docling_docx_rich_tables_01.docx",
       8,
       5858828,
       {"Noto Sans Symbols", "Courier New", "Times New Roman", "Cambria",
        "Calibri", "Arial"},
       false},
      {"pptx/phppres_PPTX_SlideNoteWithRichText.pptx",
       6,
       252521,
       {"Maven Pro", "Nunito"},
       false},
      {"pptx/phppres_PPTX_InvalidImage.pptx",
       6,
       197131,
       {"Open Sans", "Overpass Black"},
       false},
      // Plain .ttf font files, and self-closing declarations of Arial,
      // Arial Unicode MS and Courier New before the one embedded family:
      // none of those three may be taken for it.
      {"docx/formatcorpus_PDF-Sample-Document-Fully-Featured-Layout.docx",
       4,
       212652,
       {"Atkinson Hyperlegible"},
       false},
  };
  return known;
}

// Corpus files whose manifest row carries an odttf= or fntdata= token.
std::set<std::string> ManifestFontFiles() {
  // A manifest that cannot be opened gives an empty set rather than an error; it then shows as a
  // mismatch in the detection test.
  std::ifstream in(testing_util::CorpusDir() + "/MANIFEST.tsv");
  std::set<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    // The path is the text before the first tab and the features are the text after the last one,
    // so columns added in between do no harm.
    std::string file = line.substr(0, line.find('\t'));
    std::string features = line.substr(line.rfind('\t') + 1);
    std::istringstream tokens(features);
    for (std::string t; tokens >> t;) {
      if (t.starts_with("odttf=") || t.starts_with("fntdata="))
        out.insert(file);
    }
  }
  return out;
}

// Holds each entry both compressed and uncompressed, so that an entry copied as it was can be told
// from one with equal content that was compressed again.
struct RawEntry {
  std::string name;
  uint16_t method = 0;
  uint32_t crc = 0;
  std::string stored;   // compressed bytes
  std::string content;  // uncompressed
};

// Takes over the handle and closes it. A null handle gives a marker text, a read error an empty
// string, and a short read only the bytes that arrived.
std::string ReadAll(zip_file_t* f, uint64_t n) {
  if (f == nullptr) return "<unreadable>";
  std::string s(n, '\0');
  zip_int64_t got = zip_fread(f, s.data(), n);
  zip_fclose(f);
  s.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return s;
}

std::vector<RawEntry> ReadRaw(const std::string& path) {
  std::vector<RawEntry> out;
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (za == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    // The same entry is opened twice: ZIP_FL_COMPRESSED yields the raw bytes, whose length is
    // comp_size, while the plain open inflates to size bytes.
    out.push_back(
        {st.name, st.comp_method, st.crc,
         ReadAll(zip_fopen_index(za, i, ZIP_FL_COMPRESSED), st.comp_size),
         ReadAll(zip_fopen_index(za, i, 0), st.size)});
  }
  zip_discard(za);
  return out;
}

// The output has the source's entries minus word/fonts/* and ppt/fonts/*,
// in order; unchanged entries carry the very same stored bytes; no
// declaration of embedding is left.
void ExpectFontFreeCopy(const std::string& src, const std::string& out) {
  // Matches files directly in the folder only: word/fonts/font1.odttf is dropped from the expected
  // list, word/fonts/a/b is not.
  static const RE2 kFontFile(R"(^(ppt|word)/fonts/[^/]+$)");
  static const RE2 kRel(R"(<Relationship\b[^>]*>)");
  // The closing quote right after /font matters: a type ending in /fontTable does not match, so
  // the font table's own relationship may stay.
  static const RE2 kFontRelType(R"re((?i)Type="[^"]*/font")re");
  static const RE2 kFontTarget(R"re(Target="([^"]*/)?fonts/[^/"]+")re");
  std::vector<RawEntry> before = ReadRaw(src), after = ReadRaw(out);
  // Points into `before`, which must not change while these pointers are in use.
  std::vector<const RawEntry*> kept;
  for (const auto& e : before) {
    if (!RE2::PartialMatch(e.name, kFontFile)) kept.push_back(&e);
  }
  // Equal sizes make kept[i] valid in the loop below. A failed ASSERT leaves only this helper; the
  // calling test goes on.
  ASSERT_EQ(after.size(), kept.size());
  for (size_t i = 0; i < after.size(); ++i) {
    const RawEntry& a = after[i];
    const RawEntry& b = *kept[i];
    SCOPED_TRACE(a.name);
    ASSERT_EQ(a.name, b.name);
    // Equal content must mean an untouched copy, down to the compressed bytes; different content
    // is allowed only in parts that can mention fonts.
    if (a.content == b.content) {
      EXPECT_EQ(a.method, b.method);
      EXPECT_EQ(a.crc, b.crc);
      EXPECT_TRUE(a.stored == b.stored) << "stored bytes differ";
    } else {
      EXPECT_TRUE(IsFontRelatedPart(a.name));
    }
    // The needles below are lower case, so the content is folded to match them in any case. They
    // are prefixes too: "<w:embedbold" also catches the bold italic element.
    std::string lower = base::ToLowerASCII(a.content);
    for (const char* gone :
         {"extension=\"odttf\"", "extension=\"fntdata\"",
          "partname=\"/word/fonts/", "partname=\"/ppt/fonts/",
          "<w:embedtruetypefonts", "<w:savesubsetfonts", "<w:embedregular",
          "<w:embedbold", "<w:embeditalic", "<p:embeddedfontlst"}) {
      EXPECT_EQ(lower.find(gone), std::string::npos) << gone;
    }
    // Here the two settings are attributes, not elements, so they are searched for by name and
    // equals sign.
    if (a.name == "ppt/presentation.xml") {
      EXPECT_EQ(lower.find("embedtruetypefonts="), std::string::npos);
      EXPECT_EQ(lower.find("savesubsetfonts="), std::string::npos);
    }
    // Steps through the tags one by one: a tag found at offset 60 with 40 characters moves `rest`
    // on by 100. Testing each tag alone keeps a pattern from joining attributes of two
    // relationships.
    re2::StringPiece rest(a.content), m;
    while (kRel.Match(rest, 0, rest.size(), RE2::UNANCHORED, &m, 1)) {
      rest.remove_prefix(m.data() + m.size() - rest.data());
      EXPECT_FALSE(RE2::PartialMatch(m, kFontRelType)) << m;
      EXPECT_FALSE(RE2::PartialMatch(m, kFontTarget)) << m;
    }
  }
}

TEST(FontsCorpusTest, DetectionMatchesTheManifest) {
  REQUIRE_CORPUS();
  const std::string root = testing_util::CorpusDir();
  std::set<std::string> with_fonts;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), root).string();
    if (rel == "MANIFEST.tsv" || rel == "README.md") continue;
    SCOPED_TRACE(rel);
    auto info = DetectEmbeddedFonts(e.path().string());
    if (!info) {
      // Only what is not a readable package may fail.
      EXPECT_TRUE(rel.starts_with("legacy/") || rel.starts_with("broken/"))
          << info.error().message();
      continue;
    }
    // Two layers: the outer value says the package could be read, the inner one whether it embeds
    // fonts. A readable file without fonts is no error.
    if (info->has_value()) with_fonts.insert(rel);
  }
  std::set<std::string> want = ManifestFontFiles();
  // The manifest counts .odttf and .fntdata files only; this one embeds
  // plain .ttf files.
  want.insert(
      "docx/formatcorpus_PDF-Sample-Document-Fully-Featured-Layout.docx");
  EXPECT_EQ(with_fonts, want);

  for (const auto& k : KnownFontFiles()) {
    SCOPED_TRACE(k.file);
    auto info = DetectEmbeddedFonts(root + "/" + k.file);
    ASSERT_TRUE(info && info->has_value());
    EXPECT_EQ((*info)->count, k.count);
    EXPECT_EQ((*info)->bytes, k.bytes);
    std::vector<std::string> names;
    for (const auto& f : (*info)->fonts) {
      names.push_back(f.name);
      // The flag on each font must agree with IsSystemFont asked directly for the same name.
      EXPECT_EQ(f.system, IsSystemFont(f.name));
    }
    EXPECT_EQ(names, k.names);
    EXPECT_EQ((*info)->all_system, k.all_system);
  }
}

TEST(FontsCorpusTest, RemovalKeepsPackagesWholeAndReadable) {
  REQUIRE_CORPUS();
  testing_util::ScopedTempDir tmp;
  const std::string root = testing_util::CorpusDir();
  // Flat list of pairs: even indexes hold the original, the odd index after each holds its copy
  // without fonts.
  std::vector<std::string> to_convert;
  for (const auto& k : KnownFontFiles()) {
    SCOPED_TRACE(k.file);
    std::string base = fs::path(k.file).stem().string();
    std::string ext = fs::path(k.file).extension().string();
    std::string src = tmp.path() + "/" + base + ext;
    // Works on a copy because the sibling removal below deletes its source, and the shared corpus
    // must stay as it is.
    fs::copy_file(root + "/" + k.file, src);
    std::string out = tmp.path() + "/nofonts_" + base + ext;
    auto removed = RemoveFontsTo(src, out);
    ASSERT_TRUE(removed) << removed.error().message();
    EXPECT_EQ(*removed, k.bytes);
    ExpectFontFreeCopy(src, out);
    EXPECT_LT(fs::file_size(out), fs::file_size(src));

    // Runs after the checks of `out`, which still need `src`. The source must be gone afterwards,
    // so it is copied in again for the conversion.
    auto sibling = RemoveEmbeddedFontsSibling(src);
    ASSERT_TRUE(sibling) << sibling.error().message();
    EXPECT_EQ(sibling->path, tmp.path() + "/" + base + "_已去字体" + ext);
    EXPECT_EQ(sibling->removed, k.bytes);
    EXPECT_FALSE(fs::exists(src));
    fs::copy_file(root + "/" + k.file, src);
    to_convert.push_back(src);
    to_convert.push_back(out);
  }

  const testing_util::OfficeTools tools = testing_util::FindOfficeTools();
  // Placed after the package checks, so those run even on a machine without LibreOffice.
  if (!tools.ok()) {
    GTEST_SKIP() << "LibreOffice (soffice) or pdfinfo not installed";
  }
  std::vector<std::vector<std::string>> pairs;
  for (size_t i = 0; i < to_convert.size(); i += 2) {
    pairs.push_back({to_convert[i], to_convert[i + 1]});
  }
  auto batch = testing_util::ConvertToPdf(tools, pairs, tmp.path() + "/pdf",
                                          tmp.path() + "/office");
  // Must hold before the lookups below, since operator[] on a missing key would quietly insert an
  // empty path.
  ASSERT_EQ(batch.failed, std::vector<std::string>{}) << batch.output;
  for (size_t i = 0; i < to_convert.size(); i += 2) {
    SCOPED_TRACE(fs::path(to_convert[i]).stem().string());
    int before = testing_util::PdfPages(tools, batch.pdf[to_convert[i]]);
    int after = testing_util::PdfPages(tools, batch.pdf[to_convert[i + 1]]);
    // Without this lower bound, two equal counts of zero or less would pass as the same number of
    // pages.
    EXPECT_GE(before, 1);
    EXPECT_EQ(after, before);
  }
}

}  // namespace
}  // namespace ooxml
