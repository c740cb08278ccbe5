// Frame delivery of the source into our test renderer: the newest of the pool's waiting frames, sample
// durations against the pacing clock, an allocator that grants less than the pin asks for, and a
// stream-control report that the graph does not take.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sink_test_util.h"
#include "source_test_util.h"
#include "type_switch_renderer.h"

using namespace sourcetest;

namespace {

// A YUY2 frame of one grey level: every (Y, U) and (Y, V) pair is (y, 0x80), so mirroring and
// flipping leave it as it is.
std::vector<BYTE> Uniform(size_t bytes, BYTE y) {
  std::vector<BYTE> v(bytes);
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    v[i] = y;
    v[i + 1] = 0x80;
  }
  return v;
}

// The grey level of a uniform frame, -1 for anything else.
int Level(const RenderedSample& s) {
  if (s.bytes.size() < 2) return -1;
  const BYTE y = s.bytes[0];
  for (size_t i = 0; i + 1 < s.bytes.size(); i += 2) {
    if (s.bytes[i] != y || s.bytes[i + 1] != 0x80) return -1;
  }
  return y;
}

// A writer endpoint of the bridge in this process, writing uniform frames one at a time.
class BridgeWriter {
 public:
  HRESULT Open(WORD code, LONG width, LONG height, REFERENCE_TIME avgTimePerFrame) {
    bytes_ = static_cast<size_t>(width) * height * 2;
    CMediaType mt = VideoType(MEDIASUBTYPE_YUY2, width, height, 16, kFourccYUY2, avgTimePerFrame);
    HRESULT hr = endpoint_.SetMediaType(reinterpret_cast<const BridgeMediaType*>(static_cast<AM_MEDIA_TYPE*>(&mt)));
    if (FAILED(hr)) return hr;
    hr = endpoint_.Open(sinktest::BridgeName(code).c_str(), static_cast<int64_t>(bytes_), 3,
                        BRIDGE_OPEN_CREATE | BRIDGE_OPEN_EXISTING | BRIDGE_OPEN_CLAIM_OWNER);
    if (FAILED(hr)) return hr;
    return endpoint_.SetMultiReader(TRUE);
  }
  HRESULT Write(BYTE level) {
    const std::vector<BYTE> frame = Uniform(bytes_, level);
    CSharedStream* stream = nullptr;
    HRESULT hr = endpoint_.AcquireWriteStream(&stream, ACQUIRE_OVERWRITE);
    if (FAILED(hr)) return hr;
    uint32_t written = 0;
    hr = stream->Write(frame.data(), static_cast<uint32_t>(frame.size()), &written);
    stream->Release();
    return hr;
  }
  // Whether the camera has attached within timeoutMs.
  bool WaitForReader(DWORD timeoutMs) {
    return Poll(timeoutMs, [this] { return endpoint_.GetReaderCount() == 1; });
  }
  // Whether the camera has taken every frame written so far within timeoutMs.
  bool WaitTaken(DWORD timeoutMs) {
    return Poll(timeoutMs, [this] { return !endpoint_.HasReadableStream(); });
  }
  // Drops frames nobody will take.
  void Discard() { endpoint_.DiscardUnread(); }

 private:
  template <typename F>
  static bool Poll(DWORD timeoutMs, F done) {
    const DWORD begin = GetTickCount();
    while (!done()) {
      if (GetTickCount() - begin > timeoutMs) return false;
      Sleep(2);
    }
    return true;
  }

  CSharedMemory endpoint_;
  size_t bytes_ = 0;
};

