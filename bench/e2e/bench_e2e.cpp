// End to end under Wine: a writer process publishes stamped frames into a bridge channel, camera
// processes (our source -> Wine's Sample Grabber -> Null Renderer) read them, and the figures come
// from what each camera got: latency from the writer's stamp to the grabber's callback, distinct
// frames a second, frames lost and repeated, the camera process's CPU, and a memcpy of the same
// frames at the same rate as the floor.
//
// A frame carries its stamp as a grid of large luma blocks (index, time, the index inverted, a
// marker row; marker columns at both ends), so that scaling, mirroring, flipping and colour
// conversion keep it readable.
//
//   bench_e2e.exe [--runs N] [--seconds S] [--case NAME]      the benchmark (parent)
//   bench_e2e.exe writer|camera|floor ...                       the roles of its child processes
#include <windows.h>
#include <dshow.h>
#include <qedit.h>
#include <wrl/client.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kb/base/video_format.h"
#include "kb/bench/harness.h"
#include "kb/bridge/shared_memory.h"
#include "kb/control/channel.h"
#include "kb/control/kr_virtual_camera.h"
#include "kb/source/vcamera_source.h"

EXTERN_C const CLSID CLSID_SampleGrabber;
EXTERN_C const CLSID CLSID_NullRenderer;

using Microsoft::WRL::ComPtr;

namespace {

constexpr int kRows = 4;
constexpr int kCols = 34;
constexpr double kWarmupSeconds = 1.5;

// ---- Time: QueryPerformanceCounter in microseconds, comparable between processes of one wineserver.

int64_t NowUs() {
  static const int64_t freq = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f.QuadPart;
  }();
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  return static_cast<int64_t>(static_cast<long double>(c.QuadPart) * 1000000 / freq);
}

void SleepUntilUs(int64_t deadline) {
  for (;;) {
    const int64_t left = deadline - NowUs();
    if (left <= 0) return;
    // No spinning: the floor process and the writer would show it as their own cost.
    Sleep(left >= 2000 ? static_cast<DWORD>(left / 1000 - 1) : 1);
  }
}

std::string ReadHostFile(const std::wstring& path) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return {};
  char buf[4096] = {};
  DWORD got = 0;
  ReadFile(f, buf, sizeof buf - 1, &got, nullptr);
  CloseHandle(f);
  return std::string(buf, got);
}

// The host's process id of the wine process whose command line holds marker (a child's own log
// path), found in the host's /proc through Wine's drive of the root; -1 when there is none.
long FindHostPid(const std::string& marker) {
  WIN32_FIND_DATAW found;
  HANDLE dir = FindFirstFileW(L"Z:\\proc\\*", &found);
  if (dir == INVALID_HANDLE_VALUE) return -1;
  long pid = -1;
  do {
    if (found.cFileName[0] < L'0' || found.cFileName[0] > L'9') continue;
    std::string cmdline = ReadHostFile(std::wstring(L"Z:\\proc\\") + found.cFileName + L"\\cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(marker) != std::string::npos && cmdline.find("wineserver") == std::string::npos) {
      pid = std::wcstol(found.cFileName, nullptr, 10);
      break;
    }
  } while (FindNextFileW(dir, &found));
  FindClose(dir);
  return pid;
}

// CPU time (utime + stime, all threads) of a host process in microseconds, from its
// /proc/<pid>/stat. (Inside a wine process /proc/self is not reliably the process itself.)
// Clock ticks of 10 ms: a window of seconds is needed.
int64_t HostCpuUs(long pid) {
  const std::string stat = ReadHostFile(L"Z:\\proc\\" + std::to_wstring(pid) + L"\\stat");
  const size_t close = stat.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return -1;
  // Fields after the name: state (3) ... utime (14), stime (15).
  long long utime = 0, stime = 0;
  int field = 2;
  for (const char* q = stat.c_str() + close + 1; *q && field < 15;) {
    while (*q == ' ') ++q;
    ++field;
    if (field == 14) utime = std::atoll(q);
    if (field == 15) stime = std::atoll(q);
    while (*q && *q != ' ') ++q;
  }
  return (utime + stime) * 10000;
}

