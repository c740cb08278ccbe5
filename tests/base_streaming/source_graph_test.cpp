// Our push source in Wine's filter graph manager, into Wine's Sample Grabber and Null Renderer.
#include <windows.h>
#include <dshow.h>
#include <qedit.h>
#include <wrl/client.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "dshow_test_support.h"
#include "test_source.h"

using Microsoft::WRL::ComPtr;
using kb::test::ComScope;
using kb::test::FindPin;
using kb::test::SampleRecorder;

namespace {

// Source -> [Sample Grabber ->] Null Renderer in a fresh graph.
class Graph {
 public:
  Graph(const TestSourceConfig& cfg, TestSourceCounters* counters, SampleRecorder* recorder)
      : Graph(MakeSource(cfg, counters), recorder) {}

  // The source comes back with a reference count of zero. A failed construction is only reported,
  // not stopped on.
  static CSource* MakeSource(const TestSourceConfig& cfg, TestSourceCounters* counters) {
    HRESULT hr = S_OK;
    CSource* s = new CTestPushSource(nullptr, &hr, cfg, counters);
    EXPECT_EQ(hr, S_OK);
    return s;
  }

  // Takes the source, which holds no reference yet.
  Graph(CSource* src, SampleRecorder* recorder) : source(src) {
    // Taken before the graph sees the filter: otherwise the graph's release could drop the count
    // from 1 to 0 and destroy it while this object still uses the pointer.
    source->AddRef();
    HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&graph));
    if (FAILED(hr)) {
      ADD_FAILURE() << "no filter graph: " << std::hex << hr;
      return;
    }
    graph.As(&control);
    graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(events.GetAddressOf()));
    EXPECT_EQ(graph->AddFilter(source, L"source"), S_OK);
    EXPECT_EQ(CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&null)), S_OK);
    EXPECT_EQ(graph->AddFilter(null.Get(), L"null"), S_OK);
    ComPtr<IPin> out, nullIn;
    out = FindPin(source, PINDIR_OUTPUT);
    nullIn = FindPin(null.Get(), PINDIR_INPUT);
    // Without a recorder the chain is just source and renderer; with one, the grabber sits between
    // and reports each sample to it.
    if (recorder != nullptr) {
      EXPECT_EQ(CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&grabber)), S_OK);
      EXPECT_EQ(graph->AddFilter(grabber.Get(), L"grabber"), S_OK);
      ComPtr<ISampleGrabber> sg;
      EXPECT_EQ(grabber.As(&sg), S_OK);
      // Mode 0 selects SampleCB, which gets the media sample with its times, not just the buffer.
      EXPECT_EQ(sg->SetCallback(recorder, 0), S_OK);
      ComPtr<IPin> gIn, gOut;
      gIn = FindPin(grabber.Get(), PINDIR_INPUT);
      gOut = FindPin(grabber.Get(), PINDIR_OUTPUT);
      // ConnectDirect inserts no filters of its own, so the chain is exactly the one built here;
      // the null type leaves the choice to the two pins.
      EXPECT_EQ(graph->ConnectDirect(out.Get(), gIn.Get(), nullptr), S_OK);
      EXPECT_EQ(graph->ConnectDirect(gOut.Get(), nullIn.Get(), nullptr), S_OK);
    } else {
      EXPECT_EQ(graph->ConnectDirect(out.Get(), nullIn.Get(), nullptr), S_OK);
    }
  }
  // Stops first, so that no streaming thread is at work when the source leaves the graph. The
  // reference from the constructor goes last.
  ~Graph() {
    if (control) control->Stop();
    if (graph) {
      graph->RemoveFilter(source);
    }
    if (source != nullptr) source->Release();
  }

  // Waits up to 5 seconds for a pending change to finish. The start value -1 equals no
  // FILTER_STATE, so a call that fills in nothing cannot match an expected state.
  FILTER_STATE State() {
    OAFilterState s = -1;
    control->GetState(5000, &s);
    return static_cast<FILTER_STATE>(s);
  }

  // Collects events until every code in `until` has come (or the safety timeout), then those
  // that follow within a short while.
  std::vector<std::pair<long, LONG_PTR>> EventsUntil(std::vector<long> until) {
    std::vector<std::pair<long, LONG_PTR>> got;
    int quiet = 0;
    // At most 500 polls of up to 20 ms, so about 10 seconds. Once every wanted code has come, five
    // polls without an event, about 100 ms, end the loop early.
    for (int i = 0; i < 500; ++i) {
      long code;
      LONG_PTR p1, p2;
      if (events->GetEvent(&code, &p1, &p2, 20) != S_OK) {
        if (until.empty() && ++quiet >= 5) break;
        continue;
      }
      // Frees what the event's parameters may own. Only the bare number p1 is kept, so use it for
      // codes such as EC_ERRORABORT that carry a value and not a pointer.
      events->FreeEventParams(code, p1, p2);
      got.emplace_back(code, p1);
      until.erase(std::remove(until.begin(), until.end(), code), until.end());
    }
    return got;
  }
  bool Has(const std::vector<std::pair<long, LONG_PTR>>& ev, long code) {
    for (auto& e : ev)
      if (e.first == code) return true;
    return false;
  }

  ComPtr<IGraphBuilder> graph;
  ComPtr<IMediaControl> control;
  ComPtr<IMediaEvent> events;
  ComPtr<IBaseFilter> null, grabber;
  CSource* source = nullptr;
};