TEST(SourcePool, TheNewestWaitingFrameGoesOutAndTheOlderOnesAreFreed) {
  constexpr LONG kW = 320, kH = 240;
  constexpr BYTE kProbe = 0x30, kA = 0x50, kB = 0x70, kC = 0x90, kD = 0xB0, kE = 0x40, kF = 0x60, kG = 0xA0;
  RendererGraph g;
  ASSERT_NO_FATAL_FAILURE(g.Build(0));
  BridgeWriter writer;
  ASSERT_EQ(writer.Open(g.code, kW, kH, 333333), S_OK);
  ASSERT_NO_FATAL_FAILURE(g.Connect(VideoType(MEDIASUBTYPE_YUY2, kW, kH, 16, kFourccYUY2)));
  ASSERT_TRUE(SUCCEEDED(g.control->Run()));

  // A probe frame through the whole road. One committed before the reader's first look is never
  // read: it is dropped and written again.
  ASSERT_TRUE(writer.WaitForReader(10000));
  bool taken = false;
  for (int attempt = 0; attempt < 10 && !taken; ++attempt) {
    ASSERT_EQ(writer.Write(kProbe), S_OK);
    taken = writer.WaitTaken(2000);
    if (!taken) writer.Discard();
  }
  ASSERT_TRUE(taken);
  auto waitForLevel = [&](BYTE level, size_t from, size_t* at) {
    for (int i = 0; i < 1000; ++i) {
      const std::vector<RenderedSample> s = g.renderer->Snapshot();
      for (size_t k = from; k < s.size(); ++k) {
        if (Level(s[k]) == level) {
          *at = k;
          return true;
        }
      }
      Sleep(10);
    }
    return false;
  };
  size_t probeAt = 0;
  ASSERT_TRUE(waitForLevel(kProbe, 0, &probeAt)) << "the probe frame reaches the renderer";
  ASSERT_TRUE(g.WaitForCount(probeAt + 4));

  // Delivery stops in the renderer while the reader takes A, B, C and D: the pool's three free
  // buffers hold the ones the scaler got to (D finds none when it scaled all three before).
  g.renderer->HoldSamples(1);
  size_t held = 0;
  ASSERT_TRUE(g.renderer->WaitHeld(&held));
  for (BYTE level : {kA, kB, kC, kD}) {
    ASSERT_EQ(writer.Write(level), S_OK);
    ASSERT_TRUE(writer.WaitTaken(10000)) << "frame " << int(level);
  }
  g.renderer->ReleaseHeld();
  ASSERT_TRUE(g.WaitForCount(held + 4));
  std::vector<RenderedSample> s = g.renderer->Snapshot();
  const int newest = Level(s[held + 1]);
  EXPECT_TRUE(newest == kC || newest == kD) << "the newest waiting frame goes out first, not " << newest;
  for (size_t i = held + 1; i < s.size(); ++i) {
    EXPECT_NE(Level(s[i]), kA) << "an overtaken frame never goes out";
    EXPECT_NE(Level(s[i]), kB) << "an overtaken frame never goes out";
  }

  // The overtaken frames' buffers are free again: three new frames while delivery is held all
  // find one, and the newest of them goes out next.
  g.renderer->HoldSamples(1);
  ASSERT_TRUE(g.renderer->WaitHeld(&held));
  for (BYTE level : {kE, kF, kG}) {
    ASSERT_EQ(writer.Write(level), S_OK);
    ASSERT_TRUE(writer.WaitTaken(10000)) << "frame " << int(level);
  }
  g.renderer->ReleaseHeld();
  ASSERT_TRUE(g.WaitForCount(held + 4));
  g.control->Stop();
  s = g.renderer->Snapshot();
  EXPECT_EQ(Level(s[held + 1]), kG);
  for (size_t i = held + 1; i < s.size(); ++i) {
    EXPECT_NE(Level(s[i]), kE) << i;
    EXPECT_NE(Level(s[i]), kF) << i;
  }
}

// The grey level of a uniform frame: YUY2 (as Level), 24-bit RGB (every byte alike) or 32-bit RGB
// (every colour byte alike, the fourth 0); -1 otherwise.
int UniformValue(const RenderedSample& s, int rgbBytes) {
  if (rgbBytes == 0) return Level(s);
  if (s.bytes.empty()) return -1;
  const BYTE v = s.bytes[0];
  for (size_t i = 0; i < s.bytes.size(); ++i) {
    const bool fourth = rgbBytes == 4 && i % 4 == 3;
    if (s.bytes[i] != (fourth ? 0 : v)) return -1;
  }
  return v;
}

