// The run log's hot paths: one line logged, and the page's 200-line JSON
// view of a full ring over a real socket.
#include <benchmark/benchmark.h>

#include "server/runlog.h"
#include "server/server.h"
#include "testing/testing.h"

namespace {

void BM_Logf(benchmark::State& state) {
  testing_util::ScopedTempDir tmp;
  server::RunLog log;
  log.OpenFile();
  int i = 0;
  for (auto _ : state)
    log.Logf("任务 j{} 方案[{}] 压缩中 {}/{}", 42, "均衡", ++i, 100);
}
BENCHMARK(BM_Logf);

void BM_LogView200(benchmark::State& state) {
  testing_util::ScopedTempDir tmp;
  auto server = server::Start(0);
  for (int i = 0; i < 800; ++i) {
    (*server)->Log().Logf(
        "任务 j{} 方案[均衡] 第 {} 张图片已压缩 image{}.png 1.2 MB → 300 KB", 7,
        i, i);
  }
  int port = (*server)->Port();
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = testing_util::Get(port, "/api/log?n=200");
    bytes += r.body.size();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_LogView200);

}  // namespace

BENCHMARK_MAIN();
