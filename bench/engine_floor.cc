// The libjpeg-turbo floor of the engine benchmark (engine_bench.sh): what the
// pictures of a run would cost with nothing but one decode of each original
// and one encode per result at its final size.
//
//   engine_floor DECK.pptx REPORT_DIR...
//
// Each REPORT_DIR holds a run's "quality_report.json"; its output_path names
// the result package. Per original: one decode into a reused buffer
// (TurboJPEG for JPEG; PNG originals, which TurboJPEG cannot read, through
// libpng's simplified reader). Per report row: the result picture is decoded
// untimed from the result package and encoded once with tjCompress2 at the
// quality its preset gives its class (4:2:0 RGBX, or gray when the result is
// gray, as the engine encodes). Every operation is timed in thread CPU time,
// best of two. Also prints the workers Prepare uses for this deck in the
// modes balanced and all (as papertrim-cli requests them).
//
// Prints key=value lines (milliseconds).
#include <png.h>
#include <time.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "ooxml/ooxmlpath.h"
#include "ooxml/zipio.h"
#include "planner/engine.h"
#include "planner/planner.h"

namespace {

double CpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 +
         static_cast<double>(ts.tv_nsec) / 1e6;
}

// Best of two runs of `fn`, thread CPU milliseconds.
template <typename Fn>
double BestOfTwo(Fn&& fn) {
  double best = 1e300;
  for (int i = 0; i < 2; ++i) {
    const double t0 = CpuMs();
    if (!fn()) return -1;
    best = std::min(best, CpuMs() - t0);
  }
  return best;
}

struct Tj {
  tjhandle h;
  explicit Tj(bool compress)
      : h(compress ? tjInitCompress() : tjInitDecompress()) {}
  ~Tj() { tjDestroy(h); }
  Tj(const Tj&) = delete;
  Tj& operator=(const Tj&) = delete;
};

std::string Stem(std::string_view name) {
  const std::string base(base::BaseNameOf(name));
  const size_t dot = base.rfind('.');
  return dot == std::string::npos ? base : base.substr(0, dot);
}

