// The Word picture inventory.
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <pugixml.hpp>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "ooxml/matching.h"
#include "ooxml/ooxml.h"
#include "ooxml/ooxmlpath.h"
#include "ooxml/package_kinds.h"
#include "ooxml/word.h"
#include "ooxml/zipio.h"

namespace ooxml {
namespace {

// Captions longer than this many code points are cut and get "…".
constexpr size_t kCaptionRunes = 60;
// A DrawingML crop edge is in thousandths of a percent of its side.
constexpr double kCropWhole = 100000;
// A VML crop given as "<n>f" is in 65536ths of the side.
constexpr double kVmlFractionWhole = 65536;
// A picture showing less than this fraction of either side is not measured:
// dividing by a tiny fraction would claim an absurd stored size. The
// workbook and presentation inventory uses the same bound.
constexpr double kMinVisibleFraction = 0.05;

struct Patterns {
  // A picture reference; group 2 is the id, any form. Only an attribute
  // inside a tag counts: documents about Office files hold such text in
  // their runs.
  RE2 ref{R"re(<[^<>]*\sr:(embed|id)="([^"]+)")re", RE2::Quiet};
  // Opening (group 1 empty) and closing (group 1 "/") tags of the elements
  // that give a reference its frame.
  RE2 drawing{R"re(<(/?)w:drawing\b[^>]*>)re", RE2::Quiet};
  RE2 pic{R"re(<(/?)pic:pic\b[^>]*>)re", RE2::Quiet};
  // VML shapes that may hold a v:imagedata; group 2 holds the attributes.
  RE2 vml_shape{
      R"re(<(/?)v:(?:shape|rect|roundrect|oval|arc|curve|line|polyline|image)\b([^>]*)>)re",
      RE2::Quiet};
  // A drawing's extent in EMU (the first one in the drawing).
  RE2 extent{R"re(<wp:extent[^>]*cx="(\d+)"[^>]*cy="(\d+)")re", RE2::Quiet};
  // A picture's crop rectangle and its edges, in thousandths of a percent.
  RE2 src_rect{R"re(<a:srcRect\b([^>]*)>)re", RE2::Quiet};
  RE2 edge{R"re(\b([ltrb])="(-?\d+)")re", RE2::Quiet};
  // A VML picture, its shape's style and its crop edges.
  RE2 imagedata{R"re(<v:imagedata\b([^>]*)>)re", RE2::Quiet};
  RE2 style{R"re((?:^|\s)style="([^"]*)")re", RE2::Quiet};
  RE2 vml_crop{R"re(\bcrop(left|top|right|bottom)="([^"]*)")re", RE2::Quiet};
  // Paragraphs, text runs and page breaks of the main document.
  RE2 para{R"re((?s)<w:p\b.*?</w:p>)re", RE2::Quiet};
  RE2 text{R"re((?s)<w:t\b[^>]*>(.*?)</w:t>)re", RE2::Quiet};
  RE2 page_break{R"re((?s)<w:br\b[^>]*w:type\s*=\s*"page")re", RE2::Quiet};
  RE2 rendered_break{R"re((?s)<w:lastRenderedPageBreak\b)re", RE2::Quiet};
};

const Patterns& P() {
  static const Patterns* p = [] {
    auto* made = new Patterns();
    for (const RE2* re :
         {&made->ref, &made->drawing, &made->pic, &made->vml_shape,
          &made->extent, &made->src_rect, &made->edge, &made->imagedata,
          &made->style, &made->vml_crop, &made->para, &made->text,
          &made->page_break, &made->rendered_break}) {
      if (!re->ok()) {
        std::fprintf(stderr, "bad pattern %s: %s\n", re->pattern().c_str(),
                     re->error().c_str());
        std::abort();
      }
    }
    return made;
  }();
  return *p;
}

// A decimal integer, or 0 when it does not fit.
int64_t ParseEMU(std::string_view digits) {
  int64_t v = 0;
  auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return v;
}

double EMUToPixels(int64_t emu) {
  return static_cast<double>(emu) / kEMUPerInch * kPixelsPerInch;
}

// A decimal number such as "12", "-0.25" or ".5", and nothing else.
std::optional<double> ParseDecimal(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v,
                                   std::chars_format::fixed);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

// The size a use shows its whole picture at, when it can be told.
struct Shown {
  double w = 0, h = 0;
  bool known = false;
};

Shown Uncrop(double w, double h, double frac_w, double frac_h) {
  if (w > 0 && h > 0 && frac_w >= kMinVisibleFraction &&
      frac_h >= kMinVisibleFraction) {
    return {w / frac_w, h / frac_h, true};
  }
  return {};
}

// The visible fractions (width, height) an a:srcRect leaves, or nothing
// when an edge cannot be read.
std::optional<std::pair<double, double>> SrcRectFractions(
    std::string_view attrs) {
  int64_t edges[4] = {0, 0, 0, 0};  // l, t, r, b; a repeated edge replaces
  bool readable = true;
  ForEachMatch(P().edge, attrs, 2, [&](const re2::StringPiece* g) {
    const size_t i = std::string_view("ltrb").find(g[1][0]);
    // The group is all digits: only a value beyond 64 bits fails.
    if (std::from_chars(g[2].data(), g[2].data() + g[2].size(), edges[i]).ec !=
        std::errc()) {
      readable = false;
    }
  });
  if (!readable) return std::nullopt;
  return std::pair{
      1 - (static_cast<double>(edges[0]) + static_cast<double>(edges[2])) /
              kCropWhole,
      1 - (static_cast<double>(edges[1]) + static_cast<double>(edges[3])) /
              kCropWhole};
}

// A VML crop edge: a fraction of the side (".25") or 65536ths ("16384f").
std::optional<double> VmlFraction(std::string_view v) {
  v = base::TrimSpace(v);
  if (v.ends_with('f') || v.ends_with('F')) {
    v.remove_suffix(1);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size()) {
      return std::nullopt;
    }
    return static_cast<double>(n) / kVmlFractionWhole;
  }
  return ParseDecimal(v);
}

// A CSS length of a VML style in pixels at 96 per inch; nothing without
// one of the units Word writes (a bare number is in the coordinates of an
// enclosing group, not on the page).
std::optional<double> VmlLength(std::string_view v) {
  v = base::TrimSpace(v);
  static constexpr struct {
    std::string_view unit;
    double px;
  } kUnits[] = {{"pt", kPixelsPerInch / 72},
                {"in", kPixelsPerInch},
                {"cm", kPixelsPerInch / 2.54},
                {"mm", kPixelsPerInch / 25.4},
                {"px", 1}};
  for (const auto& u : kUnits) {
    if (v.size() < u.unit.size() ||
        !base::EqualsIgnoreCaseASCII(v.substr(v.size() - u.unit.size()),
                                     u.unit)) {
      continue;
    }
    auto n =
        ParseDecimal(base::TrimSpace(v.substr(0, v.size() - u.unit.size())));
    if (!n) return std::nullopt;
    return *n * u.px;
  }
  return std::nullopt;
}

// Width and height from the style attribute of a VML shape's opening tag.
std::pair<double, double> VmlShapeSize(std::string_view attrs) {
  re2::StringPiece style;
  if (!RE2::PartialMatch(re2::StringPiece(attrs.data(), attrs.size()),
                         P().style, &style)) {
    return {0, 0};
  }
  double w = 0, h = 0;
  std::string_view rest = View(style);
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    std::string_view decl = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? "" : rest.substr(semi + 1);
    size_t colon = decl.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = base::TrimSpace(decl.substr(0, colon));
    std::string_view value = decl.substr(colon + 1);
    // A later declaration replaces an earlier one, as in CSS.
    if (base::EqualsIgnoreCaseASCII(name, "width")) {
      w = VmlLength(value).value_or(0);
    } else if (base::EqualsIgnoreCaseASCII(name, "height")) {
      h = VmlLength(value).value_or(0);
    }
  }
  return {w, h};
}

Shown VmlUse(std::string_view shape_attrs, std::string_view imagedata_attrs) {
  auto [w, h] = VmlShapeSize(shape_attrs);
  double edges[4] = {0, 0, 0, 0};  // left, top, right, bottom
  bool readable = true;
  ForEachMatch(
      P().vml_crop, imagedata_attrs, 2, [&](const re2::StringPiece* g) {
        static constexpr std::string_view kNames[] = {"left", "top", "right",
                                                      "bottom"};
        const auto i =
            std::find(std::begin(kNames), std::end(kNames), View(g[1])) -
            std::begin(kNames);
        auto f = VmlFraction(View(g[2]));
        if (!f) readable = false;
        edges[i] = f.value_or(0);
      });
  if (!readable) return {};
  return Uncrop(w, h, 1 - (edges[0] + edges[2]), 1 - (edges[1] + edges[3]));
}

// An opening or closing tag of one element name.
struct Tag {
  size_t at = 0;
  bool closing = false;
  std::string_view attrs;  // of an opening tag, when the pattern has them
};

// Opening and closing tags matched by `re` (group 1 "/" for a closing
// tag, group 2 the attributes when present); self-closing tags hold
// nothing and are left out.
std::vector<Tag> Tags(const RE2& re, std::string_view text) {
  std::vector<Tag> tags;
  const int groups = re.NumberOfCapturingGroups();
  ForEachMatch(re, text, groups, [&](const re2::StringPiece* g) {
    if (View(g[0]).ends_with("/>")) return;
    Tag t{Offset(text, g[0]), !g[1].empty(), {}};
    if (groups > 1) t.attrs = View(g[2]);
    tags.push_back(t);
  });
  return tags;
}

// For each of `points` (ascending offsets, none at a tag's start), the index
// among the opening tags of the innermost element open there, or -1. One
// sweep, so deep nesting costs no more than flat text. An element left
// unclosed stays open to the end; a closing tag with nothing open is
// ignored.
template <typename Points>
std::vector<int> InnermostOpen(const std::vector<Tag>& tags,
                               const Points& points) {
  std::vector<int> out;
  out.reserve(points.size());
  std::vector<int> open;
  size_t t = 0;
  int opened = 0;
  for (const auto& point : points) {
    for (; t < tags.size() && tags[t].at < point.at; ++t) {
      if (!tags[t].closing) {
        open.push_back(opened++);
      } else if (!open.empty()) {
        open.pop_back();
      }
    }
    out.push_back(open.empty() ? -1 : open.back());
  }
  return out;
}

// The opening tags alone, indexed as InnermostOpen numbers them.
std::vector<const Tag*> Openings(const std::vector<Tag>& tags) {
  std::vector<const Tag*> out;
  for (const Tag& t : tags) {
    if (!t.closing) out.push_back(&t);
  }
  return out;
}

struct Ref {
  size_t at = 0;
  std::string_view id;
};

struct Extent {
  size_t at = 0;
  double w = 0, h = 0;
};

struct Crop {
  size_t at = 0;
  std::optional<std::pair<double, double>> fractions;
};

struct ImagedataTag {
  size_t start = 0, end = 0;
  std::string_view attrs;
};

// What the inventory learns about one media file over the whole package.
struct MediaAgg {
  std::string rels_file, rid;  // the first relationship that reaches it
  int64_t refs = 0;
  double w = 0, h = 0;
  bool unknown = false;
  int64_t page = 0;
  std::optional<std::string> caption;
  size_t caption_at = 0;
};

}  // namespace

std::unordered_map<std::string, PictureUses> ScanWordPart(
    std::string_view text) {
  const Patterns& p = P();
  std::unordered_map<std::string, PictureUses> uses;
  std::vector<Ref> refs;
  ForEachMatch(p.ref, text, 2, [&](const re2::StringPiece* g) {
    refs.push_back({Offset(text, g[1]), View(g[2])});
  });
  if (refs.empty()) return uses;

  // The innermost drawing of each reference and its extent.
  const std::vector<Tag> drawing_tags = Tags(p.drawing, text);
  const std::vector<const Tag*> drawings = Openings(drawing_tags);
  const std::vector<int> ref_drawing = InnermostOpen(drawing_tags, refs);
  std::vector<std::optional<Extent>> drawing_extent(drawings.size());
  if (!drawings.empty()) {
    std::vector<Extent> extents;
    ForEachMatch(p.extent, text, 2, [&](const re2::StringPiece* g) {
      extents.push_back({Offset(text, g[0]), EMUToPixels(ParseEMU(View(g[1]))),
                         EMUToPixels(ParseEMU(View(g[2])))});
    });
    const std::vector<int> owner = InnermostOpen(drawing_tags, extents);
    for (size_t i = 0; i < extents.size(); ++i) {
      if (owner[i] >= 0 && !drawing_extent[owner[i]]) {
        drawing_extent[owner[i]] = extents[i];
      }
    }
  }

  // The picture element of each reference and its crop.
  std::vector<Tag> pic_tags;
  if (!drawings.empty()) pic_tags = Tags(p.pic, text);
  const std::vector<const Tag*> pics = Openings(pic_tags);
  const std::vector<int> ref_pic = InnermostOpen(pic_tags, refs);
  std::vector<std::optional<Crop>> pic_crop(pics.size());
  if (!pics.empty()) {
    std::vector<Crop> crops;
    ForEachMatch(p.src_rect, text, 1, [&](const re2::StringPiece* g) {
      crops.push_back({Offset(text, g[0]), SrcRectFractions(View(g[1]))});
    });
    const std::vector<int> owner = InnermostOpen(pic_tags, crops);
    for (size_t i = 0; i < crops.size(); ++i) {
      if (owner[i] >= 0 && !pic_crop[owner[i]]) pic_crop[owner[i]] = crops[i];
    }
  }

  // The innermost VML shape of each reference, and the v:imagedata tags.
  const bool vml = text.find("<v:") != std::string_view::npos;
  std::vector<Tag> shape_tags;
  std::vector<ImagedataTag> imagedata;
  if (vml) {
    shape_tags = Tags(p.vml_shape, text);
    ForEachMatch(p.imagedata, text, 1, [&](const re2::StringPiece* g) {
      const size_t at = Offset(text, g[0]);
      imagedata.push_back({at, at + g[0].size(), View(g[1])});
    });
  }
  const std::vector<const Tag*> shapes = Openings(shape_tags);
  const std::vector<int> ref_shape = InnermostOpen(shape_tags, refs);

  size_t next_imagedata = 0;
  for (size_t i = 0; i < refs.size(); ++i) {
    PictureUses& u = uses[std::string(refs[i].id)];
    ++u.count;
    const int d = ref_drawing[i], s = ref_shape[i];
    Shown shown;
    if (d >= 0 && (s < 0 || drawings[d]->at > shapes[s]->at)) {
      if (const auto& e = drawing_extent[d]) {
        double frac_w = 1, frac_h = 1;
        bool readable = true;
        // Only a crop of a picture inside this same drawing applies.
        if (const int k = ref_pic[i]; k >= 0 && pics[k]->at > drawings[d]->at) {
          if (const auto& c = pic_crop[k]) {
            readable = c->fractions.has_value();
            if (readable) std::tie(frac_w, frac_h) = *c->fractions;
          }
        }
        if (readable) shown = Uncrop(e->w, e->h, frac_w, frac_h);
      }
    } else if (s >= 0) {
      while (next_imagedata < imagedata.size() &&
             imagedata[next_imagedata].end <= refs[i].at) {
        ++next_imagedata;
      }
      if (next_imagedata < imagedata.size() &&
          imagedata[next_imagedata].start < refs[i].at) {
        shown = VmlUse(shapes[s]->attrs, imagedata[next_imagedata].attrs);
      }
    }
    if (shown.known) {
      u.w = std::max(u.w, shown.w);
      u.h = std::max(u.h, shown.h);
    } else {
      u.unknown = true;
    }
  }
  return uses;
}

DocContext ExtractDocContext(std::string_view document) {
  const Patterns& p = P();
  DocContext ctx;
  int64_t breaks_before = 0;
  std::optional<std::string> last_text;  // of the latest paragraph with text
  ForEachMatch(p.para, document, 0, [&](re2::StringPiece* m) {
    std::string_view para = View(m[0]);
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
    if (holds("r:embed=\"") || holds("r:id=\"")) {
      ForEachMatch(p.ref, para, 2, [&](re2::StringPiece* g) {
        refs.emplace_back(offset(g[1]), std::string(View(g[2])));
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
    std::sort(breaks.begin(), breaks.end());

    for (const auto& [at, id] : refs) {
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
      if (candidate == nullptr && last_text) candidate = &*last_text;
      if (candidate != nullptr && !ctx.captions.contains(id)) {
        ctx.captions[id] = TruncateRunes(*candidate, kCaptionRunes);
        ctx.caption_at[id] = Offset(document, m[0]) + at;
      }
    }
    breaks_before += static_cast<int64_t>(breaks.size());
    if (!runs.empty()) last_text = runs.back().second;
  });
  return ctx;
}

base::Result<Analysis> Analyze(const std::string& path) {
  auto zr = ZipReader::Open(path);
  if (!zr) {
    return base::WrapFail(zr.error(),
                          base::Say("ooxml.open_docx_failed_prefix"));
  }
  Analysis a;
  a.path = path;
  a.total_size = zr->TotalSize();
  // Packages of no known kind are read as Word documents too.
  const PackageKind& word = *FindPkgKind(PkgKind::kWord);

  std::unordered_set<std::string> media;
  for (const ZipEntry& e : zr->entries()) {
    if (e.name.starts_with(word.media_folder) && !e.name.ends_with('/')) {
      media.insert(e.name);
    }
  }

  // Every relationships part that reaches a media file: its picture ids
  // are looked up in the part it belongs to, since ids are only unique
  // within one relationships part.
  std::map<std::string, MediaAgg> aggs;
  for (const ZipEntry& rels_entry : zr->entries()) {
    if (!rels_entry.name.ends_with(".rels")) continue;
    // The text, the parser's copy of it and its nodes.
    auto data = ReadCharged(*zr, rels_entry, 3);
    if (!data) {
      if (data.error().code() == base::ErrorCode::kMemoryLimit) {
        return tl::unexpected(data.error());
      }
      continue;
    }
    pugi::xml_document doc;
    if (!doc.load_buffer(data->text.data(), data->text.size(),
                         pugi::parse_default)) {
      continue;
    }
    // (id, media file) in file order; a repeated id counts for each target.
    std::vector<std::pair<std::string, std::string>> noted;
    for (pugi::xml_node r :
         doc.child("Relationships").children("Relationship")) {
      std::string_view type = r.attribute("Type").value();
      if (type.find("/image") == std::string_view::npos) continue;
      const std::string resolved =
          ResolveRelTarget(rels_entry.name, r.attribute("Target").value());
      if (!media.contains(resolved)) continue;
      std::string id = r.attribute("Id").value();
      MediaAgg& g = aggs[resolved];
      if (g.rels_file.empty()) {
        g.rels_file = rels_entry.name;
        g.rid = id;
      }
      noted.emplace_back(std::move(id), std::move(resolved));
    }
    if (noted.empty()) continue;

    // The relationships' text and nodes go before the part is read: held
    // together, the two could wait for each other's memory for ever.
    doc.reset();
    *data = ChargedText{};

    const std::string owner = RelsOwnerPart(rels_entry.name);
    std::optional<ChargedText> text;
    if (const ZipEntry* part = owner.empty() ? nullptr : zr->Find(owner)) {
      // The text and the pieces scanned from it.
      auto t = ReadCharged(*zr, *part, 2);
      if (t) {
        text = std::move(*t);
      } else if (t.error().code() == base::ErrorCode::kMemoryLimit) {
        return tl::unexpected(t.error());
      }
    }
    if (!text) continue;
    const auto uses = ScanWordPart(text->text);
    // Pages and captions are those of the main document.
    std::optional<DocContext> ctx;
    if (owner == word.main_part) ctx = ExtractDocContext(text->text);

    for (const auto& [id, name] : noted) {
      auto it = uses.find(id);
      if (it == uses.end()) continue;  // never referenced: shows nothing
      const PictureUses& u = it->second;
      MediaAgg& g = aggs[name];
      g.refs += u.count;
      g.unknown = g.unknown || u.unknown;
      g.w = std::max(g.w, u.w);
      g.h = std::max(g.h, u.h);
      if (!ctx) continue;
      if (auto pg = ctx->pages.find(id); pg != ctx->pages.end()) {
        if (g.page == 0 || pg->second < g.page) g.page = pg->second;
      }
      if (auto c = ctx->captions.find(id); c != ctx->captions.end()) {
        const size_t at = ctx->caption_at.at(id);
        if (!g.caption || at < g.caption_at) {
          g.caption = c->second;
          g.caption_at = at;
        }
      }
    }
  }

  std::map<std::string, std::shared_ptr<ImageInfo>> images;  // sorted by path
  for (const std::string& name : media) {
    auto info = std::make_shared<ImageInfo>();
    info->zip_path = name;
    info->media_name = std::string(base::BaseNameOf(name));
    info->ext = LowerExt(name);
    info->size = static_cast<int64_t>(zr->Find(name)->size);
    if (auto it = aggs.find(name); it != aggs.end()) {
      const MediaAgg& g = it->second;
      info->rels_file = g.rels_file;
      info->rid = g.rid;
      info->ref_count = g.refs;
      info->page = g.page;
      info->caption = g.caption.value_or("");
      // One use of unknown size leaves the whole picture unknown: it may be
      // shown larger than any size that could be read.
      if (!g.unknown && g.w > 0 && g.h > 0) {
        info->display_w = g.w;
        info->display_h = g.h;
      }
    }
    images.emplace(name, std::move(info));
  }

  for (auto& [name, info] : images) {
    a.media_bytes += info->size;
    a.images.push_back(std::move(info));
  }
  for (const ZipEntry& e : zr->entries()) {
    if (e.name.starts_with(word.media_folder)) {
      a.media_zip += static_cast<int64_t>(e.comp_size);
    }
  }
  return a;
}

}  // namespace ooxml
