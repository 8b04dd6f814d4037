// Classification and quality measurement of a 24-megapixel picture
// (6000 x 4000), as the preparation and every plan run do once per picture.
// Compare with the JPEG decode of such a picture, about 90 ms here:
// MeasureQuality should cost a small fraction of it, Classify about one
// resampling pass.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>

#include "imgproc/classify.h"
#include "imgproc/image.h"
#include "imgproc/quality.h"

namespace {

constexpr int kW = 6000, kH = 4000;

// A photo-like colour picture: smooth colour fields with fine texture.
const imgproc::Image& Photo24MP() {
  static const imgproc::Image img = [] {
    imgproc::Image im =
        imgproc::Image::Make(imgproc::Image::Kind::kNRGBA8, kW, kH);
    uint32_t seed = 12345;
    uint8_t* p = im.pix.data();
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x, p += 4) {
        seed = seed * 1664525u + 1013904223u;
        const int n = static_cast<int>(seed >> 27);  // 0..31
        p[0] = static_cast<uint8_t>((x * 255 / kW + n) & 0xff);
        p[1] = static_cast<uint8_t>((y * 255 / kH + n) & 0xff);
        p[2] = static_cast<uint8_t>(((x + y) / 40 + n) & 0xff);
        p[3] = 255;
      }
    }
    return im;
  }();
  return img;
}

// A gray scan of the same size: paper with lines of text strokes.
const imgproc::Image& Scan24MP() {
  static const imgproc::Image img = [] {
    imgproc::Image im =
        imgproc::Image::Make(imgproc::Image::Kind::kGray8, kW, kH);
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        const bool ink = (y % 60) < 30 && (x % 23) < 3 && (x / 97) % 5 != 0;
        im.pix[static_cast<size_t>(y) * kW + x] = ink ? 30 : 235;
      }
    }
    return im;
  }();
  return img;
}

void BM_ClassifyPhoto24MP(benchmark::State& state) {
  const imgproc::Image& img = Photo24MP();
  for (auto _ : state) {
    benchmark::DoNotOptimize(imgproc::Classify(img));
  }
}
BENCHMARK(BM_ClassifyPhoto24MP)->Unit(benchmark::kMillisecond);

void BM_ClassifyScan24MP(benchmark::State& state) {
  const imgproc::Image& img = Scan24MP();
  for (auto _ : state) {
    benchmark::DoNotOptimize(imgproc::Classify(img));
  }
}
BENCHMARK(BM_ClassifyScan24MP)->Unit(benchmark::kMillisecond);

void BM_MeasureQualityPhoto24MP(benchmark::State& state) {
  const imgproc::Image& img = Photo24MP();
  for (auto _ : state) {
    benchmark::DoNotOptimize(imgproc::MeasureQuality(img, 800));
  }
}
BENCHMARK(BM_MeasureQualityPhoto24MP)->Unit(benchmark::kMillisecond);

void BM_MeasureQualityScan24MP(benchmark::State& state) {
  const imgproc::Image& img = Scan24MP();
  for (auto _ : state) {
    benchmark::DoNotOptimize(imgproc::MeasureQuality(img, 800));
  }
}
BENCHMARK(BM_MeasureQualityScan24MP)->Unit(benchmark::kMillisecond);

// A tall picture keeps more rows: 1000 x 24000 is read on a 400 x 9600
// grid.
void BM_MeasureQualityTall(benchmark::State& state) {
  static const imgproc::Image img = [] {
    imgproc::Image im =
        imgproc::Image::Make(imgproc::Image::Kind::kNRGBA8, 1000, 24000);
    for (size_t i = 0; i < im.pix.size(); ++i) {
      im.pix[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
    }
    return im;
  }();
  for (auto _ : state) {
    benchmark::DoNotOptimize(imgproc::MeasureQuality(img, 0));
  }
}
BENCHMARK(BM_MeasureQualityTall)->Unit(benchmark::kMillisecond);

// A replaced scan compared with its original at the reading size of an A4
// page shown 605 pixels wide (view 1210 pixels): the cost a plan run adds
// to each replaced picture.
void BM_CompareAtViewScan24MP(benchmark::State& state) {
  static const imgproc::Image result = imgproc::ResampleCatmullRom(Scan24MP(), 1210, 807);
  for (auto _ : state) {
    benchmark::DoNotOptimize(imgproc::CompareAtView(Scan24MP(), result, 605));
  }
}
BENCHMARK(BM_CompareAtViewScan24MP)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
