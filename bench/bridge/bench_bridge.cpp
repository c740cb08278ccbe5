// Bridge throughput at 1920 x 1080 YUY2. Figures (see kb/bench/harness.h for the line format):
//   bridge_write_vs_memcpy, bridge_read_vs_memcpy: time of acquire + copy + release over memcpy of
//   the same bytes between buffers of the same footprint (the section's three blocks rotate, so the
//   memcpy rotates over three buffers too); ..._vs_memcpy_hot: the same over a memcpy between two
//   buffers that stay in the cache. bridge_write_frame_ms, bridge_read_frame_ms: the bridge's own
//   time per frame in those pairings. Each repetition is a fresh process that times the two in
//   alternating blocks of calls.
//   memcpy_fps: frames a second memcpy moves.
//   bridge_fps_<n>_readers: frames a second a writer process commits with n reader processes
//   attached, each taking every frame it can; bridge_reader_fps_<n>_readers: the frames a second
//   the slowest of those readers takes. Each repetition is a whole run with fresh processes.
//   process_memcpy_fps_<n>_readers: the same processes moving the same frames through a plain
//   shared mapping with nothing but a frame counter between them (the floor of the machine: the
//   cost of moving cache lines between the writer's and the readers' cores), run beside each
//   bridge run; bridge_fps_<n>_readers_vs_memcpy is its rate over the bridge's (time per frame of
//   the bridge over that of the plain copy, paired run by run).
// A reader process that fails, dies, never attaches or takes a frame that is not the writer's
// (wrong length, stamps out of order) fails the figure and the program.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kb/bench/harness.h"
#include "kb/bridge/shared_memory.h"
#include "kb/platform/event.h"

extern char** environ;

namespace {

constexpr size_t kFrameBytes = 1920 * 1080 * 2;
constexpr int kBlocks = 3;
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
  HRESULT hr = s->Write(frame.data(), static_cast<uint32_t>(frame.size()), &written);
  if (SUCCEEDED(hr)) hr = s->SetTime(0, 333333);
  if (SUCCEEDED(hr)) hr = s->SetSampleFlags(SAMPLE_SYNCPOINT);
  s->Release();
  return SUCCEEDED(hr) && written == frame.size();
}

enum class Took { Frame, None, Bad };

// Copies the next frame into out; None when none is ready, Bad when it is not a whole frame.
Took Take(CSharedMemory& reader, std::vector<uint8_t>& out) {
  CSharedStream* s = nullptr;
  if (FAILED(reader.AcquireReadStream(&s, ACQUIRE_NOWAIT))) return Took::None;
  BYTE* p = nullptr;
  const int64_t n = s->GetActualDataLength();
  const bool whole = SUCCEEDED(s->GetPointer(&p)) && p && n == static_cast<int64_t>(out.size());
  if (whole) std::memcpy(out.data(), p, out.size());
  s->Release();
  return whole ? Took::Frame : Took::Bad;
}

