// Our renderer fed by our push source (CSource / CSourceStream) in Wine's filter graph.
#include <windows.h>
#include <dshow.h>

#include <gtest/gtest.h>

#include <atomic>
#include <new>

#include "graph_fixture.h"
#include "test_filters.h"

using namespace kbtest;

namespace {

// REFERENCE_TIME counts units of 100 ns, 10000 to the millisecond, so this is 500000.
constexpr REFERENCE_TIME kPeriod = 50 * 10000;  // 50 ms a frame

// The base class runs a worker thread that calls OnThreadStartPlay once and then FillBuffer for
// each sample. m_next is touched by that thread alone and needs no lock; threadId is read by the
// test's thread and is therefore atomic.
class FramePin : public CSourceStream {
 public:
  FramePin(HRESULT* phr, CSource* pFilter, LONG frames)
      : CSourceStream(L"Frame pin", phr, pFilter, L"Out"), m_frames(frames) {}

  std::atomic<DWORD> threadId{0};

 protected:
  HRESULT GetMediaType(CMediaType* pmt) override {
    *pmt = MakeVideoType(MEDIASUBTYPE_YUY2, 64, 48);
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) override {
    ALLOCATOR_PROPERTIES want = *pRequest;
    want.cBuffers = want.cBuffers < 2 ? 2 : want.cBuffers;
    // One 64 x 48 frame of YUY2 at two bytes a pixel, 6144 bytes. It replaces the size that came
    // in with the request.
    want.cbBuffer = 64 * 48 * 2;
    want.cbAlign = want.cbAlign <= 0 ? 1 : want.cbAlign;
    ALLOCATOR_PROPERTIES actual = {};
    HRESULT hr = pAlloc->SetProperties(&want, &actual);
    // An allocator may succeed and still settle on other values than those asked for, so the
    // granted size is checked too.
    return FAILED(hr) ? hr : (actual.cbBuffer >= want.cbBuffer ? S_OK : E_FAIL);
  }
  HRESULT OnThreadStartPlay() override {
    m_next = 0;  // each run starts its stream at time zero
    return S_OK;
  }
  HRESULT FillBuffer(IMediaSample* pSample) override {
    threadId = GetCurrentThreadId();
    // S_FALSE tells the base class that the stream is over. With six frames, m_next runs from 0 to
    // 5 and the seventh call ends the stream; a negative m_frames never gets here.
    if (m_frames >= 0 && m_next >= m_frames) {
      return S_FALSE;
    }
    BYTE* data = nullptr;
    HRESULT hr = pSample->GetPointer(&data);
    if (FAILED(hr)) {
      return hr;
    }
    // The marker is the low byte of the frame number, so it wraps after 255 in a long endless run.
    data[0] = static_cast<BYTE>(m_next);
    // Frames follow each other without a gap: frame 3 lasts from 1500000 to 2000000.
    REFERENCE_TIME start = m_next * kPeriod;
    REFERENCE_TIME stop = start + kPeriod;
    ++m_next;
    pSample->SetActualDataLength(64 * 48 * 2);
    return pSample->SetTime(&start, &stop);
  }

 private:
  LONG m_frames;  // -1: endless
  LONG m_next = 0;
};

class FrameSource : public CSource {
 public:
  static HRESULT Create(LONG frames, FrameSource** pp) {
    return CreateHeld(pp, [frames](HRESULT* phr) { return new (std::nothrow) FrameSource(frames, phr); });
  }
  FramePin* Pin() { return m_pin; }

