// The run log's hot paths: one line logged, and the page's 200-line JSON
// view of a full ring over a real socket.
#include <benchmark/benchmark.h>

#include "guiweb/runlog.h"
#include "guiweb/server.h"
#include "testing/testing.h"

namespace {

void BM_Logf(benchmark::State& state) {
  testing_util::ScopedTempDir tmp;
  guiweb::ResetRunLogForTesting();
  guiweb::initLogFile();
  int i = 0;
  for (auto _ : state) guiweb::logf("任务 j{} 方案[{}] 压缩中 {}/{}", 42, "均衡", ++i, 100);
  guiweb::ResetRunLogForTesting();
}
BENCHMARK(BM_Logf);

void BM_LogView200(benchmark::State& state) {
  testing_util::ScopedTempDir tmp;
  guiweb::ResetRunLogForTesting();
  auto server = guiweb::Start(0);
  for (int i = 0; i < 800; ++i) {
    guiweb::logf("任务 j{} 方案[均衡] 第 {} 张图片已压缩 image{}.png 1.2 MB → 300 KB", 7, i, i);
  }
  int port = (*server)->Port();
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = testing_util::Get(port, "/api/log?n=200");
    bytes += r.body.size();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  guiweb::ResetRunLogForTesting();
}
BENCHMARK(BM_LogView200);

}  // namespace

BENCHMARK_MAIN();
