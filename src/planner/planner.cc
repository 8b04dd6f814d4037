// Presets and what happens to one picture: classification once, the output
// format and width rules, compression and its report row.
#include "planner/planner.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "imgproc/decode.h"
#include "imgproc/formats.h"
#include "ooxml/package_kinds.h"

namespace planner {

std::string_view String(Preset p) {
  switch (p) {
    case Preset::kClarity:
      return "方案1-清晰优先";
    case Preset::kBalanced:
      return "方案2-均衡推荐";
    case Preset::kExtreme:
      return "方案3-极限压缩";
  }
  // Reached only by a value cast from an integer outside the three enumerators. The switch has no
  // default, so a compiler that checks enum switches can point out a preset added without a name.
  return "?";
}

// The braces fill label, dir, tag and text by position. All four are string_views, so two swapped
// entries would still compile and put a folder name where a file tag belongs. The views point at
// literals and stay valid for the whole run.
PresetNames NamesOf(Preset p) {
  switch (p) {
    case Preset::kClarity:
      return {"清晰优先", "1-清晰优先", "清晰版", "preset.clarity"};
    case Preset::kBalanced:
      return {"均衡推荐", "2-均衡推荐", "均衡版", "preset.balanced"};
    case Preset::kExtreme:
      return {"极限压缩", "3-极限压缩", "极限版", "preset.extreme"};
  }
  return {"?", "?", "?", "?"};
}

PresetParams ParamsFor(Preset p) {
  // Each step gives up a little sharpness for bytes: document scans keep
  // the highest quality and the widest floor (small print must stay
  // legible), photos the lowest (their noise costs bytes and hides little),
  // screenshots in between (flat areas and edges show JPEG ringing first).
  switch (p) {
    case Preset::kClarity:
      return {.quality_doc = 92,
              .quality_photo = 82,
              .quality_screen = 88,
              .scale_doc = 2.5,
              .scale_photo = 1.8,
              .scale_screen = 2.0,
              .min_doc_width = 900,
              .png_to_jpeg = true,
              .keep_screen_png = false,
              .grayscale_doc = true,
              .force_mode = false};
    case Preset::kBalanced:
      return {.quality_doc = 88,
              .quality_photo = 74,
              .quality_screen = 84,
              .scale_doc = 2.0,
              .scale_photo = 1.4,
              .scale_screen = 1.6,
              .min_doc_width = 800,
              .png_to_jpeg = true,
              .keep_screen_png = false,
              .grayscale_doc = true,
              .force_mode = false};
    // Leaves the switch for the shared return below, which is how a value outside the enum ends up
    // with this row too.
    case Preset::kExtreme:
      break;
  }
  return {.quality_doc = 80,
          .quality_photo = 62,
          .quality_screen = 76,
          .scale_doc = 1.5,
          .scale_photo = 1.1,
          .scale_screen = 1.3,
          .min_doc_width = 700,
          .png_to_jpeg = true,
          .keep_screen_png = false,
          .grayscale_doc = true,
          .force_mode = false};
}

// Needs orig_bytes loaded and display_w already set, because MeasureQuality takes the display
// width. A failed decode returns before the first assignment, so the record then keeps the values
// it had.
base::Status ClassifyImage(DocImage& img) {
  imgproc::DecodeResult decoded = imgproc::Decode(img.orig_bytes);
  if (!decoded.image)
    return base::WrapFail(decoded.image.error(),
                          base::Say("engine.decode_failed_prefix"));
  const imgproc::Image& pic = *decoded.image;
  img.format = decoded.format;
  img.classify = imgproc::Classify(pic);
  img.kind = img.classify.kind;
  img.orig_w = pic.width;
  img.orig_h = pic.height;
  img.orig_metric = imgproc::MeasureQuality(pic, img.display_w);
  return {};
}

imgproc::PaletteOptions PaletteFor(const DocImage& img, double reading) {
  // Screenshots and diagrams are flat colours and text, which a palette
  // holds; photos and scans have more shades than one keeps.
  return {.quantize = img.kind == imgproc::Class::kScreenshot,
          .display_width = reading};
}

// Relies on the format, kind and alpha flag that ClassifyImage stored, so it must run after it.
imgproc::Format OutFormatFor(const DocImage& img, const PresetParams& params) {
  const imgproc::FormatInfo* format = imgproc::FindFormat(img.format);
  // A format the table does not know counts as kNever, and the picture keeps the format it came
  // in.
  switch (format != nullptr ? format->replace : imgproc::Replace::kNever) {
    case imgproc::Replace::kAsJPEG:
      return imgproc::Format::kJpeg;
    case imgproc::Replace::kAsPNGOrJPEG: {
      // A screenshot counts as lossy only with force_mode, which each row of ParamsFor leaves off.
      // An opaque PNG screenshot therefore stays PNG until a caller sets that flag, while an
      // opaque PNG photo becomes JPEG at once.
      const bool lossy_class =
          img.kind == imgproc::Class::kDocument ||
          img.kind == imgproc::Class::kPhoto ||
          (img.kind == imgproc::Class::kScreenshot && params.force_mode);
      // JPEG has no alpha channel, so a picture with transparency goes to PNG whatever its class.
      if (params.png_to_jpeg && !img.classify.has_alpha && lossy_class) {
        return imgproc::Format::kJpeg;
      }
      return imgproc::Format::kPng;
    }
    case imgproc::Replace::kNever:
      break;
  }
  return img.format;
}

double ReadingWidth(const DocImage& img) {
  // Zero stands for an unknown width; ComputeTargetSize then sets no bound.
  if (img.display_w <= 0) return 0;
  const ooxml::PackageKind* kind =
      img.info ? ooxml::KindOfPart(img.info->zip_path) : nullptr;
  // A picture shown 640 wide reads as 960 on a slide and as 640 elsewhere. A record without info
  // has no part path to look up and counts as elsewhere.
  return kind != nullptr && kind->slides ? img.display_w * kFullScreenScale
                                         : img.display_w;
}

imgproc::Size ComputeTargetSize(const DocImage& img,
                                const PresetParams& params) {
  const double shown = ReadingWidth(img);
  // An empty size means no width bound, not a picture of width zero.
  if (img.orig_w < 1 || shown <= 0) return {};
  double t = 0;
  switch (img.kind) {
    // The floor matters for scans shown small. At a reading width of 400, kClarity gives 1000,
    // kBalanced gives 800, which is exactly its floor, and kExtreme's 600 is raised to 700.
    case imgproc::Class::kDocument:
      t = std::max(shown * params.scale_doc,
                   static_cast<double>(params.min_doc_width));
      break;
    case imgproc::Class::kPhoto:
      t = shown * params.scale_photo;
      break;
    default:
      t = shown * params.scale_screen;
  }
  // Rounds halves up and stays a double until the test below has passed. The cast to int thus only
  // sees values under orig_w, so a huge display width cannot overflow it.
  const double w = std::floor(t + 0.5);
  if (w >= img.orig_w) return {};  // never enlarged
  return {static_cast<int>(w), 0};
}

base::Result<imgproc::Image> DecodeOriginal(const DocImage& img, int min_width,
                                            int min_height) {
  if (img.orig_w > 0 && img.orig_h > 0 && img.format == imgproc::Format::kJpeg)
    return imgproc::DecodeJPEGAtLeast(img.orig_bytes, min_width, min_height);
  return std::move(imgproc::Decode(img.orig_bytes).image);
}

// Predicts the decode without doing it, so its condition must stay the exact opposite of the one
// in DecodeOriginal.
imgproc::Size DecodedSizeFor(const DocImage& img, int min_width,
                             int min_height) {
  if (img.orig_w <= 0 || img.orig_h <= 0 ||
      img.format != imgproc::Format::kJpeg) {
    return {};
  }
  const int d =
      imgproc::JPEGReductionFor(img.orig_w, img.orig_h, min_width, min_height);
  // Divides rounding up, as a partly filled last block still yields a pixel: 1001 wide at a
  // reduction of 8 gives 1008 / 8 = 126, not 125.
  return {(img.orig_w + d - 1) / d, (img.orig_h + d - 1) / d};
}

std::shared_ptr<const imgproc::Image> DecodedOriginal::View(int width,
                                                            int height) const {
  // The first caller's size is fixed for the object's life. Callers arriving meanwhile block until
  // the view is made, and call_once orders that write before their reads, so view_ needs no lock
  // afterwards.
  std::call_once(view_once_, [&] {
    view_ = std::make_shared<const imgproc::Image>(
        imgproc::ResampleCatmullRom(image_, width, height));
  });
  if (view_->width != width || view_->height != height) return nullptr;
  return view_;
}

base::Result<CompressedImage> CompressImage(DocImage& img, int quality,
                                            int width, int height, bool gray,
                                            const PresetParams& params,
                                            const OriginalSource& source) {
  const imgproc::Format format = OutFormatFor(img, params);
  const double reading = ReadingWidth(img);
  const imgproc::PaletteOptions palette = PaletteFor(img, reading);
  // Sizes come from the original's own size, so that a reduced decode below
  // gives the same result and view sizes as a full one.
  const bool known = img.orig_w > 0 && img.orig_h > 0;
  const imgproc::Size target =
      imgproc::TargetSize(img.orig_w, img.orig_h, width, height);
  const int view_w = imgproc::ViewWidthFor(img.orig_w, reading);
  // Keeps the original's proportions: 2000 x 1000 at a view width of 960 gives 480. The outer max
  // keeps a very flat picture at one row, and the inner one avoids dividing by zero when the size
  // was not measured.
  const int view_h = std::max(
      1, static_cast<int>(std::lround(static_cast<double>(view_w) * img.orig_h /
                                      std::max(1, img.orig_w))));
  // Nothing here looks finer than the result or the view, so a JPEG is
  // decoded no larger than they need (see DecodeOriginal). A shared copy
  // is the same pixels, decoded once for the plan runs of a job.
  const int min_w = std::max(target.width, view_w);
  const int min_h = std::max(target.height, view_h);
  std::shared_ptr<const DecodedOriginal> shared;
  imgproc::Image own;
  if (source) {
    auto got = source(img, min_w, min_h);
    if (!got)
      return base::WrapFail(got.error(),
                            base::Say("engine.decode_failed_prefix"));
    shared = std::move(*got);
  } else {
    auto decoded = DecodeOriginal(img, min_w, min_h);
    if (!decoded)
      return base::WrapFail(decoded.error(),
                            base::Say("engine.decode_failed_prefix"));
    own = std::move(*decoded);
  }
  // Refers to `own` when nothing is shared. Once `own` is emptied further down, this reference
  // names an empty image, and only orig_view may be used.
  const imgproc::Image& original = shared ? shared->image() : own;
  // True when the decoder stopped between the full and the target size, such as 4000 wide decoded
  // at 2000 for a target of 1200. A full-size decode, or one that landed on the target, takes the
  // other branch with the caller's bounds.
  const bool reduced =
      known &&
      (original.width != target.width || original.height != target.height) &&
      original.width != img.orig_w;
  imgproc::CompressResult r;
  if (reduced) {
    // The rest of the way to the result's size with the resampler.
    r = imgproc::CompressDecoded(
        imgproc::ResampleCatmullRom(original, target.width, target.height),
        img.orig_bytes, 0, 0, quality, gray, format, palette);
  } else {
    r = imgproc::CompressDecoded(original, img.orig_bytes, width, height,
                                 quality, gray, format, palette);
  }
  if (!r.data) return tl::unexpected(r.data.error());
  // Both pictures are scaled to the view size once, for the comparison and
  // the crops alike, and each full-size copy goes as soon as its view
  // exists, so that at most one of them is held with the two views. A
  // shared original stays while other runs may come for it (their tasks
  // reserve it too); its view is made once for all of them.
  std::shared_ptr<const imgproc::Image> shared_view;
  imgproc::Image orig_scaled;
  const imgproc::Image* orig_view = &original;
  if (r.changed && known &&
      (original.width != view_w || original.height != view_h)) {
    // Null when another run asked for a different view size first; this run then scales a copy of
    // its own.
    if (shared) shared_view = shared->View(view_w, view_h);
    if (shared_view) {
      orig_view = shared_view.get();
    } else {
      orig_scaled = imgproc::ResampleCatmullRom(original, view_w, view_h);
      if (!shared) own = imgproc::Image();
      orig_view = &orig_scaled;
    }
  }
  CompressedImage out;
  out.data = std::move(*r.data);
  out.format = r.format;
  out.quantized = r.quantized;
  // Decodes the new bytes again, so that the measurements show what the encoder really produced.
  imgproc::DecodeResult decoded = imgproc::Decode(out.data);
  if (!decoded.image) return out;  // kept without a measurement
  imgproc::Image& now = *decoded.image;
  out.width = now.width;
  out.height = now.height;
  // The metric and both loss flags read `now` at its own size, so they must come before it is
  // emptied below.
  img.new_metric = imgproc::MeasureQuality(now, img.display_w);
  if (r.changed) {
    out.lost_alpha = img.classify.has_alpha && imgproc::IsOpaque(now);
    out.lost_color = img.classify.has_color_marks &&
                     now.kind == imgproc::Image::Kind::kGray8;
    imgproc::Image now_scaled;
    const imgproc::Image* now_view = &now;
    if (known && (now.width != view_w || now.height != view_h)) {
      now_scaled = imgproc::ResampleCatmullRom(now, view_w, view_h);
      now = imgproc::Image();
      now_view = &now_scaled;
    }
    out.view = imgproc::CompareAtView(*orig_view, *now_view, reading);
    out.crops = imgproc::MakeDetailCrops(*orig_view, *now_view, reading);
    out.compared = true;
  }
  return out;
}

bool GrayAllowed(const DocImage& img, const PresetParams& params) {
  return params.grayscale_doc && img.kind == imgproc::Class::kDocument &&
         img.classify.is_grayscale && !img.classify.has_color_marks;
}

namespace {

// The default serves photos. kUnknown would land there too, but CompressOne turns it away before
// asking.
int QualityFor(imgproc::Class c, const PresetParams& params) {
  switch (c) {
    case imgproc::Class::kDocument:
      return params.quality_doc;
    case imgproc::Class::kScreenshot:
      return params.quality_screen;
    default:
      return params.quality_photo;
  }
}

}  // namespace

// Picks quality, width bound and gray from the class, lets CompressImage do the work, then fills
// the report row. Call it on a private copy, since it writes the new_* fields and `changed`.
std::optional<imgproc::QualityReportItem> DocImage::CompressOne(
    const PresetParams& params, const OriginalSource& source) {
  if (orig_bytes.empty() || kind == imgproc::Class::kUnknown)
    return std::nullopt;
  const int quality = QualityFor(kind, params);
  const bool is_doc = kind == imgproc::Class::kDocument;
  const imgproc::Size size = ComputeTargetSize(*this, params);
  const bool gray = GrayAllowed(*this, params);
  auto compressed = CompressImage(*this, quality, size.width, size.height, gray,
                                  params, source);
  // An error, an empty result and unchanged bytes all mean the picture stays. The error itself is
  // dropped here, and new_metric may already be set although `changed` is still false.
  if (!compressed || compressed->data.empty() ||
      compressed->data == orig_bytes) {
    return std::nullopt;
  }
  // The data moves out here, so the sizes below are taken from new_bytes and no longer from
  // compressed->data.
  new_bytes = std::move(compressed->data);
  new_format = compressed->format;
  new_w = compressed->width;
  new_h = compressed->height;
  changed = true;

  imgproc::QualityReportItem item;
  if (info) {
    item.image_name = info->media_name;
    item.caption = info->caption;
    item.page = info->page;
  }
  item.kind = kind;
  item.orig_format = format;
  item.new_format = new_format;
  item.orig_size = static_cast<int64_t>(orig_bytes.size());
  item.new_size = static_cast<int64_t>(new_bytes.size());
  item.orig_w = orig_w;
  item.orig_h = orig_h;
  item.new_w = new_w;
  item.new_h = new_h;
  item.display_w = display_w;
  // From 2,000,000 to 500,000 bytes gives 75. A result larger than the original shows 0 instead of
  // a negative share. The divisor is not zero because empty orig_bytes returned at the top.
  item.compress_pct =
      std::max(0.0, (1 - static_cast<double>(item.new_size) /
                             static_cast<double>(item.orig_size)) *
                        100);
  item.orig_metric = orig_metric;
  item.new_metric = new_metric;
  item.is_doc = is_doc;
  // Without a comparison these fields keep their defaults, and Assess sees them that way.
  if (compressed->compared) {
    item.compared = true;
    item.view_width = compressed->view.view_width;
    item.view_loss = compressed->view.loss;
    item.view_detail = compressed->view.detail;
    item.view_print = compressed->view.print;
    item.lost_alpha = compressed->lost_alpha;
    item.lost_color = compressed->lost_color;
    item.crops = std::move(compressed->crops);
  }
  item.text_height = classify.text_height;
  // Assess judges from the row alone, so each field it may read has to be filled before this call.
  imgproc::Assessment a = imgproc::Assess(item);
  item.risk = a.risk;
  item.reasons = std::move(a.reasons);
  // Must follow the move of a.reasons, which would overwrite a phrase added earlier. The flag is
  // set after the assessment and so does not affect the risk level.
  if (compressed->quantized) {
    item.quantized = true;
    item.reasons.push_back(base::Say("quality.quantized"));
  }
  return item;
}

}  // namespace planner
