// The deep metadata clean on every readable package of the shared corpus:
// the result keeps every entry but the dropped ones, once each; no trace the
// clean promises to remove is left (looked for more loosely than the clean's
// own patterns: saved-in folders, comment authors and their name labels,
// presence and modern-comment author identities, comment times); JPEG
// pictures hold no EXIF (an orientation-only block aside), XMP or further
// picture anywhere in the file, PNG pictures no text chunks; no relationship
// or content-type override names a part the clean removed, none dangles
// that did not before; and LibreOffice opens the result with the same page
// count as the original.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <pugixml.hpp>
#include <set>

#include "base/strings.h"
#include "ooxml/cleandeep.h"
#include "ooxml/ooxml.h"
#include "ooxml/ooxmlpath.h"
#include "ooxml/rebuild.h"
#include "ooxml/zipio.h"
#include "picture_traces.h"
#include "testing/office.h"
#include "testing/package.h"
#include "testing/testing.h"

namespace ooxml {
namespace {

namespace fs = std::filesystem;
using testing_util::Entries;

bool IsPackageName(const fs::path& p) {
  static const std::set<std::string> kExts = {
      ".docx", ".docm", ".dotx", ".dotm", ".pptx", ".pptm",
      ".potx", ".xlsx", ".xlsm", ".xltx", ".xltm"};
  return kExts.contains(LowerExt(p.filename().string()).insert(0, "."));
}

// Every package file of the corpus that opens as a ZIP, sorted.
std::vector<std::string> ReadablePackages() {
  std::vector<std::string> out;
  const std::string root = testing_util::CorpusDir();
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || !IsPackageName(e.path())) continue;
    if (ZipReader::Open(e.path().string())) out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string Tag(const std::string& path) {
  fs::path p(path);
  return p.parent_path().filename().string() + "_" + p.filename().string();
}

// (relationships part, id) of every internal relationship whose target
// names no entry of the package, read with an XML parser.
std::set<std::string> Dangling(const Entries& entries) {
  std::set<std::string> names;
  for (const auto& [n, c] : entries) names.insert(n);
  std::set<std::string> out;
  for (const auto& [n, c] : entries) {
    if (!n.ends_with(".rels")) continue;
    pugi::xml_document doc;
    if (!doc.load_buffer(c.data(), c.size(), pugi::parse_default)) continue;
    for (auto rel : doc.child("Relationships").children("Relationship")) {
      std::string mode = rel.attribute("TargetMode").value();
      if (base::EqualsIgnoreCaseASCII(mode, "External")) continue;
      std::string target = rel.attribute("Target").value();
      if (target.find("://") != std::string::npos) continue;
      if (!names.contains(ResolveRelTarget(n, target))) {
        out.insert(n + "#" + rel.attribute("Id").value());
      }
    }
  }
  return out;
}

// References in `after` to parts of `before` that `after` no longer holds:
// internal relationship targets (resolved as readers do) and content-type
// overrides, as "part: target".
std::vector<std::string> ReferencesToRemovedParts(const Entries& before,
                                                  const Entries& after) {
  std::set<std::string> was, is;
  for (const auto& [n, c] : before) was.insert(n);
  for (const auto& [n, c] : after) is.insert(n);
  auto removed = [&](const std::string& name) {
    return was.contains(name) && !is.contains(name);
  };
  std::vector<std::string> out;
  for (const auto& [n, c] : after) {
    pugi::xml_document doc;
    if (!(n.ends_with(".rels") || n == "[Content_Types].xml") ||
        !doc.load_buffer(c.data(), c.size(), pugi::parse_default)) {
      continue;
    }
    for (auto rel : doc.child("Relationships").children("Relationship")) {
      if (base::EqualsIgnoreCaseASCII(rel.attribute("TargetMode").value(),
                                      "External")) {
        continue;
      }
      const std::string target = rel.attribute("Target").value();
      if (removed(ResolveRelTarget(n, target)))
        out.push_back(n + ": " + target);
    }
    for (auto o : doc.child("Types").children("Override")) {
      std::string part = o.attribute("PartName").value();
      if (part.starts_with('/') && removed(part.substr(1))) {
        out.push_back(n + ": " + part);
      }
    }
  }
  return out;
}

// Person attributes of presentation comment authors (old and modern lists
// and their presence information) that do not hold the neutral values.
std::vector<std::string> PersonsLeft(const std::string& content) {
  static const std::map<std::string, std::map<std::string, std::string>>
      kNeutral = {
          {"cmAuthor", {{"name", "Author"}, {"initials", "A"}}},
          {"author",
           {{"name", "Author"},
            {"initials", "A"},
            {"userId", "Author"},
            {"providerId", "None"}}},
          {"presenceInfo", {{"userId", "Author"}, {"providerId", "None"}}},
      };
  std::vector<std::string> out;
  pugi::xml_document doc;
  if (!doc.load_buffer(content.data(), content.size(), pugi::parse_default)) {
    return {"unreadable XML"};
  }
  for (pugi::xpath_node x : doc.select_nodes("//*")) {
    std::string local = x.node().name();
    local = local.substr(local.find(':') + 1);
    auto attrs = kNeutral.find(local);
    if (attrs == kNeutral.end()) continue;
    for (const auto& [attr, neutral] : attrs->second) {
      pugi::xml_attribute a = x.node().attribute(attr.c_str());
      if (a && neutral != a.value()) out.push_back(local + " " + attr);
    }
  }
  return out;
}

// The names of the <author> elements of a workbook comments part.
std::vector<std::string> XlAuthorNames(const std::string& content) {
  std::vector<std::string> out;
  pugi::xml_document doc;
  if (!doc.load_buffer(content.data(), content.size(), pugi::parse_default)) {
    return out;
  }
  for (auto a : doc.child("comments").child("authors").children("author")) {
    if (*a.text().get() != '\0') out.push_back(a.text().get());
  }
  return out;
}

// Comments of a workbook comments part whose text begins with one of the
// `names` and a colon (the first run or the plain text).
std::vector<std::string> LabelledComments(
    const std::string& content, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  pugi::xml_document doc;
  if (names.empty() ||
      !doc.load_buffer(content.data(), content.size(),
                       pugi::parse_default | pugi::parse_ws_pcdata)) {
    return out;
  }
  for (auto c :
       doc.child("comments").child("commentList").children("comment")) {
    pugi::xml_node text = c.child("text");
    pugi::xml_node t =
        text.child("t") ? text.child("t") : text.child("r").child("t");
    const std::string first = t.text().get();
    for (const auto& name : names) {
      if (first.starts_with(name + ":")) {
        out.push_back(c.attribute("ref").value());
        break;
      }
    }
  }
  return out;
}

// Overrides of [Content_Types].xml that name a dropped part.
std::vector<std::string> OverridesOfDroppedParts(const std::string& types) {
  std::vector<std::string> out;
  pugi::xml_document doc;
  if (!doc.load_buffer(types.data(), types.size(), pugi::parse_default)) {
    return out;
  }
  for (auto o : doc.child("Types").children("Override")) {
    std::string part = o.attribute("PartName").value();
    if (part.starts_with('/') && IsRemovedPart(part.substr(1))) {
      out.push_back(part);
    }
  }
  return out;
}

// Traces the clean promises to remove, looked for with looser patterns than
// the clean's own (any spacing around "=", either quote).
std::vector<std::string> Leftovers(PkgKind kind, const std::string& name,
                                   const std::string& c) {
  struct Look {
    const char* what;
    const char* pattern;
  };
  using Looks = std::vector<Look>;
  static const Looks word = {
      {"rsid", R"(\bw:rsid[A-Za-z]*\s*=|<w:rsid)"},
      {"author or initials",
       R"re(\b(?:w|w15):(?:author|initials)\s*=\s*(?:"[^"]|'[^']))re"},
      {"date", R"(\bw:date\s*=)"},
      {"lastModifiedBy", R"(\bw:lastModifiedBy\s*=)"},
      {"w15 identity",
       R"(\bw15:(?:userId|providerId|providerName|providerUserId)\s*=)"},
      {"comment time", R"(\bw16cex:dateUtc\s*=)"},
  };
  static const Looks settings = {
      {"settings element",
       R"(<w:(?:attachedTemplate|mailMerge|saveThroughXslt|smartTagType|rsids)\b)"},
  };
  static const Looks app = {
      {"app field",
       R"re(<(Company|Manager|Template|HyperlinkBase|Application|AppVersion)>\s*[^<\s])re"},
      {"total time", R"re(<TotalTime>\s*(?:[1-9]|0\d))re"},
      {"doc security", R"re(<DocSecurity>\s*(?:[1-9]|0\d))re"},
      {"titles", R"re(<TitlesOfParts>\s*<)re"},
  };
  static const Looks xl = {
      {"workbook comment author", R"re(<author>[^<]+</author>)re"},
  };
  static const Looks any_xml = {
      {"saved-in folder", R"re(<(?:[\w.-]+:)?absPath\b)re"},
  };
  // Compiled once per pattern (the test runs on one thread).
  static std::map<std::string, std::unique_ptr<RE2>> compiled;
  auto re = [](const char* pattern) -> const RE2& {
    auto& slot = compiled[pattern];
    if (!slot) slot = std::make_unique<RE2>(pattern);
    return *slot;
  };
  std::vector<const Looks*> looks;
  if (kind == PkgKind::kWord && IsWordContentPart(name)) looks.push_back(&word);
  if (kind == PkgKind::kWord && name.ends_with("settings.xml") &&
      IsWordContentPart(name)) {
    looks.push_back(&settings);
  }
  if (name == "docProps/app.xml") looks.push_back(&app);
  if (IsXlCommentsPart(name)) looks.push_back(&xl);
  if (LowerExt(name) == "xml") looks.push_back(&any_xml);
  std::vector<std::string> out;
  for (const auto* group : looks) {
    for (const auto& l : *group) {
      if (RE2::PartialMatch(c, re(l.pattern))) out.push_back(l.what);
    }
  }
  if (name == "docProps/core.xml" && c != EmptyCoreXml()) {
    out.push_back("core properties");
  }
  if (name == "ppt/commentAuthors.xml" || name == "ppt/authors.xml") {
    for (const auto& p : PersonsLeft(c)) out.push_back("comment author " + p);
  }
  return out;
}

TEST(CleanDeepCorpusTest, EveryReadablePackage) {
  if (testing_util::CorpusDir().empty()) {
    GTEST_SKIP() << "shared corpus folder ../shared/corpus absent";
  }
  testing_util::ScopedTempDir tmp;
  fs::create_directories(tmp.path() + "/orig");
  fs::create_directories(tmp.path() + "/clean");
  const std::vector<std::string> packages = ReadablePackages();
  ASSERT_GT(packages.size(), 90u);

  std::vector<std::string> originals, cleaned;
  std::chrono::duration<double> total{0};
  std::map<std::string, int> cleaned_traces;  // what the sources held
  int exif_before = 0, exif_after_misnamed = 0, failed = 0, labels = 0;
  for (const std::string& src : packages) {
    SCOPED_TRACE(src);
    const std::string tag = Tag(src);
    const std::string out = tmp.path() + "/clean/clean_" + tag;
    auto start = std::chrono::steady_clock::now();
    auto st = RebuildDeep(src, out);
    total += std::chrono::steady_clock::now() - start;
    if (!st) {
      // Only a package that the basic rebuild cannot copy either may fail,
      // and with the same error.
      std::vector<Replacement> none;
      auto basic = Rebuild(src, tmp.path() + "/basic.tmp", none);
      ASSERT_FALSE(basic) << st.error().message();
      EXPECT_EQ(st.error().message(), basic.error().message());
      ++failed;
      continue;
    }
    if (!fs::exists(out)) {
      ADD_FAILURE() << "reported success, wrote no file";
      continue;
    }
    const PkgKind kind = DetectPkgKind(src);
    const Entries before = testing_util::ReadPackage(src);
    const Entries after = testing_util::ReadPackage(out);

    // Entries: the source's (first of a repeated name) minus the dropped
    // ones, in order, each once.
    std::vector<std::string> want, got;
    std::set<std::string> seen;
    for (const auto& [n, c] : before) {
      if (!seen.insert(n).second || IsRemovedPart(n)) continue;
      want.push_back(n);
      for (const auto& t : Leftovers(kind, n, c)) ++cleaned_traces[t];
      if (IsImagePart(n) && IsJpegData(c)) {
        for (const auto& t : JpegTraces(c)) ++cleaned_traces["JPEG " + t];
        exif_before += !JpegTraces(c).empty();
      }
      if (IsXlCommentsPart(n))
        labels += LabelledComments(c, XlAuthorNames(c)).size();
    }
    for (const auto& [n, c] : after) got.push_back(n);
    EXPECT_EQ(got, want);

    std::map<std::string, std::string> source;
    for (const auto& [n, c] : before) source.emplace(n, c);
    for (const auto& [n, c] : after) {
      SCOPED_TRACE(n);
      for (const auto& left : Leftovers(kind, n, c)) {
        ADD_FAILURE() << "left: " << left;
      }
      if (IsJpegData(c)) {
        const std::vector<std::string> traces = JpegTraces(c);
        if (!IsImagePart(n)) {
          exif_after_misnamed += !traces.empty();  // not a picture name
        } else {
          for (const auto& t : traces) ADD_FAILURE() << t << " left in a JPEG";
        }
      }
      if (IsImagePart(n) && IsPngData(c)) {
        EXPECT_FALSE(PngHasText(c)) << "text chunk left in a PNG";
      }
      if (IsXlCommentsPart(n)) {
        EXPECT_EQ(LabelledComments(c, XlAuthorNames(source[n])),
                  std::vector<std::string>{})
            << "comments still begin with their author's name";
      }
      if (n == "[Content_Types].xml") {
        EXPECT_EQ(OverridesOfDroppedParts(c), std::vector<std::string>{});
      }
    }
    EXPECT_EQ(ReferencesToRemovedParts(before, after),
              std::vector<std::string>{});
    std::set<std::string> dangling_before = Dangling(before);
    for (const auto& d : Dangling(after)) {
      EXPECT_TRUE(dangling_before.contains(d)) << "new dangling " << d;
    }

    const std::string orig = tmp.path() + "/orig/" + tag;
    fs::copy_file(src, orig);
    originals.push_back(orig);
    cleaned.push_back(out);
  }
  std::cout << "[ timing ] RebuildDeep on " << packages.size()
            << " packages: " << total.count() << " s (" << failed
            << " refused as unreadable by the rebuild)" << std::endl;
  std::cout << "[ traces ] in the sources:";
  for (const auto& [what, n] : cleaned_traces) {
    std::cout << " " << what << "=" << n;
  }
  std::cout << " jpeg-with-traces=" << exif_before
            << " comment-labels=" << labels
            << "; traces kept in JPEGs under other names: "
            << exif_after_misnamed << std::endl;

  const testing_util::OfficeTools tools = testing_util::FindOfficeTools();
  if (!tools.ok()) {
    GTEST_SKIP() << "LibreOffice (soffice) or pdfinfo not installed";
  }
  auto lo_start = std::chrono::steady_clock::now();
  // Each original with its cleaned copy, converted by the same run.
  std::vector<std::vector<std::string>> pairs;
  for (size_t i = 0; i < originals.size(); ++i) {
    pairs.push_back({originals[i], cleaned[i]});
  }
  auto pdfs = testing_util::ConvertToPdf(tools, pairs, tmp.path() + "/pdf",
                                         tmp.path() + "/lo");
  int compared = 0;
  for (size_t i = 0; i < originals.size(); ++i) {
    SCOPED_TRACE(originals[i]);
    auto o = pdfs.pdf.find(originals[i]);
    if (o == pdfs.pdf.end()) continue;  // LibreOffice fails on the original
    int before = testing_util::PdfPages(tools, o->second);
    if (before < 1) continue;
    auto c = pdfs.pdf.find(cleaned[i]);
    if (c == pdfs.pdf.end()) {
      ADD_FAILURE() << "the cleaned copy does not open";
      continue;
    }
    EXPECT_EQ(testing_util::PdfPages(tools, c->second), before);
    ++compared;
  }
  std::chrono::duration<double> lo =
      std::chrono::steady_clock::now() - lo_start;
  std::cout << "[ office ] " << compared << " of " << originals.size()
            << " page counts compared; LibreOffice took " << lo.count()
            << " s in " << pdfs.runs << " runs; stuck:";
  for (const auto& f : pdfs.stuck) std::cout << " " << fs::path(f).filename();
  std::cout << std::endl;
  EXPECT_GT(compared, static_cast<int>(originals.size()) * 3 / 4);
}

}  // namespace
}  // namespace ooxml
