// Bridge throughput at 1920 x 1080 YUY2. Ends with "bench: <name> <value>" lines:
//   bridge_write_vs_memcpy, bridge_read_vs_memcpy: time of acquire + copy + release over memcpy of
//   the same bytes between buffers of the same footprint (the section's three blocks rotate, so the
//   memcpy rotates over three buffers too); ..._vs_memcpy_hot: the same over a memcpy between two
//   buffers that stay in the cache;
//   memcpy_fps: frames a second memcpy moves; bridge_fps_<n>_readers: frames a second a writer
//   process commits with n reader processes attached, and bridge_reader_fps_<n>_readers: the
//   frames a second each of those readers takes (the slowest one).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kb/bridge/shared_memory.h"
#include "kb/platform/event.h"
#include "kb/platform/section.h"

extern char** environ;

namespace {

constexpr size_t kFrameBytes = 1920 * 1080 * 2;
using Clock = std::chrono::steady_clock;

std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::wstring BenchName(const char* stem) {
  static int counter = 0;
  return Widen(std::string(stem) + std::to_string(getpid()) + "n" + std::to_string(counter++));
}

std::vector<uint8_t> Frame(uint8_t seed) {
  std::vector<uint8_t> f(kFrameBytes);
  for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i * 31 + seed);
  return f;
}

bool Publish(CSharedMemory& writer, const std::vector<uint8_t>& frame) {
  CSharedStream* s = nullptr;
  if (FAILED(writer.AcquireWriteStream(&s, ACQUIRE_OVERWRITE))) return false;
  uint32_t written = 0;
  const HRESULT hr = s->Write(frame.data(), static_cast<uint32_t>(frame.size()), &written);
  s->SetTime(0, 333333);
  s->SetSampleFlags(SAMPLE_SYNCPOINT);
  s->Release();
  return SUCCEEDED(hr);
}

// Copies the next frame into out; false when none is ready.
bool Take(CSharedMemory& reader, std::vector<uint8_t>& out) {
  CSharedStream* s = nullptr;
  if (FAILED(reader.AcquireReadStream(&s, ACQUIRE_NOWAIT))) return false;
  BYTE* p = nullptr;
  s->GetPointer(&p);
  const int64_t n = std::min<int64_t>(s->GetActualDataLength(), static_cast<int64_t>(out.size()));
  std::memcpy(out.data(), p, static_cast<size_t>(n));
  s->Release();
  return true;
}

void BM_Memcpy(benchmark::State& state) {
  std::vector<uint8_t> src = Frame(1), dst(kFrameBytes, 0);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kFrameBytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kFrameBytes);
}
BENCHMARK(BM_Memcpy)->Name("memcpy_frame")->UseRealTime();

// Into three destinations in turn, as the writer fills the section's three blocks.
void BM_MemcpyInto3(benchmark::State& state) {
  std::vector<uint8_t> src = Frame(1);
  std::vector<std::vector<uint8_t>> dst(3, std::vector<uint8_t>(kFrameBytes, 0));
  size_t i = 0;
  for (auto _ : state) {
    std::memcpy(dst[i].data(), src.data(), kFrameBytes);
    i = (i + 1) % 3;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kFrameBytes);
}
BENCHMARK(BM_MemcpyInto3)->Name("memcpy_frame_into_3")->UseRealTime();

// Out of three sources in turn, each written just before (untimed), as a reader takes frames.
void BM_MemcpyFrom3(benchmark::State& state) {
  std::vector<uint8_t> frame = Frame(1), out(kFrameBytes, 0);
  std::vector<std::vector<uint8_t>> src(3, std::vector<uint8_t>(kFrameBytes, 0));
  size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(src[i].data(), frame.data(), kFrameBytes);
    state.ResumeTiming();
    std::memcpy(out.data(), src[i].data(), kFrameBytes);
    i = (i + 1) % 3;
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kFrameBytes);
}
BENCHMARK(BM_MemcpyFrom3)->Name("memcpy_frame_from_3")->UseRealTime();