// A child's measuring window, handed to the parent in a file of its own.
bool PublishWindow(const std::string& log, int64_t t0, int64_t t1) {
  const std::string tmp = log + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return false;
  std::fprintf(f, "%lld %lld\n", static_cast<long long>(t0), static_cast<long long>(t1));
  std::fclose(f);
  return MoveFileExA(tmp.c_str(), (log + ".win").c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

// ---- The stamp

struct Stamp {
  uint32_t index;
  uint32_t timeUs;  // low 32 bits of the writer's clock in microseconds
};

// Writes the grid into a YUY2 frame: a block is Y 235 for a one bit, 16 for a zero.
void PaintStamp(uint8_t* frame, int w, int h, Stamp s) {
  bool bits[kRows][kCols];
  for (int c = 0; c < kCols; ++c) {
    const int b = c - 1;
    const bool data = c > 0 && c < kCols - 1;
    bits[0][c] = data ? ((s.index >> b) & 1) != 0 : c == 0;
    bits[1][c] = data ? ((s.timeUs >> b) & 1) != 0 : c == 0;
    bits[2][c] = data ? ((~s.index >> b) & 1) != 0 : c == 0;
    bits[3][c] = true;
  }
  // One row per band, then copies of it: the stamp's time is taken before painting, so painting
  // a 1080p frame pixel by pixel (about 10 ms) would count as the bridge's latency.
  const size_t pitch = static_cast<size_t>(w) * 2;
  std::vector<uint8_t> band(pitch * kRows);
  for (int r = 0; r < kRows; ++r) {
    uint8_t* row = band.data() + r * pitch;
    for (int x = 0; x < w; ++x) {
      row[2 * x] = bits[r][x * kCols / w] ? 235 : 16;
      row[2 * x + 1] = 0x80;
    }
  }
  for (int y = 0; y < h; ++y) std::memcpy(frame + y * pitch, band.data() + (y * kRows / h) * pitch, pitch);
}

// Reads the grid back from a delivered frame; false when it holds none (black, torn, unreadable).
bool ReadStamp(const uint8_t* data, long length, int w, int h, int bytesPerPixel, bool yuv, Stamp* out) {
  const int64_t pitch = static_cast<int64_t>(w) * bytesPerPixel;
  if (length < pitch * h) return false;
  bool bits[kRows][kCols];
  for (int r = 0; r < kRows; ++r) {
    const int y = (2 * r + 1) * h / (2 * kRows);
    for (int c = 0; c < kCols; ++c) {
      const int x = (2 * c + 1) * w / (2 * kCols);
      const uint8_t* p = data + y * pitch + static_cast<int64_t>(x) * bytesPerPixel;
      const int level = yuv ? p[0] : p[1];  // Y, or green
      bits[r][c] = level > 128;
    }
  }
  auto allOnes = [&](int r) {
    for (int c = 0; c < kCols; ++c) {
      if (!bits[r][c]) return false;
    }
    return true;
  };
  int order[kRows] = {0, 1, 2, 3};
  if (!allOnes(3)) {
    if (!allOnes(0)) return false;
    for (int r = 0; r < kRows; ++r) order[r] = kRows - 1 - r;  // bottom-up output
  }
  const bool* first = bits[order[0]];
  const bool mirrored = !first[0] && first[kCols - 1];
  if (!mirrored && !(first[0] && !first[kCols - 1])) return false;
  auto word = [&](int r) {
    uint32_t v = 0;
    for (int b = 0; b < 32; ++b) {
      const int c = mirrored ? kCols - 2 - b : b + 1;
      if (bits[order[r]][c]) v |= 1u << b;
    }
    return v;
  };
  const uint32_t index = word(0);
  if (word(2) != ~index) return false;
  *out = {index, word(1)};
  return true;
}

// ---- Child processes

std::wstring SelfPath() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

struct Child {
  HANDLE process = nullptr;
  bool Start(const std::wstring& args) {
    std::wstring cmd = L"\"" + SelfPath() + L"\" " + args;
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    // Under Wine a process start can fail now and then while many start at once: one more try.
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      Sleep(500);
      if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
    }
    CloseHandle(pi.hThread);
    process = pi.hProcess;
    return true;
  }
  // The exit code, or -1 when it did not end within timeoutMs (it is then ended).
  long Wait(DWORD timeoutMs) {
    if (process == nullptr) return -1;
    DWORD code = 0;
    if (WaitForSingleObject(process, timeoutMs) != WAIT_OBJECT_0) {
      TerminateProcess(process, 99);
      WaitForSingleObject(process, 5000);
      code = static_cast<DWORD>(-1);
    } else {
      GetExitCodeProcess(process, &code);
    }
    CloseHandle(process);
    process = nullptr;
    return static_cast<long>(code);
  }
  ~Child() {
    if (process != nullptr) Wait(0);
  }
};

std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// writer <code> <w> <h> <fps> <seconds> <log>
int RunWriter(int argc, char** argv) {
  if (argc < 8) return 2;
  const WORD code = static_cast<WORD>(std::strtoul(argv[2], nullptr, 0));
  const int w = std::atoi(argv[3]);
  const int h = std::atoi(argv[4]);
  const double fps = std::atof(argv[5]);
  const double seconds = std::atof(argv[6]);
  const size_t bytes = static_cast<size_t>(w) * h * 2;
  CMediaType mt;
  if (FAILED(kb::BuildVideoInfoType(mt, MEDIASUBTYPE_YUY2, w, h, 16, kb::FOURCC_YUY2,
                                    static_cast<REFERENCE_TIME>(10000000.0 / fps)))) {
    return 3;
  }
  CSharedMemory bridge;
  if (FAILED(bridge.SetMediaType(reinterpret_cast<const BridgeMediaType*>(static_cast<AM_MEDIA_TYPE*>(&mt))))) return 3;
  if (FAILED(bridge.Open(kb::control::BridgeName(code).c_str(), static_cast<int64_t>(bytes), 3,
                         BRIDGE_OPEN_CREATE | BRIDGE_OPEN_EXISTING | BRIDGE_OPEN_CLAIM_OWNER))) {
    return 4;
  }
  bridge.SetMultiReader(TRUE);
  std::vector<uint8_t> frame(bytes);
  const int64_t period = static_cast<int64_t>(1000000.0 / fps);
  const int64_t total = static_cast<int64_t>(seconds * fps);
  std::vector<std::pair<uint32_t, int64_t>> log;
  log.reserve(static_cast<size_t>(total));
  const int64_t begin = NowUs();
  for (int64_t i = 0; i < total; ++i) {
    SleepUntilUs(begin + i * period);
    const int64_t t = NowUs();
    PaintStamp(frame.data(), w, h, {static_cast<uint32_t>(i + 1), static_cast<uint32_t>(t)});
    CSharedStream* stream = nullptr;
    if (FAILED(bridge.AcquireWriteStream(&stream, ACQUIRE_OVERWRITE)) || stream == nullptr) continue;
    uint32_t written = 0;
    stream->Write(frame.data(), static_cast<uint32_t>(bytes), &written);
    stream->Release();
    log.emplace_back(static_cast<uint32_t>(i + 1), t);
  }
  bridge.SignalStop();
  FILE* f = std::fopen(argv[7], "w");
  if (f == nullptr) return 5;
  for (const auto& [index, t] : log) std::fprintf(f, "%u %lld\n", index, static_cast<long long>(t));
  std::fclose(f);
  bridge.Close();
  return 0;
}

class Grab : public ISampleGrabberCB {
 public:
  struct Arrival {
    int64_t us;
    Stamp stamp;
    bool valid;
  };
  Grab(int w, int h, int bpp, bool yuv, size_t capacity) : w_(w), h_(h), bpp_(bpp), yuv_(yuv) {
    arrivals.reserve(capacity);
  }
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_ISampleGrabberCB) {
      *ppv = static_cast<ISampleGrabberCB*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP SampleCB(double, IMediaSample* sample) override {
    const int64_t t = NowUs();
    BYTE* data = nullptr;
    Arrival a = {t, {0, 0}, false};
    if (SUCCEEDED(sample->GetPointer(&data)) && data != nullptr) {
      a.valid = ReadStamp(data, sample->GetActualDataLength(), w_, h_, bpp_, yuv_, &a.stamp);
    }
    if (arrivals.size() < arrivals.capacity()) arrivals.push_back(a);  // no allocation on this thread
    return S_OK;
  }
  STDMETHODIMP BufferCB(double, BYTE*, long) override { return E_NOTIMPL; }
  std::vector<Arrival> arrivals;

 private:
  int w_, h_, bpp_;
  bool yuv_;
};

IPin* PinOf(IBaseFilter* filter, PIN_DIRECTION want) {
  ComPtr<IEnumPins> pins;
  if (FAILED(filter->EnumPins(&pins))) return nullptr;
  IPin* pin = nullptr;
  while (pins->Next(1, &pin, nullptr) == S_OK) {
    PIN_DIRECTION dir;
    pin->QueryDirection(&dir);
    pin->Release();  // the filter keeps it
    if (dir == want) return pin;
  }
  return nullptr;
}

// camera <code> <w> <h> <format: yuy2|rgb24|rgb32> <fps> <seconds> <log>
int RunCamera(int argc, char** argv) {
  if (argc < 9) return 2;
  const WORD code = static_cast<WORD>(std::strtoul(argv[2], nullptr, 0));
  const int w = std::atoi(argv[3]);
  const int h = std::atoi(argv[4]);
  const std::string fmt = argv[5];
  const double fps = std::atof(argv[6]);
  const double seconds = std::atof(argv[7]);
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 3;
  int bpp = 2;
  GUID subtype = MEDIASUBTYPE_YUY2;
  DWORD compression = kb::FOURCC_YUY2;
  if (fmt == "rgb24") {
    bpp = 3;
    subtype = MEDIASUBTYPE_RGB24;
    compression = BI_RGB;
  } else if (fmt == "rgb32") {
    bpp = 4;
    subtype = MEDIASUBTYPE_RGB32;
    compression = BI_RGB;
  }
  Grab grab(w, h, bpp, bpp == 2, static_cast<size_t>((seconds + kWarmupSeconds + 5) * fps * 2));
  {
    ComPtr<IGraphBuilder> graph;
    if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&graph)))) return 4;
    ComPtr<IMediaControl> control;
    graph.As(&control);
    HRESULT hr = S_OK;
    CUnknown* object = CVCameraSource::CreateInstance(nullptr, &hr);
    if (object == nullptr || FAILED(hr)) return 5;
    ComPtr<IBaseFilter> source;
    object->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(source.GetAddressOf()));
    ComPtr<IKRVirtualCamera> kr;
    if (FAILED(source.As(&kr))) return 5;
    kr->SetChannelCode(code);
    ComPtr<IBaseFilter> grabber, null;
    if (FAILED(CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&grabber)))) return 6;
    if (FAILED(CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&null)))) return 6;
    ComPtr<ISampleGrabber> sg;
    grabber.As(&sg);
    sg->SetBufferSamples(FALSE);
    sg->SetCallback(&grab, 0);
    graph->AddFilter(source.Get(), L"camera");
    graph->AddFilter(grabber.Get(), L"grabber");
    graph->AddFilter(null.Get(), L"null");
    IPin* out = PinOf(source.Get(), PINDIR_OUTPUT);
    ComPtr<IAMStreamConfig> config;
    if (out == nullptr || FAILED(out->QueryInterface(IID_PPV_ARGS(&config)))) return 7;
    CMediaType mt;
    if (FAILED(kb::BuildVideoInfoType(mt, subtype, w, h, static_cast<WORD>(bpp * 8), compression,
                                      static_cast<REFERENCE_TIME>(10000000.0 / fps)))) {
      return 8;
    }
    if (FAILED(config->SetFormat(&mt))) return 8;
    sg->SetMediaType(&mt);
    if (FAILED(graph->ConnectDirect(out, PinOf(grabber.Get(), PINDIR_INPUT), nullptr))) return 9;
    if (FAILED(graph->Connect(PinOf(grabber.Get(), PINDIR_OUTPUT), PinOf(null.Get(), PINDIR_INPUT)))) return 10;
    if (FAILED(control->Run())) return 11;
    const int64_t t0 = NowUs() + static_cast<int64_t>(kWarmupSeconds * 1e6);
    const int64_t t1 = t0 + static_cast<int64_t>(seconds * 1e6);
    if (!PublishWindow(argv[8], t0, t1)) return 12;
    SleepUntilUs(t1 + 100000);
    control->Stop();
    FILE* f = std::fopen(argv[8], "w");
    if (f == nullptr) return 12;
    std::fprintf(f, "window %lld %lld\n", static_cast<long long>(t0), static_cast<long long>(t1));
    for (const Grab::Arrival& a : grab.arrivals) {
      std::fprintf(f, "%lld %d %u %u\n", static_cast<long long>(a.us), a.valid ? 1 : 0, a.stamp.index, a.stamp.timeUs);
    }
    std::fclose(f);
  }
  CoUninitialize();
  return 0;
}