// A pin paced as a live camera pin is: Active takes a reference clock and a semaphore, the first
// FillBuffer sets up a periodic advise and goes at once, every later one waits for a release;
// Inactive stops the thread first and then cancels the advise.
class CPacedStream : public CTestPushStream {
 public:
  // The clock is borrowed: the pin takes a counted reference only in Active and returns it in
  // Inactive.
  CPacedStream(HRESULT* phr, CSource* pFilter, const TestSourceConfig& cfg, TestSourceCounters* counters,
               CBaseReferenceClock* clock)
      : CTestPushStream(phr, pFilter, cfg, counters), m_period(cfg.period), m_clock(clock) {}

  // The semaphore and clock reference must be in place before the base class starts the streaming
  // thread, because FillBuffer uses both.
  HRESULT Active() override {
    {
      CAutoLock lock(m_pFilter->pStateLock());
      HRESULT hr = m_clock->NonDelegatingQueryInterface(IID_IReferenceClock, reinterpret_cast<void**>(&m_pace));
      if (FAILED(hr)) return hr;
      // Count 0 makes the first wait block until the clock releases it; the high maximum lets
      // periods missed by a slow thread add up.
      m_sem = CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr);
      m_cookie = 0;
    }
    return CSourceStream::Active();
  }
  HRESULT Inactive() override {
    // The thread may be in an endless wait that only the advise can end, so cancelling the advise
    // first could leave this call hanging.
    const HRESULT hr = CSourceStream::Inactive();
    if (m_pace != nullptr) {
      if (m_cookie != 0) m_pace->Unadvise(m_cookie);
      m_cookie = 0;
      m_pace->Release();
      m_pace = nullptr;
      CloseHandle(m_sem);
      m_sem = nullptr;
    }
    return hr;
  }
  long Waits() const { return m_waits; }

 protected:
  HRESULT FillBuffer(IMediaSample* pSample) override {
    // Zero marks the first sample of a run; Active resets it, so each start makes a new advise.
    if (m_cookie == 0) {
      REFERENCE_TIME now = 0;
      m_pace->GetTime(&now);
      // With a period of 200000 units of 100 ns, the first release comes 20 ms after now and then
      // every 20 ms.
      HRESULT hr = m_pace->AdvisePeriodic(now + m_period, m_period, reinterpret_cast<HSEMAPHORE>(m_sem), &m_cookie);
      if (FAILED(hr)) return hr;
    } else {
      WaitForSingleObject(m_sem, INFINITE);
      ++m_waits;
    }
    return CTestPushStream::FillBuffer(pSample);
  }

 private:
  REFERENCE_TIME m_period;
  CBaseReferenceClock* m_clock;
  IReferenceClock* m_pace = nullptr;
  HANDLE m_sem = nullptr;
  DWORD_PTR m_cookie = 0;
  // Written by the streaming thread and read by the test, hence atomic. It adds up over all runs
  // and is never reset.
  std::atomic<long> m_waits{0};
};

