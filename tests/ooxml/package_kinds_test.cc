// The table of package kinds: its invariants, and every row read back
// through detection, the extension lookups and the inventories.
#include "ooxml/package_kinds.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "ooxml/ooxml.h"
#include "testing/package.h"
#include "testing/testing.h"

namespace ooxml {
namespace {

// Returns the part name up to and including its first slash: "word/media/image1.png" has it at
// index 4, so the result is "word/". Without a slash, find gives npos, adding 1 wraps to 0, and
// the result is empty. The result is a view into the argument, so it is valid no longer than that
// text.
std::string_view TopFolder(std::string_view part) {
  return part.substr(0, part.find('/') + 1);
}

std::string Upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : out)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

TEST(PackageKindTableTest, OneRowPerKindAndNoneForUnknownOrLegacy) {
  // Runs one number past kLegacy, so the lookup is also asked about a value beyond the named kinds
  // used here.
  for (int v = 0; v <= static_cast<int>(PkgKind::kLegacy) + 1; ++v) {
    const auto kind = static_cast<PkgKind>(v);
    const PackageKind* row = FindPkgKind(kind);
    int rows = 0;
    // Counts rows directly, since FindPkgKind returns a single pointer and could not reveal a
    // second row for the same kind.
    for (const PackageKind& k : kPackageKinds) rows += k.kind == kind;
    const bool wants_row = kind == PkgKind::kWord || kind == PkgKind::kExcel ||
                           kind == PkgKind::kPowerPoint;
    EXPECT_EQ(rows, wants_row ? 1 : 0) << v;
    EXPECT_EQ(row != nullptr, wants_row) << v;
    // EXPECT lets the test run on after a failure, so the pointer still has to be checked before
    // use.
    if (row != nullptr) {
      EXPECT_EQ(row->kind, kind) << v;
    }
  }
  // ExtensionsRoundTrip dereferences this row without a check of its own.
  EXPECT_NE(FindPkgKind(kFallbackKind), nullptr);
}

TEST(PackageKindTableTest, NamesFoldersAndTypesAreUniqueAndWellFormed) {
  // The sets live outside the loop, so a repeat is found across rows as well as within one.
  // insert().second is false when the value was already there.
  std::set<std::string_view> exts, apps, main_parts, folders, media, types,
      main_types;
  for (const PackageKind& k : kPackageKinds) {
    SCOPED_TRACE(k.ext);
    // Collects each extension the row answers to; for Word that is .docx, .doc, .docm, .dotx and
    // .dotm. An empty legacy extension means the kind has none, and is left out because it would
    // fail the leading dot check below.
    std::vector<std::string_view> own = {k.ext};
    if (!k.legacy_ext.empty()) own.push_back(k.legacy_ext);
    for (const PackageVariant& v : k.variants) {
      own.push_back(v.ext);
      EXPECT_TRUE(v.content_type.starts_with("application/")) << v.ext;
      // Variants and plain packages share this set, so a variant may not reuse the content type of
      // its own kind or of another.
      EXPECT_TRUE(types.insert(v.content_type).second) << v.content_type;
    }
    for (std::string_view ext : own) {
      EXPECT_TRUE(ext.starts_with('.') && ext.size() > 1) << ext;
      EXPECT_EQ(base::ToLowerASCII(ext), ext);
      EXPECT_TRUE(exts.insert(ext).second) << "extension twice: " << ext;
    }
    EXPECT_FALSE(k.app_name.empty());
    EXPECT_TRUE(apps.insert(k.app_name).second) << k.app_name;
    EXPECT_TRUE(main_parts.insert(k.main_part).second) << k.main_part;
    // Each kind has a folder of its own, holding its main part and pictures.
    const std::string_view folder = TopFolder(k.main_part);
    // The first half rejects a main part with no folder (empty result) or with a leading slash
    // (just "/"); the second rejects a bare folder such as "word/" with no file name after it.
    EXPECT_TRUE(folder.size() > 1 && k.main_part.size() > folder.size())
        << k.main_part;
    EXPECT_TRUE(folders.insert(folder).second) << folder;
    // The closing slash matters because file names are appended directly, as PackageOf does with
    // "image1.png".
    EXPECT_TRUE(k.media_folder.starts_with(folder) &&
                k.media_folder.ends_with('/'))
        << k.media_folder;
    EXPECT_TRUE(media.insert(k.media_folder).second) << k.media_folder;
    EXPECT_TRUE(k.content_type.starts_with("application/")) << k.content_type;
    EXPECT_TRUE(types.insert(k.content_type).second) << k.content_type;
    EXPECT_TRUE(k.main_content_type.ends_with("+xml")) << k.main_content_type;
    EXPECT_TRUE(main_types.insert(k.main_content_type).second)
        << k.main_content_type;
  }
}

TEST(PackageKindTableTest, ExtensionsRoundTrip) {
  for (const PackageKind& k : kPackageKinds) {
    SCOPED_TRACE(k.ext);
    EXPECT_EQ(PkgKindForExt(std::string(k.ext)), k.kind);
    EXPECT_EQ(ExtOfKind(PkgKindForExt(std::string(k.ext))), k.ext);
    // Compares addresses, so the lookup has to return the row in the table itself, not an equal
    // copy.
    EXPECT_EQ(FindPkgKindByExt(k.ext), &k);
    EXPECT_EQ(FindPkgKindByLegacyExt(k.ext), nullptr);
    // Only lower case is an extension; callers lower it first.
    EXPECT_EQ(PkgKindForExt(Upper(k.ext)), PkgKind::kUnknown);
    EXPECT_EQ(PackageContentType(k.ext), k.content_type);
    if (!k.legacy_ext.empty()) {
      // A legacy extension gives two different answers: ".doc" maps to kLegacy, not kWord, yet
      // FindPkgKindByExt still finds the Word row, and its content type is that of ".docx".
      EXPECT_EQ(PkgKindForExt(std::string(k.legacy_ext)), PkgKind::kLegacy);
      EXPECT_EQ(FindPkgKindByLegacyExt(k.legacy_ext), &k);
      EXPECT_EQ(FindPkgKindByExt(k.legacy_ext), &k);
      EXPECT_EQ(PackageContentType(k.legacy_ext), k.content_type);
    }
    // A variant is its kind under another name and content type; only its
    // own kind knows it.
    for (const PackageVariant& v : k.variants) {
      SCOPED_TRACE(v.ext);
      EXPECT_EQ(PkgKindForExt(std::string(v.ext)), k.kind);
      EXPECT_EQ(PkgKindForExt(Upper(v.ext)), PkgKind::kUnknown);
      EXPECT_EQ(FindPkgKindByExt(v.ext), &k);
      EXPECT_EQ(FindPkgKindByLegacyExt(v.ext), nullptr);
      EXPECT_EQ(PackageContentType(v.ext), v.content_type);
      for (const PackageKind& other : kPackageKinds) {
        // Tries the variant against each row: its own must return this very entry, the others
        // null.
        EXPECT_EQ(FindVariant(other, v.ext), &other == &k ? &v : nullptr);
      }
    }
    // The plain extension is not listed among its own variants, so callers of FindVariant get null
    // for it.
    EXPECT_EQ(FindVariant(k, k.ext), nullptr);
  }
  // Kinds without a row take the fallback's extension. The original kind is lost on the way:
  // ".xls" maps to kLegacy, and ExtOfKind then gives ".docx", not ".xlsx".
  const std::string_view fallback = FindPkgKind(kFallbackKind)->ext;
  EXPECT_EQ(ExtOfKind(PkgKind::kUnknown), fallback);
  EXPECT_EQ(ExtOfKind(PkgKind::kLegacy), fallback);
  EXPECT_EQ(ExtOfKind(static_cast<PkgKind>(99)), fallback);
  // Empty input must not match a row whose legacy extension is empty.
  EXPECT_EQ(FindPkgKindByExt(""), nullptr);
  EXPECT_EQ(FindPkgKindByLegacyExt(""), nullptr);
  EXPECT_EQ(PackageContentType(""), "");
  EXPECT_EQ(PackageContentType(".json"), "");
}

// The content types a result is served under, written out here rather than
// read from the table: browsers and Office go by these exact texts.
TEST(PackageKindTableTest, ContentTypesOfEveryForm) {
  const struct {
    std::string_view ext, type;
  } cases[] = {
      {".docx",
       "application/"
       "vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".docm", "application/vnd.ms-word.document.macroEnabled.12"},
      {".dotx",
       "application/"
       "vnd.openxmlformats-officedocument.wordprocessingml.template"},
      {".dotm", "application/vnd.ms-word.template.macroEnabled.12"},
      {".xlsx",
       "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".xlsm", "application/vnd.ms-excel.sheet.macroEnabled.12"},
      {".xltx",
       "application/vnd.openxmlformats-officedocument.spreadsheetml.template"},
      {".xltm", "application/vnd.ms-excel.template.macroEnabled.12"},
      {".pptx",
       "application/"
       "vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".pptm", "application/vnd.ms-powerpoint.presentation.macroEnabled.12"},
      {".potx",
       "application/"
       "vnd.openxmlformats-officedocument.presentationml.template"},
      {".potm", "application/vnd.ms-powerpoint.template.macroEnabled.12"},
  };
  // Walks this list, not the table, so a variant added to the table is not covered here until it
  // gets a line above.
  for (const auto& c : cases) EXPECT_EQ(PackageContentType(c.ext), c.type);
}

TEST(PackageKindTableTest, KindOfPartByTopFolder) {
  // The whole first folder has to match, slash included: "pptx/" is not "ppt/", a "ppt" deeper in
  // the path does not count, and neither does "ppt" alone.
  const struct {
    std::string_view name;
    PkgKind want;  // PkgKind::kUnknown: no kind
  } cases[] = {
      {"word/media/image1.png", PkgKind::kWord},
      {"xl/media/image1.png", PkgKind::kExcel},
      {"ppt/media/image1.png", PkgKind::kPowerPoint},
      {"ppt/slides/slide1.xml", PkgKind::kPowerPoint},
      {"pptx/media/image1.png", PkgKind::kUnknown},
      {"media/ppt/image1.png", PkgKind::kUnknown},
      {"docProps/thumbnail.jpeg", PkgKind::kUnknown},
      {"ppt", PkgKind::kUnknown},
      {"", PkgKind::kUnknown},
  };
  for (const auto& c : cases) {
    const PackageKind* k = KindOfPart(c.name);
    // Turns a null row into kUnknown so that one comparison serves both outcomes.
    EXPECT_EQ(k != nullptr ? k->kind : PkgKind::kUnknown, c.want) << c.name;
  }
  for (const PackageKind& k : kPackageKinds) {
    EXPECT_EQ(KindOfPart(k.main_part), &k) << k.main_part;
    // A folder name ending in its slash, with no file after it, still belongs to the kind.
    EXPECT_EQ(KindOfPart(k.media_folder), &k) << k.media_folder;
  }
}

// A package of one kind made from its row alone: its main part declared
// with the row's content type, and one picture in every kind's media folder.
testing_util::Entries PackageOf(const PackageKind& kind) {
  // PartName starts with a slash, while the zip entry and the relationship target below use the
  // same name without one. The Default entry covers the pictures by their extension.
  std::string types =
      "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/"
      "package/2006/content-types\"><Default Extension=\"png\" "
      "ContentType=\"image/png\"/><Override PartName=\"/" +
      std::string(kind.main_part) + "\" ContentType=\"" +
      std::string(kind.main_content_type) + "\"/></Types>";
  testing_util::Entries entries = {
      {"[Content_Types].xml", types},
      {"_rels/.rels",
       "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas."
       "openxmlformats.org/package/2006/relationships\"><Relationship "
       "Id=\"rId1\" "
       "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
       "relationships/officeDocument\" Target=\"" +
           std::string(kind.main_part) + "\"/></Relationships>"},
      {std::string(kind.main_part), "<?xml version=\"1.0\"?><root/>"},
  };
  // Pictures go into the other kinds' folders too, so an inventory that reads beyond its own would
  // report more than one image.
  for (const PackageKind& k : kPackageKinds) {
    entries.emplace_back(std::string(k.media_folder) + "image1.png",
                         testing_util::TinyPng());
  }
  return entries;
}

TEST(PackageKindTableTest, EveryKindIsDetectedAndInventoriedFromItsRow) {
  testing_util::ScopedTempDir tmp;
  for (const PackageKind& k : kPackageKinds) {
    SCOPED_TRACE(k.ext);
    // Detection goes by content: the legacy extension does not matter.
    const std::string path = tmp.path() + "/p" + std::string(k.legacy_ext);
    testing_util::WritePackage(path, PackageOf(k));
    EXPECT_EQ(DetectPkgKind(path), k.kind);

    auto a = AnalyzeAny(path);
    // ASSERT ends the whole test, leaving later kinds unchecked, because the lines below
    // dereference the result.
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->office, k.inventory == Inventory::kOffice);
    // Only the kind's own media folder is read.
    ASSERT_EQ(a->images.size(), 1u);
    EXPECT_EQ(a->images[0]->zip_path,
              std::string(k.media_folder) + "image1.png");
    // The image's extension carries no dot, unlike the extensions in the table.
    EXPECT_EQ(a->images[0]->ext, "png");
  }
}

TEST(PackageKindTableTest, JSONForThePageFollowsTheTable) {
  // With exceptions turned off, bad JSON yields a discarded value, which is not an array and so
  // fails the next check with the text printed.
  const auto json = nlohmann::json::parse(PackageKindsJSON(), nullptr, false);
  ASSERT_TRUE(json.is_array()) << PackageKindsJSON();
  ASSERT_EQ(json.size(), std::size(kPackageKinds));
  int fallbacks = 0;
  for (size_t i = 0; i < json.size(); ++i) {
    // Rows are matched by index, so the JSON must keep the table's order.
    const PackageKind& k = kPackageKinds[i];
    EXPECT_EQ(json[i].value("ext", ""), k.ext);
    ASSERT_TRUE(json[i]["variants"].is_array());
    // Sizes are compared first because the loop below indexes the JSON by the table's count.
    ASSERT_EQ(json[i]["variants"].size(), k.variants.size());
    for (size_t v = 0; v < k.variants.size(); ++v) {
      EXPECT_EQ(json[i]["variants"][v], k.variants[v].ext);
    }
    // The "?" default tells a missing key from a legacy extension that is present but empty.
    EXPECT_EQ(json[i].value("legacy", "?"), k.legacy_ext);
    EXPECT_EQ(json[i].value("app", ""), k.app_name);
    EXPECT_EQ(json[i].value("fallback", false), k.kind == kFallbackKind);
    // Adds 1 for each row marked as fallback; the sum must end at exactly one.
    fallbacks += json[i].value("fallback", false);
  }
  EXPECT_EQ(fallbacks, 1);
  // What the page is served today.
  EXPECT_EQ(PackageKindsJSON(),
            "[{\"ext\":\".docx\",\"variants\":[\".docm\",\".dotx\",\".dotm\"],"
            "\"legacy\":\".doc\",\"app\":\"Word\",\"fallback\":true},"
            "{\"ext\":\".xlsx\",\"variants\":[\".xlsm\",\".xltx\",\".xltm\"],"
            "\"legacy\":\".xls\",\"app\":\"Excel\",\"fallback\":false},"
            "{\"ext\":\".pptx\",\"variants\":[\".pptm\",\".potx\",\".potm\"],"
            "\"legacy\":\".ppt\",\"app\":\"PowerPoint\",\"fallback\":false}]");
}

}  // namespace
}  // namespace ooxml