// floor <bytes> <fps> <seconds> <log>: a memcpy of one frame a period, its CPU as the floor.
int RunFloor(int argc, char** argv) {
  if (argc < 6) return 2;
  const size_t bytes = static_cast<size_t>(std::atoll(argv[2]));
  const double fps = std::atof(argv[3]);
  const double seconds = std::atof(argv[4]);
  std::vector<uint8_t> src(bytes, 0x10), dst(bytes);
  const int64_t period = static_cast<int64_t>(1000000.0 / fps);
  const int64_t begin = NowUs();
  const int64_t t0 = begin + 500000;
  const int64_t t1 = t0 + static_cast<int64_t>(seconds * 1e6);
  if (!PublishWindow(argv[5], t0, t1)) return 5;
  for (int64_t i = 0; begin + i * period < t1 + 100000; ++i) {
    SleepUntilUs(begin + i * period);
    src[static_cast<size_t>(i) % bytes] = static_cast<uint8_t>(i);
    std::memcpy(dst.data(), src.data(), bytes);
  }
  FILE* f = std::fopen(argv[5], "w");
  if (f == nullptr) return 5;
  std::fprintf(f, "window %lld %lld sum %d\n", static_cast<long long>(t0), static_cast<long long>(t1), dst[bytes / 2]);
  std::fclose(f);
  return 0;
}

