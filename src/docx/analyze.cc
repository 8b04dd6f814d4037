// The Word picture inventory.
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <pugixml.hpp>
#include <unordered_map>
#include <unordered_set>

#include "base/strings.h"
#include "docx/docx.h"
#include "docx/matching.h"
#include "docx/ooxmlpath.h"
#include "docx/word.h"
#include "docx/zipio.h"

namespace docx {
namespace {

// Captions longer than this many code points are cut and get "…".
constexpr size_t kCaptionRunes = 60;

// The patterns work on the raw XML text and rely on the w:, wp: and r: prefixes. \b keeps <w:p
// from matching <w:pPr and <w:t from matching <w:tbl. The lazy .*? ends at the first closing tag,
// and [^>]* keeps a match inside one tag, so extent needs cx before cy in the same element.
struct Patterns {
  RE2 drawing{R"re((?s)<w:drawing>.*?</w:drawing>)re", RE2::Quiet};          // D1
  RE2 extent{R"re(<wp:extent[^>]*cx="(\d+)"[^>]*cy="(\d+)")re", RE2::Quiet};  // D2
  RE2 embed{R"re(r:embed="(rId\d+)")re", RE2::Quiet};                         // D3, P3
  RE2 para{R"re((?s)<w:p\b.*?</w:p>)re", RE2::Quiet};                         // P1
  RE2 text{R"re((?s)<w:t\b[^>]*>(.*?)</w:t>)re", RE2::Quiet};                 // P2
  RE2 page_break{R"re((?s)<w:br\b[^>]*w:type\s*=\s*"page")re", RE2::Quiet};   // P4
  RE2 rendered_break{R"re((?s)<w:lastRenderedPageBreak\b)re", RE2::Quiet};    // P5
};

// Compiled once, on first use, and deliberately not destroyed, so the patterns stay usable while
// the process shuts down. RE2 objects can be shared by threads that only match.
const Patterns& P() {
  static const Patterns* p = new Patterns();
  return *p;
}

// A decimal integer, or 0 when it does not fit.
int64_t ParseEMU(std::string_view digits) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return v;
}

double EMUToPixels(int64_t emu) {
  return static_cast<double>(emu) / kEMUPerInch * kPixelsPerInch;
}

struct RelEntry {
  std::string rels_file;
  std::string rid;
  std::string target;
  std::string base;  // folder the target is relative to
};

struct ExtPair {
  double w, h;
};

// Without any_xml only the main document, notes, headers and footers pass; with it, any .xml entry
// under word/ that is not in a _rels or media/ path.
bool IsContentPart(std::string_view name, bool any_xml) {
  if (!name.starts_with("word/") || !name.ends_with(".xml") ||
      name.find("_rels") != std::string_view::npos ||
      name.find("media/") != std::string_view::npos) {
    return false;
  }
  if (any_xml) return true;
  std::string_view last = baseName(name);
  return last == "document.xml" || last == "footnotes.xml" ||
         last == "endnotes.xml" || last.starts_with("header") ||
         last.starts_with("footer");
}

}  // namespace

// Cuts between code points, not inside one: with a limit of 60, a text of 60 stays whole and one
// of 61 keeps 60 and gains "…".
std::string truncateRunes(std::string_view s, size_t max_runes) {
  size_t pos = 0;
  for (size_t n = 0; n < max_runes; ++n) {
    if (pos >= s.size()) return std::string(s);
    pos += base::DecodeRune(s, pos).size;
  }
  if (pos >= s.size()) return std::string(s);
  return std::string(s.substr(0, pos)) + "…";
}