int QualityFor(imgproc::Class cls, const planner::PresetParams& p) {
  switch (cls) {
    case imgproc::Class::kDocument:
      return p.quality_doc;
    case imgproc::Class::kScreenshot:
      return p.quality_screen;
    default:
      return p.quality_photo;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DECK.pptx REPORT_DIR...\n", argv[0]);
    return 2;
  }
  auto deck = ooxml::ZipReader::Open(argv[1]);
  if (!deck) {
    std::fprintf(stderr, "%s: %s\n", argv[1], deck.error().message().c_str());
    return 1;
  }

  // One decode per original.
  Tj dec(false);
  std::vector<unsigned char> buf;
  double decode_jpeg = 0, decode_png = 0;
  int originals = 0;
  for (const ooxml::ZipEntry& e : deck->entries()) {
    if (!e.name.starts_with("ppt/media/")) continue;
    auto data = deck->Read(e);
    if (!data) return 1;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data->data());
    ++originals;
    if (ooxml::LowerExt(e.name) == "png") {
      decode_png += BestOfTwo([&] {
        png_image pi{};
        pi.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_memory(&pi, bytes, data->size()))
          return false;
        pi.format = PNG_FORMAT_RGBA;
        buf.resize(PNG_IMAGE_SIZE(pi));
        return png_image_finish_read(&pi, nullptr, buf.data(), 0, nullptr) != 0;
      });
    } else {
      decode_jpeg += BestOfTwo([&] {
        int w = 0, h = 0, sub = 0, cs = 0;
        if (tjDecompressHeader3(dec.h, bytes, data->size(), &w, &h, &sub,
                                &cs) != 0)
          return false;
        buf.resize(static_cast<size_t>(w) * h * 4);
        return tjDecompress2(dec.h, bytes, data->size(), buf.data(), w, 0, h,
                             TJPF_RGBX, 0) == 0;
      });
    }
  }

  // One encode per result picture, per report.
  Tj enc(true);
  unsigned char* out = nullptr;
  unsigned long out_cap = 0;
  std::printf("originals=%d\ndecode_jpeg_ms=%.0f\ndecode_png_ms=%.0f\n",
              originals, decode_jpeg, decode_png);
  for (int a = 2; a < argc; ++a) {
    const std::string dir = argv[a];
    auto text = base::ReadFile(dir + "/quality_report.json");
    if (!text) {
      std::fprintf(stderr, "%s: %s\n", dir.c_str(),
                   text.error().message().c_str());
      return 1;
    }
    const base::Json report = base::Json::parse(*text, nullptr, false);
    if (report.is_discarded()) return 1;
    const auto preset =
        static_cast<planner::Preset>(report["Preset"].get<int>());
    const planner::PresetParams params = planner::ParamsFor(preset);
    auto result =
        ooxml::ZipReader::Open(report["OutputPath"].get<std::string>());
    if (!result) return 1;
    std::map<std::string, const ooxml::ZipEntry*> by_stem;
    for (const ooxml::ZipEntry& e : result->entries()) {
      if (e.name.starts_with("ppt/media/")) by_stem[Stem(e.name)] = &e;
    }
    double encode = 0;
    int encoded = 0, not_jpeg = 0;
    for (const base::Json& item : report["Items"]) {
      auto it = by_stem.find(Stem(item["ImageName"].get<std::string>()));
      if (it == by_stem.end() || item["NewFormat"].get<int>() !=
                                     static_cast<int>(imgproc::Format::kJpeg)) {
        ++not_jpeg;
        continue;
      }
      auto data = result->Read(*it->second);
      if (!data) return 1;
      const auto* bytes = reinterpret_cast<const unsigned char*>(data->data());
      int w = 0, h = 0, sub = 0, cs = 0;
      if (tjDecompressHeader3(dec.h, bytes, data->size(), &w, &h, &sub, &cs) !=
          0)
        return 1;
      const bool gray = sub == TJSAMP_GRAY;
      buf.resize(static_cast<size_t>(w) * h * 4);
      if (tjDecompress2(dec.h, bytes, data->size(), buf.data(), w, 0, h,
                        gray ? TJPF_GRAY : TJPF_RGBX, 0) != 0) {
        return 1;
      }
      const unsigned long need =
          tjBufSize(w, h, gray ? TJSAMP_GRAY : TJSAMP_420);
      if (need > out_cap) {
        tjFree(out);
        out = tjAlloc(static_cast<int>(need));
        out_cap = need;
      }
      const int quality = QualityFor(
          static_cast<imgproc::Class>(item["Class"].get<int>()), params);
      encode += BestOfTwo([&] {
        unsigned long size = out_cap;
        return tjCompress2(enc.h, buf.data(), w, 0, h,
                           gray ? TJPF_GRAY : TJPF_RGBX, &out, &size,
                           gray ? TJSAMP_GRAY : TJSAMP_420, quality,
                           TJFLAG_NOREALLOC) == 0;
      });
      ++encoded;
    }
    std::printf("encode_ms_%d=%.0f\nencoded_%d=%d\nnot_jpeg_%d=%d\n",
                static_cast<int>(preset), encode, static_cast<int>(preset),
                encoded, static_cast<int>(preset), not_jpeg);
  }
  tjFree(out);

  // As papertrim-cli asks Prepare: all logical processors for one preset,
  // a third of them each for three.
  const int cpus = planner::LogicalCpus();
  const int hw = static_cast<int>(std::thread::hardware_concurrency());
  std::printf(
      "cpus=%d\nworkers_balanced=%d\nworkers_all=%d\nbig_slots_balanced=%d\n"
      "big_slots_all=%d\n",
      cpus, planner::EffectiveWorkers(0, cpus, true),
      planner::EffectiveWorkers(std::max(1, hw / 3), cpus, true),
      planner::BigImageSlots(planner::EffectiveWorkers(0, cpus, true)),
      planner::BigImageSlots(
          planner::EffectiveWorkers(std::max(1, hw / 3), cpus, true)));
  return 0;
}
