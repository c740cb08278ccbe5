/*
 * Drives the sink and checks what a reader gets back, in this process or in a child. Facts carry
 * every observation: the Describe functions fill them, and FormatFacts and ParseFacts take them
 * across the process boundary as one text line. A child reader waits on one event per command,
 * appends its answer to a report file and only then sets the ack event, so the parent reads the
 * file after the ack. SinkGraph::Build has to succeed before Connect, Push or Disconnect are used,
 * because those rely on the pointers it fills.
 */
#include "sink_test_util.h"

#include "channel_codes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "kb/base/unique_handle.h"
#include "kb/base/video_format.h"
#include "kb/bridge/media_type.h"

namespace sinktest {

namespace {

// Every sink test program runs its tests in the multithreaded apartment (the reader child needs no
// COM).
struct ComEnvironment : testing::Environment {
  // SUCCEEDED also accepts S_FALSE, which COM returns when this thread was initialised before;
  // either result is balanced by the CoUninitialize in TearDown.
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
  void TearDown() override { CoUninitialize(); }
};
// Registered during static initialisation, so it is in place before the tests run. googletest
// takes ownership of the environment, so nothing here deletes it.
const auto* const kComEnvironment = testing::AddGlobalTestEnvironment(new ComEnvironment);

}  // namespace

CMediaType VideoType(const GUID& subtype, LONG width, LONG height, REFERENCE_TIME avgTimePerFrame,
                     DWORD compression, ULONG cbFormat) {
  CMediaType mt;
  // EXPECT and not ASSERT, because ASSERT needs a function returning void. A refusal fails the
  // test, but the type is still returned as it stands.
  EXPECT_EQ(kb::BuildVideoInfoType(mt, subtype, width, height, 16, compression, avgTimePerFrame, cbFormat), S_OK);
  return mt;
}

// Repeatable: the same size and seed give the same bytes, so a test can hash its own copy and
// compare it with the hash a reader reports.
std::vector<BYTE> FramePattern(size_t size, uint32_t seed) {
  std::vector<BYTE> out(size);
  uint32_t x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    // The top byte is used because the low bits of such a generator repeat quickly: the lowest
    // byte has a period of only 256 steps.
    out[i] = static_cast<BYTE>(x >> 24);
  }
  return out;
}

// Hashes are only compared with others from this function, on both sides of the process boundary,
// so a change here must reach parent and child together. Size 0 returns the starting value.
uint64_t Fnv1a(const BYTE* data, size_t size) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < size; ++i) {
    h ^= data[i];
    h *= 1099511628211ull;
  }
  return h;
}

WORD UniqueChannelCode() { return kb::test::UniqueChannelCode(); }

void WaitForNextTick() {
  const DWORD t0 = GetTickCount();
  while (GetTickCount() == t0) Sleep(1);
}

Facts DescribeType(const BridgeMediaType* mt) {
  Facts f;
  if (mt == nullptr) return f;
  f["video"] = IsEqualGUID(mt->majortype, MEDIATYPE_Video);
  f["yuy2"] = IsEqualGUID(mt->subtype, MEDIASUBTYPE_YUY2);
  f["vinfo"] = IsEqualGUID(mt->formattype, FORMAT_VideoInfo);
  f["fixed"] = mt->bFixedSizeSamples;
  f["temporal"] = mt->bTemporalCompression;
  f["sample"] = mt->lSampleSize;
  f["cb"] = mt->cbFormat;
  // A format block too short for the header leaves out the keys below. A test that then looks up
  // facts["w"] with [] reads 0, just as for a null type.
  if (mt->pbFormat != nullptr && mt->cbFormat >= sizeof(VIDEOINFOHEADER)) {
    VIDEOINFOHEADER vih;
    std::memcpy(&vih, mt->pbFormat, sizeof vih);
    f["avg"] = vih.AvgTimePerFrame;
    // One number for eight coordinates: the OR is 0 only if all of them are 0.
    f["rects"] = vih.rcSource.left | vih.rcSource.top | vih.rcSource.right | vih.rcSource.bottom |
                 vih.rcTarget.left | vih.rcTarget.top | vih.rcTarget.right | vih.rcTarget.bottom;
    f["rates"] = static_cast<long long>(vih.dwBitRate) | vih.dwBitErrorRate;
    f["bisize"] = vih.bmiHeader.biSize;
    f["w"] = vih.bmiHeader.biWidth;
    f["h"] = vih.bmiHeader.biHeight;
    f["planes"] = vih.bmiHeader.biPlanes;
    f["bits"] = vih.bmiHeader.biBitCount;
    f["comp"] = vih.bmiHeader.biCompression;
    f["image"] = vih.bmiHeader.biSizeImage;
    f["bmirest"] = vih.bmiHeader.biXPelsPerMeter | vih.bmiHeader.biYPelsPerMeter |
                   static_cast<LONG>(vih.bmiHeader.biClrUsed | vih.bmiHeader.biClrImportant);
  }
  return f;
}