// Goes through the paragraphs in document order and keeps, per relationship id, the lowest page
// and the first caption found. Pages are derived from break marks alone, starting at 1. Two values
// carry over from one paragraph to the next: the number of breaks so far and the last text seen.
DocContext extractDocContext(std::string_view document) {
  const Patterns& p = P();
  DocContext ctx;
  int64_t breaks_before = 0;
  std::optional<std::string> last_text;  // of the latest paragraph with text
  ForEachMatch(p.para, document, 0, [&](re2::StringPiece* m) {
    std::string_view para = View(m[0]);
    // Offsets count from the start of the paragraph for runs, references and breaks alike, which
    // makes them comparable below. The match must point into `para` itself.
    auto offset = [&](re2::StringPiece sp) {
      return static_cast<size_t>(sp.data() - para.data());
    };
    // A plain substring test spares each pattern the paragraphs (most of
    // them) that cannot match it.
    auto holds = [&](std::string_view s) {
      return para.find(s) != std::string_view::npos;
    };
    std::vector<std::pair<size_t, std::string>> runs;
    if (holds("<w:t")) {
      ForEachMatch(p.text, para, 1, [&](re2::StringPiece* g) {
        std::string_view t = base::TrimSpace(View(g[1]));
        if (!t.empty()) runs.emplace_back(offset(g[0]), std::string(t));
      });
    }
    std::vector<std::pair<size_t, std::string>> refs;
    if (holds("r:embed=\"")) {
      ForEachMatch(p.embed, para, 1, [&](re2::StringPiece* g) {
        refs.emplace_back(offset(g[0]), std::string(View(g[1])));
      });
    }
    std::vector<size_t> breaks;
    if (holds("<w:br")) {
      ForEachMatch(p.page_break, para, 0, [&](re2::StringPiece* g) {
        breaks.push_back(offset(g[0]));
      });
    }
    if (holds("<w:lastRenderedPageBreak")) {
      ForEachMatch(p.rendered_break, para, 0, [&](re2::StringPiece* g) {
        breaks.push_back(offset(g[0]));
      });
    }
    // Explicit and rendered breaks were gathered in two passes, so they are out of document order
    // here, and lower_bound needs them sorted.
    std::sort(breaks.begin(), breaks.end());

    for (const auto& [at, id] : refs) {
      // lower_bound yields the number of breaks ahead of the reference. With 3 breaks in earlier
      // paragraphs and breaks at offsets 40 and 200 in this one, a reference at 120 is on page 3 +
      // 1 + 1 = 5.
      int64_t page = breaks_before +
                     (std::lower_bound(breaks.begin(), breaks.end(), at) -
                      breaks.begin()) +
                     1;
      auto it = ctx.pages.find(id);
      if (it == ctx.pages.end() || page < it->second) ctx.pages[id] = page;

      const std::string* candidate = nullptr;
      for (const auto& run : runs) {  // the latest run before the reference
        if (run.first < at) candidate = &run.second;
      }
      if (candidate == nullptr) {
        for (const auto& run : runs) {  // else the first one after it
          if (run.first > at) {
            candidate = &run.second;
            break;
          }
        }
      }
      // A paragraph without text borrows the latest earlier text. If there is none yet, the id
      // gets no caption now, and a later reference to it may still supply one.
      if (candidate == nullptr && last_text) candidate = &*last_text;
      if (candidate != nullptr && !ctx.captions.contains(id)) {
        ctx.captions[id] = truncateRunes(*candidate, kCaptionRunes);
      }
    }
    // Added only after the references are placed; earlier, this paragraph's breaks would be
    // counted twice.
    breaks_before += static_cast<int64_t>(breaks.size());
    if (!runs.empty()) last_text = runs.back().second;
  });
  return ctx;
}