TEST(SourcePool, AFrameLeftInTheWritersBlockIsSentAgainWhileTheWriterPauses) {
  // A sole camera at the writer's size writes each frame into the waiting sample as it reads it
  // and leaves the frame in the writer's block, copying it into the pool only when a sample
  // wants it again. The writer pauses after every frame: the samples meanwhile must be that
  // frame, never black and never an older one (the levels rise, so must what the samples show).
  constexpr LONG kW = 320, kH = 240;
  struct Row {
    const char* what;
    CMediaType type;
    int rgbBytes;  // 0 for YUY2
  } rows[] = {
      {"YUY2 bottom-up", VideoType(MEDIASUBTYPE_YUY2, kW, kH, 16, kFourccYUY2), 0},
      {"YUY2 top-down", VideoType(MEDIASUBTYPE_YUY2, kW, -kH, 16, kFourccYUY2), 0},
      {"RGB24 bottom-up", VideoType(MEDIASUBTYPE_RGB24, kW, kH, 24, BI_RGB), 3},
      // The frame is scaled again from the block for a repeat.
      {"RGB32 bottom-up, scaled down", VideoType(MEDIASUBTYPE_RGB32, kW / 2, kH / 2, 32, BI_RGB), 4},
      {"RGB32 top-down", VideoType(MEDIASUBTYPE_RGB32, kW, -kH, 32, BI_RGB), 4},
      // Fewer samples than frames: the reader gives the block back before a sample wants the frame.
      {"YUY2 bottom-up at half the writer's rate", VideoType(MEDIASUBTYPE_YUY2, kW, kH, 16, kFourccYUY2, 666666), 0},
      {"RGB32 scaled up at half the writer's rate", VideoType(MEDIASUBTYPE_RGB32, 2 * kW, 2 * kH, 32, BI_RGB, 666666),
       4},
  };
  for (Row& r : rows) {
    RendererGraph g;
    ASSERT_NO_FATAL_FAILURE(g.Build(0));
    BridgeWriter writer;
    ASSERT_EQ(writer.Open(g.code, kW, kH, 333333), S_OK) << r.what;
    ASSERT_NO_FATAL_FAILURE(g.Connect(r.type));
    ASSERT_TRUE(SUCCEEDED(g.control->Run())) << r.what;
    ASSERT_TRUE(writer.WaitForReader(10000)) << r.what;
    // The first frame taken: from then on the camera knows it is the channel's only reader.
    bool taken = false;
    for (int attempt = 0; attempt < 10 && !taken; ++attempt) {
      ASSERT_EQ(writer.Write(0x30), S_OK);
      taken = writer.WaitTaken(2000);
      if (!taken) writer.Discard();
    }
    ASSERT_TRUE(taken) << r.what;
    const std::vector<BYTE> levels = {0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xA0, 0xB0};
    for (BYTE level : levels) {
      ASSERT_EQ(writer.Write(level), S_OK);
      ASSERT_TRUE(writer.WaitTaken(10000)) << r.what << ": frame " << int(level);
      // The frame goes out within a few samples of its take however slow the host, then repeats
      // for six of the writer's periods without a frame.
      ASSERT_TRUE(g.WaitForCount(g.renderer->Count() + 3)) << r.what;
      Sleep(200);
    }
    g.control->Stop();
    const std::vector<RenderedSample> s = g.renderer->Snapshot();
    size_t k = 0;
    while (k < s.size() && UniformValue(s[k], r.rgbBytes) <= 0) ++k;  // black until the first frame
    ASSERT_LT(k, s.size()) << r.what << ": no frame arrived";
    int last = UniformValue(s[k], r.rgbBytes);
    std::vector<int> seen = {last};
    for (; k < s.size(); ++k) {
      const int v = UniformValue(s[k], r.rgbBytes);
      ASSERT_GE(v, last) << r.what << ": sample " << k << " goes back (-1: not one frame, 0: black)";
      if (v != last) seen.push_back(v);
      last = v;
    }
    // Every level, after the first frame (which may be the probe, or the first level).
    EXPECT_GE(seen.size(), levels.size()) << r.what << ": every frame is shown, not only "
                                          << ::testing::PrintToString(seen);
    EXPECT_GT(g.camera->SamplesWrittenAtRead(), 0u) << r.what;
    EXPECT_GT(g.camera->FramesBroughtInFromBlocks(), 0u) << r.what;
  }
}

