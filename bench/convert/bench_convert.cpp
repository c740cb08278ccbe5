// Converters at 1920 x 1080 side by side: reference, fast path, libyuv, memcpy. Figures (line
// format in kb/bench/harness.h): times in ms and the ratios between them, each with the CPU path
// it ran on.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kb/bench/frame_job.h"
#include "kb/bench/harness.h"
#include "kb/convert/paths.h"
#include "kb/tovix/mirror.h"

using namespace kb::convert;
using kb::tovix::SimdPath;

namespace {

// Macros at namespace scope declare one benchmark per conversion and CPU path, and main runs them,
// prints a millisecond line for each timed name and then ratios between chosen pairs. The jobs
// share one set of frames behind F(): they read its input buffers and overwrite its single out
// buffer, so no result outlives the next job. The benchmark's name ties the parts together: PathOf
// reads the CPU path from its ending, and the ratios find their two sides by the full name.
constexpr int kW = 1920, kH = 1080;
// The scalers' job: a 1920 x 1080 frame to 1280 x 720, and 1280 x 720 up to 1920 x 1080.
constexpr int kSmallW = 1280, kSmallH = 720;

// Random bytes (the worst case for the colour conversion's exceptions), and a camera-like frame:
// smooth gradients with a little noise.
struct Frames {
  // out has to hold the largest result, a 32-bit frame of 1920 * 1080 * 4 = 8,294,400 bytes; the
  // YV12, RGB24 and YUY2 results use only its front part. A new job with a larger output needs a
  // larger buffer here.
  std::vector<uint8_t> yuy2, smooth, rgb32, out;
  Frames()
      : yuy2(static_cast<size_t>(kW) * kH * 4),
        smooth(static_cast<size_t>(kW) * kH * 2),
        rgb32(static_cast<size_t>(kW) * kH * 4),
        out(static_cast<size_t>(kW) * kH * 4) {
    // The fixed seed gives the same bytes in each run, so timings of different runs compare like
    // with like. The three fills draw from one generator in turn: resizing or reordering one
    // changes the data of those after it.
    std::mt19937 rng(7);
    for (auto& b : yuy2) b = static_cast<uint8_t>(rng());
    for (auto& b : rgb32) b = static_cast<uint8_t>(rng());
    for (int r = 0; r < kH; ++r) {
      // p counts pixel pairs, not pixels: YUY2 packs two pixels in four bytes as Y0 U Y1 V, so a
      // row has 960 pairs.
      for (int p = 0; p < kW / 2; ++p) {
        // Row 1 starts at (1 * 960 + 0) * 4 = 3840 bytes, which is kW * 2, so the rows are packed
        // without padding.
        uint8_t* q = &smooth[(static_cast<size_t>(r) * kW / 2 + p) * 4];
        // The cast to int comes before the subtraction, so the unsigned remainder 0..4 becomes
        // -2..2 instead of wrapping below zero.
        const int noise = static_cast<int>(rng() % 5) - 2;
        // Luma climbs from left to right and stays inside a byte: the last pair gives 16 + 959 *
        // 219 / 960 = 234, so with noise the range is 14 to 236.
        q[0] = static_cast<uint8_t>(16 + (p * 219) / (kW / 2) + noise);
        // U depends on the row alone, from 64 at the top to 64 + 127 = 191 at the bottom.
        q[1] = static_cast<uint8_t>(64 + (r * 128) / kH);
        // noise / 2 rounds toward zero, so -2..2 becomes -1..1 and the two lumas of a pair differ
        // by at most 1.
        q[2] = static_cast<uint8_t>(16 + (p * 219) / (kW / 2) + noise / 2);
        // V falls down the frame and rises by up to 31 across it, which keeps it between 65 and
        // 223.
        q[3] = static_cast<uint8_t>(192 - (r * 128) / kH + (p * 32) / (kW / 2));
      }
    }
  }
};

// The frames are built on the first call and shared from then on. KB_BENCH_PATH evaluates F() as
// an argument before RunFrameJob starts, so the cost of filling them stays out of the job it
// times.
Frames& F() {
  static Frames f;
  return f;
}

const ConvertRoutines& Ref() { return *RoutinesFor(SimdPath::kPlain); }
// PathOf labels the _fast lines with the same BestSimdPath() call, which keeps the printed path in
// step with the table used here.
const ConvertRoutines& Fast() { return *RoutinesFor(kb::tovix::BestSimdPath()); }
// The path of x86-64 machines without AVX2.
const ConvertRoutines& Sse2() { return *RoutinesFor(SimdPath::kSSE2); }
// Each vector path by name; a path this CPU cannot run has no lines.
const ConvertRoutines* Avx2() { return RoutinesFor(SimdPath::kAVX2); }
// Avx2 and Avx512 return pointers because null is an expected answer, while the accessors above
// dereference at once and need a path that has a table.
const ConvertRoutines* Avx512() { return RoutinesFor(SimdPath::kAVX512); }

// Commas in body must sit inside parentheses, as they do in a call's argument list, or the
// preprocessor takes them for further macro arguments.
#define KB_BENCH(name, body) KB_FRAME_BENCH(name, F().out.data(), body)

// The same job on one named path, registered only where this CPU can run the path.
#define KB_BENCH_PATH(name, path, body)                                                              \
  void name(benchmark::State& state) {                                                               \
    const ConvertRoutines& p = *path();                                                              \
    kb::bench::RunFrameJob(state, F().out.data(), [&p] { body; });                                                                      \
  }                                                                                                  \
  const bool name##_registered =                                                                     \
      path() != nullptr && benchmark::RegisterBenchmark(#name, name)->Unit(benchmark::kMillisecond) != nullptr

// Colour conversion.
KB_BENCH(yuy2_to_rgb32_reference, Ref().convertYUY2ToRGB32(F().yuy2.data(), F().out.data(), kW, kH, kW));
KB_BENCH(yuy2_to_rgb32_fast, Fast().convertYUY2ToRGB32(F().yuy2.data(), F().out.data(), kW, kH, kW));
KB_BENCH(yuy2_to_rgb32_sse2, Sse2().convertYUY2ToRGB32(F().yuy2.data(), F().out.data(), kW, kH, kW));
// In a KB_BENCH_PATH body, p is the table of the named path. The macro also defines a bool whose
// initialiser registers the function before main; when Avx2() is null, the && stops there, so the
// function that dereferences it is never registered.
KB_BENCH_PATH(yuy2_to_rgb32_avx2, Avx2, p.convertYUY2ToRGB32(F().yuy2.data(), F().out.data(), kW, kH, kW));
KB_BENCH_PATH(yuy2_to_rgb32_avx512, Avx512, p.convertYUY2ToRGB32(F().yuy2.data(), F().out.data(), kW, kH, kW));
// libyuv takes strides in bytes: 1920 * 2 = 3840 for the YUY2 source and 1920 * 4 = 7680 for the
// 32-bit output.
KB_BENCH(yuy2_to_rgb32_libyuv, libyuv::YUY2ToARGB(F().yuy2.data(), kW * 2, F().out.data(), kW * 4, kW, kH));
KB_BENCH(yuy2_to_rgb32_smooth_fast, Fast().convertYUY2ToRGB32(F().smooth.data(), F().out.data(), kW, kH, kW));
KB_BENCH(yuy2_to_rgb32_smooth_libyuv, libyuv::YUY2ToARGB(F().smooth.data(), kW * 2, F().out.data(), kW * 4, kW, kH));

// YV12 (libyuv writes I420; the same planes in another order).
constexpr int kPlane = kW * kH;
KB_BENCH(yuy2_to_yv12_reference, Ref().convertToYV12(F().yuy2.data(), F().out.data(), kW, kH, kW, 1));
KB_BENCH(yuy2_to_yv12_fast, Fast().convertToYV12(F().yuy2.data(), F().out.data(), kW, kH, kW, 1));
KB_BENCH(yuy2_to_yv12_sse2, Sse2().convertToYV12(F().yuy2.data(), F().out.data(), kW, kH, kW, 1));
KB_BENCH_PATH(yuy2_to_yv12_avx2, Avx2, p.convertToYV12(F().yuy2.data(), F().out.data(), kW, kH, kW, 1));
KB_BENCH_PATH(yuy2_to_yv12_avx512, Avx512, p.convertToYV12(F().yuy2.data(), F().out.data(), kW, kH, kW, 1));
// libyuv's U pointer comes before its V pointer, so passing U the later plane yields the YV12
// order Y, V, U. Y fills 2,073,600 bytes, V starts there, and U starts a quarter plane later at
// 2,592,000; both chroma planes have rows of 960 bytes.
KB_BENCH(yuy2_to_yv12_libyuv,
         libyuv::YUY2ToI420(F().yuy2.data(), kW * 2, F().out.data(), kW, F().out.data() + kPlane + kPlane / 4, kW / 2,
                            F().out.data() + kPlane, kW / 2, kW, kH));

// 24-bit RGB, top-down as libyuv writes it.
KB_BENCH(rgb32_to_rgb24_reference, Ref().convertRGB32ToRGB24(F().rgb32.data(), F().out.data(), kW, kH, kW, 1));
KB_BENCH(rgb32_to_rgb24_fast, Fast().convertRGB32ToRGB24(F().rgb32.data(), F().out.data(), kW, kH, kW, 1));
KB_BENCH(rgb32_to_rgb24_sse2, Sse2().convertRGB32ToRGB24(F().rgb32.data(), F().out.data(), kW, kH, kW, 1));
KB_BENCH_PATH(rgb32_to_rgb24_avx2, Avx2, p.convertRGB32ToRGB24(F().rgb32.data(), F().out.data(), kW, kH, kW, 1));
KB_BENCH_PATH(rgb32_to_rgb24_avx512, Avx512,
              p.convertRGB32ToRGB24(F().rgb32.data(), F().out.data(), kW, kH, kW, 1));
KB_BENCH(rgb32_to_rgb24_libyuv, libyuv::ARGBToRGB24(F().rgb32.data(), kW * 4, F().out.data(), kW * 3, kW, kH));

// YUY2 straight to the 24-bit output a camera delivers (bottom-up, as a sample takes it).
KB_BENCH(yuy2_to_rgb24_reference, Ref().convertYUY2ToRGB24(F().yuy2.data(), F().out.data(), kW, kH, kW, 0));
// The last argument is 0 for bottom-up rows, where the RGB32 to RGB24 jobs pass 1 for top-down.
// This group has no libyuv line, so main prints its times without ratios.
KB_BENCH(yuy2_to_rgb24_fast, Fast().convertYUY2ToRGB24(F().yuy2.data(), F().out.data(), kW, kH, kW, 0));
KB_BENCH_PATH(yuy2_to_rgb24_avx2, Avx2, p.convertYUY2ToRGB24(F().yuy2.data(), F().out.data(), kW, kH, kW, 0));
KB_BENCH_PATH(yuy2_to_rgb24_avx512, Avx512, p.convertYUY2ToRGB24(F().yuy2.data(), F().out.data(), kW, kH, kW, 0));

// The stretch, down and up.
KB_BENCH(scale_rgb32_reference, Ref().scaleRGB32(F().rgb32.data(), F().out.data(), kW, kH, kSmallW, kSmallH));
KB_BENCH(scale_rgb32_fast, Fast().scaleRGB32(F().rgb32.data(), F().out.data(), kW, kH, kSmallW, kSmallH));
KB_BENCH(scale_rgb32_sse2, Sse2().scaleRGB32(F().rgb32.data(), F().out.data(), kW, kH, kSmallW, kSmallH));
KB_BENCH_PATH(scale_rgb32_avx2, Avx2, p.scaleRGB32(F().rgb32.data(), F().out.data(), kW, kH, kSmallW, kSmallH));
KB_BENCH_PATH(scale_rgb32_avx512, Avx512, p.scaleRGB32(F().rgb32.data(), F().out.data(), kW, kH, kSmallW, kSmallH));
// kFilterNone makes libyuv pick single source pixels; a filtering mode would blend neighbours and
// time a different job.
KB_BENCH(scale_rgb32_libyuv, libyuv::ARGBScale(F().rgb32.data(), kW * 4, kW, kH, F().out.data(), kSmallW * 4, kSmallW,
                                               kSmallH, libyuv::kFilterNone));
KB_BENCH(scale_rgb32_up_reference, Ref().scaleRGB32(F().rgb32.data(), F().out.data(), kSmallW, kSmallH, kW, kH));
KB_BENCH(scale_rgb32_up_fast, Fast().scaleRGB32(F().rgb32.data(), F().out.data(), kSmallW, kSmallH, kW, kH));
// The source stride of 1280 * 4 = 5120 bytes treats the first 3,686,400 bytes of rgb32 as a packed
// small frame, so no separate input is needed.
KB_BENCH(scale_rgb32_up_libyuv, libyuv::ARGBScale(F().rgb32.data(), kSmallW * 4, kSmallW, kSmallH, F().out.data(),
                                                  kW * 4, kW, kH, libyuv::kFilterNone));

// The letterbox scaler: 1280 x 1024 into 1920 x 1080 with an odd margin.
KB_BENCH(scale_yuy2_reference, Ref().scaleYUY2(F().yuy2.data(), F().out.data(), 1280, 1024, kW, kH, 285, 0));
// At the full height of 1080, a 1280 x 1024 picture is 1080 * 1280 / 1024 = 1350 wide. That leaves
// 570 columns, 285 on each side, so the picture begins in the middle of a YUY2 pair, whose two
// pixels share their chroma.
KB_BENCH(scale_yuy2_fast, Fast().scaleYUY2(F().yuy2.data(), F().out.data(), 1280, 1024, kW, kH, 285, 0));

KB_BENCH(scale_yuy2_sse2, Sse2().scaleYUY2(F().yuy2.data(), F().out.data(), 1280, 1024, kW, kH, 285, 0));
KB_BENCH_PATH(scale_yuy2_avx2, Avx2, p.scaleYUY2(F().yuy2.data(), F().out.data(), 1280, 1024, kW, kH, 285, 0));
KB_BENCH_PATH(scale_yuy2_avx512, Avx512, p.scaleYUY2(F().yuy2.data(), F().out.data(), 1280, 1024, kW, kH, 285, 0));

// The mirror of every YUY2 output frame.
KB_BENCH(mirror_yuy2_reference, kb::tovix::MirrorYUY2On(SimdPath::kPlain, F().yuy2.data(), F().out.data(), kW, kH));
KB_BENCH(mirror_yuy2_sse2, kb::tovix::MirrorYUY2On(SimdPath::kSSE2, F().yuy2.data(), F().out.data(), kW, kH));
// The mirror is not called through the ConvertRoutines table. Avx2 serves only to decide whether
// the line is registered, and (void)p marks the otherwise unused table as used.
KB_BENCH_PATH(mirror_yuy2_avx2, Avx2,
              (void)p; kb::tovix::MirrorYUY2On(SimdPath::kAVX2, F().yuy2.data(), F().out.data(), kW, kH));
KB_BENCH_PATH(mirror_yuy2_avx512, Avx512,
              (void)p; kb::tovix::MirrorYUY2On(SimdPath::kAVX512, F().yuy2.data(), F().out.data(), kW, kH));
// This call names no path, yet its _fast ending makes PathOf print BestSimdPath(), so the two must
// agree.
KB_BENCH(mirror_yuy2_fast, kb::tovix::MirrorYUY2(F().yuy2.data(), F().out.data(), kW, kH));

// Copying the frame at all.
KB_BENCH(memcpy_yuy2_frame, std::memcpy(F().out.data(), F().yuy2.data(), static_cast<size_t>(kW) * kH * 2));
// The 8,294,400 bytes match the output of YUY2 to RGB32 and the input of RGB32 to RGB24, the two
// jobs measured against this copy; the YUY2 copy above moves half as much.
KB_BENCH(memcpy_rgb32_frame, std::memcpy(F().out.data(), F().rgb32.data(), static_cast<size_t>(kW) * kH * 4));

// libyuv as Debian built it: which rows it has decides what a line against it measures.
#ifndef KB_LIBYUV_AVX512_ROWS
#define KB_LIBYUV_AVX512_ROWS 0
#endif
#ifndef KB_LIBYUV_BUILD
// Both macros can be set by the build. Without them the report calls the build unknown and assumes
// no AVX-512 rows, even on a CPU that has AVX-512.
#define KB_LIBYUV_BUILD "unknown"
#endif

// The row set libyuv runs here: the best one both its build and this CPU have.
std::string LibyuvPath() {
  // The CPU flag alone is not enough, since it says nothing about the rows compiled in. The tests
  // run from best to worst because a CPU with AVX2 also has SSSE3 and would otherwise get the
  // lower label.
  if (KB_LIBYUV_AVX512_ROWS > 0 && libyuv::TestCpuFlag(libyuv::kCpuHasAVX512BW)) return "libyuv avx512";
  if (libyuv::TestCpuFlag(libyuv::kCpuHasAVX2)) return "libyuv avx2";
  if (libyuv::TestCpuFlag(libyuv::kCpuHasSSSE3)) return "libyuv ssse3";
  return "libyuv c";
}

// The CPU path of a benchmark, from the end of its name.
std::string PathOf(const std::string& name) {
  auto endsWith = [&](const char* tail) {
    const std::string t(tail);
    // The size test must come first: for a name shorter than the tail the subtraction would wrap,
    // and compare would throw on a position past the end.
    return name.size() >= t.size() && name.compare(name.size() - t.size(), t.size(), t) == 0;
  };
  if (endsWith("_reference")) return SimdPathName(SimdPath::kPlain);
  if (endsWith("_sse2")) return SimdPathName(SimdPath::kSSE2);
  if (endsWith("_avx2")) return SimdPathName(SimdPath::kAVX2);
  if (endsWith("_avx512")) return SimdPathName(SimdPath::kAVX512);
  if (endsWith("_fast")) return SimdPathName(kb::tovix::BestSimdPath());
  if (endsWith("_libyuv")) return LibyuvPath();
  // rfind with position 0 can match only at the start, so this tests a prefix. The memcpy names
  // end in _frame and fall through the suffix tests to here.
  if (name.rfind("memcpy", 0) == 0) return "libc memcpy";
  // A benchmark with a new kind of ending is still reported, but with this mark for its path until
  // a test is added above.
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  kb::bench::Report report;
  const kb::bench::Timings t = kb::bench::RunBenchmarks(argc, argv, 5, 0.1);
  kb::bench::FailErrors(t, report);
  // at() throws for a name that was not timed, so callers check first or take the name from
  // t.seconds itself. The factor turns seconds into milliseconds: 0.002 becomes 2.
  auto ms = [&](const std::string& name) { return kb::bench::Scaled(t.seconds.at(name), 1e3); };
  auto ratio = [&](const char* name, const char* a, const char* b) {
    // A side is absent when this CPU cannot run its path, and the ratio is then left out. A
    // misspelt or renamed benchmark is left out just as quietly, so the strings below must follow
    // the names above.
    if (t.seconds.count(a) && t.seconds.count(b))
      report.Figure(name, kb::bench::Ratios(ms(a), ms(b)), PathOf(a) + " vs " + PathOf(b));
  };
  report.Info(std::string("fast path on this CPU: ") + kb::tovix::SimdPathName(kb::tovix::BestSimdPath()) +
              " (the _fast lines and the ratios without a path in their name)");
  // Only these two paths are registered conditionally, so only their absence needs explaining to
  // the reader of the report.
  for (SimdPath path : {SimdPath::kAVX2, SimdPath::kAVX512}) {
    if (!kb::tovix::SimdPathSupported(path)) {
      report.Info(std::string("no ") + kb::tovix::SimdPathName(path) + " lines: this CPU cannot run that path");
    }
  }
  report.Info(std::string("libyuv ") + std::to_string(LIBYUV_VERSION) + " (" + KB_LIBYUV_BUILD + "), " +
              (KB_LIBYUV_AVX512_ROWS > 0 ? "with AVX-512 rows" : "built without AVX-512 rows: its best here is AVX2") +
              "; it runs " + LibyuvPath());
  // Each timed benchmark gets its line here, including those that appear in no ratio, such as the
  // yuy2_to_rgb24 group.
  for (const auto& [name, samples] : t.seconds) report.Figure(name + "_ms", ms(name), PathOf(name));
  ratio("yuy2_to_rgb32_vs_libyuv", "yuy2_to_rgb32_fast", "yuy2_to_rgb32_libyuv");
  // The argument order depends on the kind of ratio: against the reference, the reference comes
  // first; against libyuv or memcpy, the project's own path does. The printed label follows the
  // same order.
  ratio("yuy2_to_rgb32_vs_reference", "yuy2_to_rgb32_reference", "yuy2_to_rgb32_fast");
  ratio("yuy2_to_rgb32_smooth_vs_libyuv", "yuy2_to_rgb32_smooth_fast", "yuy2_to_rgb32_smooth_libyuv");
  // Ratios with a path in the name stay tied to that path, while those without one follow the best
  // path of the CPU. Where AVX2 is the best, this one and yuy2_to_rgb32_vs_libyuv measure the same
  // code.
  ratio("yuy2_to_rgb32_avx2_vs_libyuv", "yuy2_to_rgb32_avx2", "yuy2_to_rgb32_libyuv");
  ratio("yuy2_to_rgb32_avx512_vs_libyuv", "yuy2_to_rgb32_avx512", "yuy2_to_rgb32_libyuv");
  ratio("yuy2_to_rgb32_sse2_vs_libyuv", "yuy2_to_rgb32_sse2", "yuy2_to_rgb32_libyuv");
  ratio("yuy2_to_rgb32_sse2_vs_reference", "yuy2_to_rgb32_reference", "yuy2_to_rgb32_sse2");
  ratio("yuy2_to_rgb32_vs_memcpy", "yuy2_to_rgb32_fast", "memcpy_rgb32_frame");
  ratio("yuy2_to_yv12_vs_libyuv", "yuy2_to_yv12_fast", "yuy2_to_yv12_libyuv");
  ratio("yuy2_to_yv12_avx2_vs_libyuv", "yuy2_to_yv12_avx2", "yuy2_to_yv12_libyuv");
  ratio("yuy2_to_yv12_avx512_vs_libyuv", "yuy2_to_yv12_avx512", "yuy2_to_yv12_libyuv");
  ratio("yuy2_to_yv12_vs_reference", "yuy2_to_yv12_reference", "yuy2_to_yv12_fast");
  ratio("yuy2_to_yv12_vs_memcpy", "yuy2_to_yv12_fast", "memcpy_yuy2_frame");
  ratio("rgb32_to_rgb24_vs_libyuv", "rgb32_to_rgb24_fast", "rgb32_to_rgb24_libyuv");
  ratio("rgb32_to_rgb24_avx2_vs_libyuv", "rgb32_to_rgb24_avx2", "rgb32_to_rgb24_libyuv");
  ratio("rgb32_to_rgb24_avx512_vs_libyuv", "rgb32_to_rgb24_avx512", "rgb32_to_rgb24_libyuv");
  ratio("rgb32_to_rgb24_vs_reference", "rgb32_to_rgb24_reference", "rgb32_to_rgb24_fast");
  ratio("rgb32_to_rgb24_vs_memcpy", "rgb32_to_rgb24_fast", "memcpy_rgb32_frame");
  ratio("scale_rgb32_vs_libyuv", "scale_rgb32_fast", "scale_rgb32_libyuv");
  ratio("scale_rgb32_avx2_vs_libyuv", "scale_rgb32_avx2", "scale_rgb32_libyuv");
  ratio("scale_rgb32_avx512_vs_libyuv", "scale_rgb32_avx512", "scale_rgb32_libyuv");
  ratio("scale_rgb32_vs_reference", "scale_rgb32_reference", "scale_rgb32_fast");
  ratio("scale_rgb32_up_vs_libyuv", "scale_rgb32_up_fast", "scale_rgb32_up_libyuv");
  ratio("scale_rgb32_up_vs_reference", "scale_rgb32_up_reference", "scale_rgb32_up_fast");
  ratio("scale_yuy2_vs_reference", "scale_yuy2_reference", "scale_yuy2_fast");
  ratio("scale_yuy2_vs_memcpy", "scale_yuy2_fast", "memcpy_yuy2_frame");
  ratio("mirror_yuy2_vs_reference", "mirror_yuy2_reference", "mirror_yuy2_fast");
  ratio("mirror_yuy2_vs_memcpy", "mirror_yuy2_fast", "memcpy_yuy2_frame");
  return report.Finish();
}
