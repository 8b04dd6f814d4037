// Picture layer figures: the Catmull-Rom resampler, the metadata strippers,
// and the whole re-encoding of a 12-megapixel photo (decode, shrink to 1600
// pixels wide, encode) against TurboJPEG's own decode of the original plus
// encode of the result. The photo is the largest JPEG of the corpus deck
// poi_KEY02.pptx stretched to 4000 × 3000 with added grain, or a synthetic
// one when the corpus is absent. Times are CPU times of the running thread
// (the machine is shared). Run with PT_SOURCE_DIR set to the source folder
// so that the corpus is found.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "imgproc/compress.h"
#include "imgproc/decode.h"
#include "imgproc/image.h"
#include "imgproc/resample.h"
#include "imgproc/stripmeta.h"
#include "ooxml/zipio.h"
#include "testing/package.h"

namespace {

using imgproc::Image;

constexpr int kPhotoW = 4000, kPhotoH = 3000;
constexpr int kShrinkW = 1600;
constexpr int kQuality = 85;

double ThreadSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

void AddGrain(Image& img, int amplitude) {
  std::minstd_rand rng(7);
  for (size_t i = 0; i < img.pix.size(); ++i) {
    if (img.Channels() == 4 && i % 4 == 3) continue;
    int v =
        img.pix[i] + static_cast<int>(rng() % (2 * amplitude + 1)) - amplitude;
    img.pix[i] = static_cast<uint8_t>(std::clamp(v, 0, 255));
  }
}

std::string EncodeJpeg(const Image& img, int quality) {
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, img.pix.data(), img.width, 0, img.height, TJPF_RGBX, &buf,
              &size, TJSAMP_420, quality, 0);
  std::string out(reinterpret_cast<char*>(buf), size);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

// The largest JPEG inside the corpus deck, or "".
std::string CorpusPhoto() {
  const std::string dir = testing_util::CorpusDir();
  if (dir.empty()) return "";
  auto zip = ooxml::ZipReader::Open(dir + "/pptx/poi_KEY02.pptx");
  if (!zip) return "";
  std::string best;
  for (const auto& e : zip->entries()) {
    if (e.name.rfind("ppt/media/", 0) != 0) continue;
    auto data = zip->Read(e);
    if (data && imgproc::DetectFormat(*data) == imgproc::Format::kJpeg &&
        data->size() > best.size()) {
      best = std::move(*data);
    }
  }
  return best;
}

Image SyntheticPhoto() {
  Image img = Image::Make(Image::Kind::kNRGBA8, kPhotoW, kPhotoH);
  for (int y = 0; y < kPhotoH; ++y) {
    for (int x = 0; x < kPhotoW; ++x) {
      uint8_t* p = &img.pix[(static_cast<size_t>(y) * kPhotoW + x) * 4];
      p[0] = static_cast<uint8_t>(128 + 100 * std::sin(x * 0.003 + y * 0.001));
      p[1] = static_cast<uint8_t>(128 + 90 * std::sin(y * 0.004) *
                                            std::cos(x * 0.002));
      p[2] = static_cast<uint8_t>(x * 255 / kPhotoW);
      p[3] = 255;
    }
  }
  return img;
}

// A 12-megapixel camera-like JPEG (quality 92, 4:2:0), made once.
const std::string& Photo12MP() {
  static const std::string jpeg = [] {
    Image img;
    std::string corpus = CorpusPhoto();
    if (!corpus.empty()) {
      auto d = imgproc::Decode(corpus);
      if (d.image)
        img = imgproc::ResampleCatmullRom(*d.image, kPhotoW, kPhotoH);
    }
    if (img.Empty()) img = SyntheticPhoto();
    AddGrain(img, 6);
    return EncodeJpeg(img, 92);
  }();
  return jpeg;
}

Image NoiseImage(Image::Kind kind, int w, int h) {
  Image img = Image::Make(kind, w, h);
  std::minstd_rand rng(1);
  for (auto& b : img.pix) b = static_cast<uint8_t>(rng() >> 7);
  if (kind == Image::Kind::kNRGBA8) {
    for (size_t i = 3; i < img.pix.size(); i += 4) img.pix[i] = 255;
  }
  return img;
}

// Catmull-Rom from 4000 × 3000 to the given width; args: kind, width, simd.
void BM_Resample(benchmark::State& state) {
  const auto kind = static_cast<Image::Kind>(state.range(0));
  const int w = static_cast<int>(state.range(1));
  const int h = static_cast<int>(static_cast<int64_t>(w) * kPhotoH / kPhotoW);
  imgproc::SetResampleSimdForTesting(state.range(2) != 0);
  Image src = NoiseImage(kind, kPhotoW, kPhotoH);
  for (auto _ : state) {
    Image out = imgproc::ResampleCatmullRom(src, w, h);
    benchmark::DoNotOptimize(out.pix.data());
  }
  imgproc::SetResampleSimdForTesting(true);
  state.counters["input_MP/s"] =
      benchmark::Counter(kPhotoW * kPhotoH / 1e6 * state.iterations(),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Resample)
    ->ArgNames({"kind", "w", "simd"})
    ->Args({static_cast<int>(Image::Kind::kNRGBA8), 1600, 1})
    ->Args({static_cast<int>(Image::Kind::kNRGBA8), 160, 1})
    ->Args({static_cast<int>(Image::Kind::kGray8), 1600, 1})
    ->Args({static_cast<int>(Image::Kind::kNRGBA8), 1600, 0})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

// The figure that matters: Compress (decode + shrink + encode) against
// TurboJPEG decoding the original into a reused buffer and encoding the
// 1600-pixel result into a reused buffer, both timed in every iteration.
void BM_CompressVsTurboJPEG(benchmark::State& state) {
  const std::string& jpeg = Photo12MP();
  auto first = imgproc::Compress(jpeg, kShrinkW, 0, kQuality, false,
                                 imgproc::Format::kJpeg);
  if (!first.data || !first.changed) {
    state.SkipWithError("Compress did not shrink the photo");
    return;
  }
  auto small = imgproc::Decode(*first.data);
  const Image& result = *small.image;

  tjhandle dec = tjInitDecompress();
  tjhandle enc = tjInitCompress();
  int w = 0, h = 0, subsamp = 0, cs = 0;
  tjDecompressHeader3(dec, reinterpret_cast<const unsigned char*>(jpeg.data()),
                      jpeg.size(), &w, &h, &subsamp, &cs);
  std::vector<unsigned char> pixels(static_cast<size_t>(w) * h * 4);
  unsigned long cap = tjBufSize(result.width, result.height, TJSAMP_420);
  unsigned char* out = tjAlloc(static_cast<int>(cap));

  double t_turbo = 0, t_ours = 0;
  for (auto _ : state) {
    double t0 = ThreadSeconds();
    tjDecompress2(dec, reinterpret_cast<const unsigned char*>(jpeg.data()),
                  jpeg.size(), pixels.data(), w, 0, h, TJPF_RGBA, 0);
    unsigned long size = cap;
    unsigned char* o = out;
    tjCompress2(enc, result.pix.data(), result.width, 0, result.height,
                TJPF_RGBX, &o, &size, TJSAMP_420, kQuality, TJFLAG_NOREALLOC);
    double t1 = ThreadSeconds();
    auto r = imgproc::Compress(jpeg, kShrinkW, 0, kQuality, false,
                               imgproc::Format::kJpeg);
    double t2 = ThreadSeconds();
    benchmark::DoNotOptimize(r.data);
    t_turbo += t1 - t0;
    t_ours += t2 - t1;
  }
  tjFree(out);
  tjDestroy(enc);
  tjDestroy(dec);
  const double n = static_cast<double>(state.iterations());
  state.counters["turbojpeg_ms"] = t_turbo / n * 1e3;
  state.counters["compress_ms"] = t_ours / n * 1e3;
  state.counters["ratio"] = t_ours / t_turbo;
  state.counters["input_MB"] = jpeg.size() / 1e6;
  state.counters["output_KB"] = first.data->size() / 1e3;
}
BENCHMARK(BM_CompressVsTurboJPEG)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// Where the time of Compress goes: Decode, the resampler, and Compress as a
// whole, for the same photo.
void BM_CompressSteps(benchmark::State& state) {
  const std::string& jpeg = Photo12MP();
  double t_decode = 0, t_resample = 0, t_compress = 0;
  for (auto _ : state) {
    double t0 = ThreadSeconds();
    auto d = imgproc::Decode(jpeg);
    double t1 = ThreadSeconds();
    Image r = imgproc::ResampleCatmullRom(*d.image, kShrinkW,
                                          kShrinkW * kPhotoH / kPhotoW);
    double t2 = ThreadSeconds();
    d.image->pix = {};
    r.pix = {};
    double t3 = ThreadSeconds();
    auto c = imgproc::Compress(jpeg, kShrinkW, 0, kQuality, false,
                               imgproc::Format::kJpeg);
    double t4 = ThreadSeconds();
    benchmark::DoNotOptimize(c.data);
    t_decode += t1 - t0;
    t_resample += t2 - t1;
    t_compress += t4 - t3;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["decode_ms"] = t_decode / n * 1e3;
  state.counters["resample_ms"] = t_resample / n * 1e3;
  state.counters["compress_ms"] = t_compress / n * 1e3;
}
BENCHMARK(BM_CompressSteps)->Unit(benchmark::kMillisecond)->Iterations(8);

// A camera-style JPEG with EXIF, XMP and ICC segments in front of the
// photo's scan.
std::string TaggedPhoto() {
  const std::string& jpeg = Photo12MP();
  auto seg = [](uint8_t marker, size_t payload) {
    std::string s = {'\xFF', static_cast<char>(marker),
                     static_cast<char>((payload + 2) >> 8),
                     static_cast<char>((payload + 2) & 0xFF)};
    return s + std::string(payload, 'm');
  };
  return jpeg.substr(0, 2) + seg(0xE1, 30000) + seg(0xE1, 12000) +
         seg(0xE2, 3000) + seg(0xED, 8000) + seg(0xFE, 100) + jpeg.substr(2);
}

void BM_StripJPEG(benchmark::State& state) {
  const std::string data = TaggedPhoto();
  for (auto _ : state) {
    auto r = imgproc::StripJPEGMeta(data);
    benchmark::DoNotOptimize(r.data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(data.size()) *
                          state.iterations());
}
BENCHMARK(BM_StripJPEG)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

// A 2000 × 2000 PNG photo (libpng's chunks of 8 KB) with text chunks.
void BM_StripPNG(benchmark::State& state) {
  Image img = NoiseImage(Image::Kind::kNRGBA8, 2000, 2000);
  std::string png;
  {
    // Keep it cheap to build: stored rows in one IDAT are enough for a
    // stripper, which never inflates.
    std::string raw;
    for (int y = 0; y < img.height; ++y) {
      raw += '\0';
      raw.append(reinterpret_cast<const char*>(&img.pix[y * img.Stride()]),
                 img.Stride());
    }
    uLongf bound = compressBound(raw.size());
    std::string z(bound, '\0');
    compress2(reinterpret_cast<Bytef*>(z.data()), &bound,
              reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 0);
    z.resize(bound);
    auto chunk = [](const std::string& type, const std::string& d) {
      std::string body = type + d;
      uint32_t crc =
          crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size());
      uint32_t len = d.size();
      std::string s = {static_cast<char>(len >> 24),
                       static_cast<char>(len >> 16),
                       static_cast<char>(len >> 8), static_cast<char>(len)};
      s += body;
      for (int sh : {24, 16, 8, 0}) s += static_cast<char>(crc >> sh);
      return s;
    };
    std::string ihdr = {0, 0, 0x07, '\xD0', 0, 0, 0x07, '\xD0', 8, 6, 0, 0, 0};
    png = std::string("\x89PNG\r\n\x1A\n", 8) + chunk("IHDR", ihdr) +
          chunk("tEXt", std::string("Author\0someone", 14)) +
          chunk("iTXt", std::string(5000, 'x'));
    for (size_t p = 0; p < z.size(); p += 8192)
      png += chunk("IDAT", z.substr(p, 8192));
    png += chunk("IEND", "");
  }
  if (!imgproc::StripPNGMeta(png).changed) {
    state.SkipWithError("nothing stripped");
    return;
  }
  for (auto _ : state) {
    auto r = imgproc::StripPNGMeta(png);
    benchmark::DoNotOptimize(r.data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(png.size()) *
                          state.iterations());
}
BENCHMARK(BM_StripPNG)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

// Every PNG picture of the corpus's packages, decoded once, re-encoded as PNG
// at its own size: the CPU time, and the bytes the results hold (counter
// "out_bytes"; "in_bytes" is what the packages held).
void BM_EncodeCorpusPNG(benchmark::State& state) {
  const std::string dir = testing_util::CorpusDir();
  if (dir.empty()) {
    state.SkipWithError("no corpus");
    return;
  }
  std::vector<std::pair<Image, std::string>> pictures;
  for (const auto& f : std::filesystem::recursive_directory_iterator(dir)) {
    auto zip = ooxml::ZipReader::Open(f.path().string());
    if (!f.is_regular_file() || !zip) continue;
    for (const auto& e : zip->entries()) {
      if (!e.name.ends_with(".png")) continue;
      auto data = zip->Read(e);
      if (!data) continue;
      auto d = imgproc::Decode(*data);
      if (d.image) pictures.emplace_back(std::move(*d.image), std::move(*data));
    }
  }
  int64_t in = 0, out = 0;
  for (auto _ : state) {
    in = out = 0;
    for (const auto& [img, data] : pictures) {
      // Arg 1: as for a screenshot read at half its width, which may be
      // quantised to a palette.
      const imgproc::PaletteOptions palette{.quantize = state.range(0) == 1,
                                            .display_width = img.width / 2.0};
      auto r = imgproc::CompressDecoded(img, data, 0, 0, 0, false,
                                        imgproc::Format::kPng, palette);
      in += static_cast<int64_t>(data.size());
      // The result keeps the original when the encoding is not smaller.
      out += r.data ? static_cast<int64_t>(r.data->size()) : 0;
    }
  }
  state.counters["pictures"] = static_cast<double>(pictures.size());
  state.counters["in_bytes"] = static_cast<double>(in);
  state.counters["out_bytes"] = static_cast<double>(out);
}
BENCHMARK(BM_EncodeCorpusPNG)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->MeasureProcessCPUTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