// ---- The parent

struct Case {
  const char* name;
  int inW, inH;
  double inFps;
  int outW, outH;
  const char* format;
  double outFps;
  int cameras;
  int outBpp;
};

const Case kCases[] = {
    {"640x480_yuy2_30", 640, 480, 30, 640, 480, "yuy2", 30, 1, 2},
    {"640x480_yuy2_60", 640, 480, 60, 640, 480, "yuy2", 60, 1, 2},
    {"1080p30_to_rgb24_1080p30", 1920, 1080, 30, 1920, 1080, "rgb24", 30, 1, 3},
    {"1080p60_to_rgb32_720p60", 1920, 1080, 60, 1280, 720, "rgb32", 60, 1, 4},
    {"720p30_yuy2_8_cameras", 1280, 720, 30, 1280, 720, "yuy2", 30, 8, 2},
    // No writer: the camera's fixed cost, black frames only (CPU alone is reported).
    {"640x480_yuy2_30_no_writer", 0, 0, 30, 640, 480, "yuy2", 30, 1, 2},
};

struct RunFigures {
  double latencyMedianMs = 0, latencyP99Ms = 0, distinctFps = 0, lost = 0, repeated = 0, cpuPct = 0, floorPct = 0;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(std::ceil(p * v.size())) - (p > 0 ? 1 : 0));
  return v[i];
}