 private:
  FrameSource(LONG frames, HRESULT* phr) : CSource(L"Frame source", nullptr, CLSID_TestPushSource, phr) {
    // The source owns its pins and deletes them with itself.
    m_pin = new (std::nothrow) FramePin(phr, this, frames);
    // The failure code makes CreateHeld release the half-built filter instead of handing it out.
    if (m_pin == nullptr) {
      *phr = E_OUTOFMEMORY;
    }
  }
  FramePin* m_pin = nullptr;
};

class StreamSourceTest : public GraphFixture {
 protected:
  void SetUp() override {
    GraphFixture::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so the failure must be
    // looked up before graph_ is used.
    if (HasFatalFailure()) {
      return;
    }
    TestRenderer* renderer = nullptr;
    ASSERT_EQ(S_OK, TestRenderer::Create(nullptr, &renderer));
    renderer_ = Adopt(renderer);
    ASSERT_EQ(S_OK, graph_->AddFilter(renderer_.Get(), L"renderer"));
  }
  void ReleaseFilters() override {
    source_.Reset();
    renderer_.Reset();
  }
  void AddSource(LONG frames) {
    FrameSource* source = nullptr;
    ASSERT_EQ(S_OK, FrameSource::Create(frames, &source));
    source_ = Adopt(source);
    ASSERT_EQ(S_OK, graph_->AddFilter(source_.Get(), L"source"));
    // A null type leaves the choice to the pins; the renderer takes YUY2, which is what FramePin
    // offers.
    ASSERT_EQ(S_OK, graph_->ConnectDirect(source_->Pin(), renderer_->InputPin(), nullptr));
  }

  ComPtr<TestRenderer> renderer_;
  ComPtr<FrameSource> source_;
};

TEST_F(StreamSourceTest, FramesRenderOnceEachAtTheirTimesThenTheStreamCompletes) {
  AddSource(6);
  ASSERT_TRUE(SUCCEEDED(control_->Run()));
  long code = 0;
  // Completion is signalled after the renderer has received the end of the stream, so the list
  // read below is final.
  ASSERT_EQ(S_OK, events_->WaitForCompletion(10000, &code));
  EXPECT_EQ(EC_COMPLETE, code);
  std::vector<RenderRecord> r = renderer_->Renders();
  ASSERT_EQ(6u, r.size());
  for (size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(static_cast<BYTE>(i), r[i].marker);
    EXPECT_EQ(static_cast<REFERENCE_TIME>(i) * kPeriod, r[i].start);
    ASSERT_EQ(S_OK, r[i].streamTimeResult);
    // A frame may come at most 2 ms before its time; how late it may be is not checked.
    EXPECT_GE(r[i].streamTime, r[i].start - 2 * 10000) << i;
    EXPECT_EQ(State_Running, r[i].state);
    // On the source's streaming thread.
    EXPECT_EQ(source_->Pin()->threadId.load(), r[i].threadId);
    EXPECT_NE(GetCurrentThreadId(), r[i].threadId);
  }
  EXPECT_TRUE(SUCCEEDED(control_->Stop()));
}

TEST_F(StreamSourceTest, RunPauseStopCyclesWithAnEndlessSource) {
  AddSource(-1);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(SUCCEEDED(control_->Run())) << i;
    OAFilterState s = -1;
    ASSERT_EQ(S_OK, control_->GetState(10000, &s)) << i;
    ASSERT_EQ(State_Running, s);
    // Renders accumulate over all cycles, so each cycle must wait for one more than it has already
    // seen.
    const size_t before = renderer_->Renders().size();
    ASSERT_TRUE(renderer_->WaitForRenders(before + 1, 10000)) << i;
    // Even cycles stop by way of Pause, odd ones straight from Run.
    if (i % 2 == 0) {
      ASSERT_TRUE(SUCCEEDED(control_->Pause())) << i;
      ASSERT_EQ(S_OK, control_->GetState(10000, &s)) << i;
      ASSERT_EQ(State_Paused, s);
    }
    ASSERT_TRUE(SUCCEEDED(control_->Stop())) << i;
    ASSERT_EQ(S_OK, control_->GetState(10000, &s)) << i;
    ASSERT_EQ(State_Stopped, s);
  }
  // A sample held back while the graph was paused must not have been rendered in that state.
  for (const RenderRecord& rec : renderer_->Renders()) {
    EXPECT_EQ(State_Running, rec.state);
  }
}

}  // namespace