class CPacedSource : public CSource {
 public:
  CPacedSource(HRESULT* phr, const TestSourceConfig& cfg, TestSourceCounters* counters)
      : CSource(NAME("paced source"), nullptr, CLSID_KbTestPushSource, phr),
        m_clock(new CBaseReferenceClock(NAME("pace clock"), nullptr, phr)) {
    // New objects start at zero references; this one keeps the clock alive until the destructor.
    m_clock->NonDelegatingAddRef();
    m_pin = new CPacedStream(phr, this, cfg, counters, m_clock);  // owned by CSource
  }
  ~CPacedSource() override { m_clock->NonDelegatingRelease(); }
  CPacedStream* Pin() const { return m_pin; }

 private:
  CBaseReferenceClock* m_clock;
  CPacedStream* m_pin;
};

// The leak check runs after the test body, so a test's objects have to be locals or released by
// its end. com_ outlives TearDown, so COM is still up for it.
class SourceGraphTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Every object of our layer is gone with the graph: filter, pin, allocator, samples, enumerators.
    EXPECT_EQ(CBaseObject::ObjectsActive(), 0);
  }
  ComScope com_;
};

TEST_F(SourceGraphTest, SamplesArriveWithOurTimesAndDataThenEndOfStream) {
  for (bool withGrabber : {true, false}) {
    SCOPED_TRACE(withGrabber ? "into the Sample Grabber" : "straight into the Null Renderer");
    // The recorder and counters are declared before the graph, because the source and the grabber
    // use them until the graph is gone.
    SampleRecorder rec;
    TestSourceCounters counters;
    TestSourceConfig cfg;
    cfg.frames = 12;
    {
      Graph g(cfg, &counters, withGrabber ? &rec : nullptr);
      ASSERT_EQ(g.source->GetPin(0)->IsConnected(), TRUE);
      ASSERT_TRUE(SUCCEEDED(g.control->Run()));
      auto ev = g.EventsUntil({EC_COMPLETE});
      EXPECT_TRUE(g.Has(ev, EC_COMPLETE));
      EXPECT_FALSE(g.Has(ev, EC_ERRORABORT));
      EXPECT_EQ(g.control->Stop(), S_OK);
      EXPECT_EQ(counters.filled.load(), 12);
      if (withGrabber) {
        auto seen = rec.Samples();
        ASSERT_EQ(seen.size(), 12u);
        for (size_t i = 0; i < seen.size(); ++i) {
          SCOPED_TRACE(i);
          EXPECT_EQ(seen[i].timeResult, S_OK);
          // Times run without gaps: sample 2 starts at 2 periods and stops at 3, where sample 3
          // starts.
          EXPECT_EQ(seen[i].start, static_cast<REFERENCE_TIME>(i) * cfg.period);
          EXPECT_EQ(seen[i].stop, static_cast<REFERENCE_TIME>(i + 1) * cfg.period);
          EXPECT_EQ(seen[i].length, cfg.width * cfg.height * 2);
          // The expected fill is the frame number, so the first and last byte show both the order
          // and a buffer written to its end.
          EXPECT_EQ(seen[i].first, static_cast<BYTE>(i));
          EXPECT_EQ(seen[i].last, static_cast<BYTE>(i));
        }
      }
    }
    EXPECT_EQ(counters.threadsCreated.load(), 1);
    EXPECT_EQ(counters.threadsDestroyed.load(), 1);
  }
}