// The values are fetched one call after another, so they may straddle a change made by a writer
// meanwhile.
Facts DescribeState(CSharedMemory& reader) {
  return {{"open", reader.IsOpen()},
          {"stopped", reader.IsStopped()},
          {"owner", reader.IsOwnerPresent()},
          {"readers", reader.GetReaderCount()},
          {"multi", reader.GetMultiReader()},
          {"streams", reader.GetStreamCount()},
          {"size", reader.GetStreamSize()}};
}

// Reads from a stream the caller has acquired and leaves the release to the caller.
Facts DescribeFrame(CSharedStream* stream) {
  Facts f;
  BYTE* data = nullptr;
  const int64_t length = stream->GetActualDataLength();
  int64_t start = 0;
  int64_t stop = 0;
  uint16_t flags = 0;
  f["len"] = length;
  // This call also fills data, which the hash below depends on, so it has to stay ahead of it.
  f["ptr"] = SUCCEEDED(stream->GetPointer(&data)) && data != nullptr;
  f["times"] = SUCCEEDED(stream->GetTime(&start, &stop));
  f["flagsok"] = SUCCEEDED(stream->GetSampleFlags(&flags));
  f["start"] = start;
  f["stop"] = stop;
  f["flags"] = flags;
  // The hash is printed as a signed number so that it survives the text round trip.
  f["hash"] = data != nullptr ? static_cast<long long>(Fnv1a(data, static_cast<size_t>(length))) : 0;
  return f;
}

// Facts is an ordered map, so keys come out sorted. {"held", 1} with kind "released" becomes
// "released held=1".
std::string FormatFacts(const char* kind, const Facts& facts) {
  std::ostringstream out;
  out << kind;
  for (const auto& [key, value] : facts) out << ' ' << key << '=' << value;
  return out.str();
}

// The reverse of FormatFacts: "frame flags=0 len=2048" gives kind "frame" and two facts, and a
// lone "quit" gives no facts. Values must be decimal numbers, as stoll throws on other text.
bool ParseFacts(const std::string& line, std::string& kind, Facts& facts) {
  std::istringstream in(line);
  if (!(in >> kind)) return false;
  facts.clear();
  std::string token;
  while (in >> token) {
    const size_t eq = token.find('=');
    if (eq == std::string::npos) return false;
    facts[token.substr(0, eq)] = std::stoll(token.substr(eq + 1));
  }
  return true;
}

// ---- reader in this process --------------------------------------------------------------------

LocalReader::~LocalReader() { reader_.Close(); }

HRESULT LocalReader::Open(WORD code, uint32_t timeoutMs) {
  const std::wstring name = BridgeName(code);
  const DWORD t0 = GetTickCount();
  HRESULT hr = reader_.OpenExisting(name.c_str());
  // The unsigned difference stays right when the tick count wraps. The attempt before the loop
  // means that even a timeout of 0 tries once.
  while (FAILED(hr) && GetTickCount() - t0 < timeoutMs) {
    Sleep(2);
    hr = reader_.OpenExisting(name.c_str());
  }
  if (FAILED(hr)) return hr;
  CSharedStream* stream = nullptr;
  // Takes and drops whatever frame is waiting. Finding none is fine, so a failure here does not
  // fail Open.
  if (reader_.AcquireReadStream(&stream, ACQUIRE_NOWAIT) == S_OK) stream->Release();
  return S_OK;
}

bool LocalReader::Next(Facts& frame, uint32_t timeoutMs) {
  const DWORD t0 = GetTickCount();
  for (;;) {
    CSharedStream* stream = nullptr;
    if (reader_.AcquireReadStream(&stream, ACQUIRE_NOWAIT) == S_OK) {
      frame = DescribeFrame(stream);
      stream->Release();
      return true;
    }
    // Checked after the attempt, so a timeout of 0 still polls once.
    if (GetTickCount() - t0 >= timeoutMs) return false;
    Sleep(1);
  }
}

