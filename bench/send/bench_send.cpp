// The sender's conversions into YUY2 at 1920 x 1080: reference, SSE2, the fast path of this CPU,
// libyuv and memcpy; and frames through the library into a bridge. Figures in the form of
// kb/bench/harness.h: times in ms, ratios ours / theirs (below 1: ours is faster).
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstdint>
#include <cstring>
#include <unistd.h>
#include <random>
#include <string>
#include <vector>

#include "kb/bench/frame_job.h"
#include "kb/bench/harness.h"
#include "kb/convert/to_yuy2.h"
#include "kestrune/bridge_send.h"

using namespace kb::convert;
using kb::tovix::SimdPath;

namespace {

constexpr int kW = 1920, kH = 1080;

struct Frames {
  std::vector<uint8_t> rgb32, rgb24, yuy2, planes, out;
  Frames()
      : rgb32(static_cast<size_t>(kW) * kH * 4),
        rgb24(static_cast<size_t>(kW) * kH * 3),
        yuy2(static_cast<size_t>(kW) * kH * 2),
        planes(static_cast<size_t>(kW) * kH * 2),
        out(static_cast<size_t>(kW) * kH * 4) {
    std::mt19937 rng(11);
    for (auto* v : {&rgb32, &rgb24, &yuy2, &planes})
      for (auto& b : *v) b = static_cast<uint8_t>(rng());
  }
};

Frames& F() {
  static Frames f;
  return f;
}

SourcePlanes Packed(const std::vector<uint8_t>& b, int bpp) {
  SourcePlanes s;
  s.row[0] = b.data();
  s.step[0] = static_cast<ptrdiff_t>(kW) * bpp;
  return s;
}

SourcePlanes Nv12() {
  SourcePlanes s;
  s.row[0] = F().planes.data(), s.step[0] = kW;
  s.row[1] = F().planes.data() + kW * kH, s.step[1] = kW;
  return s;
}

SourcePlanes I420() {
  SourcePlanes s;
  s.row[0] = F().planes.data(), s.step[0] = kW;
  s.row[1] = F().planes.data() + kW * kH, s.step[1] = kW / 2;
  s.row[2] = F().planes.data() + kW * kH + kW * kH / 4, s.step[2] = kW / 2;
  return s;
}

void On(SimdPath path, SendFormat f, const SourcePlanes& src) {
  ToYUY2RoutinesFor(path)->frame[static_cast<int>(f)](src, F().out.data(), kW, kH);
}

#define KB_BENCH(name, body) KB_FRAME_BENCH(name, F().out.data(), body)

#define KB_PATHS(stem, format, src)                                                 \
  KB_BENCH(stem##_reference, On(SimdPath::kPlain, format, src));                    \
  KB_BENCH(stem##_sse2, On(SimdPath::kSSE2, format, src));                          \
  KB_BENCH(stem##_fast, ConvertToYUY2(format, src, F().out.data(), kW, kH))

KB_PATHS(bgra_to_yuy2, SendFormat::kBGRA, Packed(F().rgb32, 4));
KB_PATHS(rgba_to_yuy2, SendFormat::kRGBA, Packed(F().rgb32, 4));
KB_PATHS(bgr24_to_yuy2, SendFormat::kBGR24, Packed(F().rgb24, 3));
KB_PATHS(rgb24_to_yuy2, SendFormat::kRGB24, Packed(F().rgb24, 3));
KB_PATHS(uyvy_to_yuy2, SendFormat::kUYVY, Packed(F().yuy2, 2));
KB_PATHS(nv12_to_yuy2, SendFormat::kNV12, Nv12());
KB_PATHS(i420_to_yuy2, SendFormat::kI420, I420());
// The AVX2 rows of the colour jobs beside the picked path (AVX-512 where the CPU has it), where
// the CPU runs them.
#define KB_AVX2_LINE(stem, format, src)                                                                       \
  void stem##_avx2(benchmark::State& state) {                                                                 \
    kb::bench::RunFrameJob(state, F().out.data(), [] { On(SimdPath::kAVX2, format, src); });                                                     \
  }                                                                                                           \
  const bool stem##_avx2_registered =                                                                         \
      kb::tovix::SimdPathSupported(SimdPath::kAVX2) &&                                                        \
      benchmark::RegisterBenchmark(#stem "_avx2", stem##_avx2)->Unit(benchmark::kMillisecond) != nullptr
KB_AVX2_LINE(bgra_to_yuy2, SendFormat::kBGRA, Packed(F().rgb32, 4));
KB_AVX2_LINE(bgr24_to_yuy2, SendFormat::kBGR24, Packed(F().rgb24, 3));
KB_BENCH(yuy2_to_yuy2_fast, ConvertToYUY2(SendFormat::kYUY2, Packed(F().yuy2, 2), F().out.data(), kW, kH));

// libyuv: ARGBToYUY2 for the RGB jobs (it has no RGBA or RGB24 form into YUY2), I420ToYUY2 for
// both planar ones (it has no NV12ToYUY2), and its byte shuffle for UYVY's swap.
KB_BENCH(bgra_to_yuy2_libyuv, libyuv::ARGBToYUY2(F().rgb32.data(), kW * 4, F().out.data(), kW * 2, kW, kH));
const uint8_t kSwapPairs[16] = {1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14};
KB_BENCH(uyvy_to_yuy2_libyuv, libyuv::ARGBShuffle(F().yuy2.data(), kW * 2, F().out.data(), kW * 2, kSwapPairs, kW / 2, kH));
KB_BENCH(i420_to_yuy2_libyuv,
         libyuv::I420ToYUY2(F().planes.data(), kW, F().planes.data() + kW * kH, kW / 2,
                            F().planes.data() + kW * kH + kW * kH / 4, kW / 2, F().out.data(), kW * 2, kW, kH));
KB_BENCH(memcpy_yuy2_frame, std::memcpy(F().out.data(), F().yuy2.data(), static_cast<size_t>(kW) * kH * 2));
// The bridge's writer fills its three blocks in turn: the same copy into three frames in turn
// (12 MB of destination instead of 4) is the floor of a frame sent whole.
std::vector<uint8_t>& Three() {
  static std::vector<uint8_t> v(static_cast<size_t>(kW) * kH * 2 * 3);
  return v;
}
void memcpy_yuy2_three_frames(benchmark::State& state) {
  size_t i = 0;
  const size_t n = static_cast<size_t>(kW) * kH * 2;
  for (auto _ : state) {
    std::memcpy(Three().data() + n * (i++ % 3), F().yuy2.data(), n);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(memcpy_yuy2_three_frames)->Unit(benchmark::kMillisecond);

// Whole frames through the library into a bridge of its own (no reader attached).
kb_sender* Sender() {
  static kb_sender* s = [] {
    kb_sender* p = nullptr;
    // A private-use channel of this process: another benchmark run at the same time has its own.
    kb_sender_open(static_cast<uint16_t>(0xE000 + getpid() % 0x1000), kW, kH, 30, 1, &p);
    return p;
  }();
  return s;
}
void SendFrame(benchmark::State& state, const void* pixels, int32_t format, int32_t stride) {
  if (Sender() == nullptr) {
    state.SkipWithError("the sender could not open its bridge");
    return;
  }
  for (auto _ : state) {
    const int r = kb_sender_send(Sender(), pixels, format, stride, KB_SEND_TIME_AUTO);
    if (r != KB_SEND_OK) {
      state.SkipWithError(kb_send_error_text(r));
      return;
    }
  }
}
void send_yuy2_frame(benchmark::State& state) { SendFrame(state, F().yuy2.data(), KB_SEND_YUY2, kW * 2); }
void send_bgra_frame(benchmark::State& state) { SendFrame(state, F().rgb32.data(), KB_SEND_BGRA, kW * 4); }
BENCHMARK(send_yuy2_frame)->Unit(benchmark::kMillisecond);
BENCHMARK(send_bgra_frame)->Unit(benchmark::kMillisecond);

std::string LibyuvPath() {
  if (libyuv::TestCpuFlag(libyuv::kCpuHasAVX2)) return "libyuv avx2";
  if (libyuv::TestCpuFlag(libyuv::kCpuHasSSSE3)) return "libyuv ssse3";
  return "libyuv c";
}

std::string PathOf(const std::string& name) {
  auto endsWith = [&](const char* tail) {
    const std::string t(tail);
    return name.size() >= t.size() && name.compare(name.size() - t.size(), t.size(), t) == 0;
  };
  if (endsWith("_reference")) return kb::tovix::SimdPathName(SimdPath::kPlain);
  if (endsWith("_sse2")) return kb::tovix::SimdPathName(SimdPath::kSSE2);
  if (endsWith("_avx2")) return kb::tovix::SimdPathName(SimdPath::kAVX2);
  if (endsWith("_fast") || name.rfind("send_", 0) == 0) {
    // Only the colour conversions have AVX-512 rows: on such a CPU the interleaving jobs and
    // YUY2's copy run their AVX2 ones.
    const SimdPath best = kb::tovix::BestSimdPath();
    const bool colour = name.rfind("bgr", 0) == 0 || name.rfind("rgb", 0) == 0 || name == "send_bgra_frame";
    if (best == SimdPath::kAVX512 && !colour) return "avx2 (avx512 cpu)";
    return kb::tovix::SimdPathName(best);
  }
  if (endsWith("_libyuv")) return LibyuvPath();
  if (name.rfind("memcpy", 0) == 0) return "libc memcpy";
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  kb::bench::Report report;
  // Made and touched before any clock runs.
  std::memset(F().out.data(), 1, F().out.size());
  std::memset(Three().data(), 1, Three().size());
  const kb::bench::Timings t = kb::bench::RunBenchmarks(argc, argv, 5, 0.1);
  kb::bench::FailErrors(t, report);
  auto ms = [&](const std::string& name) { return kb::bench::Scaled(t.seconds.at(name), 1e3); };
  auto ratio = [&](const char* name, const char* a, const char* b) {
    if (t.seconds.count(a) && t.seconds.count(b))
      report.Figure(name, kb::bench::Ratios(ms(a), ms(b)), PathOf(a) + " vs " + PathOf(b));
  };
  report.Info(std::string("fast path on this CPU: ") + kb::tovix::SimdPathName(kb::tovix::BestSimdPath()));
  report.Info("libyuv has no RGBA, BGR24, RGB24 or NV12 form into YUY2: those lines compare with ARGBToYUY2 and "
              "I420ToYUY2, the nearest jobs; UYVY's swap with its ARGBShuffle");
  for (const auto& [name, samples] : t.seconds) report.Figure(name + "_ms", ms(name), PathOf(name));
  ratio("bgra_to_yuy2_vs_libyuv", "bgra_to_yuy2_fast", "bgra_to_yuy2_libyuv");
  ratio("bgra_to_yuy2_sse2_vs_libyuv", "bgra_to_yuy2_sse2", "bgra_to_yuy2_libyuv");
  ratio("bgra_to_yuy2_avx2_vs_libyuv", "bgra_to_yuy2_avx2", "bgra_to_yuy2_libyuv");
  ratio("bgr24_to_yuy2_avx2_vs_libyuv_argb", "bgr24_to_yuy2_avx2", "bgra_to_yuy2_libyuv");
  ratio("bgra_to_yuy2_vs_reference", "bgra_to_yuy2_reference", "bgra_to_yuy2_fast");
  ratio("rgba_to_yuy2_vs_libyuv_argb", "rgba_to_yuy2_fast", "bgra_to_yuy2_libyuv");
  ratio("bgr24_to_yuy2_vs_libyuv_argb", "bgr24_to_yuy2_fast", "bgra_to_yuy2_libyuv");
  ratio("bgr24_to_yuy2_vs_reference", "bgr24_to_yuy2_reference", "bgr24_to_yuy2_fast");
  ratio("rgb24_to_yuy2_vs_libyuv_argb", "rgb24_to_yuy2_fast", "bgra_to_yuy2_libyuv");
  ratio("uyvy_to_yuy2_vs_libyuv_shuffle", "uyvy_to_yuy2_fast", "uyvy_to_yuy2_libyuv");
  ratio("uyvy_to_yuy2_vs_memcpy", "uyvy_to_yuy2_fast", "memcpy_yuy2_frame");
  ratio("nv12_to_yuy2_vs_libyuv_i420", "nv12_to_yuy2_fast", "i420_to_yuy2_libyuv");
  ratio("i420_to_yuy2_vs_libyuv", "i420_to_yuy2_fast", "i420_to_yuy2_libyuv");
  ratio("i420_to_yuy2_sse2_vs_libyuv", "i420_to_yuy2_sse2", "i420_to_yuy2_libyuv");
  ratio("yuy2_to_yuy2_vs_memcpy", "yuy2_to_yuy2_fast", "memcpy_yuy2_frame");
  ratio("send_yuy2_frame_vs_memcpy", "send_yuy2_frame", "memcpy_yuy2_frame");
  ratio("send_yuy2_frame_vs_memcpy_three", "send_yuy2_frame", "memcpy_yuy2_three_frames");
  ratio("send_bgra_frame_vs_libyuv", "send_bgra_frame", "bgra_to_yuy2_libyuv");
  return report.Finish();
}