TEST_F(SourceGraphTest, FailingFillBufferReportsErrorAbortAndEndsTheStream) {
  SampleRecorder rec;
  TestSourceCounters counters;
  TestSourceConfig cfg;
  // Frames count from 0, so frames 0, 1 and 2 arrive and the count below is 3.
  cfg.failAt = 3;
  cfg.failWith = E_ACCESSDENIED;
  Graph g(cfg, &counters, &rec);
  ASSERT_TRUE(SUCCEEDED(g.control->Run()));
  auto ev = g.EventsUntil({EC_COMPLETE, EC_ERRORABORT});
  bool abort = false;
  for (auto& e : ev) {
    if (e.first == EC_ERRORABORT) {
      abort = true;
      EXPECT_EQ(static_cast<HRESULT>(e.second), E_ACCESSDENIED);
    }
  }
  EXPECT_TRUE(abort);
  // End of stream went down: the renderer completed.
  EXPECT_TRUE(g.Has(ev, EC_COMPLETE));
  EXPECT_EQ(rec.Count(), 3u);
  EXPECT_EQ(g.control->Stop(), S_OK);
}

TEST_F(SourceGraphTest, ThreadThatCannotStartFailsThePause) {
  TestSourceCounters counters;
  TestSourceConfig cfg;
  cfg.failThreadCreate = true;
  {
    Graph g(cfg, &counters, nullptr);
    // Wine's graph does not pass a filter's failure on from IMediaControl::Pause: ask ours.
    g.control->Pause();
    EXPECT_EQ(g.source->Pause(), E_FAIL);
    FILTER_STATE s;
    EXPECT_EQ(g.source->GetState(0, &s), S_OK);
    // A failed Pause must leave the filter stopped, not halfway.
    EXPECT_EQ(s, State_Stopped);
    EXPECT_EQ(g.control->Stop(), S_OK);
  }
  EXPECT_EQ(counters.threadsCreated.load(), counters.threadsDestroyed.load());
}

TEST_F(SourceGraphTest, EveryStateChangeFromEveryState) {
  const FILTER_STATE states[] = {State_Stopped, State_Paused, State_Running};
  SampleRecorder rec;
  TestSourceCounters counters;
  TestSourceConfig cfg;  // endless
  Graph g(cfg, &counters, &rec);
  auto go = [&](FILTER_STATE s) {
    switch (s) {
      case State_Stopped: return g.control->Stop();
      case State_Paused: return g.control->Pause();
      default: return g.control->Run();
    }
  };
  // All nine pairs, from == to included: repeating a command must succeed and keep the state. The
  // move into from starts wherever the previous round ended.
  for (FILTER_STATE from : states) {
    for (FILTER_STATE to : states) {
      SCOPED_TRACE(testing::Message() << "from " << from << " to " << to);
      ASSERT_TRUE(SUCCEEDED(go(from)));
      EXPECT_EQ(g.State(), from);
      ASSERT_TRUE(SUCCEEDED(go(to)));
      EXPECT_EQ(g.State(), to);
      // The graph's own state is not enough: our filter must have followed, and with a timeout of
      // 0 it may not still be on its way.
      FILTER_STATE ours;
      EXPECT_EQ(g.source->GetState(0, &ours), S_OK);
      EXPECT_EQ(ours, to);
      if (to == State_Running) {
        // Three samples beyond this count are wanted; a single one could be left from the pause.
        const size_t before = rec.Count();
        EXPECT_TRUE(rec.WaitFor(before + 3)) << "no delivery while running";
      }
      if (to == State_Stopped) {
        // The streaming thread is gone once stopped.
        EXPECT_EQ(counters.threadsCreated.load(), counters.threadsDestroyed.load());
      }
    }
  }
  EXPECT_EQ(g.control->Stop(), S_OK);
  EXPECT_EQ(counters.threadsCreated.load(), counters.threadsDestroyed.load());
}

