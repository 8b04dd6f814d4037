// Presets and what happens to one picture: classification once, the output
// format and width rules, compression and its report row.
#include "planner/planner.h"

#include <cmath>
#include <utility>

#include "imgproc/decode.h"
#include "imgproc/formats.h"
#include "ooxml/package_kinds.h"

namespace planner {

std::string_view String(Preset p) {
  switch (p) {
    case PresetClarity:
      return "方案1-清晰优先";
    case PresetBalanced:
      return "方案2-均衡推荐";
    case PresetExtreme:
      return "方案3-极限压缩";
  }
  return "?";
}

presetParams paramsFor(Preset p) {
  switch (p) {
    case PresetClarity:
      return {92, 82, 88, 2.5, 1.8, 2.0, 900, true, false, true, false};
    case PresetBalanced:
      return {88, 74, 84, 2.0, 1.4, 1.6, 800, true, false, true, false};
    default:
      return {80, 62, 76, 1.5, 1.1, 1.3, 700, true, false, true, false};
  }
}

base::Status ClassifyImage(DocImage& img) {
  imgproc::DecodeResult decoded = imgproc::Decode(img.OrigBytes);
  if (!decoded.image)
    return base::WrapFail(decoded.image.error(), "解码失败: ");
  const imgproc::Image& pic = *decoded.image;
  img.Format = decoded.format;
  img.Classify = imgproc::Classify(pic);
  img.Class = img.Classify.Class;
  img.origW = pic.width;
  img.origH = pic.height;
  img.OrigMetric = imgproc::MeasureQuality(pic, img.DisplayW);
  return {};
}

imgproc::Format outFormatFor(const DocImage& img, const presetParams& params) {
  const imgproc::FormatInfo* format = imgproc::FindFormat(img.Format);
  switch (format != nullptr ? format->replace : imgproc::Replace::kNever) {
    case imgproc::Replace::kAsJPEG:
      return imgproc::FormatJPEG;
    case imgproc::Replace::kAsPNGOrJPEG: {
      const bool lossy_class =
          img.Class == imgproc::ClassDocument ||
          img.Class == imgproc::ClassPhoto ||
          (img.Class == imgproc::ClassScreenshot && params.forceMode);
      if (params.pngToJPEG && !img.Classify.HasAlpha && lossy_class) {
        return imgproc::FormatJPEG;
      }
      return imgproc::FormatPNG;
    }
    case imgproc::Replace::kNever:
      break;
  }
  return img.Format;
}

double ReadingWidth(const DocImage& img) {
  if (img.DisplayW <= 0) return 0;
  const ooxml::PackageKind* kind =
      img.Info ? ooxml::KindOfPart(img.Info->ZipPath) : nullptr;
  return kind != nullptr && kind->slides ? img.DisplayW * kFullScreenScale
                                         : img.DisplayW;
}

imgproc::Size computeTargetSize(const DocImage& img,
                                const presetParams& params) {
  const double shown = ReadingWidth(img);
  if (img.origW < 1 || shown <= 0) return {};
  double t = 0;
  switch (img.Class) {
    case imgproc::ClassDocument:
      t = std::max(shown * params.scaleDoc,
                   static_cast<double>(params.minDocWidth));
      break;
    case imgproc::ClassPhoto:
      t = shown * params.scalePhoto;
      break;
    default:
      t = shown * params.scaleScreen;
  }
  const double w = std::floor(t + 0.5);
  if (w >= img.origW) return {};  // never enlarged
  return {static_cast<int>(w), 0};
}

base::Result<CompressedImage> CompressImage(DocImage& img, int quality,
                                            int width, int height, bool gray,
                                            const presetParams& params) {
  const imgproc::Format format = outFormatFor(img, params);
  imgproc::DecodeResult original = imgproc::Decode(img.OrigBytes);
  if (!original.image)
    return base::WrapFail(original.image.error(), "解码失败: ");
  imgproc::CompressResult r = imgproc::CompressDecoded(
      *original.image, img.OrigBytes, width, height, quality, gray, format);
  if (!r.data) return tl::unexpected(r.data.error());
  CompressedImage out;
  out.data = std::move(*r.data);
  out.format = r.format;
  imgproc::DecodeResult decoded = imgproc::Decode(out.data);
  if (!decoded.image) return out;  // kept without a measurement
  const imgproc::Image& now = *decoded.image;
  out.width = now.width;
  out.height = now.height;
  img.NewMetric = imgproc::MeasureQuality(now, img.DisplayW);
  if (r.changed) {
    out.view = imgproc::CompareAtView(*original.image, now, ReadingWidth(img));
    out.compared = true;
    out.lost_alpha = img.Classify.HasAlpha && imgproc::IsOpaque(now);
    out.lost_color =
        img.Classify.HasColorMarks && now.kind == imgproc::Image::Kind::kGray8;
  }
  return out;
}

bool GrayAllowed(const DocImage& img, const presetParams& params) {
  return params.grayscaleDoc && img.Class == imgproc::ClassDocument &&
         img.Classify.IsGrayscale && !img.Classify.HasColorMarks;
}

namespace {

int QualityFor(imgproc::Class c, const presetParams& params) {
  switch (c) {
    case imgproc::ClassDocument:
      return params.qualityDoc;
    case imgproc::ClassScreenshot:
      return params.qualityScreen;
    default:
      return params.qualityPhoto;
  }
}

}  // namespace

std::optional<imgproc::QualityReportItem> DocImage::compressOne(
    const presetParams& params) {
  if (OrigBytes.empty() || Class == imgproc::ClassUnknown) return std::nullopt;
  const int quality = QualityFor(Class, params);
  const bool is_doc = Class == imgproc::ClassDocument;
  const imgproc::Size size = computeTargetSize(*this, params);
  const bool gray = GrayAllowed(*this, params);
  auto compressed =
      CompressImage(*this, quality, size.width, size.height, gray, params);
  if (!compressed || compressed->data.empty() ||
      compressed->data == OrigBytes) {
    return std::nullopt;
  }
  NewBytes = std::move(compressed->data);
  NewFormat = compressed->format;
  NewW = compressed->width;
  NewH = compressed->height;
  Changed = true;

  imgproc::QualityReportItem item;
  if (Info) {
    item.ImageName = Info->MediaName;
    item.Caption = Info->Caption;
    item.Page = Info->Page;
  }
  item.Class = Class;
  item.OrigFormat = Format;
  item.NewFormat = NewFormat;
  item.OrigSize = static_cast<int64_t>(OrigBytes.size());
  item.NewSize = static_cast<int64_t>(NewBytes.size());
  item.OrigW = origW;
  item.OrigH = origH;
  item.NewW = NewW;
  item.NewH = NewH;
  item.DisplayW = DisplayW;
  item.CompressPct =
      std::max(0.0, (1 - static_cast<double>(item.NewSize) /
                             static_cast<double>(item.OrigSize)) *
                        100);
  item.OrigMetric = OrigMetric;
  item.NewMetric = NewMetric;
  item.IsDoc = is_doc;
  if (compressed->compared) {
    item.Compared = true;
    item.ViewWidth = compressed->view.ViewWidth;
    item.ViewLoss = compressed->view.Loss;
    item.ViewDetail = compressed->view.Detail;
    item.ViewPrint = compressed->view.Print;
    item.LostAlpha = compressed->lost_alpha;
    item.LostColor = compressed->lost_color;
  }
  item.TextHeight = Classify.TextHeight;
  imgproc::Assessment a = imgproc::Assess(item);
  item.Risk = a.Risk;
  item.Reasons = std::move(a.Reasons);
  return item;
}

}  // namespace planner