// Whether a running pin may stamp duration for a measured clock interval known to lie in
// [lo, hi]: the interval itself up to two periods, one period beyond.
bool DurationFits(REFERENCE_TIME duration, REFERENCE_TIME lo, REFERENCE_TIME hi, REFERENCE_TIME period) {
  if (duration == period && hi > 2 * period) return true;
  return duration >= lo && duration <= std::min(hi, 2 * period);
}

TEST(SourcePacing, ADurationIsTheMeasuredClockIntervalOrOnePeriodAfterAStallOrWhilePaused) {
  constexpr REFERENCE_TIME kPeriod = 5000000;
  // Sample k is held in the renderer while the pacing clock moves on by jumps[k], so the clock
  // interval of sample k + 1 is that jump and the short hand-over around it. The first jump
  // leaves forty periods' releases in the semaphore: no sample after it waits for the clock.
  const REFERENCE_TIME jumps[] = {40 * kPeriod, 0,           kPeriod / 2, 3 * kPeriod / 2,
                                  5 * kPeriod / 2, kPeriod / 4, 10 * kPeriod, 3 * kPeriod / 2};
  const size_t n = std::size(jumps);
  for (const bool paused : {false, true}) {
    SCOPED_TRACE(paused ? "paused" : "running");
    RendererGraph g;
    ASSERT_NO_FATAL_FAILURE(g.Build(0));
    ASSERT_NO_FATAL_FAILURE(g.Connect(VideoType(MEDIASUBTYPE_YUY2, 320, 240, 16, kFourccYUY2, kPeriod)));
    // The pacing clock jumps and the graph's would not: without one, nothing brings the stamps
    // back to it.
    ASSERT_NO_FATAL_FAILURE(g.WithoutGraphClock());
    CCAMClock* clock = g.camera->Clock();
    ASSERT_NE(clock, nullptr);
    g.renderer->StampWith(clock);
    g.renderer->HoldSamples(n);
    ASSERT_TRUE(SUCCEEDED(paused ? g.control->Pause() : g.control->Run()));
    for (size_t k = 0; k < n; ++k) {
      size_t index = 0;
      ASSERT_TRUE(g.renderer->WaitHeld(&index)) << k;
      ASSERT_EQ(index, k);
      ASSERT_EQ(clock->SetTimeDelta(jumps[k]), S_OK);
      g.renderer->ReleaseHeld();
    }
    ASSERT_TRUE(g.WaitForCount(n + 4));
    // The graph pauses the source on the way to stopped: only samples that reached the renderer
    // before are known to be stamped while running.
    const std::vector<RenderedSample> s = g.renderer->Snapshot();
    g.control->Stop();

    EXPECT_EQ(s[0].start, 0);
    for (size_t i = 1; i < s.size(); ++i) EXPECT_EQ(s[i].start, s[i - 1].stop) << i;
    if (paused) {
      for (size_t i = 0; i < s.size(); ++i) EXPECT_EQ(s[i].stop - s[i].start, kPeriod) << i;
      continue;
    }
    // The pin reads the clock for sample i after sample i - 1 has left the renderer and before
    // sample i reaches it, so its interval lies between these bounds. The first sample may still
    // have been stamped while the graph was pausing on the way to running.
    for (size_t i = 1; i < s.size(); ++i) {
      const REFERENCE_TIME lo = s[i - 1].clockOut - s[i - 1].clockIn;
      const REFERENCE_TIME hi = i >= 2 ? s[i].clockIn - s[i - 2].clockOut : MAX_TIME;
      const REFERENCE_TIME duration = s[i].stop - s[i].start;
      EXPECT_TRUE(DurationFits(duration, lo, hi, kPeriod))
          << "sample " << i << ": duration " << duration << ", interval in [" << lo << ", " << hi << "]";
      if (i <= n && jumps[i - 1] > 2 * kPeriod) {
        EXPECT_EQ(duration, kPeriod) << "after the stall before sample " << i;
      }
    }
  }
}