Facts LocalReader::Type() {
  BridgeMediaType* mt = nullptr;
  if (FAILED(reader_.GetMediaType(&mt))) return {};
  Facts f = DescribeType(mt);
  // The type from GetMediaType is ours to free; f holds plain numbers and outlives it.
  BridgeDeleteMediaType(mt);
  return f;
}

// ---- reader in a child process -----------------------------------------------------------------

namespace {

// Indexed by ChildReader::Command, so the order must match the enumerators. Parent and child both
// append these to the stem to get the event names.
const wchar_t* const kCommandSuffix[ChildReader::kCommandCount] = {L"Read", L"Hold", L"Release", L"State",
                                                                   L"Quit"};

// Narrow and Widen convert unit by unit, which is right for ASCII only; stems, suffixes and event
// names must keep to that.
std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }
std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The stream closes on return, so the line is in the file before the caller sets the ack event.
void AppendLine(const std::string& path, const std::string& line) {
  std::ofstream out(path, std::ios::app);
  out << line << '\n';
}

// Polls for the next frame without waiting inside the bridge; up to 5 s.
HRESULT TakeFrame(CSharedMemory& reader, CSharedStream** out) {
  const DWORD t0 = GetTickCount();
  for (;;) {
    const HRESULT hr = reader.AcquireReadStream(out, ACQUIRE_NOWAIT);
    // On timeout the last result is returned, so callers must compare with S_OK to know whether
    // out holds a stream.
    if (hr == S_OK || GetTickCount() - t0 >= 5000) return hr;
    Sleep(1);
  }
}

}  // namespace

// args: channel code (decimal), event stem, report path.
KB_CHILD_ROLE("sink_reader") {
  // Exit codes tell the parent what went wrong: 2 bad arguments, 3 an event that cannot be opened,
  // 4 no bridge, 5 no command within a minute.
  if (args.size() != 3) return 2;
  const WORD code = static_cast<WORD>(std::stoul(args[0]));
  const std::wstring stem = Widen(args[1]);
  const std::string& report = args[2];
  kb::UniqueHandle events[ChildReader::kCommandCount];
  HANDLE waits[ChildReader::kCommandCount];
  for (int i = 0; i < ChildReader::kCommandCount; ++i) {
    events[i].reset(OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, (stem + kCommandSuffix[i]).c_str()));
    if (!events[i]) return 3;
    waits[i] = events[i].get();
  }
  kb::UniqueHandle ack;
  ack.reset(OpenEventW(EVENT_MODIFY_STATE, FALSE, (stem + L"Ack").c_str()));
  if (!ack) return 3;

  LocalReader local;
  // Shorter than the 20 s the parent waits for an ack, so a missing bridge arrives as a "failed"
  // line and not as a silent timeout.
  const HRESULT hrOpen = local.Open(code, 10000);
  if (FAILED(hrOpen)) {
    AppendLine(report, FormatFacts("failed", {{"hr", static_cast<long long>(hrOpen)}}));
    SetEvent(ack.get());
    return 4;
  }
  CSharedMemory& reader = local.Endpoint();
  Facts type = local.Type();
  const Facts state = DescribeState(reader);
  // Type and state share one line because the parent expects exactly one per ack; their keys do
  // not overlap.
  type.insert(state.begin(), state.end());
  AppendLine(report, FormatFacts("type", type));
  SetEvent(ack.get());

  CSharedStream* held = nullptr;
  for (;;) {
    // waits is in Command order, so the index returned is the command. The events reset
    // themselves, so each wake-up consumes one command.
    const DWORD r = WaitForMultipleObjects(ChildReader::kCommandCount, waits, FALSE, 60000);
    if (r >= WAIT_OBJECT_0 + ChildReader::kCommandCount) return 5;  // the parent went away
    CSharedStream* stream = nullptr;
    HRESULT hr = S_OK;
    switch (r - WAIT_OBJECT_0) {
      case ChildReader::kRead:
      case ChildReader::kHold:
        hr = TakeFrame(reader, &stream);
        if (hr != S_OK) {
          AppendLine(report, FormatFacts("none", {{"hr", static_cast<long long>(hr)}}));
          break;
        }
        // Described while the stream is still held, since the pointer and length belong to the
        // acquired frame.
        AppendLine(report, FormatFacts("frame", DescribeFrame(stream)));
        if (r - WAIT_OBJECT_0 == ChildReader::kHold) {
          held = stream;  // kept in the middle of its read until kRelease
        } else {
          stream->Release();
        }
        break;
      case ChildReader::kRelease:
        if (held != nullptr) held->Release();
        AppendLine(report, FormatFacts("released", {{"held", held != nullptr}}));
        held = nullptr;
        break;
      case ChildReader::kState:
        AppendLine(report, FormatFacts("state", DescribeState(reader)));
        break;
      case ChildReader::kQuit:
        // A frame still held goes back before the endpoint closes.
        if (held != nullptr) held->Release();
        reader.Close();
        AppendLine(report, "quit");
        // This case returns directly and so must give its own ack.
        SetEvent(ack.get());
        return 0;
    }
    SetEvent(ack.get());
  }
}

