// The workbook and presentation picture inventory, and telling package kinds
// apart.
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <pugixml.hpp>
#include <unordered_set>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "imgproc/formats.h"
#include "ooxml/matching.h"
#include "ooxml/office.h"
#include "ooxml/ooxml.h"
#include "ooxml/ooxmlpath.h"
#include "ooxml/package_kinds.h"
#include "ooxml/zipio.h"

namespace ooxml {
namespace {

// A crop edge is in thousandths of a percent of its side.
constexpr double kCropWhole = 100000;
// A picture showing less than this fraction of either side is not measured:
// dividing by a tiny fraction would claim an absurd stored size.
constexpr double kMinVisibleFraction = 0.05;

// Media extensions of the formats the planner may replace (jpg, jpeg, png,
// bmp, tif, tiff, emf); other media are not listed.
const std::unordered_set<std::string>& MediaExts() {
  static const auto* exts = [] {
    auto* made = new std::unordered_set<std::string>();
    for (const imgproc::FormatInfo& f : imgproc::Formats()) {
      if (f.replace == imgproc::Replace::kNever) continue;
      for (std::string_view ext : f.exts) {
        if (!ext.empty()) made->emplace(ext);
      }
    }
    return made;
  }();
  return *exts;
}

struct Patterns {
  // An opening (group 1 empty) or closing (group 1 "/") group-shape tag.
  RE2 group{R"re(<(/?)(?:(?:p|xdr):)?grpSp\b)re", RE2::Quiet};
  // One picture element.
  RE2 pic{R"re((?s)<(?:(?:p|xdr):)?pic\b.*?</(?:(?:p|xdr):)?pic>)re",
          RE2::Quiet};
  // The picture's extent in EMU (the first one in the element).
  RE2 ext{R"re(<a:ext\s+cx="(\d+)"\s+cy="(\d+)")re", RE2::Quiet};
  // The crop rectangle; group 1 holds its attributes.
  RE2 src_rect{R"re(<a:srcRect\b([^>]*)>)re", RE2::Quiet};
  // One crop edge, in thousandths of a percent.
  RE2 edge{R"re(\b([ltrb])="(-?\d+)")re", RE2::Quiet};
  // A picture reference; any id, not only the "rId" form.
  RE2 embed{R"re(r:embed="([^"]+)")re", RE2::Quiet};
  // A slide part and its number.
  RE2 slide{R"re(^ppt/slides/slide(\d+)\.xml$)re", RE2::Quiet};
};

const Patterns& P() {
  static const Patterns* p = [] {
    auto* made = new Patterns();
    for (const RE2* re : {&made->group, &made->pic, &made->ext, &made->src_rect,
                          &made->edge, &made->embed, &made->slide}) {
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

// An optionally negative decimal integer of any length. False when it does
// not fit in 64 bits (hostile input): the caller treats it as unreadable.
bool ParseInt(std::string_view s, int64_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

double EMUToPixels(int64_t emu) {
  return static_cast<double>(emu) / kEMUPerInch * kPixelsPerInch;
}

int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::max()
                 : std::numeric_limits<int64_t>::min();
  }
  return r;
}

// A declared ZIP size (up to 2^64-1 in a hostile ZIP64 archive) as int64.
int64_t SizeOf(uint64_t declared) {
  constexpr auto kMax =
      static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(std::min(declared, kMax));
}

// One outermost group shape: [start, end) from its opening tag to the start
// of its closing tag.
struct Span {
  size_t start = 0, end = 0;
};

// One picture element.
struct Pic {
  size_t start = 0, end = 0;
  double w = 0, h = 0;
  bool ok = false;
};

std::vector<Span> GroupSpans(std::string_view text) {
  std::vector<Span> spans;
  int64_t depth = 0;
  size_t open_at = 0;
  ForEachMatch(P().group, text, 1, [&](const re2::StringPiece* g) {
    size_t at = Offset(text, g[0]);
    if (g[1].empty()) {
      if (depth == 0) open_at = at;
      ++depth;
      return;
    }
    if (depth == 0) return;
    if (depth == 1) spans.push_back({open_at, at});
    --depth;
  });
  return spans;
}

bool InAnySpan(const std::vector<Span>& spans, size_t at) {
  // Spans are disjoint and in text order.
  auto it =
      std::upper_bound(spans.begin(), spans.end(), at,
                       [](size_t v, const Span& s) { return v < s.start; });
  if (it == spans.begin()) return false;
  --it;
  return at < it->end;
}

// The size a picture element shows its whole stored picture at.
void Measure(std::string_view body, Pic& p) {
  re2::StringPiece ext[3];
  const re2::StringPiece all(body.data(), body.size());
  if (!P().ext.Match(all, 0, body.size(), RE2::UNANCHORED, ext, 3)) return;
  int64_t cx = 0, cy = 0;
  if (!ParseInt(View(ext[1]), cx) || !ParseInt(View(ext[2]), cy)) return;
  const double width = EMUToPixels(cx), height = EMUToPixels(cy);

  double frac_w = 1, frac_h = 1;
  re2::StringPiece rect[2];
  if (P().src_rect.Match(all, 0, body.size(), RE2::UNANCHORED, rect, 2)) {
    // l, t, r, b; a later occurrence of an edge replaces an earlier one.
    int64_t edges[4] = {0, 0, 0, 0};
    bool readable[4] = {true, true, true, true};
    ForEachMatch(P().edge, View(rect[1]), 2, [&](const re2::StringPiece* g) {
      int i = 0;
      switch (g[1][0]) {
        case 'l':
          i = 0;
          break;
        case 't':
          i = 1;
          break;
        case 'r':
          i = 2;
          break;
        default:
          i = 3;
          break;
      }
      readable[i] = ParseInt(View(g[2]), edges[i]);
    });
    if (!std::all_of(std::begin(readable), std::end(readable),
                     [](bool b) { return b; })) {
      return;
    }
    frac_w =
        1 - (static_cast<double>(edges[0]) + static_cast<double>(edges[2])) /
                kCropWhole;
    frac_h =
        1 - (static_cast<double>(edges[1]) + static_cast<double>(edges[3])) /
                kCropWhole;
  }
  if (width > 0 && height > 0 && frac_w >= kMinVisibleFraction &&
      frac_h >= kMinVisibleFraction) {
    p.ok = true;
    p.w = width / frac_w;
    p.h = height / frac_h;
  }
}

// Per media entry over the whole package.
struct Agg {
  double w = 0, h = 0;
  bool unknown = false;
  int64_t refs = 0;
  std::string rels_file, rid;
  int64_t page = 0;
};

// The slide number of a slide part; 0 for any other part (and for a number
// too long to be a slide's).
int64_t SlideNumber(const std::string& part) {
  re2::StringPiece number;
  if (!RE2::FullMatch(part, P().slide, &number)) return 0;
  int64_t n = 0;
  return ParseInt(View(number), n) ? n : 0;
}

// The media entries of a package: the first entry of each name under the
// kind's media folder with a listed extension, in directory order; none for
// a kind this inventory does not read.
std::vector<const ZipEntry*> MediaEntries(const ZipReader& zr, PkgKind kind) {
  std::vector<const ZipEntry*> media;
  const PackageKind* k = FindPkgKind(kind);
  if (k == nullptr || k->inventory != Inventory::kOffice) return media;
  const std::string_view prefix = k->media_folder;
  std::unordered_set<std::string_view> seen;
  for (const ZipEntry& e : zr.entries()) {
    if (!e.name.starts_with(prefix)) continue;
    if (!MediaExts().contains(LowerExt(e.name))) continue;
    // A name repeated in a damaged archive is listed once.
    if (!seen.insert(e.name).second) continue;
    media.push_back(&e);
  }
  return media;
}

}  // namespace

std::map<std::string, OfficeRef> ScanOfficePart(std::string_view text) {
  const std::vector<Span> spans = GroupSpans(text);

  std::vector<Pic> pics;
  ForEachMatch(P().pic, text, 0, [&](const re2::StringPiece* g) {
    Pic p;
    p.start = Offset(text, g[0]);
    p.end = p.start + g[0].size();
    if (!InAnySpan(spans, p.start)) Measure(View(g[0]), p);
    pics.push_back(p);
  });

  std::map<std::string, OfficeRef> refs;
  ForEachMatch(P().embed, text, 1, [&](const re2::StringPiece* g) {
    OfficeRef& ref = refs[std::string(View(g[1]))];
    ++ref.count;
    const size_t at = Offset(text, g[0]);
    // Pictures are disjoint and in text order: only the last one starting
    // at or before the reference can hold it.
    auto it =
        std::upper_bound(pics.begin(), pics.end(), at,
                         [](size_t v, const Pic& p) { return v < p.start; });
    if (it != pics.begin() && at < std::prev(it)->end && std::prev(it)->ok) {
      const Pic& p = *std::prev(it);
      ref.known = true;
      ref.w = std::max(ref.w, p.w);
      ref.h = std::max(ref.h, p.h);
    } else {
      ref.unknown = true;
    }
  });
  return refs;
}

PkgKind DetectPkgKind(const std::string& path) {
  auto zr = ZipReader::Open(path);
  if (!zr) return PkgKind::kUnknown;
  for (const ZipEntry& e : zr->entries()) {
    for (const PackageKind& k : kPackageKinds) {
      if (e.name == k.main_part) return k.kind;
    }
  }
  return PkgKind::kUnknown;
}

PkgKind PkgKindForExt(const std::string& ext) {
  const PackageKind* k = FindPkgKindByExt(ext);
  if (k == nullptr) return PkgKind::kUnknown;
  return k->legacy_ext == ext ? PkgKind::kLegacy : k->kind;
}

base::Result<Analysis> AnalyzeAny(const std::string& path) {
  const PkgKind kind = DetectPkgKind(path);
  const PackageKind* k = FindPkgKind(kind);
  if (k != nullptr && k->inventory == Inventory::kOffice) {
    return AnalyzeOffice(path, kind);
  }
  return Analyze(path);
}

base::Result<Analysis> AnalyzeOffice(const std::string& path, PkgKind kind) {
  auto zr = ZipReader::Open(path);
  if (!zr) {
    return base::WrapFail(zr.error(), base::Say("ooxml.open_failed_prefix"));
  }

  Analysis a;
  a.path = path;
  a.office = true;
  for (const ZipEntry& e : zr->entries()) {
    a.total_size = SatAdd(a.total_size, SizeOf(e.size));
  }

  const std::vector<const ZipEntry*> media = MediaEntries(*zr, kind);
  std::unordered_set<std::string_view> media_set;
  for (const ZipEntry* e : media) media_set.insert(e->name);

  std::map<std::string, Agg> aggs;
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
    // Id -> media entry; a repeated id keeps its later target.
    std::map<std::string, std::string> noted;
    for (pugi::xml_node rel :
         doc.child("Relationships").children("Relationship")) {
      std::string_view type = rel.attribute("Type").as_string();
      if (type.find("/image") == std::string_view::npos) continue;
      if (base::EqualsIgnoreCaseASCII(rel.attribute("TargetMode").as_string(),
                                      "External")) {
        continue;
      }
      std::string target = ResolveRelTarget(
          rels_entry.name, rel.attribute("Target").as_string());
      if (!media_set.contains(target)) continue;
      std::string id = rel.attribute("Id").as_string();
      Agg& g = aggs[target];
      if (g.rels_file.empty()) {
        g.rels_file = rels_entry.name;
        g.rid = id;
      }
      noted[std::move(id)] = std::move(target);
    }
    if (noted.empty()) continue;
    // The relationships' text and nodes go before the part is read: held
    // together, the two could wait for each other's memory for ever.
    doc.reset();
    *data = ChargedText{};

    const std::string owner = RelsOwnerPart(rels_entry.name);
    const int64_t page = SlideNumber(owner);
    std::map<std::string, OfficeRef> scan;
    if (const ZipEntry* part = owner.empty() ? nullptr : zr->Find(owner)) {
      // The text and the pieces scanned from it.
      auto text = ReadCharged(*zr, *part, 2);
      if (text) {
        scan = ScanOfficePart(text->text);
      } else if (text.error().code() == base::ErrorCode::kMemoryLimit) {
        return tl::unexpected(text.error());
      }
    }
    for (const auto& [id, target] : noted) {
      Agg& g = aggs[target];
      auto it = scan.find(id);
      if (it == scan.end()) {
        g.unknown = true;
        continue;
      }
      const OfficeRef& ref = it->second;
      g.refs = SatAdd(g.refs, ref.count);
      if (ref.unknown || !ref.known) g.unknown = true;
      if (ref.known) {
        g.w = std::max(g.w, ref.w);
        g.h = std::max(g.h, ref.h);
      }
      if (page > 0 && (g.page == 0 || g.page > page)) g.page = page;
    }
  }

  for (const ZipEntry* e : media) {
    auto info = std::make_shared<ImageInfo>();
    info->zip_path = e->name;
    info->media_name = std::string(base::BaseNameOf(e->name));
    info->ext = LowerExt(e->name);
    info->size = SizeOf(e->size);
    if (auto it = aggs.find(e->name); it != aggs.end()) {
      const Agg& g = it->second;
      info->ref_count = g.refs;
      info->rels_file = g.rels_file;
      info->rid = g.rid;
      info->page = g.page;
      if (!g.unknown && g.w > 0 && g.h > 0) {
        info->display_w = g.w;
        info->display_h = g.h;
      }
    }
    a.media_bytes = SatAdd(a.media_bytes, info->size);
    a.media_zip = SatAdd(a.media_zip, SizeOf(e->comp_size));
    a.images.push_back(std::move(info));
  }
  std::sort(a.images.begin(), a.images.end(), [](const auto& x, const auto& y) {
    return x->zip_path < y->zip_path;
  });
  return a;
}

}  // namespace ooxml