TEST_F(SourceGraphTest, ManyStartStopCyclesRestartTheStreamEachTime) {
  SampleRecorder rec;
  TestSourceCounters counters;
  TestSourceConfig cfg;
  Graph g(cfg, &counters, &rec);
  constexpr int kCycles = 40;
  for (int i = 0; i < kCycles; ++i) {
    SCOPED_TRACE(i);
    // At least one sample of every cycle has to arrive, since the count of restarts below depends
    // on it.
    const size_t before = rec.Count();
    ASSERT_TRUE(SUCCEEDED(g.control->Run()));
    ASSERT_TRUE(rec.WaitFor(before + 1));
    // Every other cycle passes through Pause, so both ways to the stopped state are taken 20
    // times.
    if (i % 2 == 1) {
      ASSERT_TRUE(SUCCEEDED(g.control->Pause()));
    }
    ASSERT_EQ(g.control->Stop(), S_OK);
    // One thread per cycle and none left: after the third cycle, i = 2, both counters are 3.
    ASSERT_EQ(counters.threadsCreated.load(), i + 1);
    ASSERT_EQ(counters.threadsDestroyed.load(), i + 1);
  }
  // Each run starts its stream at time 0 again.
  auto seen = rec.Samples();
  long restarts = 0;
  // Only the first sample of a cycle starts at 0, so 40 cycles give 40 of them.
  for (auto& s : seen) restarts += s.start == 0 ? 1 : 0;
  EXPECT_EQ(restarts, kCycles);
}

TEST_F(SourceGraphTest, PinPacedByOurClockStreamsAndStopsWhileWaitingForThePeriod) {
  SampleRecorder rec;
  TestSourceCounters counters;
  TestSourceConfig cfg;
  cfg.period = 200000;  // 20 ms
  HRESULT hr = S_OK;
  CPacedSource* paced = new CPacedSource(&hr, cfg, &counters);
  ASSERT_EQ(hr, S_OK);
  Graph g(paced, &rec);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const size_t before = rec.Count();
    ASSERT_TRUE(SUCCEEDED(g.control->Run()));
    // Three samples mean at least two waits, the first going out at once; ten runs give the 20
    // expected below.
    ASSERT_TRUE(rec.WaitFor(before + 3));
    // Stop lands while the streaming thread waits for the next period.
    ASSERT_EQ(g.control->Stop(), S_OK);
    ASSERT_EQ(counters.threadsDestroyed.load(), i + 1);
  }
  EXPECT_GE(paced->Pin()->Waits(), 20) << "all but the first sample of a run wait for the clock";
}

// Our clock as the graph's clock: Wine's renderer schedules each sample with its AdviseTime.
class CountingClock : public CBaseReferenceClock {
 public:
  explicit CountingClock(HRESULT* phr) : CBaseReferenceClock(NAME("graph clock"), nullptr, phr) {}
  STDMETHODIMP AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                          DWORD_PTR* pdwAdviseCookie) override {
    // Counts the call and leaves the work to the base class; atomic, because the renderer may call
    // from another thread.
    ++advises;
    return CBaseReferenceClock::AdviseTime(baseTime, streamTime, hEvent, pdwAdviseCookie);
  }
  std::atomic<long> advises{0};
};

TEST_F(SourceGraphTest, OurClockDrivesTheGraphsRenderer) {
  SampleRecorder rec;
  TestSourceCounters counters;
  TestSourceConfig cfg;
  cfg.frames = 8;
  HRESULT hr = S_OK;
  CountingClock* clock = new CountingClock(&hr);
  ASSERT_EQ(hr, S_OK);
  // The test's own reference keeps the clock past the graph, so the counter can be read after the
  // block.
  clock->NonDelegatingAddRef();
  {
    Graph g(cfg, &counters, &rec);
    ComPtr<IMediaFilter> mf;
    ASSERT_EQ(g.graph.As(&mf), S_OK);
    ASSERT_EQ(mf->SetSyncSource(static_cast<IReferenceClock*>(clock)), S_OK);
    ASSERT_TRUE(SUCCEEDED(g.control->Run()));
    auto ev = g.EventsUntil({EC_COMPLETE});
    EXPECT_TRUE(g.Has(ev, EC_COMPLETE));
    EXPECT_EQ(rec.Count(), 8u);
    EXPECT_EQ(g.control->Stop(), S_OK);
    ComPtr<IReferenceClock> ours;
    EXPECT_EQ(g.source->GetSyncSource(&ours), S_OK);
    EXPECT_EQ(ours.Get(), static_cast<IReferenceClock*>(clock)) << "the graph handed its clock to our filter";
  }
  // A sample that reaches the renderer late is drawn at once, without an advise, so only the use
  // of our clock is certain, not one advise a sample.
  EXPECT_GE(clock->advises.load(), 1) << "the renderer waited for its samples on our clock";
  // The last reference: without this release the fixture would still count an active object.
  clock->NonDelegatingRelease();
}

