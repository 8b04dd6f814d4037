// Writing a package anew: replaced pictures, rewritten targets, completed
// content types and the basic metadata clean.
#include "ooxml/rebuild.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>
#include <unordered_set>

#include "base/files.h"
#include "base/strings.h"
#include "imgproc/formats.h"
#include "imgproc/stripmeta.h"
#include "ooxml/ooxmlpath.h"
#include "ooxml/zipio.h"

namespace ooxml {
namespace {

// The lazy quantifiers stop at the first closing tag, and (?s) lets a field's text span lines. In
// the removal patterns [^>]* cannot cross the end of a tag, so a match stays within one
// self-closing element.
struct Patterns {
  RE2 company{R"re((?s)<Company>.*?</Company>)re", RE2::Quiet};
  RE2 manager{R"re((?s)<Manager>.*?</Manager>)re", RE2::Quiet};
  RE2 tmpl{R"re((?s)<Template>.*?</Template>)re", RE2::Quiet};
  RE2 titles{R"re((?s)<TitlesOfParts>.*?</TitlesOfParts>)re", RE2::Quiet};
  RE2 removed_rel{
      R"re((?s)<Relationship[^>]*(?:customXml/|thumbnail\.jpeg|docProps/custom\.xml|stylesWithEffects\.xml)[^>]*/>)re",
      RE2::Quiet};
  RE2 removed_override{
      R"re((?s)<Override[^>]*(?:customXml/|/thumbnail\.jpeg|/custom\.xml|/stylesWithEffects\.xml)[^>]*/>)re",
      RE2::Quiet};
  // Group 1 is the text between the double quotes; it may be empty.
  RE2 target{R"re(Target="([^"]*)")re", RE2::Quiet};
};

// Compiled on the first call and never destroyed, so the patterns stay usable while other statics
// are torn down. The initialisation is thread-safe.
const Patterns& P() {
  static const Patterns* p = new Patterns();
  return *p;
}

bool EndsWithIgnoreCase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         base::EqualsIgnoreCaseASCII(s.substr(s.size() - suffix.size()),
                                     suffix);
}

// Only XML parts can hold the relationships and overrides of dropped parts;
// binary parts are never searched (nor read, without a cleaner).
bool IsXMLPart(std::string_view name) {
  return EndsWithIgnoreCase(name, ".xml") || EndsWithIgnoreCase(name, ".rels");
}

// Asked only without a cleaner: an entry that fails this test is copied raw, without being read. A
// cleaner may change any entry, so RebuildZip then reads them all.
bool MayTransform(const std::string& name) {
  return name == "docProps/app.xml" || name == "docProps/core.xml" ||
         name == "[Content_Types].xml" || IsXMLPart(name);
}

}  // namespace

// Names are compared exactly, letter case included. The same parts appear in removed_rel and
// removed_override: a part added here alone would leave its relationship and override pointing at
// nothing.
bool IsRemovedDocxPart(const std::string& name) {
  return name == "docProps/custom.xml" ||
         name == "docProps/_rels/custom.xml.rels" ||
         name == "docProps/thumbnail.jpeg" ||
         name == "word/stylesWithEffects.xml" || name.starts_with("customXml/");
}

bool IsImagePart(const std::string& name) {
  std::string ext = LowerExt(name);
  return ext == "jpg" || ext == "jpeg" || ext == "png";
}

// RebuildZip calls StripImageMeta itself, because it needs the changed flag to choose between new
// bytes and a raw copy.
std::string StripPictureMeta(std::string content) {
  imgproc::StripResult r = imgproc::StripImageMeta(content);
  return r.changed ? std::move(r.data) : content;
}

// Each field that has a closing tag is swapped for its empty form and keeps its place. A field
// that is absent or already self-closing does not match, so a second pass changes nothing.
std::string SanitizeAppXml(const std::string& content) {
  const Patterns& p = P();
  std::string s = content;
  RE2::GlobalReplace(&s, p.company, "<Company/>");
  RE2::GlobalReplace(&s, p.manager, "<Manager/>");
  RE2::GlobalReplace(&s, p.tmpl, "<Template/>");
  RE2::GlobalReplace(&s, p.titles, "<TitlesOfParts/>");
  return s;
}

const std::string& EmptyCoreXml() {
  static const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<cp:coreProperties "
      "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/"
      "core-properties\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
      "xmlns:dcterms=\"http://purl.org/dc/terms/\" "
      "xmlns:dcmitype=\"http://purl.org/dc/dcmitype/\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
      "</cp:coreProperties>";
  return xml;
}

// Every text the two removal patterns can match contains one of these words, so a plain search
// spares most parts the regex. A new alternative in a pattern needs its word in this list too.
std::string CleanRemovedRefs(const std::string& name, std::string content) {
  bool any = false;
  for (std::string_view word :
       {"customXml", "thumbnail", "custom.xml", "stylesWithEffects"}) {
    if (content.find(word) != std::string::npos) any = true;
  }
  if (!any) return content;
  const Patterns& p = P();
  // Overrides stand only in the content types part; every other name gets the relationship
  // pattern.
  RE2::GlobalReplace(
      &content,
      name == "[Content_Types].xml" ? p.removed_override : p.removed_rel, "");
  return content;
}

// For example, with image1.jpeg kept and image1.png turning into image1.jpeg, the name is taken,
// so the stem "image1" and the extension ".jpeg" give "image1-c1.jpeg"; if that were taken too,
// "-c2" would follow.
void UniquifyNewPaths(const std::vector<std::string>& source_names,
                      std::vector<Replacement>& replacements) {
  std::unordered_set<std::string> replaced;
  for (const auto& r : replacements) replaced.insert(r.zip_path);
  std::unordered_set<std::string> taken;
  for (const auto& n : source_names) {
    // A replaced entry is not copied, so its old name is free for another picture.
    if (!replaced.contains(n)) taken.insert(n);
  }
  // Pictures that keep their names claim them before any renaming starts; otherwise a renamed one
  // earlier in the list could take such a name.
  for (const auto& r : replacements) {
    if (r.new_path == r.zip_path) taken.insert(r.new_path);
  }
  for (auto& r : replacements) {
    if (r.new_path == r.zip_path) continue;
    const size_t split =
        r.new_path.size() - base::ExtensionOf(r.new_path).size();
    std::string stem = r.new_path.substr(0, split);
    std::string ext = r.new_path.substr(split);
    std::string candidate = r.new_path;
    for (int n = 1; taken.contains(candidate); ++n) {
      candidate = fmt::format("{}-c{}{}", stem, n, ext);
    }
    r.new_path = candidate;
    taken.insert(candidate);
  }
}

// Scans the Target attributes once and builds the result beside the source text, so a new name is
// never itself looked up again, even if it equals another picture's old name. In
// word/_rels/document.xml.rels, "media/image1.png" stands for word/media/image1.png, the form of
// the map's keys.
std::string RewriteMediaTargets(
    const std::string& rels_name, const std::string& content,
    const std::map<std::string, const Replacement*>& by_zip_path) {
  if (by_zip_path.empty()) return content;
  const RE2& re = P().target;
  std::string out;
  bool changed = false;
  size_t copied = 0, pos = 0;
  re2::StringPiece m[2];
  re2::StringPiece text(content);
  while (pos <= content.size() &&
         re.Match(text, pos, content.size(), RE2::UNANCHORED, m, 2)) {
    // The match points into content, which gives its offset; content must therefore stay
    // unmodified during the loop.
    size_t start = static_cast<size_t>(m[0].data() - content.data());
    size_t end = start + m[0].size();
    pos = end;
    std::string value(m[1].data(), m[1].size());
    // A full URL names something outside the package.
    if (value.find("://") != std::string::npos) continue;
    auto it = by_zip_path.find(ResolveRelTarget(rels_name, value));
    if (it == by_zip_path.end() ||
        it->second->new_path == it->second->zip_path) {
      continue;
    }
    out.append(content, copied, start - copied);
    // A target keeps its form: relative stays relative, and one rooted at the package keeps its
    // leading slash.
    if (value.empty() || value.front() != '/') {
      out += "Target=\"" +
             RelTargetTo(RelsOwnerDir(rels_name), it->second->new_path) + "\"";
    } else {
      out += "Target=\"/" + it->second->new_path + "\"";
    }
    copied = end;
    changed = true;
  }
  if (!changed) return content;
  // The text after the last rewritten target.
  out.append(content, copied, std::string::npos);
  return out;
}

std::string EnsureImageDefaults(const std::string& content,
                                const std::vector<Replacement>& replacements) {
  // Extension -> content type of the formats new pictures are written in.
  static const auto* kKnown = [] {
    // The first row to list an extension decides its content type, since emplace leaves an
    // existing key alone.
    auto* known = new std::map<std::string, std::string, std::less<>>();
    for (const imgproc::FormatInfo& f : imgproc::Formats()) {
      if (!f.encodable) continue;
      for (std::string_view ext : f.exts) {
        if (!ext.empty()) known->emplace(ext, f.content_type);
      }
    }
    return known;
  }();
  std::set<std::string> exts;  // ascending
  for (const auto& r : replacements) {
    // A picture rewritten under its old name adds no extension to the package.
    if (r.new_path == r.zip_path) continue;
    std::string ext = LowerExt(r.new_path);
    if (kKnown->contains(ext)) exts.insert(ext);
  }
  if (exts.empty()) return content;
  std::string insert;
  for (const auto& ext : exts) {
    // The closing quote makes the whole extension match, so a declared "jpeg2" does not count as
    // "jpeg". With new .jpeg and .png names and png already declared, only jpeg is inserted.
    RE2 has(
        R"re((?i)<Default\b[^>]*\bExtension=")re" + RE2::QuoteMeta(ext) + "\"",
        RE2::Quiet);
    if (!RE2::PartialMatch(content, has)) {
      insert += "<Default Extension=\"" + ext + "\" ContentType=\"" +
                kKnown->at(ext) + "\"/>";
    }
  }
  size_t at = content.rfind("</Types>");
  if (insert.empty() || at == std::string::npos) return content;
  std::string out = content;
  out.insert(at, insert);
  return out;
}

// Walks the source entries in directory order and drops, copies raw or transforms each, then
// appends the new pictures. It sorts the caller's replacements and settles their new_path, so the
// caller can read the final names there. The writer works on a temporary file, so a failure before
// the final rename leaves whatever stood at `out` untouched.
base::Status RebuildZip(const std::string& src, const std::string& out,
                        std::vector<Replacement>& replacements,
                        const Cleaner* cleaner, const RebuildOptions& options) {
  auto zr = ZipReader::Open(src);
  if (!zr) {
    return base::WrapFail(zr.error(),
                          base::Say("ooxml.open_source_failed_prefix"));
  }

  // UniquifyNewPaths relies on this order. Being stable, the sort lets the caller's first of two
  // equal names keep it, and the second gets "-c1".
  std::stable_sort(replacements.begin(), replacements.end(),
                   [](const Replacement& a, const Replacement& b) {
                     return a.new_path < b.new_path;
                   });
  std::vector<std::string> names;
  names.reserve(zr->entries().size());
  for (const auto& e : zr->entries()) names.push_back(e.name);
  UniquifyNewPaths(names, replacements);
  std::map<std::string, const Replacement*> by_zip_path;
  // These pointers lead into the vector, so it must not be sorted or resized from here on.
  for (const auto& r : replacements) by_zip_path[r.zip_path] = &r;

  auto zw = ZipWriter::Create(out);
  if (!zw) {
    return base::WrapFail(zw.error(),
                          base::Say("ooxml.create_output_failed_prefix"));
  }
  // Must come before the first entry, since the deflate level is chosen as each one is added.
  if (options.smallest_xml) zw->SetSmallestText();

  std::unordered_set<std::string> written;
  for (const ZipEntry& e : zr->entries()) {
    if (by_zip_path.contains(e.name) || IsRemovedDocxPart(e.name)) continue;
    // Each hook may be unset, and calling an empty std::function throws.
    if (cleaner && cleaner->remove_part && cleaner->remove_part(e.name))
      continue;
    // A name the archive holds twice is written once (the first).
    if (!written.insert(e.name).second) continue;

    if (!cleaner && IsImagePart(e.name)) {
      // Pictures no preset replaced would keep what the camera wrote into
      // them (GPS among it). One that cannot be read is copied as it was,
      // as every picture was before: a damaged picture the planner left
      // alone must not fail the run. The picture and its stripped copy are
      // charged to the budget until the copy is handed to the archive
      // (which keeps a large one on disk): three presets may each strip a
      // large picture at once.
      auto memory = ReservePart(e, 2);
      // A refused reservation fails the run, unlike a picture that cannot be read.
      if (!memory) return base::Fail(memory.error());
      auto data = zr->Read(e, /*charged=*/true);
      imgproc::StripResult r;
      if (data) r = imgproc::StripImageMeta(*data);
      // Frees the original before the stripped copy is handed on.
      data = std::string();
      base::Status st = r.changed
                            ? zw->AddBytes(e.name, std::move(r.data), e.mtime)
                            : zw->AddRaw(*zr, e, e.name);
      if (!st) return st;
      continue;
    }
    if (!cleaner && !MayTransform(e.name)) {
      if (auto st = zw->AddRaw(*zr, e, e.name); !st) return st;
      continue;
    }
    // The text and one changed copy of it at a time, charged to the
    // budget: three presets may rebuild a large part at once.
    auto charged = ReadCharged(*zr, e, 2);
    // An XML part that cannot be read fails the run, because its references could not be updated.
    if (!charged) return base::Fail(charged.error());
    std::string& content = charged->text;
    bool changed = false;
    // Marks the part changed only when the text really differs, so steps that find nothing to do
    // leave the raw copy possible. Each step below works on the text the previous one left.
    auto take = [&](std::string next) {
      if (next != content) {
        content = std::move(next);
        changed = true;
      }
    };
    if (e.name == "docProps/app.xml") {
      take(SanitizeAppXml(content));
    } else if (e.name == "docProps/core.xml") {
      take(EmptyCoreXml());
    }
    if (cleaner && cleaner->clean_part) {
      take(cleaner->clean_part(e.name, content));
    }
    if (e.name.ends_with(".rels")) {
      take(RewriteMediaTargets(e.name, content, by_zip_path));
    }
    if (e.name == "[Content_Types].xml") {
      // Uses the names as UniquifyNewPaths settled them.
      take(EnsureImageDefaults(content, replacements));
    }
    if (cleaner && cleaner->clean_refs) {
      take(cleaner->clean_refs(e.name, content));
    } else if (!cleaner && IsXMLPart(e.name)) {
      take(CleanRemovedRefs(e.name, content));
    }
    // Unchanged parts keep their compressed bytes, unless the XML is to be
    // deflated as small as it goes.
    if (options.smallest_xml && IsXMLPart(e.name)) changed = true;
    base::Status st = changed
                          ? zw->AddBytes(e.name, std::move(content), e.mtime)
                          : zw->AddRaw(*zr, e, e.name);
    if (!st) return st;
  }
  // Their old entries were skipped above. Time 0 makes the writer stamp the earliest DOS date.
  // Content in memory is only viewed, not copied, so the replacements must stay alive until Close
  // has read them.
  for (const auto& r : replacements) {
    base::Status st = r.spilled.file != nullptr
                          ? zw->AddSpilled(r.new_path, r.spilled, 0)
                          : zw->AddView(r.new_path, r.new_content, 0);
    if (!st) return st;
  }
  // Raw copies and views are read only now, so damage in a copied part or a full disk may first
  // show here. The source reader must still be open; it is declared before the writer and so
  // outlives it.
  return zw->Close();
}

// Passing no cleaner selects the basic clean: pictures are stripped and CleanRemovedRefs runs.
base::Status Rebuild(const std::string& src, const std::string& out,
                     std::vector<Replacement>& replacements,
                     const RebuildOptions& options) {
  return RebuildZip(src, out, replacements, nullptr, options);
}

}  // namespace ooxml