// What an application suggests before connecting is what the allocator is asked for, at least,
// and the pin then reports what the allocator really has.
TEST(SourceAllocator, TheSuggestionSetsAtLeastTheCountAndSizeAndThePinReportsTheAllocatorsOwn) {
  constexpr long kFrame = 640 * 480 * 2;
  constexpr long kNone = 0;
  struct Row {
    const char* what;
    ALLOCATOR_PROPERTIES suggestion;  // cBuffers kNone: no suggestion
    long maxBuffers;                  // the allocator grants at most this many (0: as asked)
    long required;                    // buffers the renderer's pin requires
    long buffers, atLeastBytes;       // what the allocator then has
  } rows[] = {
      {"no suggestion: room for one held by a tee, one by a renderer and one being filled", {kNone, -1, -1, -1}, 0, 0, 3, kFrame},
      {"eight buffers", {8, -1, -1, -1}, 0, 0, 8, kFrame},
      {"four larger buffers", {4, 2000000, 1, 0}, 0, 0, 4, 2000000},
      {"one buffer: never fewer than two, or a tee copying from the pool waits for good", {1, -1, -1, -1}, 0, 0, 2, kFrame},
      {"downstream asks for more than suggested", {4, -1, -1, -1}, 0, 6, 6, kFrame},
      {"eight suggested, the allocator grants five", {8, -1, -1, -1}, 5, 0, 5, kFrame},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    RendererGraph g;
    ASSERT_NO_FATAL_FAILURE(g.Build(0));
    g.renderer->SetGrant({0, r.maxBuffers, S_OK});
    g.renderer->RequireBuffers(r.required);
    ComPtr<IAMBufferNegotiation> neg;
    ASSERT_EQ(g.config.As(&neg), S_OK);
    if (r.suggestion.cBuffers != kNone) {
      ASSERT_EQ(neg->SuggestAllocatorProperties(&r.suggestion), S_OK);
    }
    ASSERT_NO_FATAL_FAILURE(g.Connect(VideoType(MEDIASUBTYPE_YUY2, 640, 480, 16, kFourccYUY2)));
    const ComPtr<IMemAllocator> used = g.renderer->NotifiedAllocator();
    ASSERT_NE(used.Get(), nullptr);
    ALLOCATOR_PROPERTIES has = {};
    ASSERT_EQ(used->GetProperties(&has), S_OK);
    EXPECT_EQ(has.cBuffers, r.buffers);
    EXPECT_GE(has.cbBuffer, r.atLeastBytes);
    ALLOCATOR_PROPERTIES reported = {-7, -7, -7, -7};
    ASSERT_EQ(neg->GetAllocatorProperties(&reported), S_OK);
    EXPECT_EQ(reported.cBuffers, has.cBuffers);
    EXPECT_EQ(reported.cbBuffer, has.cbBuffer);
    EXPECT_EQ(reported.cbAlign, has.cbAlign);
    EXPECT_EQ(reported.cbPrefix, has.cbPrefix);
    ASSERT_TRUE(SUCCEEDED(g.control->Run()));
    EXPECT_TRUE(g.WaitForCount(3));
    g.control->Stop();
  }
}