std::string TempFile(const std::string& tag) {
  char dir[MAX_PATH] = {};
  GetTempPathA(MAX_PATH, dir);
  // Unique to each child ever started: a child of an earlier run may still be on its way out, and
  // the parent finds a child's host process by this name on its command line.
  static int serial = 0;
  return std::string(dir) + "kb_e2e_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(GetTickCount()) +
         "_" + std::to_string(++serial) + "_" + tag + ".txt";
}

// The CPU each child spent inside the window it published (microseconds), read by this process
// from the host's /proc at the window's ends; -1 for a child whose window never came.
std::vector<int64_t> SampleWindows(const std::vector<std::string>& logs, DWORD timeoutMs) {
  struct Window {
    long pid = -1;
    long long t0 = 0, t1 = 0;
    int64_t cpu0 = -1, cpu1 = -1;
  };
  std::vector<Window> w(logs.size());
  const DWORD begin = GetTickCount();
  for (size_t i = 0; i < logs.size(); ++i) {
    const std::string path = logs[i] + ".win";
    for (;;) {
      if (FILE* f = std::fopen(path.c_str(), "r")) {
        const int got = std::fscanf(f, "%lld %lld", &w[i].t0, &w[i].t1);
        std::fclose(f);
        std::remove(path.c_str());
        // The child's log path is on its command line (its file name is unique to it).
        const size_t slash = logs[i].find_last_of("\\/");
        if (got == 2) w[i].pid = FindHostPid(logs[i].substr(slash == std::string::npos ? 0 : slash + 1));
        break;
      }
      if (GetTickCount() - begin > timeoutMs) break;
      Sleep(10);
    }
  }
  // Both ends of every window, in time order.
  std::vector<std::pair<long long, size_t>> ends;
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i].pid <= 0) continue;
    ends.emplace_back(w[i].t0, 2 * i);
    ends.emplace_back(w[i].t1, 2 * i + 1);
  }
  std::sort(ends.begin(), ends.end());
  for (const auto& [t, k] : ends) {
    SleepUntilUs(t);
    Window& x = w[k / 2];
    (k % 2 == 0 ? x.cpu0 : x.cpu1) = HostCpuUs(x.pid);
  }
  std::vector<int64_t> cpu;
  for (const Window& x : w) cpu.push_back(x.cpu0 >= 0 && x.cpu1 >= 0 ? x.cpu1 - x.cpu0 : -1);
  return cpu;
}

