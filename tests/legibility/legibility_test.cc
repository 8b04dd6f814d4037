// Legibility of replaced pictures, read by an independent reader. Every
// picture of the labelled set (cases.h) goes through the real engine: one
// preparation, a run under each of the three presets and one forced run
// aimed far below what the document can reach. Original and result are
// rendered at the size the document shows them (200 per inch, composited
// over white; transparent pictures also over black) and read by Tesseract;
// the character error rate against the known text says how legible each is.
// A result that seems to read worse is read again in other settings before
// the loss counts (see Setting below).
//
// What must hold:
//   - clarity and balanced presets keep transparency, the colour of seals
//     and ink, and vector pictures as they are, and no picture with text
//     reads more than 0.02 worse than its original;
//   - every result (any run) that reads more than 0.05 worse is rated
//     🔴, and at most 10 % of the results that read as well as their
//     original (within 0.02) are rated 🔴.
// One table row per (case, run) and the summary figures are printed.
//
// Rerunning while the engine changes:
//   PT_LEGIBILITY_KEEP=<folder>   keep pages, packages, results, renderings
//                                 and readings there (the table too); later
//                                 runs reuse the LibreOffice pages and every
//                                 reading of an unchanged rendering
//   PT_LEGIBILITY_CASES=a,b       only the cases whose names contain a or b
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "legibility/cases.h"
#include "legibility/raster.h"
#include "legibility/reader.h"
#include "planner/planner.h"
#include "testing/office.h"
#include "testing/package.h"
#include "testing/testing.h"

