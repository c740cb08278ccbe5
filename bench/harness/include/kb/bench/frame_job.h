// One frame-sized job a Google Benchmark iteration, with the frame it writes kept from the
// optimiser (for the programs that link the harness with Google Benchmark).
#pragma once

#include <benchmark/benchmark.h>

namespace kb::bench {

template <typename Job>
void RunFrameJob(benchmark::State& state, void* out, Job job) {
  for (auto _ : state) {
    job();
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}

}  // namespace kb::bench

// A benchmark `name` whose iteration is `body`, writing the frame at `out`, timed in ms.
#define KB_FRAME_BENCH(name, out, body)                          \
  void name(benchmark::State& state) {                           \
    ::kb::bench::RunFrameJob(state, out, [] { body; });          \
  }                                                              \
  BENCHMARK(name)->Unit(benchmark::kMillisecond)