// One whole run of a case; false with what went wrong.
bool RunCase(const Case& c, double seconds, int run, RunFigures* fig, std::string* what) {
  const WORD code = static_cast<WORD>(0x4100 + run * 16 + static_cast<int>(&c - kCases));
  const double writerSeconds = seconds + kWarmupSeconds + 4 + c.cameras * 0.3;
  const std::string writerLog = TempFile("writer");
  Child writer;
  char args[512];
  std::snprintf(args, sizeof args, "writer %u %d %d %g %g \"%s\"", code, c.inW, c.inH, c.inFps, writerSeconds,
                writerLog.c_str());
  const bool idle = c.inW == 0;
  if (!idle && !writer.Start(Widen(args))) {
    *what = "writer did not start (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  Sleep(300);
  std::vector<Child> cameras(c.cameras);
  std::vector<std::string> logs;
  for (int i = 0; i < c.cameras; ++i) {
    logs.push_back(TempFile("camera" + std::to_string(i)));
    std::snprintf(args, sizeof args, "camera %u %d %d %s %g %g \"%s\"", code, c.outW, c.outH, c.format, c.outFps,
                  seconds, logs.back().c_str());
    if (!cameras[i].Start(Widen(args))) {
      *what = "camera " + std::to_string(i) + " did not start (error " + std::to_string(GetLastError()) + ")";
      return false;
    }
  }
  const std::vector<int64_t> cameraCpu = SampleWindows(logs, static_cast<DWORD>((seconds + 30) * 1000));
  bool ok = true;
  for (int i = 0; i < c.cameras; ++i) {
    const long exit = cameras[i].Wait(static_cast<DWORD>((seconds + 30) * 1000));
    if (exit != 0) {
      *what = "camera " + std::to_string(i) + " ended with " + std::to_string(exit);
      ok = false;
    }
  }
  const long writerExit = idle ? 0 : writer.Wait(static_cast<DWORD>((writerSeconds + 30) * 1000));
  if (ok && writerExit != 0) {
    *what = "writer ended with " + std::to_string(writerExit);
    ok = false;
  }
  // The floor: a memcpy of the writer's frames at the camera's rate, in a process of its own.
  const std::string floorLog = TempFile("floor");
  std::snprintf(args, sizeof args, "floor %lld %g %g \"%s\"", static_cast<long long>(c.inW) * c.inH * 2, c.outFps,
                seconds, floorLog.c_str());
  Child floorChild;
  int64_t floorCpu = idle ? 0 : -1;
  if (ok && !idle) {
    if (floorChild.Start(Widen(args))) floorCpu = SampleWindows({floorLog}, 30000)[0];
    if (floorChild.Wait(static_cast<DWORD>((seconds + 30) * 1000)) != 0 || floorCpu < 0) {
      *what = "memcpy floor process failed";
      ok = false;
    }
  }
  // Reads back what the children wrote.
  std::map<uint32_t, int64_t> written;
  if (FILE* f = std::fopen(writerLog.c_str(), "r")) {
    unsigned index = 0;
    long long t = 0;
    while (std::fscanf(f, "%u %lld", &index, &t) == 2) written[index] = t;
    std::fclose(f);
  }
  std::remove(writerLog.c_str());
  std::vector<double> latencies;
  double lost = 0, repeated = 0, distinct = 0, cpu = 0, windowSeconds = 0;
  const double periodMs = 1000.0 / c.inFps;
  for (int i = 0; i < c.cameras && ok; ++i) {
    FILE* f = std::fopen(logs[i].c_str(), "r");
    if (f == nullptr) {
      *what = "camera " + std::to_string(i) + " left no results";
      ok = false;
      break;
    }
    long long t0 = 0, t1 = 0;
    const int64_t cpuUs = cameraCpu[i];
    if (std::fscanf(f, "window %lld %lld", &t0, &t1) != 2 || cpuUs < 0) {
      *what = "camera " + std::to_string(i) + " results unreadable";
      ok = false;
    }
    long long us = 0;
    int valid = 0;
    unsigned index = 0, stampUs = 0;
    if (idle) {
      std::fclose(f);
      std::remove(logs[i].c_str());
      windowSeconds = (t1 - t0) / 1e6;
      if (ok) cpu += cpuUs / 1e6 / windowSeconds * 100.0;
      continue;
    }
    std::set<uint32_t> seen;
    std::set<uint32_t> seenInWindow;
    uint32_t previous = 0;
    int undecoded = 0, unknown = 0;
    while (ok && std::fscanf(f, "%lld %d %u %u", &us, &valid, &index, &stampUs) == 4) {
      if (valid) seen.insert(index);
      if (us < t0 || us > t1) {
        if (valid) previous = index;
        continue;
      }
      if (!valid) {
        ++undecoded;
        continue;
      }
      auto w = written.find(index);
      if (w == written.end()) {
        ++unknown;
        continue;
      }
      if (static_cast<uint32_t>(w->second) != stampUs) {
        ++unknown;  // a stamp that no writer frame carried
        continue;
      }
      if (index == previous) {
        ++repeated;
      } else if (seenInWindow.insert(index).second) {
        latencies.push_back((us - w->second) / 1000.0);
      }
      previous = index;
    }
    std::fclose(f);
    std::remove(logs[i].c_str());
    if (!ok) break;
    if (undecoded > 0 || unknown > 0) {
      *what = "camera " + std::to_string(i) + ": " + std::to_string(undecoded) + " unreadable and " +
              std::to_string(unknown) + " unknown frames";
      ok = false;
      break;
    }
    // Frames the writer published inside the window, early enough to have arrived before its end.
    const int64_t lastExpected = t1 - static_cast<int64_t>(250000);
    for (const auto& [idx, t] : written) {
      if (t >= t0 && t <= lastExpected && seen.count(idx) == 0) ++lost;
    }
    distinct += static_cast<double>(seenInWindow.size());
    windowSeconds = (t1 - t0) / 1e6;
    cpu += cpuUs / 1e6 / windowSeconds * 100.0;
  }
  if (ok && !idle && latencies.empty()) {
    *what = "no frame of the writer reached the camera";
    ok = false;
  }
  const double floorPct = floorCpu / 1e6 / seconds * 100.0;
  std::remove(floorLog.c_str());
  if (!ok) return false;
  (void)periodMs;
  fig->latencyMedianMs = Percentile(latencies, 0.5);
  fig->latencyP99Ms = Percentile(latencies, 0.99);
  fig->distinctFps = distinct / c.cameras / windowSeconds;
  fig->lost = lost;
  fig->repeated = repeated;
  fig->cpuPct = cpu / c.cameras;
  fig->floorPct = floorPct;
  return true;
}

int RunParent(int argc, char** argv) {
  int runs = 3;
  double seconds = 8;
  std::string only;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1.0, std::atof(argv[++i]));
    else if (std::strcmp(argv[i], "--case") == 0) only = argv[++i];
  }
  kb::bench::Report report;
  report.Info("e2e: latency from the writer's stamp to the grabber's callback (ms, and in writer periods); "
              "distinct_fps per camera; lost and repeated summed over cameras; cpu_pct of one core per camera "
              "process, memcpy_floor_pct a process copying the writer's frames at the camera's rate");
  for (const Case& c : kCases) {
    if (!only.empty() && only != c.name) continue;
    std::vector<double> med, p99, medP, p99P, fps, lost, rep, cpu, floorPct;
    const double period = 1000.0 / c.inFps;
    bool failed = false;
    for (int r = 0; r < runs; ++r) {
      RunFigures f;
      std::string what;
      if (!RunCase(c, seconds, r, &f, &what)) {
        report.Fail(std::string("e2e_") + c.name, "run " + std::to_string(r) + ": " + what);
        failed = true;
        break;
      }
      std::printf("run %d %s: latency median %.2f ms p99 %.2f ms, %.2f fps, lost %.0f, repeated %.0f, cpu %.2f %%, "
                  "floor %.2f %%\n",
                  r, c.name, f.latencyMedianMs, f.latencyP99Ms, f.distinctFps, f.lost, f.repeated, f.cpuPct,
                  f.floorPct);
      std::fflush(stdout);
      med.push_back(f.latencyMedianMs);
      p99.push_back(f.latencyP99Ms);
      medP.push_back(f.latencyMedianMs / period);
      p99P.push_back(f.latencyP99Ms / period);
      fps.push_back(f.distinctFps);
      lost.push_back(f.lost);
      rep.push_back(f.repeated);
      cpu.push_back(f.cpuPct);
      floorPct.push_back(f.floorPct);
    }
    if (failed) continue;
    const std::string n = std::string("e2e_") + c.name;
    const std::string path = "wine";
    if (c.inW == 0) {
      report.Figure(n + "_cpu_pct", cpu, path, "%.2f");
      continue;
    }
    report.Figure(n + "_latency_median_ms", med, path, "%.2f");
    report.Figure(n + "_latency_p99_ms", p99, path, "%.2f");
    report.Figure(n + "_latency_median_periods", medP, path, "%.2f");
    report.Figure(n + "_latency_p99_periods", p99P, path, "%.2f");
    report.Figure(n + "_distinct_fps", fps, path, "%.2f");
    report.Figure(n + "_lost", lost, path, "%.0f");
    report.Figure(n + "_repeated", rep, path, "%.0f");
    report.Figure(n + "_cpu_pct", cpu, path, "%.2f");
    report.Figure(n + "_memcpy_floor_pct", floorPct, path, "%.2f");
  }
  return report.Finish();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "writer") == 0) return RunWriter(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "camera") == 0) return RunCamera(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "floor") == 0) return RunFloor(argc, argv);
  return RunParent(argc, argv);
}