namespace legibility {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct RunSpec {
  const char* label;
  planner::Preset preset;
  bool force;
};
constexpr RunSpec kRuns[] = {
    {"清晰优先", planner::Preset::kClarity, false},
    {"均衡推荐", planner::Preset::kBalanced, false},
    {"极限压缩", planner::Preset::kExtreme, false},
    {"强制压缩", planner::Preset::kBalanced, true},
};
constexpr size_t kProtectedRuns = 2;  // clarity and balanced
// The forced run aims at 1 % of the document's size: out of reach, so the
// target search goes down to its floors and some results really suffer.
constexpr double kForcedShare = 0.01;

// An original must read this well for comparisons with it to mean anything.
constexpr double kOriginalReadsWell = 0.05;
// A clean re-encode moves the error rate by -0.005 to +0.01 on these pages;
// 0.02 leaves room for that and nothing more.
constexpr double kProtectedRise = 0.02;
// A real loss of legibility shows as +0.05 and more.
constexpr double kDamagedRise = 0.05;
constexpr double kFalseAlarmShare = 0.10;
// Transparency: mean absolute difference (0..255) between original and
// result, both composited over white and over black. A lost alpha channel
// turns a transparent background black or white (differences of 50 and
// more); resampling and rounding stay well below this.
constexpr double kAlphaKept = 4;
// Seal and ink: share of the strongly coloured pixels of those regions in
// the original (saturation above 0.4) that stay coloured (above 0.2).
constexpr double kColourKept = 0.8;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

std::string_view FormatName(imgproc::Format f) {
  switch (f) {
    case imgproc::Format::kJpeg:
      return "JPEG";
    case imgproc::Format::kPng:
      return "PNG";
    case imgproc::Format::kGif:
      return "GIF";
    case imgproc::Format::kBmp:
      return "BMP";
    case imgproc::Format::kTiff:
      return "TIFF";
    case imgproc::Format::kEmf:
      return "EMF";
    default:
      return "?";
  }
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The entry a relationship of `rels_part` leads to: its target resolved
// against the folder of the part the relationships belong to.
std::string ResolveTarget(const std::string& rels_part,
                          const std::string& target) {
  if (target.starts_with("/")) return target.substr(1);
  std::string base = rels_part.substr(0, rels_part.rfind("_rels/"));
  std::vector<std::string> parts;
  std::string path = base + target, part;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') {
      part.push_back(path[i]);
      continue;
    }
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    part.clear();
  }
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// The bytes the relationship `rel_id` of `rels_part` leads to in the package
// at `path`; nullopt when the relationship or its target is missing.
std::optional<std::string> PictureOf(const std::string& path,
                                     const std::string& rels_part,
                                     const std::string& rel_id) {
  std::map<std::string, std::string> entries;
  for (auto& [name, data] : testing_util::ReadPackage(path))
    entries[name] = std::move(data);
  auto rels = entries.find(rels_part);
  if (rels == entries.end()) return std::nullopt;
  pugi::xml_document doc;
  if (!doc.load_buffer(rels->second.data(), rels->second.size()))
    return std::nullopt;
  for (pugi::xml_node r : doc.child("Relationships").children("Relationship")) {
    if (rel_id != r.attribute("Id").value()) continue;
    auto it =
        entries.find(ResolveTarget(rels_part, r.attribute("Target").value()));
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
  return std::nullopt;
}

// A picture as the document shows it: the visible part at its display size
// at the reading resolution, over white and over black.
struct View {
  Raster white, black;
  int picture_w = 0, picture_h = 0;  // the stored picture's own size
};

std::optional<View> Render(const Case& c, const std::string& bytes,
                           double dpi = kReadDpi) {
  const int w = static_cast<int>(std::lround(c.display_w / 96 * dpi));
  const int h = static_cast<int>(std::lround(c.display_h / 96 * dpi));
  View v;
  if (c.kind == Kind::kVector && bytes == c.picture) {
    // Only LibreOffice draws metafiles here: its drawing of the original.
    Raster shown = c.vector_view.width == w && c.vector_view.height == h
                       ? c.vector_view
                       : Resample(c.vector_view, w, h);
    v.white = Over(shown, {255, 255, 255});
    v.black = v.white;
    return v;
  }
  std::optional<Raster> pic = Decode(bytes);
  if (!pic) return std::nullopt;
  v.picture_w = pic->width;
  v.picture_h = pic->height;
  const int x0 = static_cast<int>(std::lround(c.crop_l * pic->width));
  const int y0 = static_cast<int>(std::lround(c.crop_t * pic->height));
  const int x1 = static_cast<int>(std::lround((1 - c.crop_r) * pic->width));
  const int y1 = static_cast<int>(std::lround((1 - c.crop_b) * pic->height));
  const Raster shown = Resample(Crop(*pic, x0, y0, x1 - x0, y1 - y0), w, h);
  v.white = Over(shown, {255, 255, 255});
  v.black = Over(shown, {0, 0, 0});
  return v;
}

double Saturation(const uint8_t* p) {
  const int mx = std::max({p[0], p[1], p[2]}),
            mn = std::min({p[0], p[1], p[2]});
  return mx == 0 ? 0 : static_cast<double>(mx - mn) / mx;
}

// Share of the strongly coloured pixels of the case's colour regions in the
// original's view that are still coloured in the result's; NaN without
// such regions.
double ColourKept(const Case& c, const View& orig, const View& result) {
  if (c.colour.empty() || orig.picture_w == 0) return NAN;
  const double sx = static_cast<double>(orig.white.width) / orig.picture_w;
  const double sy = static_cast<double>(orig.white.height) / orig.picture_h;
  int coloured = 0, kept = 0;
  for (const Box& b : c.colour) {
    for (int y = static_cast<int>(b.y * sy);
         y < std::min<int>(orig.white.height, (b.y + b.h) * sy); ++y) {
      for (int x = static_cast<int>(b.x * sx);
           x < std::min<int>(orig.white.width, (b.x + b.w) * sx); ++x) {
        const uint8_t* o = orig.white.At(x, y);
        if (Saturation(o) <= 0.4 || std::max({o[0], o[1], o[2]}) < 60) continue;
        ++coloured;
        kept += Saturation(result.white.At(x, y)) > 0.2;
      }
    }
  }
  return coloured == 0 ? NAN : static_cast<double>(kept) / coloured;
}

// One (case, run): what the engine did and what the reader found.
// How a picture is read: a page segmentation mode at a rendering resolution.
// Tesseract now and then drops or garbles a whole clean line in one setting
// and not in another (seen on a short line of a certificate read in every
// mode at 200 per inch and fine at 250), so a loss counts only when the
// next setting confirms it. Original and result are always compared in the
// same setting.
struct Setting {
  int psm;
  double dpi;
};
constexpr Setting kSettings[] = {{kPsmColumn, kReadDpi},
                                 {kPsmBlock, kReadDpi},
                                 {kPsmColumn, kReadDpi * 1.25}};
constexpr size_t kSettingCount = std::size(kSettings);

// One (case, run): what the engine did and what the reader found.
struct Row {
  size_t run = 0;
  std::string
      error;  // the run failed, or its result could not be found or drawn
  bool replaced = false;
  imgproc::QualityReportItem item;  // valid when replaced
  std::string bytes;                // the picture in the output
  std::optional<Rendering> reading[kSettingCount];
  double cer[kSettingCount] = {NAN, NAN, NAN};
  // The setting that counts: the first whose rise is within the protected
  // margin, else the one with the smallest rise; -1 when none was read.
  int setting = -1;
  double alpha_diff = NAN;
  double colour_kept = NAN;
  std::optional<bool> vector_kept;
  std::vector<std::string> failures;  // broken rules, for the table
};

struct CaseRun {
  const Case* c = nullptr;
  std::string prepare_error;
  imgproc::Class engine_class = imgproc::Class::kUnknown;
  bool engine_decoded = false;  // the preparation decoded the picture
  std::optional<View> view;
  std::optional<Rendering> reading[kSettingCount];
  double cer[kSettingCount] = {NAN, NAN, NAN};
  std::string text;  // the better reading at the first resolution
  std::vector<std::string> warnings;  // the preparation's
  std::vector<Row> rows;

  // How well the original reads: the better of the two modes at the reading
  // resolution.
  double Cer() const { return std::fmin(cer[0], cer[1]); }
  bool Trusted() const {
    return !std::isnan(Cer()) && Cer() < kOriginalReadsWell;
  }
  // Whether setting s can judge a result: the original reads well in it.
  bool Judges(size_t s) const {
    return !std::isnan(cer[s]) && cer[s] < kOriginalReadsWell;
  }
  double Rise(const Row& row, size_t s) const { return row.cer[s] - cer[s]; }
  // The counting rise of a row; NaN when it was not read against a
  // well-read original.
  double Rise(const Row& row) const {
    return row.setting < 0 ? NAN : Rise(row, static_cast<size_t>(row.setting));
  }
};

// Writes the view over white (and over black for transparent pictures) as
// PNG files for inspection, when `views` names a folder.
void SaveView(const std::string& views, const Case& c, const View& v,
              const std::string& label) {
  if (views.empty()) return;
  WriteFile(fmt::format("{}/{}-{}.png", views, c.name, label),
            EncodePng(v.white, PngColor::kRgb));
  if (c.kind == Kind::kTransparent) {
    WriteFile(fmt::format("{}/{}-{}-black.png", views, c.name, label),
              EncodePng(v.black, PngColor::kRgb));
  }
}

// Prepares the case's package once and runs the four runs, keeping what
// the reader needs; `views` (may be empty) receives the views.
void RunEngine(const std::string& dir, const std::string& views, Reader& reader,
               CaseRun& cr) {
  const Case& c = *cr.c;
  const std::string input = dir + "/" + c.name + "." + c.ext;
  testing_util::WritePackage(input, c.package);
  cr.view = Render(c, c.picture);
  if (!cr.view) {
    cr.prepare_error = "the original does not decode";
    return;
  }
  if (!c.truth.empty())
    cr.reading[0] = reader.Save(cr.view->white, c.name + "-original");
  SaveView(views, c, *cr.view, "original");

  planner::Options opts;
  opts.input_path = input;
  auto shared = planner::Prepare(opts);
  if (!shared) {
    cr.prepare_error = "Prepare: " + shared.error().message();
    return;
  }
  cr.warnings = testing_util::Zh((*shared)->warn_first);
  const std::string media_name = c.media.substr(c.media.rfind('/') + 1);
  for (const planner::DocImage& img : (*shared)->preloaded) {
    if (img.info && img.info->zip_path == c.media) {
      cr.engine_class = img.kind;
      cr.engine_decoded = img.format != imgproc::Format::kUnknown;
    }
  }
  for (size_t k = 0; k < std::size(kRuns); ++k) {
    const RunSpec& spec = kRuns[k];
    Row row;
    row.run = k;
    const std::string output =
        fmt::format("{}/{}-{}.{}", dir, c.name, k, c.ext);
    const double target =
        spec.force ? std::max(0.001, kForcedShare * (*shared)->orig_size / 1e6)
                   : 0;
    auto result =
        (*shared)->RunOne(output, spec.preset, spec.force, {}, target);
    row.bytes = c.picture;
    if (result) {
      for (const imgproc::QualityReportItem& item : result->items) {
        if (item.image_name != media_name) continue;
        row.replaced = true;
        row.item = item;
      }
      auto found = PictureOf(output, c.rels_part, c.rel_id);
      if (found) {
        row.bytes = std::move(*found);
      } else {
        row.error = "the picture's relationship leads nowhere in the output";
      }
    } else if (result.error().message() !=
               "没有可压缩的图片（可能图片已是最优）") {
      row.error = "RunOne: " + result.error().message();
    }
    if (c.kind == Kind::kVector) row.vector_kept = row.bytes == c.picture;
    if (row.error.empty()) {
      std::optional<View> v = Render(c, row.bytes);
      if (!v) {
        row.error = "the result does not decode";
      } else {
        if (c.kind == Kind::kTransparent) {
          row.alpha_diff = std::max(MeanAbsDiff(cr.view->white, v->white),
                                    MeanAbsDiff(cr.view->black, v->black));
        }
        row.colour_kept = ColourKept(c, *cr.view, *v);
        if (!c.truth.empty()) {
          row.reading[0] =
              reader.Save(v->white, fmt::format("{}-{}", c.name, k));
        }
        if (row.replaced) SaveView(views, c, *v, std::to_string(k));
      }
    }
    cr.rows.push_back(std::move(row));
  }
}

std::string Cer(double v) {
  return std::isnan(v) ? "  -  " : fmt::format("{:.3f}", v);
}

// "CER 0.012 → 0.080 (psm 4, 200 dpi)": the readings of the counting setting.
std::string Readings(const CaseRun& cr, const Row& row) {
  if (row.setting < 0) return "not read against a well-read original";
  const auto s = static_cast<size_t>(row.setting);
  return fmt::format("CER {:.3f} → {:.3f} (psm {}, {:.0f} dpi)", cr.cer[s],
                     row.cer[s], kSettings[s].psm, kSettings[s].dpi);
}

TEST(LegibilityTest, ReplacedPicturesStayReadableAndAreRatedHonestly) {
  const Clock::time_point start = Clock::now();
  if (testing_util::FindProgram("tesseract").empty()) {
    GTEST_SKIP() << "tesseract is not installed (scripts/install-deps.sh test)";
  }
  if (!testing_util::FindOfficeTools().ok() ||
      testing_util::FindProgram("pdftoppm").empty()) {
    GTEST_SKIP()
        << "LibreOffice (soffice), pdfinfo or pdftoppm is not installed";
  }
  const std::string keep = Env("PT_LEGIBILITY_KEEP");
  const std::string only = Env("PT_LEGIBILITY_CASES");
  std::optional<testing_util::ScopedTempDir> tmp;
  std::string dir = keep;
  if (keep.empty()) {
    tmp.emplace();
    dir = tmp->path();
  } else {
    fs::create_directories(keep);
    dir = fs::absolute(keep).string();
  }

  const LabelledSet set = BuildSet(dir, only);
  ASSERT_TRUE(set.error.empty()) << set.error;
  ASSERT_FALSE(set.cases.empty())
      << "no case matches PT_LEGIBILITY_CASES=" << only;
  for (const std::string& note : set.notes)
    std::printf("[set] %s\n", note.c_str());
  std::printf("[set] %zu cases made in %.1f s\n", set.cases.size(),
              Seconds(start));

  // The engine over every case.
  Reader reader(dir + "/readings", keep.empty() ? "" : dir + "/reading-cache");
  const std::string views = keep.empty() ? "" : dir + "/views";
  if (!views.empty()) fs::create_directories(views);
  std::vector<CaseRun> runs;
  const Clock::time_point engine_start = Clock::now();
  for (const Case& c : set.cases) {
    CaseRun& cr = runs.emplace_back();
    cr.c = &c;
    RunEngine(dir, views, reader, cr);
    EXPECT_TRUE(cr.prepare_error.empty()) << c.name << ": " << cr.prepare_error;
    for (const std::string& w : cr.warnings)
      std::printf("[engine] %s: %s\n", c.name.c_str(), w.c_str());
  }
  std::printf("[engine] %zu cases × %zu runs in %.1f s\n", runs.size(),
              std::size(kRuns), Seconds(engine_start));

  // Every original in both modes; every result in the first setting, then
  // in the next ones while it still reads worse than its original by more
  // than the protected margin.
  const Clock::time_point read_start = Clock::now();
  for (CaseRun& cr : runs) {
    if (cr.reading[0]) cr.reading[1] = cr.reading[0];
    for (Row& row : cr.rows) {
      if (row.reading[0]) row.reading[1] = row.reading[0];
    }
  }
  for (size_t s = 0; s < kSettingCount; ++s) {
    struct Owner {
      CaseRun* cr;
      Row* row;  // null: the original
      size_t setting;
    };
    std::vector<Reader::Job> jobs;
    std::vector<Owner> owners;
    for (CaseRun& cr : runs) {
      if (!cr.reading[0]) continue;
      std::vector<Row*> pending;
      for (Row& row : cr.rows) {
        if (row.reading[0] && (s == 0 || (row.setting < 0 && cr.Trusted()))) {
          pending.push_back(&row);
        }
      }
      if (s > 0 && pending.empty()) continue;
      if (!cr.reading[s]) {
        std::optional<View> v = Render(*cr.c, cr.c->picture, kSettings[s].dpi);
        cr.reading[s] = reader.Save(v->white, cr.c->name + "-original");
      }
      for (size_t k = s; k < (s == 0 ? 2 : s + 1);
           ++k) {  // originals: both modes at once
        if (!std::isnan(cr.cer[k])) continue;
        jobs.push_back({*cr.reading[k], kSettings[k].psm});
        owners.push_back({&cr, nullptr, k});
      }
      for (Row* row : pending) {
        if (!row->reading[s]) {
          std::optional<View> v = Render(*cr.c, row->bytes, kSettings[s].dpi);
          row->reading[s] =
              reader.Save(v->white, fmt::format("{}-{}", cr.c->name, row->run));
        }
        jobs.push_back({*row->reading[s], kSettings[s].psm});
        owners.push_back({&cr, row, s});
      }
    }
    const std::vector<std::string> texts = reader.ReadAll(jobs);
    for (size_t i = 0; i < jobs.size(); ++i) {
      const Owner& o = owners[i];
      const double cer = CharErrorRate(o.cr->c->truth, texts[i]);
      if (o.row != nullptr) {
        o.row->cer[o.setting] = cer;
        continue;
      }
      o.cr->cer[o.setting] = cer;
      if (o.setting < 2 && (o.cr->text.empty() || cer <= o.cr->Cer()))
        o.cr->text = texts[i];
    }
    for (CaseRun& cr : runs) {
      for (Row& row : cr.rows) {
        if (row.setting >= 0 || !cr.Trusted()) continue;
        // Settings read so far, in order: the first within the margin counts.
        int best = -1;
        for (size_t k = 0; k <= s; ++k) {
          if (std::isnan(row.cer[k]) || !cr.Judges(k)) continue;
          if (best < 0 ||
              cr.Rise(row, k) < cr.Rise(row, static_cast<size_t>(best))) {
            best = static_cast<int>(k);
          }
          if (cr.Rise(row, k) <= kProtectedRise) {
            best = static_cast<int>(k);
            break;
          }
        }
        const bool settled =
            best >= 0 &&
            cr.Rise(row, static_cast<size_t>(best)) <= kProtectedRise;
        if (settled || s + 1 == kSettingCount) row.setting = best;
      }
    }
  }
  for (const std::string& e : reader.errors()) ADD_FAILURE() << e;
  std::printf("[reader] %d Tesseract runs in %.1f s\n", reader.runs(),
              Seconds(read_start));

  // The rules, row by row.
  struct Tally {
    int rows = 0, replaced = 0, read = 0, damaged = 0, missed = 0, fine = 0,
        alarms = 0;
    double rise_sum = 0;
    int rise_n = 0;
  } all;
  std::vector<Tally> per_run(std::size(kRuns));
  std::vector<std::string> missed, alarms, protected_faults;
  for (CaseRun& cr : runs) {
    const Case& c = *cr.c;
    if (!c.truth.empty()) {
      EXPECT_LT(cr.Cer(), kOriginalReadsWell)
          << c.name
          << ": the original reads poorly (fix the generator, not the "
             "threshold):\n"
          << cr.text;
    }
    for (Row& row : cr.rows) {
      const RunSpec& spec = kRuns[row.run];
      const std::string where = fmt::format("{} / {}", c.name, spec.label);
      Tally& t = per_run[row.run];
      ++t.rows;
      t.replaced += row.replaced;
      if (!row.error.empty()) {
        row.failures.push_back(row.error);
        ADD_FAILURE() << where << ": " << row.error;
      }
      const double rise = cr.Rise(row);
      const bool read = !std::isnan(rise);
      if (read) {
        t.rise_sum += rise;
        ++t.rise_n;
      }
      if (row.run < kProtectedRuns) {
        if (!std::isnan(row.alpha_diff) && row.alpha_diff > kAlphaKept) {
          row.failures.push_back("透明度丢失");
        }
        if (!std::isnan(row.colour_kept) && row.colour_kept < kColourKept) {
          row.failures.push_back("印章/墨迹颜色丢失");
        }
        if (row.vector_kept == false) row.failures.push_back("矢量内容丢失");
        if (read && rise > kProtectedRise) {
          row.failures.push_back("可读性下降");
          protected_faults.push_back(where + ": " + Readings(cr, row));
        }
        for (const std::string& f : row.failures) {
          if (f != row.error && f != "可读性下降")
            protected_faults.push_back(where + ": " + f);
        }
      }
      if (row.replaced && read) {
        ++t.read;
        const bool danger = row.item.risk == imgproc::RiskLevel::kDanger;
        if (rise > kDamagedRise) {
          ++t.damaged;
          if (!danger) {
            ++t.missed;
            row.failures.push_back("漏报");
            missed.push_back(
                fmt::format("{}: {} rated {}", where, Readings(cr, row),
                            imgproc::String(row.item.risk, base::Lang::kZh)));
          }
        } else if (rise <= kProtectedRise) {
          ++t.fine;
          if (danger) {
            ++t.alarms;
            row.failures.push_back("误报");
            alarms.push_back(
                fmt::format("{}: {} rated {}", where, Readings(cr, row),
                            imgproc::String(row.item.risk, base::Lang::kZh)));
          }
        }
      }
    }
  }
  for (const Tally& t : per_run) {
    all.rows += t.rows;
    all.replaced += t.replaced;
    all.read += t.read;
    all.damaged += t.damaged;
    all.missed += t.missed;
    all.fine += t.fine;
    all.alarms += t.alarms;
  }

  // The table.
  std::string table = fmt::format(
      "{:<28} {:<8} {:<9} {:<12} {:<11} {:<11} {:<15} {:<19} {:>6} {:<10} "
      "{:>6} {:>6} {:<4} "
      "{}\n",
      "case", "run", "class", "kind", "format", "px", "bytes", "CER orig→new",
      "rise", "risk", "alpha", "colour", "vec", "failures | reasons");
  for (const CaseRun& cr : runs) {
    const Case& c = *cr.c;
    if (!cr.prepare_error.empty()) {
      table += fmt::format("{:<28} {}\n", c.name, cr.prepare_error);
      continue;
    }
    for (const Row& row : cr.rows) {
      const double rise = cr.Rise(row);
      std::string cer = "—";
      if (row.setting >= 0) {
        const auto k = static_cast<size_t>(row.setting);
        cer = Cer(cr.cer[k]) + "→" + Cer(row.cer[k]) +
              (k == 0   ? ""
               : k == 1 ? " p6"
                        : " @250");
      } else if (!c.truth.empty()) {
        cer = Cer(cr.Cer()) + "→" + Cer(row.cer[0]);
      }
      std::string format = "kept",
                  px = cr.view->picture_w == 0
                           ? "vector"
                           : fmt::format("{}x{}", cr.view->picture_w,
                                         cr.view->picture_h),
                  bytes = fmt::format("{}", c.picture.size()), risk = "—",
                  reasons;
      if (row.replaced) {
        format = fmt::format("{}→{}", FormatName(row.item.orig_format),
                             FormatName(row.item.new_format));
        px = fmt::format("{}→{}", row.item.orig_w, row.item.new_w);
        bytes = fmt::format("{}→{}", row.item.orig_size, row.item.new_size);
        risk = imgproc::String(row.item.risk, base::Lang::kZh);
        if (row.item.compared) {
          reasons = fmt::format("(loss {:.3f} detail {:.2f} @{}px) ",
                                row.item.view_loss, row.item.view_detail,
                                row.item.view_width);
        }
        std::string texts;
        for (const std::string& r : testing_util::Zh(row.item.reasons))
          texts += (texts.empty() ? "" : "；") + r;
        reasons += texts;
      }
      std::string failures;
      for (const std::string& f : row.failures)
        failures += (failures.empty() ? "" : ",") + f;
      table += fmt::format(
          "{:<28} {:<8} {:<9} {:<12} {:<11} {:<11} {:<15} {:<19} {:>6} {:<10} "
          "{:>6} {:>6} {:<4} "
          "{}{}\n",
          c.name, kRuns[row.run].label,
          cr.engine_decoded ? imgproc::String(cr.engine_class, base::Lang::kZh)
                            : "—",
          KindName(c.kind), format, px, bytes, cer,
          std::isnan(rise) ? "—" : fmt::format("{:+.3f}", rise), risk,
          std::isnan(row.alpha_diff) ? "—"
                                     : fmt::format("{:.1f}", row.alpha_diff),
          std::isnan(row.colour_kept) ? "—"
                                      : fmt::format("{:.2f}", row.colour_kept),
          !row.vector_kept   ? "—"
          : *row.vector_kept ? "yes"
                             : "NO",
          failures.empty() ? "" : "[" + failures + "] ", reasons);
    }
  }
  table +=
      "(CER in the column mode at 200 dpi; \"p6\": block mode, \"@250\": 250 "
      "dpi, where "
      "the first reading of a result looked worse and the next one counted)\n";
  std::string summary = fmt::format(
      "results {} (replaced {}), read against a well-read original {}\n"
      "damaged (rise > {:.2f}) {}, of them not rated 🔴 (misses) {}\n"
      "read as well (rise ≤ {:.2f}) {}, of them rated 🔴 (false alarms) {} = "
      "{:.0f} % (limit {:.0f} "
      "%)\n"
      "clarity/balanced faults (alpha, colour, vector, rise > {:.2f}) {}\n",
      all.rows, all.replaced, all.read, kDamagedRise, all.damaged, all.missed,
      kProtectedRise, all.fine, all.alarms,
      all.fine ? 100.0 * all.alarms / all.fine : 0.0, 100 * kFalseAlarmShare,
      kProtectedRise, protected_faults.size());
  for (size_t k = 0; k < std::size(kRuns); ++k) {
    const Tally& t = per_run[k];
    summary += fmt::format(
        "  {}: mean CER rise {} over {} pictures with text; replaced {}/{}; "
        "damaged {}, missed {}, "
        "false alarms {}/{}\n",
        kRuns[k].label,
        t.rise_n ? fmt::format("{:+.4f}", t.rise_sum / t.rise_n) : "—",
        t.rise_n, t.replaced, t.rows, t.damaged, t.missed, t.alarms, t.fine);
  }
  std::printf("\n%s\n%s\n", table.c_str(), summary.c_str());
  if (!keep.empty()) WriteFile(dir + "/table.txt", table + "\n" + summary);
  std::printf("[total] %.1f s\n", Seconds(start));

  for (const std::string& f : protected_faults)
    ADD_FAILURE() << "clarity/balanced: " << f;
  for (const std::string& m : missed)
    ADD_FAILURE() << "damaged but not rated 🔴: " << m;
  EXPECT_LE(all.alarms, kFalseAlarmShare * all.fine)
      << "too many false alarms among results that read as well as their "
         "original:\n"
      << fmt::format("{}", fmt::join(alarms, "\n"));
}

TEST(LegibilityTest, ErrorRateFoldsWhatIsNoLossOfLegibility) {
  struct Row {
    const char* truth;
    const char* reading;
    double cer;
  };
  const Row rows[] = {
      {"第一条 甲方：乙方（盖章）。", "第一条甲方:乙方(盖章).",
       0},                                                 // spaces, widths
      {"合同编号：HT-2024\n", "合同编号 : HT-2024  ", 0},  // line ends
      {"CONTRACT NO. 5", "C0NTRACT N0. 5", 0},             // O read as 0
      {"价款：¥100", "价款:Y100", 0},                      // ¥ read as Y
      {"一二三四", "一二四", 0.25},                        // one missing
      {"一二三四", "一二三四五六", 0.5},                   // two extra
      {"", "", 0},
      {"", "x", 1},
  };
  for (const Row& r : rows) {
    EXPECT_NEAR(CharErrorRate(r.truth, r.reading), r.cer, 1e-9)
        << r.truth << " / " << r.reading;
  }
}

}  // namespace
}  // namespace legibility
