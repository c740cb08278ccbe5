// Converters at 1920 x 1080 side by side: reference, fast path, libyuv, memcpy. Ends with
// "bench: <name> <value>" lines: times in ms and the ratios between them.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kb/convert/paths.h"
#include "kb/tovix/mirror.h"

using namespace kb::convert;
using kb::tovix::SimdPath;

namespace {

constexpr int kW = 1920, kH = 1080;
// The scalers' job: a 1920 x 1080 frame to 1280 x 720, and 1280 x 720 up to 1920 x 1080.
constexpr int kSmallW = 1280, kSmallH = 720;

// Random bytes (the worst case for the colour conversion's exceptions), and a camera-like frame:
// smooth gradients with a little noise.
struct Frames {
  std::vector<uint8_t> yuy2, smooth, rgb32, out;
  Frames()
      : yuy2(static_cast<size_t>(kW) * kH * 4),
        smooth(static_cast<size_t>(kW) * kH * 2),
        rgb32(static_cast<size_t>(kW) * kH * 4),
        out(static_cast<size_t>(kW) * kH * 4) {
    std::mt19937 rng(7);
    for (auto& b : yuy2) b = static_cast<uint8_t>(rng());
    for (auto& b : rgb32) b = static_cast<uint8_t>(rng());
    for (int r = 0; r < kH; ++r) {
      for (int p = 0; p < kW / 2; ++p) {
        uint8_t* q = &smooth[(static_cast<size_t>(r) * kW / 2 + p) * 4];
        const int noise = static_cast<int>(rng() % 5) - 2;
        q[0] = static_cast<uint8_t>(16 + (p * 219) / (kW / 2) + noise);
        q[1] = static_cast<uint8_t>(64 + (r * 128) / kH);
        q[2] = static_cast<uint8_t>(16 + (p * 219) / (kW / 2) + noise / 2);
        q[3] = static_cast<uint8_t>(192 - (r * 128) / kH + (p * 32) / (kW / 2));
      }
    }
  }
};

Frames& F() {
  static Frames f;
  return f;
}

const ConvertRoutines& Ref() { return *RoutinesFor(SimdPath::kPlain); }
const ConvertRoutines& Fast() { return *RoutinesFor(kb::tovix::BestSimdPath()); }
// The path of x86-64 machines without AVX2.
const ConvertRoutines& Sse2() { return *RoutinesFor(SimdPath::kSSE2); }

template <typename Job>
void Run(benchmark::State& state, Job job) {
  for (auto _ : state) {
    job();
    benchmark::DoNotOptimize(F().out.data());
    benchmark::ClobberMemory();
  }
}

#define KB_BENCH(name, body)           \
  void name(benchmark::State& state) { \
    Run(state, [] { body; });          \
  }                                    \
  BENCHMARK(name)->Unit(benchmark::kMillisecond)->Repetitions(3)

// Colour conversion.
KB_BENCH(yuy2_to_rgb32_reference, Ref().convertYUY2ToRGB32(F().yuy2.data(), F().out.data(), kW, kH, kW));
KB_BENCH(yuy2_to_rgb32_fast, Fast().convertYUY2ToRGB32(F().yuy2.data(), F().out.data(), kW, kH, kW));
KB_BENCH(yuy2_to_rgb32_sse2, Sse2().convertYUY2ToRGB32(F().yuy2.data(), F().out.data(), kW, kH, kW));
KB_BENCH(yuy2_to_rgb32_libyuv, libyuv::YUY2ToARGB(F().yuy2.data(), kW * 2, F().out.data(), kW * 4, kW, kH));
KB_BENCH(yuy2_to_rgb32_smooth_fast, Fast().convertYUY2ToRGB32(F().smooth.data(), F().out.data(), kW, kH, kW));
KB_BENCH(yuy2_to_rgb32_smooth_libyuv, libyuv::YUY2ToARGB(F().smooth.data(), kW * 2, F().out.data(), kW * 4, kW, kH));

// YV12 (libyuv writes I420; the same planes in another order).
constexpr int kPlane = kW * kH;
KB_BENCH(yuy2_to_yv12_reference, Ref().convertToYV12(F().yuy2.data(), F().out.data(), kW, kH, kW, 1));
KB_BENCH(yuy2_to_yv12_fast, Fast().convertToYV12(F().yuy2.data(), F().out.data(), kW, kH, kW, 1));
KB_BENCH(yuy2_to_yv12_sse2, Sse2().convertToYV12(F().yuy2.data(), F().out.data(), kW, kH, kW, 1));
KB_BENCH(yuy2_to_yv12_libyuv,
         libyuv::YUY2ToI420(F().yuy2.data(), kW * 2, F().out.data(), kW, F().out.data() + kPlane + kPlane / 4, kW / 2,
                            F().out.data() + kPlane, kW / 2, kW, kH));

// 24-bit RGB, top-down as libyuv writes it.
KB_BENCH(rgb32_to_rgb24_reference, Ref().convertRGB32ToRGB24(F().rgb32.data(), F().out.data(), kW, kH, kW, 1));
KB_BENCH(rgb32_to_rgb24_fast, Fast().convertRGB32ToRGB24(F().rgb32.data(), F().out.data(), kW, kH, kW, 1));
KB_BENCH(rgb32_to_rgb24_sse2, Sse2().convertRGB32ToRGB24(F().rgb32.data(), F().out.data(), kW, kH, kW, 1));
KB_BENCH(rgb32_to_rgb24_libyuv, libyuv::ARGBToRGB24(F().rgb32.data(), kW * 4, F().out.data(), kW * 3, kW, kH));

// The stretch, down and up.
KB_BENCH(scale_rgb32_reference, Ref().scaleRGB32(F().rgb32.data(), F().out.data(), kW, kH, kSmallW, kSmallH));
KB_BENCH(scale_rgb32_fast, Fast().scaleRGB32(F().rgb32.data(), F().out.data(), kW, kH, kSmallW, kSmallH));
KB_BENCH(scale_rgb32_sse2, Sse2().scaleRGB32(F().rgb32.data(), F().out.data(), kW, kH, kSmallW, kSmallH));
KB_BENCH(scale_rgb32_libyuv, libyuv::ARGBScale(F().rgb32.data(), kW * 4, kW, kH, F().out.data(), kSmallW * 4, kSmallW,
                                               kSmallH, libyuv::kFilterNone));
KB_BENCH(scale_rgb32_up_reference, Ref().scaleRGB32(F().rgb32.data(), F().out.data(), kSmallW, kSmallH, kW, kH));
KB_BENCH(scale_rgb32_up_fast, Fast().scaleRGB32(F().rgb32.data(), F().out.data(), kSmallW, kSmallH, kW, kH));
KB_BENCH(scale_rgb32_up_libyuv, libyuv::ARGBScale(F().rgb32.data(), kSmallW * 4, kSmallW, kSmallH, F().out.data(),
                                                  kW * 4, kW, kH, libyuv::kFilterNone));

// The letterbox scaler: 1280 x 1024 into 1920 x 1080 with an odd margin.
KB_BENCH(scale_yuy2_reference, Ref().scaleYUY2(F().yuy2.data(), F().out.data(), 1280, 1024, kW, kH, 285, 0));
KB_BENCH(scale_yuy2_fast, Fast().scaleYUY2(F().yuy2.data(), F().out.data(), 1280, 1024, kW, kH, 285, 0));

KB_BENCH(scale_yuy2_sse2, Sse2().scaleYUY2(F().yuy2.data(), F().out.data(), 1280, 1024, kW, kH, 285, 0));

// The mirror of every YUY2 output frame.
KB_BENCH(mirror_yuy2_reference, kb::tovix::MirrorYUY2On(SimdPath::kPlain, F().yuy2.data(), F().out.data(), kW, kH));
KB_BENCH(mirror_yuy2_sse2, kb::tovix::MirrorYUY2On(SimdPath::kSSE2, F().yuy2.data(), F().out.data(), kW, kH));
KB_BENCH(mirror_yuy2_fast, kb::tovix::MirrorYUY2(F().yuy2.data(), F().out.data(), kW, kH));

// Copying the frame at all.
KB_BENCH(memcpy_yuy2_frame, std::memcpy(F().out.data(), F().yuy2.data(), static_cast<size_t>(kW) * kH * 2));
KB_BENCH(memcpy_rgb32_frame, std::memcpy(F().out.data(), F().rgb32.data(), static_cast<size_t>(kW) * kH * 4));

// Keeps each benchmark's best time per iteration (ms) over its repetitions, so that a moment of
// load on a shared machine does not decide a ratio, besides printing as usual.
class Recorder : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ms;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        const std::string name = r.run_name.function_name;
        const double t = r.GetAdjustedRealTime();  // in the benchmark's unit, ms
        if (!ms.count(name) || t < ms[name]) ms[name] = t;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  auto& t = recorder.ms;
  auto line = [](const char* name, double value) { std::printf("bench: %s %.3f\n", name, value); };
  auto ratio = [&](const char* name, const char* a, const char* b) {
    if (t.count(a) && t.count(b) && t[b] > 0) line(name, t[a] / t[b]);
  };
  std::printf("bench: simd_path %s\n", kb::tovix::SimdPathName(kb::tovix::BestSimdPath()));
  for (const auto& [name, ms] : t) line((name + "_ms").c_str(), ms);
  ratio("yuy2_to_rgb32_vs_libyuv", "yuy2_to_rgb32_fast", "yuy2_to_rgb32_libyuv");
  ratio("yuy2_to_rgb32_vs_reference", "yuy2_to_rgb32_reference", "yuy2_to_rgb32_fast");
  ratio("yuy2_to_rgb32_smooth_vs_libyuv", "yuy2_to_rgb32_smooth_fast", "yuy2_to_rgb32_smooth_libyuv");
  ratio("yuy2_to_rgb32_sse2_vs_libyuv", "yuy2_to_rgb32_sse2", "yuy2_to_rgb32_libyuv");
  ratio("yuy2_to_rgb32_sse2_vs_reference", "yuy2_to_rgb32_reference", "yuy2_to_rgb32_sse2");
  ratio("yuy2_to_rgb32_vs_memcpy", "yuy2_to_rgb32_fast", "memcpy_rgb32_frame");
  ratio("yuy2_to_yv12_vs_libyuv", "yuy2_to_yv12_fast", "yuy2_to_yv12_libyuv");
  ratio("yuy2_to_yv12_vs_reference", "yuy2_to_yv12_reference", "yuy2_to_yv12_fast");
  ratio("yuy2_to_yv12_vs_memcpy", "yuy2_to_yv12_fast", "memcpy_yuy2_frame");
  ratio("rgb32_to_rgb24_vs_libyuv", "rgb32_to_rgb24_fast", "rgb32_to_rgb24_libyuv");
  ratio("rgb32_to_rgb24_vs_reference", "rgb32_to_rgb24_reference", "rgb32_to_rgb24_fast");
  ratio("rgb32_to_rgb24_vs_memcpy", "rgb32_to_rgb24_fast", "memcpy_rgb32_frame");
  ratio("scale_rgb32_vs_libyuv", "scale_rgb32_fast", "scale_rgb32_libyuv");
  ratio("scale_rgb32_vs_reference", "scale_rgb32_reference", "scale_rgb32_fast");
  ratio("scale_rgb32_up_vs_libyuv", "scale_rgb32_up_fast", "scale_rgb32_up_libyuv");
  ratio("scale_rgb32_up_vs_reference", "scale_rgb32_up_reference", "scale_rgb32_up_fast");
  ratio("scale_yuy2_vs_reference", "scale_yuy2_reference", "scale_yuy2_fast");
  ratio("scale_yuy2_vs_memcpy", "scale_yuy2_fast", "memcpy_yuy2_frame");
  ratio("mirror_yuy2_vs_reference", "mirror_yuy2_reference", "mirror_yuy2_fast");
  ratio("mirror_yuy2_vs_memcpy", "mirror_yuy2_fast", "memcpy_yuy2_frame");
  benchmark::Shutdown();
  return 0;
}