ChildReader::~ChildReader() {
  if (child_) {
    // Wait returning -1 is taken as still running. The child gets five seconds to quit by itself
    // before it is killed.
    if (child_->Wait(0) == -1) {
      SetEvent(events_[kQuit]);
      if (child_->Wait(5000) == -1) child_->Kill();
    }
  }
  for (HANDLE h : events_) {
    if (h != nullptr) CloseHandle(h);
  }
  if (ack_ != nullptr) CloseHandle(ack_);
  // Deleted last, once the child that writes to it has ended.
  if (!reportPath_.empty()) DeleteFileA(reportPath_.c_str());
}

// Meant for one call per object: linesSeen_ and the handles are not reset here. After a false
// return the destructor cleans up whatever was created.
bool ChildReader::Start(WORD code, Facts& type) {
  stem_ = kb::test::UniqueName(L"KbSinkReader");
  for (int i = 0; i < kCommandCount; ++i) {
    // Auto-reset and unset at first. All the events must exist before Spawn, because the child
    // only opens them.
    events_[i] = CreateEventW(nullptr, FALSE, FALSE, (stem_ + kCommandSuffix[i]).c_str());
    if (events_[i] == nullptr) return false;
  }
  ack_ = CreateEventW(nullptr, FALSE, FALSE, (stem_ + L"Ack").c_str());
  if (ack_ == nullptr) return false;
  char dir[MAX_PATH];
  if (GetTempPathA(MAX_PATH, dir) == 0) return false;
  reportPath_ = std::string(dir) + Narrow(stem_) + ".txt";
  // A leftover file would upset the line count, which starts at 0.
  DeleteFileA(reportPath_.c_str());
  child_ = kb::test::ChildProcess::Spawn("sink_reader", {std::to_string(code), Narrow(stem_), reportPath_});
  if (!child_) return false;
  std::string kind;
  return WaitAck(kind, type) && kind == "type";
}

bool ChildReader::Do(Command command, std::string& kind, Facts& facts) {
  if (!child_) return false;
  SetEvent(events_[command]);
  return WaitAck(kind, facts);
}

bool ChildReader::WaitAck(std::string& kind, Facts& facts) {
  if (WaitForSingleObject(ack_, 20000) != WAIT_OBJECT_0) return false;
  std::ifstream in(reportPath_);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  // After the "type" line linesSeen_ is 1, so the first Do must find exactly 2 lines; a missing or
  // extra line fails the command.
  if (lines.size() != linesSeen_ + 1) return false;  // exactly one answer per command
  linesSeen_ = lines.size();
  return ParseFacts(lines.back(), kind, facts);
}

// Returns -1 if no child is running under this object or if it has not ended within 10 s. The quit
// answer is ignored, as the exit code says enough.
int ChildReader::Finish() {
  if (!child_) return -1;
  std::string kind;
  Facts facts;
  if (child_->Wait(0) == -1) Do(kQuit, kind, facts);
  const int rc = child_->Wait(10000);
  child_.reset();
  return rc;
}

// ---- a peer that keeps a bridge mutex --------------------------------------------------------------

// args: channel code (decimal), mutex name suffix, name of the event to set once it holds it.
KB_CHILD_ROLE("sink_mutex_keeper") {
  if (args.size() != 3) return 2;
  const std::wstring name = L"R64" + BridgeName(static_cast<WORD>(std::stoul(args[0]))) + Widen(args[1]);
  kb::UniqueHandle mutex;
  // Opens and never creates, so the bridge must already exist.
  mutex.reset(OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()));
  if (!mutex) return 3;
  if (WaitForSingleObject(mutex.get(), 10000) != WAIT_OBJECT_0) return 4;
  kb::UniqueHandle held;
  held.reset(OpenEventW(EVENT_MODIFY_STATE, FALSE, Widen(args[2]).c_str()));
  // Set only once the mutex is owned; MutexKeeper::Start relies on that.
  if (!held || !SetEvent(held.get())) return 5;
  // Never releases the mutex: killing the process is what abandons it.
  Sleep(INFINITE);
  return 0;
}