TEST(SourceAllocator, AnAllocatorThatGrantsSmallerBuffersIsRefusedAndThePinsOwnIsUsed) {
  constexpr long kFrame = 640 * 480 * 2;
  struct Row {
    const char* what;
    AllocatorGrant grant;
    long required;       // buffers the renderer's pin requires
    HRESULT decided;     // DecideBufferSize on the renderer's allocator
    bool downstreams;    // the connection keeps the renderer's allocator
  } rows[] = {
      {"buffers a byte short", {1, 0, S_OK}, 0, E_FAIL, false},
      {"fewer buffers than asked for, each large enough", {0, 1, S_OK}, 3, S_OK, true},
      {"SetProperties refused", {0, 0, VFW_E_BADALIGN}, 0, VFW_E_BADALIGN, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    RendererGraph g;
    ASSERT_NO_FATAL_FAILURE(g.Build(0));
    g.renderer->SetGrant(r.grant);
    g.renderer->RequireBuffers(r.required);
    ASSERT_NO_FATAL_FAILURE(g.Connect(VideoType(MEDIASUBTYPE_YUY2, 640, 480, 16, kFourccYUY2)));

    // What the pin asked the renderer's allocator for.
    const ComPtr<IMemAllocator> own = g.renderer->OwnAllocator();
    ASSERT_NE(own.Get(), nullptr);
    const ALLOCATOR_PROPERTIES asked = g.renderer->LastRequest();
    EXPECT_EQ(asked.cbBuffer, kFrame);
    EXPECT_EQ(asked.cBuffers, std::max(r.required, 3L)) << "the pin's own count, or more when downstream asks";
    EXPECT_EQ(asked.cbAlign, 1);
    EXPECT_EQ(asked.cbPrefix, 0);
    auto* pin = static_cast<CVCameraSourcePin*>(g.config.Get());
    ALLOCATOR_PROPERTIES request = {r.required, 0, 1, 0};
    EXPECT_EQ(pin->DecideBufferSize(own.Get(), &request), r.decided);

    // The allocator the connection settled on holds whole frames.
    const ComPtr<IMemAllocator> used = g.renderer->NotifiedAllocator();
    ASSERT_NE(used.Get(), nullptr);
    EXPECT_EQ(used.Get() == own.Get(), r.downstreams);
    ALLOCATOR_PROPERTIES props = {};
    ASSERT_EQ(used->GetProperties(&props), S_OK);
    EXPECT_GE(props.cbBuffer, kFrame);
    if (r.downstreams) {
      EXPECT_EQ(props.cBuffers, r.grant.maxBuffers);
    }
    ASSERT_TRUE(SUCCEEDED(g.control->Run()));
    ASSERT_TRUE(g.WaitForCount(3));
    g.control->Stop();
    for (const RenderedSample& s : g.renderer->Snapshot()) {
      EXPECT_EQ(s.length, kFrame);
      EXPECT_EQ(Level(s), 0x00) << "a whole black frame";
    }
  }
}


// A filter graph of the test's own for filters joined to it directly: it only takes their events,
// and refuses those of one code with the result the test chose. It lives on the test's stack and
// outlives the filters, so its reference count is not used for its lifetime.
class EventSinkGraph : public IFilterGraph, public IMediaEventSink {
 public:
  struct Event {
    long code;
    LONG_PTR p1, p2;
  };
  EventSinkGraph(long refusedCode, HRESULT refusal) : refusedCode_(refusedCode), refusal_(refusal) {}

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IFilterGraph) {
      *ppv = static_cast<IFilterGraph*>(this);
    } else if (riid == IID_IMediaEventSink) {
      *ppv = static_cast<IMediaEventSink*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }

  STDMETHODIMP AddFilter(IBaseFilter*, LPCWSTR) override { return E_NOTIMPL; }
  STDMETHODIMP RemoveFilter(IBaseFilter*) override { return E_NOTIMPL; }
  STDMETHODIMP EnumFilters(IEnumFilters**) override { return E_NOTIMPL; }
  STDMETHODIMP FindFilterByName(LPCWSTR, IBaseFilter**) override { return E_NOTIMPL; }
  STDMETHODIMP ConnectDirect(IPin*, IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  STDMETHODIMP Reconnect(IPin*) override { return E_NOTIMPL; }
  STDMETHODIMP Disconnect(IPin*) override { return E_NOTIMPL; }
  STDMETHODIMP SetDefaultSyncSource() override { return E_NOTIMPL; }

  STDMETHODIMP Notify(long code, LONG_PTR p1, LONG_PTR p2) override {
    if (onNotify) onNotify(code);
    std::lock_guard<std::mutex> guard(lock_);
    events_.push_back({code, p1, p2});
    return code == refusedCode_ ? refusal_ : S_OK;
  }
  // Called first, on the thread that reports, with no lock of the graph held.
  std::function<void(long code)> onNotify;
  std::vector<Event> Events(long code) {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<Event> found;
    for (const Event& e : events_) {
      if (e.code == code) found.push_back(e);
    }
    return found;
  }

 private:
  const long refusedCode_;
  const HRESULT refusal_;
  std::mutex lock_;
  std::vector<Event> events_;
};

// The source connected pin to pin to our renderer outside any filter graph manager, both joined
// to graph when one is given.
struct LooseFilters {
  ComPtr<IBaseFilter> source;
  CVCameraSource* camera = nullptr;
  ComPtr<IBaseFilter> rendererFilter;
  CTypeSwitchRenderer* renderer = nullptr;
  IPin* out = nullptr;
  ComPtr<IAMStreamControl> control;

  void Build(IFilterGraph* graph, REFERENCE_TIME period) {
    ASSERT_EQ(CreateSource(source, &camera), S_OK);
    ComPtr<IKRVirtualCamera> kr;
    ASSERT_EQ(source->QueryInterface(IID_IKRVirtualCamera, reinterpret_cast<void**>(kr.GetAddressOf())), S_OK);
    kr->SetChannelCode(sinktest::UniqueChannelCode());
    ASSERT_EQ(CTypeSwitchRenderer::Create(0, &rendererFilter, &renderer), S_OK);
    if (graph != nullptr) {
      ASSERT_EQ(source->JoinFilterGraph(graph, L"camera"), S_OK);
      ASSERT_EQ(rendererFilter->JoinFilterGraph(graph, L"renderer"), S_OK);
    }
    out = OutputPin(source.Get());
    ASSERT_NE(out, nullptr);
    ComPtr<IAMStreamConfig> config;
    ASSERT_EQ(out->QueryInterface(IID_PPV_ARGS(&config)), S_OK);
    CMediaType mt = VideoType(MEDIASUBTYPE_YUY2, 320, 240, 16, kFourccYUY2, period);
    ASSERT_EQ(config->SetFormat(&mt), S_OK);
    ASSERT_EQ(out->Connect(renderer->InputPin(), nullptr), S_OK);
    ASSERT_EQ(out->QueryInterface(IID_PPV_ARGS(&control)), S_OK);
  }
  // Renderer first, as a graph does.
  void Pause() {
    ASSERT_EQ(rendererFilter->Pause(), S_OK);
    ASSERT_TRUE(SUCCEEDED(source->Pause()));
  }
  void Stop() {
    if (renderer != nullptr) renderer->ReleaseAll();
    if (source) source->Stop();
    if (rendererFilter) rendererFilter->Stop();
  }
  ~LooseFilters() {
    Stop();
    if (out != nullptr) out->Disconnect();
    if (renderer != nullptr) renderer->InputPin()->Disconnect();
    if (source) source->JoinFilterGraph(nullptr, nullptr);
    if (rendererFilter) rendererFilter->JoinFilterGraph(nullptr, nullptr);
  }
};

// The stream-control reports reach the graph while the pin holds no lock of its own: a graph that
// asks another thread about the pin's stream control before it returns gets its answer.
TEST(SourceStreamControl, ReportsAreRaisedWithNoLockOfThePinHeld) {
  constexpr REFERENCE_TIME kPeriod = 500000;
  EventSinkGraph graph(0, S_OK);
  LooseFilters f;
  ASSERT_NO_FATAL_FAILURE(f.Build(&graph, kPeriod));
  const REFERENCE_TIME startAt = kPeriod, stopAt = 5 * kPeriod / 2;
  ASSERT_EQ(f.control->StartAt(&startAt, 31), S_OK);
  ASSERT_EQ(f.control->StopAt(&stopAt, TRUE, 32), S_OK);
  std::atomic<int> answered{0};
  std::atomic<int> reports{0};
  ComPtr<IAMStreamControl> control = f.control;
  graph.onNotify = [&answered, &reports, control](long code) {
    if (code != EC_STREAM_CONTROL_STARTED && code != EC_STREAM_CONTROL_STOPPED) return;
    ++reports;
    auto done = std::make_shared<std::promise<HRESULT>>();
    std::future<HRESULT> result = done->get_future();
    // Left to finish by itself when it cannot: it holds its own references.
    std::thread([done, control] {
      AM_STREAM_INFO info;
      done->set_value(control->GetInfo(&info));
    }).detach();
    if (result.wait_for(std::chrono::seconds(5)) == std::future_status::ready && result.get() == S_OK) ++answered;
  };
  ASSERT_NO_FATAL_FAILURE(f.Pause());
  for (int i = 0; i < 2000 && f.renderer->EndOfStreamCount() == 0; ++i) Sleep(10);
  ASSERT_EQ(f.renderer->EndOfStreamCount(), 1u) << "the stream ends";
  f.Stop();
  EXPECT_EQ(reports.load(), 2);
  EXPECT_EQ(answered.load(), 2) << "a report came while the pin held its lock";
  graph.onNotify = nullptr;
}

TEST(SourceStreamControl, AReportTheGraphDoesNotTakeEndsTheStreamWithItsCode) {
  // Paused, every sample lasts one period: sample k starts at k periods.
  constexpr REFERENCE_TIME kPeriod = 500000;
  constexpr DWORD kStartCookie = 21, kStopCookie = 22;
  struct Row {
    const char* what;
    bool inGraph;
    long refusedCode;  // the event the graph refuses (0: none)
    HRESULT refusal;
    REFERENCE_TIME startAt, stopAt;           // -1: none
    std::vector<REFERENCE_TIME> delivered;    // start times of the samples the renderer gets
  } rows[] = {
      {"in no graph, the start report", false, 0, S_OK, kPeriod, -1, {}},
      {"the graph refuses the start report", true, EC_STREAM_CONTROL_STARTED, E_ACCESSDENIED, kPeriod, -1, {}},
      {"in no graph, the stop report", false, 0, S_OK, -1, 3 * kPeriod / 2, {0, kPeriod}},
      {"the graph refuses the stop report", true, EC_STREAM_CONTROL_STOPPED, E_HANDLE, -1, 3 * kPeriod / 2,
       {0, kPeriod}},
      {"the graph takes both reports", true, 0, S_OK, kPeriod, 5 * kPeriod / 2, {kPeriod, 2 * kPeriod, 3 * kPeriod}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EventSinkGraph graph(r.refusedCode, r.refusal);
    LooseFilters f;
    ASSERT_NO_FATAL_FAILURE(f.Build(r.inGraph ? &graph : nullptr, kPeriod));
    if (r.startAt != -1) {
      ASSERT_EQ(f.control->StartAt(&r.startAt, kStartCookie), S_OK);
    }
    if (r.stopAt != -1) {
      ASSERT_EQ(f.control->StopAt(&r.stopAt, TRUE, kStopCookie), S_OK);
    }
    ASSERT_NO_FATAL_FAILURE(f.Pause());
    for (int i = 0; i < 1000 && f.renderer->EndOfStreamCount() == 0; ++i) Sleep(10);
    ASSERT_EQ(f.renderer->EndOfStreamCount(), 1u) << "the stream ends";
    f.Stop();  // the streaming thread has reported everything

    std::vector<REFERENCE_TIME> starts;
    for (const RenderedSample& s : f.renderer->Snapshot()) starts.push_back(s.start);
    EXPECT_EQ(starts, r.delivered);
    EXPECT_EQ(f.renderer->EndOfStreamCount(), 1u);
    if (!r.inGraph) continue;
    const std::vector<EventSinkGraph::Event> aborts = graph.Events(EC_ERRORABORT);
    if (FAILED(r.refusal)) {
      ASSERT_EQ(aborts.size(), 1u);
      EXPECT_EQ(static_cast<HRESULT>(aborts[0].p1), r.refusal) << "the refused report's code ends the stream";
    } else {
      EXPECT_TRUE(aborts.empty());
    }
    const struct {
      long code;
      REFERENCE_TIME at;
      DWORD cookie;
    } reports[] = {{EC_STREAM_CONTROL_STARTED, r.startAt, kStartCookie},
                   {EC_STREAM_CONTROL_STOPPED, r.stopAt, kStopCookie}};
    for (const auto& report : reports) {
      const std::vector<EventSinkGraph::Event> sent = graph.Events(report.code);
      ASSERT_EQ(sent.size(), report.at != -1 ? 1u : 0u) << report.code;
      if (sent.empty()) continue;
      EXPECT_EQ(sent[0].p1, reinterpret_cast<LONG_PTR>(f.out)) << report.code;
      EXPECT_EQ(sent[0].p2, static_cast<LONG_PTR>(report.cookie)) << report.code;
    }
  }
}

}  // namespace