// Two pins, each with its own streaming thread, into two chains of one graph.
class CTwoPinSource : public CSource {
 public:
  CTwoPinSource(HRESULT* phr, const TestSourceConfig& a, const TestSourceConfig& b, TestSourceCounters* counters)
      : CSource(NAME("two pin source"), nullptr, CLSID_KbTestPushSource, phr) {
    // Each pin adds itself to the source, so the order here sets the numbering: First is pin 1,
    // Second pin 2.
    new CTestPushStream(phr, this, a, counters, L"First");   // owned by CSource
    new CTestPushStream(phr, this, b, counters, L"Second");  // owned by CSource
  }
};

TEST_F(SourceGraphTest, EachPinStreamsOnItsOwnThreadAndTheGraphCompletesWhenBothEnd) {
  SampleRecorder first, second;
  TestSourceCounters counters;
  TestSourceConfig a, b;
  a.frames = 5;
  b.frames = 9;
  HRESULT hr = S_OK;
  CTwoPinSource* src = new CTwoPinSource(&hr, a, b, &counters);
  ASSERT_EQ(hr, S_OK);
  src->AddRef();
  {
    ComPtr<IGraphBuilder> graph;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&graph)), S_OK);
    ASSERT_EQ(graph->AddFilter(src, L"source"), S_OK);
    ASSERT_EQ(src->GetPinCount(), 2);
    SampleRecorder* recorders[2] = {&first, &second};
    // Builds a separate grabber and renderer for pin i, so each stream is counted by its own
    // recorder.
    for (int i = 0; i < 2; ++i) {
      ComPtr<IBaseFilter> grabber, null;
      ASSERT_EQ(CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&grabber)), S_OK);
      ASSERT_EQ(CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&null)), S_OK);
      ASSERT_EQ(graph->AddFilter(grabber.Get(), i == 0 ? L"g1" : L"g2"), S_OK);
      ASSERT_EQ(graph->AddFilter(null.Get(), i == 0 ? L"n1" : L"n2"), S_OK);
      ComPtr<ISampleGrabber> sg;
      ASSERT_EQ(grabber.As(&sg), S_OK);
      ASSERT_EQ(sg->SetCallback(recorders[i], 0), S_OK);
      ComPtr<IPin> gIn, gOut, nIn;
      gIn = FindPin(grabber.Get(), PINDIR_INPUT);
      gOut = FindPin(grabber.Get(), PINDIR_OUTPUT);
      nIn = FindPin(null.Get(), PINDIR_INPUT);
      ASSERT_EQ(graph->ConnectDirect(src->GetPin(i), gIn.Get(), nullptr), S_OK);
      ASSERT_EQ(graph->ConnectDirect(gOut.Get(), nIn.Get(), nullptr), S_OK);
    }
    // The second pin is found by its number and by its name.
    ComPtr<IPin> byNumber, byName;
    LPWSTR id = nullptr;
    ASSERT_EQ(src->GetPin(1)->QueryId(&id), S_OK);
    // Identifiers count from 1 while GetPin counts from 0, so index 1 is "2".
    EXPECT_STREQ(id, L"2");
    EXPECT_EQ(src->FindPin(id, &byNumber), S_OK);
    CoTaskMemFree(id);
    EXPECT_EQ(src->FindPin(L"Second", &byName), S_OK);
    EXPECT_EQ(byNumber.Get(), static_cast<IPin*>(src->GetPin(1)));
    EXPECT_EQ(byName.Get(), byNumber.Get());

    ComPtr<IMediaControl> control;
    ASSERT_EQ(graph.As(&control), S_OK);
    ComPtr<IMediaEvent> events;
    ASSERT_EQ(graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(events.GetAddressOf())), S_OK);
    ASSERT_TRUE(SUCCEEDED(control->Run()));
    long code = 0;
    // Completion comes only after both renderers have seen the end of their stream, so the counts
    // 5 and 9 are final.
    EXPECT_EQ(events->WaitForCompletion(10000, &code), S_OK);
    EXPECT_EQ(code, EC_COMPLETE);
    EXPECT_EQ(first.Count(), 5u);
    EXPECT_EQ(second.Count(), 9u);
    EXPECT_EQ(counters.threadsCreated.load(), 2);
    EXPECT_EQ(control->Stop(), S_OK);
    EXPECT_EQ(counters.threadsDestroyed.load(), 2);
    graph->RemoveFilter(src);
  }
  src->Release();
}