// Joins three sources by relationship id: .rels entries name the picture files, content parts give
// reference counts and display sizes, and word/document.xml gives captions and pages. Only a
// failure to open the archive is returned as an error; an entry that cannot be read or parsed is
// skipped, and the analysis goes on without its data.
base::Result<Analysis> Analyze(const std::string& path) {
  auto zr = ZipReader::Open(path);
  if (!zr) return base::WrapFail(zr.error(), "打开docx失败: ");
  const Patterns& p = P();
  Analysis a;
  a.Path = path;
  a.TotalSize = zr->TotalSize();

  // Relationships to pictures, in directory and file order.
  std::vector<RelEntry> rels;
  for (const ZipEntry& e : zr->entries()) {
    if (!e.name.ends_with(".rels")) continue;
    auto data = zr->Read(e);
    if (!data) continue;
    pugi::xml_document doc;
    if (!doc.load_buffer(data->data(), data->size(), pugi::parse_default)) {
      continue;
    }
    std::string base_dir = relsOwnerDir(e.name);
    // With the slash, folder and relative target join by plain concatenation: "word/" and
    // "media/image1.png" give "word/media/image1.png", the form of the names in `media`.
    if (!base_dir.empty() && !base_dir.ends_with('/')) base_dir += '/';
    for (pugi::xml_node r : doc.child("Relationships").children("Relationship")) {
      std::string type = r.attribute("Type").value();
      // Testing a part of the type URI accepts the transitional and the strict OOXML forms alike.
      if (type.find("/image") == std::string::npos) continue;
      rels.push_back({e.name, r.attribute("Id").value(),
                      r.attribute("Target").value(), base_dir});
    }
  }

  std::unordered_set<std::string> media;
  for (const ZipEntry& e : zr->entries()) {
    if (e.name.starts_with("word/media/") && !e.name.ends_with('/')) {
      media.insert(e.name);
    }
  }

  std::vector<const ZipEntry*> content;
  // The second pass, over any XML part, runs only when the first finds none of the usual names.
  for (bool any_xml : {false, true}) {
    for (const ZipEntry& e : zr->entries()) {
      if (IsContentPart(e.name, any_xml)) content.push_back(&e);
    }
    if (!content.empty()) break;
  }

  std::unordered_map<std::string, int64_t> ref_counts;
  std::unordered_map<std::string, std::vector<ExtPair>> extents;
  std::optional<std::string> document;  // word/document.xml, read once
  for (const ZipEntry* e : content) {
    auto text = zr->Read(*e);
    if (!text) continue;
    ForEachMatch(p.drawing, *text, 0, [&](re2::StringPiece* m) {
      std::string_view drawing = View(m[0]);
      re2::StringPiece ext[3];
      double w = 0, h = 0;
      if (p.extent.Match(re2::StringPiece(drawing.data(), drawing.size()), 0,
                         drawing.size(), RE2::UNANCHORED, ext, 3)) {
        w = EMUToPixels(ParseEMU(View(ext[1])));
        h = EMUToPixels(ParseEMU(View(ext[2])));
      }
      // Each embed counts as one reference and takes the first extent of its drawing, so pictures
      // grouped in one drawing share a size. A width of 0 means no extent or an unusable number,
      // and then no size is recorded.
      ForEachMatch(p.embed, drawing, 1, [&](re2::StringPiece* g) {
        std::string id(View(g[1]));
        ++ref_counts[id];
        if (w > 0) extents[id].push_back({w, h});
      });
    });
    // Moved only now, because the matches above are views into this text.
    if (e->name == "word/document.xml") document = std::move(*text);
  }

  DocContext ctx;
  // Tries once more if the scan did not yield the main document. Without it ctx stays empty, and
  // no picture gets a caption or page.
  if (!document) {
    if (const ZipEntry* doc = zr->Find("word/document.xml")) {
      if (auto text = zr->Read(*doc)) document = std::move(*text);
    }
  }
  if (document) ctx = extractDocContext(*document);

  std::map<std::string, std::shared_ptr<ImageInfo>> images;  // sorted by path
  // `name` must come from `media`, since the result of Find is dereferenced unchecked; both uses
  // below keep to this.
  auto base_record = [&](const std::string& name) {
    auto info = std::make_shared<ImageInfo>();
    info->ZipPath = name;
    info->MediaName = std::string(baseName(name));
    info->Ext = lowerExt(name);
    info->Size = static_cast<int64_t>(zr->Find(name)->size);
    return info;
  };
  for (const RelEntry& r : rels) {
    std::string resolved;
    // A leading slash means the package root: "/word/media/image1.png" only loses its slash to
    // become an entry name.
    if (r.target.starts_with('/')) {
      resolved = r.target.substr(1);
    } else {
      resolved = cleanPath(r.base + r.target);
    }
    std::replace(resolved.begin(), resolved.end(), '\\', '/');
    // Drops targets outside word/media, such as linked pictures. When several relationships name
    // one picture, the first in archive order supplies its id and all that is looked up by it.
    if (!media.contains(resolved) || images.contains(resolved)) continue;
    auto info = base_record(resolved);
    info->RelsFile = r.rels_file;
    info->RID = r.rid;
    if (auto it = ref_counts.find(r.rid); it != ref_counts.end()) {
      info->RefCount = it->second;
    }
    if (auto it = ctx.captions.find(r.rid); it != ctx.captions.end()) {
      info->Caption = it->second;
    }
    if (auto it = ctx.pages.find(r.rid); it != ctx.pages.end()) {
      info->Page = it->second;
    }
    if (auto it = extents.find(r.rid); it != extents.end()) {
      // Width and height are maximised separately: uses of 100x50 and 80x90 give 100x90, a box
      // that covers both.
      for (const ExtPair& e : it->second) {
        info->DisplayW = std::max(info->DisplayW, e.w);
        info->DisplayH = std::max(info->DisplayH, e.h);
      }
    }
    images.emplace(resolved, std::move(info));
  }
  // Pictures that no relationship names are still listed, without id, caption or page.
  for (const std::string& name : media) {
    if (!images.contains(name)) images.emplace(name, base_record(name));
  }

  // The map's order makes a.Images sorted by path. The records are moved out, so `images` must not
  // be used afterwards.
  for (auto& [name, info] : images) {
    a.MediaBytes += info->Size;
    a.Images.push_back(std::move(info));
  }
  // Summed per archive entry, not per picture: a name stored twice adds both compressed sizes here
  // but counts once in MediaBytes.
  for (const ZipEntry& e : zr->entries()) {
    if (e.name.starts_with("word/media/")) {
      a.MediaZip += static_cast<int64_t>(e.comp_size);
    }
  }
  return a;
}

}  // namespace docx
