// Compression engine figures on a picture-heavy Word document made in
// memory (scans, photos, screenshots and one scan above the 4 MiB big-picture
// line): the shared preparation, one plan run per preset, and the three
// presets at once on one Shared as the job runner starts them.
//
// Each benchmark reports the process's peak resident set (getrusage) so far;
// run one alone for its own peak, e.g.
//   build/bench_planner --benchmark_filter=RunOne/1
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "planner/pictures.h"
#include "planner/planner.h"
#include "testing/package.h"
#include "testing/testing.h"

namespace {

double PeakRSSMB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // kB on Linux
}

// The document, written once per process into a private folder.
struct Document {
  testing_util::ScopedTempDir tmp;
  std::string path;
  int pictures = 0;
  int64_t bytes = 0;

  Document() {
    using namespace planner_test;
    std::vector<Pic> pics;
    for (int i = 0; i < 8; ++i) {  // A4 scans at 200 dpi, shown 600 px wide
      pics.push_back({"scan" + std::to_string(i) + ".png",
                      Png(Scan(1654, 2339, i + 1)), 600, 848});
    }
    for (int i = 0; i < 8; ++i) {  // 6 MP photos, shown half a page wide
      pics.push_back({"photo" + std::to_string(i) + ".jpeg",
                      Jpeg(Photo(3000, 2000, i + 1), 92), 320, 213});
    }
    for (int i = 0; i < 4; ++i) {  // full-HD screenshots
      pics.push_back({"screen" + std::to_string(i) + ".png",
                      Png(Screen(1920, 1080)), 600, 338});
    }
    // A 300 dpi A4 scan: more than 4 MiB as PNG.
    pics.push_back({"bigscan.png", Png(Scan(2480, 3508, 99)), 600, 848});
    path = tmp.path() + "/heavy.docx";
    testing_util::WritePackage(path, PictureDocx(pics));
    pictures = static_cast<int>(pics.size());
    bytes = static_cast<int64_t>(std::filesystem::file_size(path));
  }
};

Document& Doc() {
  static Document* doc = new Document();
  return *doc;
}

std::shared_ptr<const planner::Shared> SharedDoc() {
  static std::shared_ptr<const planner::Shared> shared = [] {
    planner::Options opts;
    opts.input_path = Doc().path;
    auto s = planner::Prepare(opts);
    if (!s) {
      std::fprintf(stderr, "Prepare: %s\n", s.error().message().c_str());
      std::abort();
    }
    return *s;
  }();
  return shared;
}

void BM_Prepare(benchmark::State& state) {
  Document& doc = Doc();
  for (auto _ : state) {
    planner::Options opts;
    opts.input_path = doc.path;
    auto s = planner::Prepare(opts);
    if (!s) state.SkipWithError(s.error().message().c_str());
    benchmark::DoNotOptimize(s);
  }
  state.counters["pictures"] = doc.pictures;
  state.counters["doc_MB"] = static_cast<double>(doc.bytes) / 1e6;
  state.counters["peak_rss_MB"] = PeakRSSMB();
}
BENCHMARK(BM_Prepare)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

void BM_RunOne(benchmark::State& state) {
  auto shared = SharedDoc();
  const auto preset = static_cast<planner::Preset>(state.range(0));
  const std::string out =
      Doc().tmp.path() + "/out" + std::to_string(state.range(0)) + ".docx";
  int64_t new_size = 0;
  for (auto _ : state) {
    auto r = shared->RunOne(out, preset, false, {}, 0);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    new_size = r->new_doc_size;
  }
  state.counters["new_MB"] = static_cast<double>(new_size) / 1e6;
  state.counters["peak_rss_MB"] = PeakRSSMB();
}
BENCHMARK(BM_RunOne)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

// The three presets side by side, each on a thread of its own.
void BM_ThreeRunsAtOnce(benchmark::State& state) {
  auto shared = SharedDoc();
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int p = 0; p < 3; ++p) {
      threads.emplace_back([&, p] {
        auto r = shared->RunOne(
            Doc().tmp.path() + "/all" + std::to_string(p) + ".docx",
            static_cast<planner::Preset>(p), false, {}, 0);
        benchmark::DoNotOptimize(r);
      });
    }
    for (auto& t : threads) t.join();
  }
  state.counters["peak_rss_MB"] = PeakRSSMB();
}
BENCHMARK(BM_ThreeRunsAtOnce)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

// A target-size run: the search's sample compressions before the run.
void BM_RunOneTarget(benchmark::State& state) {
  auto shared = SharedDoc();
  for (auto _ : state) {
    auto r = shared->RunOne(Doc().tmp.path() + "/target.docx",
                            planner::Preset::kBalanced, false, {}, 2.0);
    benchmark::DoNotOptimize(r);
  }
  state.counters["peak_rss_MB"] = PeakRSSMB();
}
BENCHMARK(BM_RunOneTarget)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("peak RSS of the process: %.0f MB\n", PeakRSSMB());
  return 0;
}