// A worker that ends on its own once streaming has begun, without waiting for a command.
class CShortLivedStream : public CTestPushStream {
 public:
  using CTestPushStream::CTestPushStream;

 protected:
  // Answers exactly two requests and returns, so a later stop finds no thread to reply. GetRequest
  // blocks until a command comes, and each Reply lets the waiting caller go on.
  DWORD ThreadProc() override {
    for (int answered = 0; answered < 2;) {  // the start and the pause
      GetRequest();
      Reply(S_OK);
      ++answered;
    }
    return 0;
  }
};

class CShortLivedSource : public CSource {
 public:
  CShortLivedSource(HRESULT* phr, TestSourceCounters* counters)
      : CSource(NAME("short-lived source"), nullptr, CLSID_KbTestPushSource, phr) {
    new CShortLivedStream(phr, this, TestSourceConfig{}, counters);  // owned by CSource
  }
};

TEST_F(SourceGraphTest, APinWhoseThreadEndedByItselfStopsAndStartsAgain) {
  TestSourceCounters counters;
  HRESULT hr = S_OK;
  CShortLivedSource* src = new CShortLivedSource(&hr, &counters);
  ASSERT_EQ(hr, S_OK);
  Graph g(src, nullptr);
  // Three rounds: after a worker has ended by itself, the next pause must start a new one.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(src->Pause(), S_OK);
    Sleep(10);  // let the worker end
    EXPECT_EQ(src->Stop(), S_OK);
    FILTER_STATE s;
    EXPECT_EQ(src->GetState(0, &s), S_OK);
    EXPECT_EQ(s, State_Stopped);
  }
}

TEST_F(SourceGraphTest, PinIdentifierRoundTripsThroughFindPin) {
  HRESULT hr = S_OK;
  CTestPushSource* f = new CTestPushSource(nullptr, &hr);
  ComPtr<IBaseFilter> filter(f);  // one reference, ours
  ASSERT_EQ(hr, S_OK);
  ComPtr<IPin> pin;
  pin = FindPin(filter.Get(), PINDIR_OUTPUT);
  ASSERT_TRUE(pin);
  LPWSTR id = nullptr;
  ASSERT_EQ(pin->QueryId(&id), S_OK);
  EXPECT_STREQ(id, L"1");
  ComPtr<IPin> found;
  EXPECT_EQ(filter->FindPin(id, &found), S_OK);
  EXPECT_EQ(found.Get(), pin.Get());
  CoTaskMemFree(id);
  // The only pin answers to its name or to 1. 0 and 2 lie just outside the range, 99999999999 does
  // not fit in 32 bits, and 1x has text after the number.
  const struct {
    const wchar_t* id;
    HRESULT hr;
  } cases[] = {{L"Out", S_OK}, {L"0", VFW_E_NOT_FOUND}, {L"2", VFW_E_NOT_FOUND}, {L"", VFW_E_NOT_FOUND},
               {L"99999999999", VFW_E_NOT_FOUND}, {L"1x", VFW_E_NOT_FOUND}};
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "id '" << static_cast<const void*>(c.id) << "'");
    ComPtr<IPin> p;
    EXPECT_EQ(filter->FindPin(c.id, &p), c.hr);
    EXPECT_EQ(p.Get() != nullptr, c.hr == S_OK);
  }
  EXPECT_EQ(filter->FindPin(nullptr, &found), E_POINTER);
  EXPECT_EQ(f->GetPinCount(), 1);
  // One pin means index 0 is the only valid one; beyond it on either side the result is null.
  EXPECT_EQ(f->GetPin(1), nullptr);
  EXPECT_EQ(f->GetPin(-1), nullptr);
}

}  // namespace