void BM_BridgeWrite(benchmark::State& state) {
  CSharedMemory writer;
  if (FAILED(writer.Open(BenchName("bw").c_str(), kFrameBytes, 3, 0x43)) || FAILED(writer.SetMultiReader(TRUE))) {
    state.SkipWithError("open failed");
    return;
  }
  const std::vector<uint8_t> frame = Frame(2);
  for (auto _ : state) {
    if (!Publish(writer, frame)) {
      state.SkipWithError("acquire failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kFrameBytes);
}
BENCHMARK(BM_BridgeWrite)->Name("bridge_write_frame")->UseRealTime();

void BM_BridgeRead(benchmark::State& state) {
  const std::wstring name = BenchName("br");
  CSharedMemory writer, reader;
  if (FAILED(writer.Open(name.c_str(), kFrameBytes, 3, 0x43)) || FAILED(writer.SetMultiReader(TRUE)) ||
      FAILED(reader.OpenExisting(name.c_str()))) {
    state.SkipWithError("open failed");
    return;
  }
  const std::vector<uint8_t> frame = Frame(3);
  std::vector<uint8_t> out(kFrameBytes, 0);
  Take(reader, out);  // starts the reader's clock
  for (auto _ : state) {
    state.PauseTiming();
    Publish(writer, frame);
    state.ResumeTiming();
    if (!Take(reader, out)) {
      state.SkipWithError("no frame");
      break;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kFrameBytes);
}
BENCHMARK(BM_BridgeRead)->Name("bridge_read_frame")->UseRealTime();

// Keeps the seconds per iteration of every run by name.
class Recorder : public benchmark::ConsoleReporter {
 public:
  // No colour: a colour code before the first "bench:" line would hide it from the report.
  Recorder() : ConsoleReporter(OO_Tabular) {}
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred || r.iterations <= 0) continue;
      // With repetitions the median stands for the run; otherwise the single run does.
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Aggregate && !median) continue;
      std::string name = r.run_name.function_name;
      if (median || seconds.count(name) == 0 || r.run_type != Run::RT_Aggregate) {
        seconds[name] = median ? r.GetAdjustedRealTime() * 1e-9 : r.real_accumulated_time / r.iterations;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// --- the writer process with reader processes ----------------------------------------------

// Reader process: takes frames until the owner has closed, then writes the count to its pipe.
int ReaderMain(const std::string& name, int fd) {
  CSharedMemory reader;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (FAILED(reader.OpenExisting(Widen(name).c_str()))) {
    if (Clock::now() > deadline) return 2;
    kb::platform::SleepMs(1);
  }
  std::vector<uint8_t> out(kFrameBytes, 0);
  Take(reader, out);
  uint64_t frames = 0;
  for (;;) {
    if (Take(reader, out)) {
      ++frames;
      continue;
    }
    if (reader.IsStopped() && !reader.IsOwnerPresent()) break;
    sched_yield();
  }
  if (write(fd, &frames, sizeof frames) != sizeof frames) return 3;
  return 0;
}

struct ProcessRun {
  double writerFps = 0;
  double slowestReaderFps = 0;
};

bool RunWithReaders(int readers, double seconds, ProcessRun& result) {
  const std::wstring wname = BenchName("bp");
  const std::string name(wname.begin(), wname.end());
  CSharedMemory writer;
  if (FAILED(writer.Open(wname.c_str(), kFrameBytes, 3, 0x43)) || FAILED(writer.SetMultiReader(TRUE))) return false;
  int fds[2];
  if (pipe(fds) != 0) return false;
  std::vector<pid_t> pids;
  for (int i = 0; i < readers; ++i) {
    const std::string fd = std::to_string(fds[1]);
    char* argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>("--bridge-reader"),
                    const_cast<char*>(name.c_str()), const_cast<char*>(fd.c_str()), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ) != 0) return false;
    pids.push_back(pid);
  }
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (writer.GetReaderCount() < readers && Clock::now() < deadline) kb::platform::SleepMs(1);
  kb::platform::SleepMs(100);
  writer.ClearStop();
  const std::vector<uint8_t> frame = Frame(4);
  uint64_t committed = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) committed += Publish(writer, frame) ? 1 : 0;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  writer.Close();
  uint64_t slowest = UINT64_MAX;
  bool ok = writer.GetReaderCount() == 0;  // closed: 0
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    uint64_t frames = 0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || read(fds[0], &frames, sizeof frames) != sizeof frames) {
      ok = false;
      continue;
    }
    slowest = std::min(slowest, frames);
  }
  close(fds[0]);
  close(fds[1]);
  result.writerFps = committed / elapsed;
  result.slowestReaderFps = slowest == UINT64_MAX ? 0 : slowest / elapsed;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--bridge-reader") == 0) return ReaderMain(argv[2], std::atoi(argv[3]));
  // The machine is shared: repeat each figure, interleaved, and keep the medians.
  std::vector<char*> args(argv, argv + argc);
  bool repetitionsGiven = false;
  for (int i = 1; i < argc; ++i) repetitionsGiven |= std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
  char repetitions[] = "--benchmark_repetitions=7";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char aggregates[] = "--benchmark_report_aggregates_only=true";
  if (!repetitionsGiven) {
    args.push_back(repetitions);
    args.push_back(interleave);
    args.push_back(aggregates);
  }
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();

  std::vector<std::string> lines;
  char line[160];
  auto ratio = [&](const char* label, const char* bridge, const char* baseline) {
    if (recorder.seconds.count(bridge) == 0 || recorder.seconds[baseline] <= 0) return;
    std::snprintf(line, sizeof line, "bench: %s %.3f", label, recorder.seconds[bridge] / recorder.seconds[baseline]);
    lines.push_back(line);
  };
  ratio("bridge_write_vs_memcpy", "bridge_write_frame", "memcpy_frame_into_3");
  ratio("bridge_read_vs_memcpy", "bridge_read_frame", "memcpy_frame_from_3");
  ratio("bridge_write_vs_memcpy_hot", "bridge_write_frame", "memcpy_frame");
  ratio("bridge_read_vs_memcpy_hot", "bridge_read_frame", "memcpy_frame");
  if (recorder.seconds["memcpy_frame"] > 0) {
    std::snprintf(line, sizeof line, "bench: memcpy_fps %.0f", 1.0 / recorder.seconds["memcpy_frame"]);
    lines.push_back(line);
  }
  for (int readers : {1, 4}) {
    ProcessRun run;
    const bool ok = RunWithReaders(readers, 2.0, run);
    if (!ok) std::fprintf(stderr, "bridge with %d reader processes: a reader failed\n", readers);
    const char* plural = readers == 1 ? "reader" : "readers";
    std::snprintf(line, sizeof line, "bench: bridge_fps_%d_%s %.0f", readers, plural, run.writerFps);
    lines.push_back(line);
    std::snprintf(line, sizeof line, "bench: bridge_reader_fps_%d_%s %.0f", readers, plural, run.slowestReaderFps);
    lines.push_back(line);
  }
  for (const std::string& l : lines) std::printf("%s\n", l.c_str());
  return 0;
}