// The writer stamps each frame with its index in the first bytes.
void Stamp(std::vector<uint8_t>& frame, uint64_t index) { std::memcpy(frame.data(), &index, sizeof index); }
uint64_t StampOf(const std::vector<uint8_t>& frame) {
  uint64_t index;
  std::memcpy(&index, frame.data(), sizeof index);
  return index;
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



// --- the ratios, measured in pairs ----------------------------------------------------------

// Seconds of one call of `op`'s timed part (`op` returns them, so it may set up untimed first).
using TimedOp = std::function<double()>;

// Time of `ours` over time of `theirs`, one ratio a repetition, each from alternating blocks of
// calls: both meet the machine (its load, its caches' neighbours) in the same moments, which
// separate runs of the two on a shared machine do not.
struct Paired {
  double ratio = 0;
  double oursSeconds = 0;  // one call of ours, on average
};
Paired PairedRatio(const TimedOp& ours, const TimedOp& theirs) {
  constexpr int kBlocks = 12, kCallsPerBlock = 16;
  double a = 0, b = 0;
  for (int block = 0; block < kBlocks; ++block) {
    for (int i = 0; i < kCallsPerBlock; ++i) a += ours();
    for (int i = 0; i < kCallsPerBlock; ++i) b += theirs();
  }
  return {b > 0 ? a / b : 0, a / (kBlocks * kCallsPerBlock)};
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

struct RatioFixture {
  std::vector<uint8_t> frame = Frame(6), out = std::vector<uint8_t>(kFrameBytes, 0);
  std::vector<std::vector<uint8_t>> three = std::vector<std::vector<uint8_t>>(kBlocks, std::vector<uint8_t>(kFrameBytes, 0));
  std::vector<uint8_t> hot = std::vector<uint8_t>(kFrameBytes, 0);
  size_t next = 0;
  CSharedMemory writer, reader;
  bool failed = false;

  bool Open() {
    const std::wstring name = BenchName("bq");
    return SUCCEEDED(writer.Open(name.c_str(), kFrameBytes, kBlocks, 0x43)) && SUCCEEDED(writer.SetMultiReader(TRUE)) &&
           SUCCEEDED(reader.OpenExisting(name.c_str())) && Take(reader, out) == Took::None;
  }
  double BridgeWrite() {
    const auto t = Clock::now();
    failed |= !Publish(writer, frame);
    return Seconds(t);
  }
  double BridgeRead() {
    failed |= !Publish(writer, frame);
    const auto t = Clock::now();
    failed |= Take(reader, out) != Took::Frame;
    benchmark::DoNotOptimize(out.data());
    return Seconds(t);
  }
  double MemcpyInto3() {
    const auto t = Clock::now();
    std::memcpy(three[next].data(), frame.data(), kFrameBytes);
    benchmark::ClobberMemory();
    next = (next + 1) % kBlocks;
    return Seconds(t);
  }
  double MemcpyFrom3() {
    std::memcpy(three[next].data(), frame.data(), kFrameBytes);
    const auto t = Clock::now();
    std::memcpy(out.data(), three[next].data(), kFrameBytes);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    next = (next + 1) % kBlocks;
    return Seconds(t);
  }
  double MemcpyHot() {
    const auto t = Clock::now();
    std::memcpy(hot.data(), frame.data(), kFrameBytes);
    benchmark::ClobberMemory();
    return Seconds(t);
  }
};

// --- writer process with reader processes -----------------------------------------------------

// Exit codes of a reader process.
constexpr int kReaderNoSection = 2, kReaderPipe = 3, kReaderBadFrame = 4, kReaderOutOfOrder = 5;

std::string ReaderExit(int code) {
  switch (code) {
    case kReaderNoSection: return "never found the section";
    case kReaderPipe: return "could not report its count";
    case kReaderBadFrame: return "took a block that was not a whole frame";
    case kReaderOutOfOrder: return "took frames out of order";
    default: return "exited with status " + std::to_string(code);
  }
}

// Bridge reader: takes frames until the owner has closed, then writes its count to its pipe.
int BridgeReaderMain(const std::string& name, int fd) {
  CSharedMemory reader;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (FAILED(reader.OpenExisting(Widen(name).c_str()))) {
    if (Clock::now() > deadline) return kReaderNoSection;
    kb::platform::SleepMs(1);
  }
  std::vector<uint8_t> out(kFrameBytes, 0);
  uint64_t frames = 0, last = 0;
  for (;;) {
    const Took took = Take(reader, out);
    if (took == Took::Bad) return kReaderBadFrame;
    if (took == Took::Frame) {
      // Frames committed before the run (stamp 0) do not count.
      const uint64_t stamp = StampOf(out);
      if (stamp == 0) continue;
      if (stamp <= last) return kReaderOutOfOrder;
      last = stamp;
      ++frames;
      continue;
    }
    if (reader.IsStopped() && !reader.IsOwnerPresent()) break;
    sched_yield();
  }
  if (write(fd, &frames, sizeof frames) != sizeof frames) return kReaderPipe;
  return 0;
}

// What the plain-copy run shares: a frame counter, a stop flag and the blocks.
struct PlainHeader {
  std::atomic<uint64_t> committed;
  std::atomic<uint32_t> stop;
  std::atomic<uint32_t> attached;
};
constexpr size_t kPlainBlocksAt = 4096;
constexpr size_t kPlainBytes = kPlainBlocksAt + kBlocks * kFrameBytes;

// Plain-copy reader: copies the newest frame each time the counter moves.
int PlainReaderMain(int memfd, int fd) {
  void* view = mmap(nullptr, kPlainBytes, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
  if (view == MAP_FAILED) return kReaderNoSection;
  auto* header = static_cast<PlainHeader*>(view);
  const uint8_t* blocks = static_cast<const uint8_t*>(view) + kPlainBlocksAt;
  header->attached.fetch_add(1);
  std::vector<uint8_t> out(kFrameBytes, 0);
  uint64_t frames = 0, seen = header->committed.load(std::memory_order_acquire);
  for (;;) {
    const uint64_t now = header->committed.load(std::memory_order_acquire);
    if (now != seen) {
      std::memcpy(out.data(), blocks + ((now - 1) % kBlocks) * kFrameBytes, kFrameBytes);
      benchmark::DoNotOptimize(out.data());
      seen = now;
      ++frames;
      continue;
    }
    if (header->stop.load()) break;
    sched_yield();
  }
  if (write(fd, &frames, sizeof frames) != sizeof frames) return kReaderPipe;
  return 0;
}

struct Child {
  pid_t pid = -1;
  int pipe = -1;  // read end of the pipe the child reports its count on
};

bool Spawn(const std::vector<std::string>& args, Child& child) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return posix_spawn(&child.pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) == 0;
}

// Starts `count` readers with the given arguments before the pipe descriptor.
bool SpawnReaders(int count, const std::vector<std::string>& args, std::vector<Child>& children, std::string& error) {
  for (int i = 0; i < count; ++i) {
    int fds[2];
    if (pipe(fds) != 0) {
      error = "no pipe";
      return false;
    }
    std::vector<std::string> a = args;
    a.push_back(std::to_string(fds[1]));
    Child child;
    child.pipe = fds[0];
    const bool spawned = Spawn(a, child);
    close(fds[1]);
    if (!spawned) {
      close(fds[0]);
      error = "could not start a reader process";
      return false;
    }
    children.push_back(child);
  }
  return true;
}

void KillAll(std::vector<Child>& children) {
  for (Child& c : children) {
    if (c.pid > 0) kill(c.pid, SIGKILL);
  }
}

// Waits for every reader and collects its count; false with the first failure in `error`.
bool Collect(std::vector<Child>& children, uint64_t committed, uint64_t& slowest, std::string& error) {
  slowest = UINT64_MAX;
  bool ok = true;
  for (Child& c : children) {
    int status = 0;
    uint64_t frames = 0;
    const bool waited = waitpid(c.pid, &status, 0) == c.pid;
    const bool counted = read(c.pipe, &frames, sizeof frames) == sizeof frames;
    close(c.pipe);
    std::string what;
    if (!waited) {
      what = "could not be waited for";
    } else if (WIFSIGNALED(status)) {
      what = "was killed by signal " + std::to_string(WTERMSIG(status));
    } else if (WEXITSTATUS(status) != 0) {
      what = ReaderExit(WEXITSTATUS(status));
    } else if (!counted) {
      what = "reported no count";
    } else if (frames == 0) {
      what = "took no frame";
    } else if (frames > committed) {
      what = "took " + std::to_string(frames) + " frames of " + std::to_string(committed) + " committed";
    }
    if (!what.empty()) {
      if (ok) error = "reader process " + std::to_string(c.pid) + " " + what;
      ok = false;
      continue;
    }
    slowest = std::min(slowest, frames);
  }
  children.clear();
  return ok;
}

struct ProcessRun {
  double writerFps = 0;
  double slowestReaderFps = 0;
};

// Writes for `seconds` and returns when every reader has reported.
bool RunBridge(int readers, double seconds, ProcessRun& result, std::string& error) {
  const std::wstring wname = BenchName("bp");
  const std::string name(wname.begin(), wname.end());
  CSharedMemory writer;
  if (FAILED(writer.Open(wname.c_str(), kFrameBytes, kBlocks, 0x43)) || FAILED(writer.SetMultiReader(TRUE))) {
    error = "the writer could not open its section";
    return false;
  }
  std::vector<Child> children;
  if (!SpawnReaders(readers, {"/proc/self/exe", "--bridge-reader", name}, children, error)) {
    KillAll(children);
    uint64_t ignored;
    std::string ignoredError;
    Collect(children, 0, ignored, ignoredError);
    return false;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (writer.GetReaderCount() < readers && Clock::now() < deadline) kb::platform::SleepMs(1);
  const int attached = writer.GetReaderCount();
  std::string pids;
  for (const Child& c : children) pids += " " + std::to_string(c.pid);
  std::fprintf(stderr, "bridge run: %d of %d readers attached, pids%s\n", attached, readers, pids.c_str());
  if (attached < readers) {
    KillAll(children);
    uint64_t ignored;
    Collect(children, 0, ignored, error);
    error = "only " + std::to_string(attached) + " of " + std::to_string(readers) + " readers attached";
    return false;
  }
  writer.ClearStop();
  std::vector<uint8_t> frame = Frame(4);
  uint64_t committed = 0;
  bool published = true;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (published && Clock::now() < end) {
    Stamp(frame, committed + 1);
    published = Publish(writer, frame);
    committed += published ? 1 : 0;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  writer.Close();
  uint64_t slowest = 0;
  const bool ok = Collect(children, committed, slowest, error);
  if (!published && ok) error = "the writer could not publish frame " + std::to_string(committed + 1);
  result.writerFps = committed / elapsed;
  result.slowestReaderFps = slowest / elapsed;
  return ok && published;
}

bool RunPlain(int readers, double seconds, ProcessRun& result, std::string& error) {
  const int memfd = memfd_create("kb-bench-plain", 0);
  if (memfd < 0 || ftruncate(memfd, kPlainBytes) != 0) {
    if (memfd >= 0) close(memfd);
    error = "no shared memory";
    return false;
  }
  void* view = mmap(nullptr, kPlainBytes, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
  if (view == MAP_FAILED) {
    close(memfd);
    error = "no shared memory";
    return false;
  }
  auto* header = new (view) PlainHeader{};
  uint8_t* blocks = static_cast<uint8_t*>(view) + kPlainBlocksAt;
  std::vector<Child> children;
  bool ok = SpawnReaders(readers, {"/proc/self/exe", "--plain-reader", std::to_string(memfd)}, children, error);
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (ok && header->attached.load() < static_cast<uint32_t>(readers) && Clock::now() < deadline) {
    kb::platform::SleepMs(1);
  }
  if (ok && header->attached.load() < static_cast<uint32_t>(readers)) {
    error = "only " + std::to_string(header->attached.load()) + " of " + std::to_string(readers) + " readers attached";
    ok = false;
  }
  uint64_t committed = 0;
  double elapsed = 1;
  if (ok) {
    const std::vector<uint8_t> frame = Frame(5);
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      std::memcpy(blocks + (committed % kBlocks) * kFrameBytes, frame.data(), kFrameBytes);
      header->committed.store(++committed, std::memory_order_release);
    }
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } else {
    KillAll(children);
  }
  header->stop.store(1);
  uint64_t slowest = 0;
  std::string collectError;
  const bool collected = Collect(children, committed, slowest, collectError);
  if (ok && !collected) error = collectError;
  munmap(view, kPlainBytes);
  close(memfd);
  result.writerFps = committed / elapsed;
  result.slowestReaderFps = slowest / elapsed;
  return ok && collected;
}

// The four paired ratios, in this order, then the bridge's write and read times (ms), one value
// each from one fresh process (see main).
const char* const kRatioLabels[] = {"bridge_write_vs_memcpy", "bridge_read_vs_memcpy", "bridge_write_vs_memcpy_hot",
                                    "bridge_read_vs_memcpy_hot", "bridge_write_frame_ms", "bridge_read_frame_ms"};
constexpr int kPairCount = 4;
constexpr int kRatioCount = 6;
constexpr int kRatioNoSection = 2, kRatioBridgeFailed = 3, kRatioPipe = 4;

int RatioChildMain(int fd) {
  RatioFixture f;
  if (!f.Open()) return kRatioNoSection;
  const TimedOp ours[kPairCount] = {[&] { return f.BridgeWrite(); }, [&] { return f.BridgeRead(); },
                                    [&] { return f.BridgeWrite(); }, [&] { return f.BridgeRead(); }};
  const TimedOp theirs[kPairCount] = {[&] { return f.MemcpyInto3(); }, [&] { return f.MemcpyFrom3(); },
                                      [&] { return f.MemcpyHot(); }, [&] { return f.MemcpyHot(); }};
  double values[kRatioCount];
  for (int i = 0; i < kPairCount; ++i) {
    const Paired p = PairedRatio(ours[i], theirs[i]);
    if (f.failed || p.ratio <= 0) return kRatioBridgeFailed;
    values[i] = p.ratio;
    // The first write and read pairings give the bridge's own times.
    if (i < 2) values[kPairCount + i] = p.oursSeconds * 1e3;
  }
  if (write(fd, values, sizeof values) != sizeof values) return kRatioPipe;
  return 0;
}

// One repetition of the ratios in a fresh process: where the host places a process (which cores,
// which cache neighbours) moves the ratios more than anything inside one, so a spread taken
// within one process would not cover the next run's.
bool RunRatioChild(double (&values)[kRatioCount], std::string& error) {
  int fds[2];
  if (pipe(fds) != 0) {
    error = "no pipe";
    return false;
  }
  Child child;
  child.pipe = fds[0];
  const bool spawned = Spawn({"/proc/self/exe", "--ratio-child", std::to_string(fds[1])}, child);
  close(fds[1]);
  if (!spawned) {
    close(fds[0]);
    error = "could not start a ratio process";
    return false;
  }
  int status = 0;
  const bool waited = waitpid(child.pid, &status, 0) == child.pid;
  const bool got = read(child.pipe, values, sizeof values) == sizeof values;
  close(child.pipe);
  if (!waited || WIFSIGNALED(status) || WEXITSTATUS(status) != 0 || !got) {
    const int code = waited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    error = code == kRatioNoSection      ? "the section for the paired ratios could not be opened"
            : code == kRatioBridgeFailed ? "a publish or a read of the bridge failed"
            : waited && WIFSIGNALED(status) ? "the ratio process was killed by signal " + std::to_string(WTERMSIG(status))
                                            : "the ratio process reported nothing";
    return false;
  }
  return true;
}

// Pulls "--name=value" out of the command line (Google Benchmark refuses flags it does not know).
double TakeFlag(int& argc, char** argv, const char* name, double fallback) {
  const size_t n = std::strlen(name);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], name, n) == 0 && argv[i][n] == '=') {
      const double v = std::atof(argv[i] + n + 1);
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      return v;
    }
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--bridge-reader") == 0) return BridgeReaderMain(argv[2], std::atoi(argv[3]));
  if (argc == 4 && std::strcmp(argv[1], "--plain-reader") == 0) return PlainReaderMain(std::atoi(argv[2]), std::atoi(argv[3]));
  if (argc == 3 && std::strcmp(argv[1], "--ratio-child") == 0) return RatioChildMain(std::atoi(argv[2]));
  // Whole runs of the writer with its reader processes: how many, and how long each writes.
  const int processRuns = static_cast<int>(TakeFlag(argc, argv, "--process_runs", 11));
  const double processSeconds = TakeFlag(argc, argv, "--process_seconds", 0.4);
  // Fresh processes for the paired ratios, one repetition each.
  const int ratioRuns = static_cast<int>(TakeFlag(argc, argv, "--ratio_runs", 21));

  using kb::bench::Ratios;
  kb::bench::Report report;
  const kb::bench::Timings t = kb::bench::RunBenchmarks(argc, argv, 11, 0.1);
  kb::bench::FailErrors(t, report);
  auto seconds = [&](const char* name) {
    auto it = t.seconds.find(name);
    return it == t.seconds.end() ? std::vector<double>{} : it->second;
  };
  {
    std::vector<double> ratios[kRatioCount];
    std::string error;
    for (int run = 0; run < ratioRuns && error.empty(); ++run) {
      double values[kRatioCount];
      if (!RunRatioChild(values, error)) break;
      for (int i = 0; i < kRatioCount; ++i) ratios[i].push_back(values[i]);
    }
    for (int i = 0; i < kRatioCount; ++i) {
      if (!error.empty()) {
        report.Fail(kRatioLabels[i], error);
      } else {
        report.Figure(kRatioLabels[i], ratios[i], "libc memcpy");
      }
    }
  }
  if (t.seconds.count("memcpy_frame")) report.Figure("memcpy_fps", kb::bench::Inverted(seconds("memcpy_frame")), "libc memcpy", "%.0f");

  // Interleaved: a bridge run, then the plain copy, then the next reader count, so that the
  // machine's state at a moment weighs on every figure alike.
  const std::vector<int> readerCounts = {1, 4};
  struct Samples {
    std::vector<double> bridge, bridgeReader, plain, plainReader;
    std::string error;
  };
  std::vector<Samples> samples(readerCounts.size());
  for (int run = 0; run < processRuns; ++run) {
    for (size_t k = 0; k < readerCounts.size(); ++k) {
      Samples& s = samples[k];
      if (!s.error.empty()) continue;
      ProcessRun bridge, plain;
      std::string error;
      if (!RunBridge(readerCounts[k], processSeconds, bridge, error)) {
        s.error = error;
        continue;
      }
      if (!RunPlain(readerCounts[k], processSeconds, plain, error)) {
        s.error = "plain copy: " + error;
        continue;
      }
      std::fprintf(stderr, "run %d, %d readers: bridge %.0f fps (slowest reader %.0f), plain copy %.0f fps\n", run + 1,
                   readerCounts[k], bridge.writerFps, bridge.slowestReaderFps, plain.writerFps);
      s.bridge.push_back(bridge.writerFps);
      s.bridgeReader.push_back(bridge.slowestReaderFps);
      s.plain.push_back(plain.writerFps);
      s.plainReader.push_back(plain.slowestReaderFps);
    }
  }
  for (size_t k = 0; k < readerCounts.size(); ++k) {
    const int readers = readerCounts[k];
    const std::string suffix = std::to_string(readers) + (readers == 1 ? "_reader" : "_readers");
    const Samples& s = samples[k];
    if (!s.error.empty()) {
      report.Fail("bridge_fps_" + suffix, s.error);
      continue;
    }
    report.Figure("bridge_fps_" + suffix, s.bridge, "libc memcpy", "%.0f");
    report.Figure("bridge_reader_fps_" + suffix, s.bridgeReader, "libc memcpy", "%.0f");
    report.Figure("process_memcpy_fps_" + suffix, s.plain, "libc memcpy", "%.0f");
    report.Figure("bridge_fps_" + suffix + "_vs_memcpy", Ratios(s.plain, s.bridge), "libc memcpy");
  }
  char runs[240];
  std::snprintf(runs, sizeof runs,
                "process figures: %d whole runs each, %.2f s of writing a run, fresh processes every run; the paired "
                "ratios: %d fresh processes, one repetition each",
                processRuns, processSeconds, ratioRuns);
  report.Info(runs);
  report.Info("a writer and a reader process move each frame's cache lines between their cores; on a virtual machine "
              "that costs one of two rates, by whether the two cores share a cache at the moment, which the guest "
              "cannot choose: the plain copy between the same processes shows the same two rates, and min and max "
              "show both when both occurred");
  return report.Finish();
}