MutexKeeper::~MutexKeeper() { Kill(); }

bool MutexKeeper::Start(WORD code, const wchar_t* suffix) {
  const std::wstring eventName = kb::test::UniqueName(L"KbMutexKept");
  kb::UniqueHandle held;
  held.reset(CreateEventW(nullptr, TRUE, FALSE, eventName.c_str()));
  if (!held) return false;
  child_ = kb::test::ChildProcess::Spawn("sink_mutex_keeper", {std::to_string(code), Narrow(suffix), Narrow(eventName)});
  if (!child_) return false;
  // 200 rounds of 50 ms, about 10 s, ending early if the child exits.
  for (int i = 0; i < 200; ++i) {
    if (WaitForSingleObject(held.get(), 50) == WAIT_OBJECT_0) return true;
    if (child_->Wait(0) != -1) return false;  // it could not take the mutex
  }
  return false;
}

void MutexKeeper::Kill() {
  if (!child_) return;
  child_->Kill();
  // Waits for the process to end, so that the mutex is abandoned by the time the caller goes on.
  child_->Wait(10000);
  child_.reset();
}

// ---- the graph -----------------------------------------------------------------------------------

HRESULT CreateSink(ComPtr<IBaseFilter>& out, CVCameraSink** sink) {
  HRESULT hr = S_OK;
  CUnknown* unk = CVCameraSink::CreateInstance(nullptr, &hr);
  if (unk == nullptr) return FAILED(hr) ? hr : E_FAIL;
  if (FAILED(hr)) {
    // A new CUnknown has a count of 0, so this pair takes it to 1 and back, which destroys the
    // object.
    unk->NonDelegatingAddRef();
    unk->NonDelegatingRelease();
    return hr;
  }
  hr = unk->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(out.ReleaseAndGetAddressOf()));
  if (FAILED(hr)) {
    unk->NonDelegatingAddRef();
    unk->NonDelegatingRelease();
    return hr;
  }
  // Carries no reference: valid only while out, or another holder, keeps the filter alive.
  if (sink != nullptr) *sink = static_cast<CVCameraSink*>(unk);
  return S_OK;
}

HRESULT SinkGraph::Build(const CMediaType& type, long bufferSize, int code, bool connect) {
  HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&graph));
  if (FAILED(hr)) return hr;
  if (FAILED(hr = graph.As(&control))) return hr;
  ComPtr<IMediaFilter> mediaFilter;
  if (FAILED(hr = graph.As(&mediaFilter))) return hr;
  if (FAILED(hr = mediaFilter->SetSyncSource(nullptr))) return hr;
  if (FAILED(hr = CreateSink(sink, nullptr))) return hr;
  if (FAILED(hr = sink.As(&camera))) return hr;
  // Set ahead of Connect because a new code takes effect at the next connection.
  if (code != kKeepDefault && FAILED(hr = camera->SetChannelCode(static_cast<WORD>(code)))) return hr;
  if (FAILED(hr = CTestPushSource::Create(type, bufferSize, &sourceFilter, &source))) return hr;
  if (FAILED(hr = graph->AddFilter(sourceFilter.Get(), L"source"))) return hr;
  if (FAILED(hr = graph->AddFilter(sink.Get(), L"sink"))) return hr;
  return connect ? Connect() : S_OK;
}

IPin* SinkGraph::SinkPin() {
  IPin* pin = nullptr;
  if (FAILED(sink->FindPin(L"In", &pin))) return nullptr;
  pin->Release();  // the filter keeps the pin alive
  return pin;
}

HRESULT SinkGraph::Connect() { return graph->ConnectDirect(source->OutputPin(), SinkPin(), nullptr); }

HRESULT SinkGraph::Disconnect() {
  // The graph's Disconnect breaks one end only, so both pins need a call.
  HRESULT hr = graph->Disconnect(source->OutputPin());
  if (FAILED(hr)) return hr;
  return graph->Disconnect(SinkPin());
}

SinkGraph::~SinkGraph() {
  // Stopped before the filters are removed. After a Build that failed early, control or source may
  // still be null.
  if (control) control->Stop();
  if (graph && source != nullptr) {
    graph->RemoveFilter(sourceFilter.Get());
    graph->RemoveFilter(sink.Get());
  }
}

}  // namespace sinktest
