// The layer's filters in Wine's filter graph manager with real peer filters.
#include <windows.h>
#include <dshow.h>
#include <qedit.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "graph_fixture.h"
#include "test_filters.h"

using namespace kbtest;
using kb::test::FindPin;
using kb::test::SampleRecorder;

namespace {

constexpr DWORD kHangMs = 10000;  // only a guard against a hang, never a measure of speed
// REFERENCE_TIME counts units of 100 ns, so 10000 of them make one millisecond: 100 * kMs is
// 1,000,000 units, a tenth of a second.
constexpr REFERENCE_TIME kMs = 10000;

// Waits without taking the result, so a test can ask the same future twice: first with a short
// limit to show that a push is still blocked, then with the full limit once something should have
// released it.
template <typename T>
bool Finished(std::future<T>& f, DWORD ms = kHangMs) {
  return f.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
}

// A graph with our source and renderer, or peers, and its control interfaces.
class GraphTest : public GraphFixture {
 protected:
  void SetUp() override {
    GraphFixture::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone. Without this check the
    // code below would go on and use a graph_ that may be null.
    if (HasFatalFailure()) {
      return;
    }
    TestPushSource* source = nullptr;
    ASSERT_EQ(S_OK, TestPushSource::Create(nullptr, &source));
    source_ = Adopt(source);
    ASSERT_EQ(S_OK, graph_->AddFilter(source_.Get(), L"source"));
  }

  // TearDown calls this after stopping the graph and before dropping graph_. The null checks cover
  // a SetUp that failed early and tests that never add the renderer.
  void RemoveFilters() override {
    if (graph_ && source_) {
      graph_->RemoveFilter(source_.Get());
    }
    if (graph_ && renderer_) {
      graph_->RemoveFilter(renderer_.Get());
    }
  }
  // Runs after graph_ has been let go and before TearDown compares the object count. A reference
  // kept past this point would show up there as a leaked object.
  void ReleaseFilters() override {
    source_.Reset();
    renderer_.Reset();
  }

  // Not part of SetUp because some tests connect the source to a sink or to peer filters instead.
  // A test must call this before it uses renderer_ or ConnectToRenderer.
  void AddRenderer() {
    TestRenderer* renderer = nullptr;
    ASSERT_EQ(S_OK, TestRenderer::Create(nullptr, &renderer));
    renderer_ = Adopt(renderer);
    ASSERT_EQ(S_OK, graph_->AddFilter(renderer_.Get(), L"renderer"));
  }

  // ConnectDirect puts no other filter in between, and the null type leaves the choice of format
  // to the two pins.
  HRESULT ConnectToRenderer() { return graph_->ConnectDirect(source_->Pin(), renderer_->InputPin(), nullptr); }

  // Uses EXPECT because ASSERT can't be used in a function that returns a value. A failed creation
  // gives a null pointer, which the calling tests check. RemoveFilters doesn't know these peers,
  // so the tests take them out of the graph themselves.
  ComPtr<IBaseFilter> AddPeer(REFCLSID clsid, LPCWSTR name) {
    ComPtr<IBaseFilter> f;
    EXPECT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&f)));
    if (f) {
      EXPECT_EQ(S_OK, graph_->AddFilter(f.Get(), name));
    }
    return f;
  }

  // The state the graph settles in (a pause completes with the renderer's first sample).
  OAFilterState SettledState() {
    // -1 is none of the three filter states, so a call that fails without writing s can't be
    // mistaken for an expected state.
    OAFilterState s = -1;
    HRESULT hr = control_->GetState(kHangMs, &s);
    EXPECT_EQ(S_OK, hr) << "state change did not complete";
    return s;
  }

  // Pushes from a thread of its own, because a push can block inside the renderer while the test
  // still has to change the graph's state. The times are copied before the thread starts, so the
  // caller's variables may go away; attach is passed on as a bare pointer and must outlive the
  // push.
  std::future<HRESULT> PushAsync(const REFERENCE_TIME* start, const REFERENCE_TIME* stop, BYTE marker,
                                 const AM_MEDIA_TYPE* attach = nullptr) {
    const bool hasStart = start != nullptr;
    const bool hasStop = stop != nullptr;
    const REFERENCE_TIME s = hasStart ? *start : 0;
    const REFERENCE_TIME e = hasStop ? *stop : 0;
    TestPushPin* pin = source_->Pin();
    // The lambda captures by value, so &s and &e point at its own copies, which live as long as
    // the push. The launch policy forces a real thread; a deferred call would not start until
    // get() and Finished would never see it ready.
    return std::async(std::launch::async, [=] {
      // COM is initialized per thread, so the fixture's own scope doesn't cover this one.
      ComScope com;
      return pin->PushSample(hasStart ? &s : nullptr, hasStop ? &e : nullptr, marker, attach);
    });
  }

  ComPtr<TestPushSource> source_;
  ComPtr<TestRenderer> renderer_;
};

// ---- connection -----------------------------------------------------------------------------

TEST_F(GraphTest, ConnectionAgreesOnTheTypeBothPinsAcceptAndCallsTheHooksInOrder) {
  AddRenderer();
  ASSERT_EQ(S_OK, ConnectToRenderer());
  // The source offers RGB32 first; the renderer refuses it, YUY2 is agreed.
  AM_MEDIA_TYPE mt = {};
  ASSERT_EQ(S_OK, renderer_->InputPin()->ConnectionMediaType(&mt));
  EXPECT_EQ(MEDIASUBTYPE_YUY2, mt.subtype);
  // The size is checked before the cast, since the block may be read as a VIDEOINFOHEADER only if
  // it is at least that long.
  ASSERT_GE(mt.cbFormat, sizeof(VIDEOINFOHEADER));
  EXPECT_EQ(320, reinterpret_cast<VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader.biWidth);
  // ConnectionMediaType hands out a copy whose format block belongs to the caller.
  FreeMediaType(mt);
  ComPtr<IPin> peer;
  ASSERT_EQ(S_OK, source_->Pin()->ConnectedTo(&peer));
  EXPECT_EQ(static_cast<IPin*>(renderer_->InputPin()), peer.Get());

  std::vector<std::string> hooks = renderer_->Hooks();
  // Each refused type ends with BreakConnect; the accepted one runs Check, Set, Complete.
  ASSERT_GE(hooks.size(), 3u);
  // Looks at the last three entries, because the refused RGB32 attempt has left its own hooks in
  // front of them.
  EXPECT_EQ((std::vector<std::string>{"Check", "Set", "Complete"}),
            std::vector<std::string>(hooks.end() - 3, hooks.end()));
  // The count less one is zero exactly when "Set" was recorded once, so the refused type was
  // checked but never set.
  EXPECT_EQ(0, std::count(hooks.begin(), hooks.end(), "Set") - 1);

  // Disconnect works on one pin at a time, so both ends of the connection have to be named.
  ASSERT_EQ(S_OK, graph_->Disconnect(source_->Pin()));
  ASSERT_EQ(S_OK, graph_->Disconnect(renderer_->InputPin()));
  EXPECT_EQ("Break", renderer_->Hooks().back());
  EXPECT_EQ(VFW_E_NOT_CONNECTED, renderer_->InputPin()->ConnectedTo(&peer));
}

TEST_F(GraphTest, TheReceivingPinsTypesAreTriedFirst) {
  TestSink* raw = nullptr;
  ASSERT_EQ(S_OK, TestSink::Create(&raw));
  ComPtr<TestSink> sink = Adopt(raw);
  ASSERT_EQ(S_OK, graph_->AddFilter(sink.Get(), L"sink"));
  // The sink proposes UYVY (the source refuses it), then YUY2 at 160 x 120.
  ASSERT_EQ(S_OK, graph_->ConnectDirect(source_->Pin(), sink->Pin(), nullptr));
  const CMediaType& mt = source_->Pin()->CurrentMediaType();
  EXPECT_EQ(MEDIASUBTYPE_YUY2, *mt.Subtype());
  ASSERT_GE(mt.FormatLength(), sizeof(VIDEOINFOHEADER));
  // A width of 160 can only have come from the sink's list: the source's own YUY2 type is 320
  // wide, as the connection to the renderer shows.
  EXPECT_EQ(160, reinterpret_cast<const VIDEOINFOHEADER*>(mt.Format())->bmiHeader.biWidth);
  EXPECT_TRUE(mt == sink->Pin()->CurrentMediaType());
  EXPECT_EQ(sink->Pin()->CurrentMediaType().FormatLength(), mt.FormatLength());
  ASSERT_TRUE(SUCCEEDED(control_->Run()));
  EXPECT_EQ(S_OK, source_->Pin()->PushSample(nullptr, nullptr, 1));
  EXPECT_TRUE(SUCCEEDED(control_->Stop()));
  // Stopped, the output pin's allocator is decommitted.
  EXPECT_EQ(VFW_E_NOT_COMMITTED, source_->Pin()->PushSample(nullptr, nullptr, 1));
  // The sink is local to this test and unknown to RemoveFilters, so it has to leave the graph
  // here.
  graph_->RemoveFilter(sink.Get());
}

TEST_F(GraphTest, PartialTypesNarrowTheAgreement) {
  AddRenderer();
  struct Case {
    const GUID* major;
    const GUID* sub;
    HRESULT expected;
  } cases[] = {
      {&MEDIATYPE_Video, &GUID_NULL, S_OK},
      {&GUID_NULL, &MEDIASUBTYPE_YUY2, S_OK},
      {&MEDIATYPE_Video, &MEDIASUBTYPE_RGB32, VFW_E_TYPE_NOT_ACCEPTED},  // offered, refused downstream
      {&MEDIATYPE_Audio, &GUID_NULL, VFW_E_NO_ACCEPTABLE_TYPES},         // offered by neither
  };
  // GUID_NULL in a field means that any value will do. With the first row the source's RGB32 is
  // still tried and refused, and YUY2 is agreed; with the third, RGB32 is the one type left and
  // the connection fails.
  for (const Case& c : cases) {
    CMediaType partial;
    partial.majortype = *c.major;
    partial.subtype = *c.sub;
    partial.formattype = GUID_NULL;
    HRESULT hr = source_->Pin()->Connect(renderer_->InputPin(), &partial);
    // For the failing rows any failure code passes; the code in the table tells which kind of
    // refusal the row stands for.
    if (c.expected == S_OK) {
      EXPECT_EQ(S_OK, hr);
    } else {
      EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
    }
    // Each row must leave both pins free, or the next Connect would be refused as already
    // connected. Each pin gives up just its own side, hence two calls.
    if (SUCCEEDED(hr)) {
      EXPECT_EQ(MEDIASUBTYPE_YUY2, *renderer_->InputPin()->CurrentMediaType().Subtype());
      EXPECT_EQ(S_OK, source_->Pin()->Disconnect());
      EXPECT_EQ(S_OK, renderer_->InputPin()->Disconnect());
    } else {
      // A failed attempt must not leave one pin believing it is connected while the other is free.
      EXPECT_FALSE(source_->Pin()->IsConnected());
      EXPECT_FALSE(renderer_->InputPin()->IsConnected());
    }
  }
  // A full type goes straight to the receiving pin.
  CMediaType full = MakeVideoType(MEDIASUBTYPE_YUY2, 160, 120);
  ASSERT_EQ(S_OK, source_->Pin()->Connect(renderer_->InputPin(), &full));
  EXPECT_TRUE(full == renderer_->InputPin()->CurrentMediaType());
  // The pins are still connected from the call above, so even the very same type is refused.
  EXPECT_EQ(VFW_E_ALREADY_CONNECTED, source_->Pin()->Connect(renderer_->InputPin(), &full));
}

TEST_F(GraphTest, BrokenTypesFromAPeerNeverReachTheHooksAsTheyCame) {
  AddRenderer();
  CMediaType good = MakeVideoType(MEDIASUBTYPE_YUY2, 64, 48);
  BYTE block[sizeof(VIDEOINFOHEADER)] = {};
  memcpy(block, good.Format(), sizeof(block));
  struct Case {
    ULONG cbFormat;
    BYTE* pbFormat;
  } cases[] = {
      {sizeof(VIDEOINFOHEADER), nullptr},  // a size without a block
      {0, block},                          // a block without a size
  };
  for (const Case& c : cases) {
    // This copies the plain structure, format pointer included, and not the block behind it.
    // AM_MEDIA_TYPE has no destructor, so replacing the pointer neither leaks nor frees the block
    // that good still owns.
    AM_MEDIA_TYPE broken = good;
    broken.cbFormat = c.cbFormat;
    broken.pbFormat = c.pbFormat;
    // Called straight on the input pin, as a foreign output pin would do it. The Connect below
    // sends the same type through our own output pin, so both ways in are covered.
    EXPECT_EQ(VFW_E_TYPE_NOT_ACCEPTED, renderer_->InputPin()->ReceiveConnection(source_->Pin(), &broken));
    EXPECT_FALSE(renderer_->InputPin()->IsConnected());
    EXPECT_TRUE(FAILED(source_->Pin()->Connect(renderer_->InputPin(), &broken)));
    EXPECT_FALSE(source_->Pin()->IsConnected());
  }
  EXPECT_EQ(E_POINTER, renderer_->InputPin()->ReceiveConnection(source_->Pin(), nullptr));
  EXPECT_EQ(E_POINTER, renderer_->InputPin()->ReceiveConnection(nullptr, &good));
}

TEST_F(GraphTest, FailedCompleteConnectUndoesTheConnectionAndBreaks) {
  AddRenderer();
  // Has to be set before connecting, since the flag makes the last step fail after the type has
  // already been checked and set.
  renderer_->failCompleteConnect = true;
  EXPECT_TRUE(FAILED(ConnectToRenderer()));
  EXPECT_FALSE(source_->Pin()->IsConnected());
  EXPECT_FALSE(renderer_->InputPin()->IsConnected());
  std::vector<std::string> hooks = renderer_->Hooks();
  auto complete = std::find(hooks.begin(), hooks.end(), "Complete");
  ASSERT_NE(hooks.end(), complete);
  // The search starts at "Complete", because types refused earlier leave a "Break" of their own.
  // One that comes later shows that the failed completion itself was undone.
  EXPECT_NE(hooks.end(), std::find(complete, hooks.end(), "Break"));
  // The output pin let go of the allocator it had agreed on.
  EXPECT_EQ(nullptr, source_->Pin()->Allocator());
}

TEST_F(GraphTest, PinAndFilterQueries) {
  AddRenderer();
  PIN_INFO info = {};
  ASSERT_EQ(S_OK, renderer_->InputPin()->QueryPinInfo(&info));
  EXPECT_STREQ(L"In", info.achName);
  EXPECT_EQ(PINDIR_INPUT, info.dir);
  EXPECT_EQ(static_cast<IBaseFilter*>(renderer_.Get()), info.pFilter);
  // QueryPinInfo returns the filter with a reference added, which the caller must release;
  // otherwise the renderer would outlive the test and upset the object count in TearDown.
  info.pFilter->Release();
  LPWSTR id = nullptr;
  ASSERT_EQ(S_OK, renderer_->InputPin()->QueryId(&id));
  EXPECT_STREQ(L"In", id);
  // The id string is allocated with the COM task allocator and belongs to the caller.
  CoTaskMemFree(id);
  ComPtr<IPin> found;
  EXPECT_EQ(S_OK, renderer_->FindPin(L"In", &found));
  EXPECT_EQ(VFW_E_NOT_FOUND, renderer_->FindPin(L"Out", &found));
  FILTER_INFO fi = {};
  ASSERT_EQ(S_OK, renderer_->QueryFilterInfo(&fi));
  EXPECT_STREQ(L"renderer", fi.achName);
  EXPECT_NE(nullptr, fi.pGraph);
  if (fi.pGraph != nullptr) {
    // As with the pin's filter, the graph pointer comes with a reference that the caller has to
    // give back.
    fi.pGraph->Release();
  }
  CLSID clsid = {};
  EXPECT_EQ(S_OK, renderer_->GetClassID(&clsid));
  EXPECT_EQ(CLSID_TestRenderer, clsid);
  CMediaType yuy2 = MakeVideoType(MEDIASUBTYPE_YUY2, 64, 48);
  CMediaType rgb = MakeVideoType(MEDIASUBTYPE_RGB32, 64, 48);
  EXPECT_EQ(S_OK, renderer_->InputPin()->QueryAccept(&yuy2));
  // A refused type is reported as S_FALSE, which is a success code, so callers must compare with
  // S_OK; SUCCEEDED would take the refusal for a yes.
  EXPECT_EQ(S_FALSE, renderer_->InputPin()->QueryAccept(&rgb));

  // The source's type enumerator lists its two types, then reports the end.
  ComPtr<IEnumMediaTypes> types;
  ASSERT_EQ(S_OK, source_->Pin()->EnumMediaTypes(&types));
  AM_MEDIA_TYPE* got[3] = {};
  ULONG n = 0;
  // Asking for three types where two exist fills two slots and returns S_FALSE. The count tells
  // how many entries are valid and need DeleteMediaType; the third slot stays null.
  EXPECT_EQ(S_FALSE, types->Next(3, got, &n));
  ASSERT_EQ(2u, n);
  EXPECT_EQ(MEDIASUBTYPE_RGB32, got[0]->subtype);
  EXPECT_EQ(MEDIASUBTYPE_YUY2, got[1]->subtype);
  DeleteMediaType(got[0]);
  DeleteMediaType(got[1]);
  EXPECT_EQ(S_OK, types->Reset());
  // After the Reset two types lie ahead, so skipping five runs past the end.
  EXPECT_EQ(S_FALSE, types->Skip(5));
  ComPtr<IEnumPins> pins;
  ASSERT_EQ(S_OK, renderer_->EnumPins(&pins));
  IPin* pinArr[2] = {};
  EXPECT_EQ(S_FALSE, pins->Next(2, pinArr, &n));
  ASSERT_EQ(1u, n);
  // The enumerator hands out pins with a reference added, which is given back here.
  pinArr[0]->Release();
}

TEST_F(GraphTest, EnumeratorsNoticeAChangedTypeList) {
  ComPtr<IEnumMediaTypes> types;
  ASSERT_EQ(S_OK, source_->Pin()->EnumMediaTypes(&types));
  ComPtr<IEnumMediaTypes> clone;
  ASSERT_EQ(S_OK, types->Clone(&clone));
  // Both enumerators were made under the old version, so both must report that they are out of
  // step. Reset then brings the original up to date, and it lists types again.
  source_->Pin()->IncrementTypeVersion();
  AM_MEDIA_TYPE* mt = nullptr;
  EXPECT_EQ(VFW_E_ENUM_OUT_OF_SYNC, types->Next(1, &mt, nullptr));
  EXPECT_EQ(VFW_E_ENUM_OUT_OF_SYNC, clone->Skip(1));
  EXPECT_EQ(S_OK, types->Reset());
  ASSERT_EQ(S_OK, types->Next(1, &mt, nullptr));
  DeleteMediaType(mt);
  EXPECT_EQ(E_POINTER, types->Next(2, &mt, nullptr));  // more than one needs a count
}

TEST_F(GraphTest, StreamNotificationsAndWhatAnActivePinRefuses) {
  AddRenderer();
  ASSERT_EQ(S_OK, ConnectToRenderer());
  // The segment goes from the output pin to its connected peer, so the values can be read back
  // from the renderer's input pin.
  EXPECT_EQ(S_OK, source_->Pin()->DeliverNewSegment(10, 20, 2.0));
  EXPECT_EQ(10, renderer_->InputPin()->CurrentStartTime());
  EXPECT_EQ(20, renderer_->InputPin()->CurrentStopTime());
  EXPECT_EQ(2.0, renderer_->InputPin()->CurrentRate());
  // Upstream notifications never go into an output pin.
  EXPECT_EQ(E_UNEXPECTED, source_->Pin()->EndOfStream());
  EXPECT_EQ(E_UNEXPECTED, source_->Pin()->BeginFlush());

  // Run may return S_FALSE while the change is still going on, and no sample has been pushed here
  // to complete it, so the test asks for success rather than S_OK.
  ASSERT_TRUE(SUCCEEDED(control_->Run()));
  ComPtr<IReferenceClock> clock;
  EXPECT_EQ(S_OK, renderer_->GetSyncSource(&clock));
  EXPECT_TRUE(clock);
  EXPECT_EQ(VFW_E_NOT_STOPPED, renderer_->InputPin()->Disconnect());
  EXPECT_EQ(VFW_E_NOT_STOPPED, source_->Pin()->Disconnect());
  EXPECT_TRUE(renderer_->InputPin()->IsConnected());
  EXPECT_TRUE(SUCCEEDED(control_->Stop()));
  EXPECT_EQ(S_OK, renderer_->InputPin()->Disconnect());
  // The second call finds the pin already free and says so with S_FALSE, which is not an error.
  EXPECT_EQ(S_FALSE, renderer_->InputPin()->Disconnect());
  EXPECT_EQ(S_OK, source_->Pin()->Disconnect());
  AM_MEDIA_TYPE mt = {};
  EXPECT_EQ(VFW_E_NOT_CONNECTED, renderer_->InputPin()->ConnectionMediaType(&mt));
}

TEST_F(GraphTest, RunFromStoppedPassesThroughTheDerivedPause) {
  AddRenderer();
  // Calls the filter itself, not the graph, so it is the filter that has to go through Pause on
  // its way from stopped to running. The renderer isn't connected here, so no sample is awaited
  // and GetState with a zero timeout can answer S_OK at once.
  ASSERT_EQ(S_OK, renderer_->Run(0));
  FILTER_STATE s = State_Stopped;
  EXPECT_EQ(S_OK, renderer_->GetState(0, &s));
  EXPECT_EQ(State_Running, s);
  std::vector<std::string> hooks = renderer_->Hooks();
  ASSERT_FALSE(hooks.empty());
  EXPECT_EQ("Pause", hooks.back());
  EXPECT_EQ(S_OK, renderer_->Stop());
  EXPECT_EQ("Stop", renderer_->Hooks().back());
  EXPECT_EQ(S_OK, renderer_->GetState(0, &s));
  EXPECT_EQ(State_Stopped, s);
}

// ---- allocator negotiation ------------------------------------------------------------------

TEST_F(GraphTest, DownstreamAllocatorOfOurInputPinIsUsed) {
  AddRenderer();
  ASSERT_EQ(S_OK, ConnectToRenderer());
  // Zero calls mean that the source took the allocator offered downstream and did not create one
  // of its own.
  EXPECT_EQ(0, source_->Pin()->initAllocatorCalls);
  ASSERT_NE(nullptr, source_->Pin()->Allocator());
  EXPECT_EQ(source_->Pin()->Allocator(), renderer_->InputAllocator());
  // YUY2 takes two bytes per pixel, so a 320 x 240 picture needs at least 153,600 bytes.
  EXPECT_GE(source_->Pin()->actual.cbBuffer, 320 * 240 * 2);
  EXPECT_GE(source_->Pin()->actual.cBuffers, 2);
}

TEST_F(GraphTest, SmartTeeAllocatorIsUsed) {
  ComPtr<IBaseFilter> tee = AddPeer(CLSID_SmartTee, L"tee");
  ComPtr<IBaseFilter> null = AddPeer(CLSID_NullRenderer, L"null");
  ASSERT_TRUE(tee && null);
  ComPtr<IPin> teeIn = FindPin(tee.Get(), PINDIR_INPUT);
  ASSERT_TRUE(teeIn);
  ASSERT_EQ(S_OK, graph_->ConnectDirect(source_->Pin(), teeIn.Get(), nullptr));
  ComPtr<IMemInputPin> mem;
  ASSERT_EQ(S_OK, teeIn.As(&mem));
  ComPtr<IMemAllocator> teeAlloc;
  ASSERT_EQ(S_OK, mem->GetAllocator(&teeAlloc));
  EXPECT_EQ(0, source_->Pin()->initAllocatorCalls);
  // Compares pointers: the source must hold the very allocator the tee hands out, not another with
  // equal properties.
  EXPECT_EQ(teeAlloc.Get(), source_->Pin()->Allocator());
  EXPECT_TRUE(source_->Pin()->negotiatedIsCurrent);
  EXPECT_LE(1, source_->Pin()->requested.cbAlign);
  ComPtr<IPin> teeOut = FindPin(tee.Get(), PINDIR_OUTPUT);
  ComPtr<IPin> nullIn = FindPin(null.Get(), PINDIR_INPUT);
  // Unlike ConnectDirect, Connect lets the graph put further filters in between if the two pins
  // can't agree directly.
  ASSERT_EQ(S_OK, graph_->Connect(teeOut.Get(), nullIn.Get()));
  control_->Run();
  REFERENCE_TIME start = 0;
  REFERENCE_TIME stop = 400000;
  EXPECT_EQ(S_OK, source_->Pin()->PushSample(&start, &stop, 1));
  EXPECT_TRUE(SUCCEEDED(control_->Stop()));
  graph_->RemoveFilter(tee.Get());
  graph_->RemoveFilter(null.Get());
}

TEST_F(GraphTest, OwnAllocatorWhenSampleGrabberHasNoneAndSamplesArriveWithOurTimes) {
  ComPtr<IBaseFilter> grabber = AddPeer(CLSID_SampleGrabber, L"grabber");
  ComPtr<IBaseFilter> null = AddPeer(CLSID_NullRenderer, L"null");
  ASSERT_TRUE(grabber && null);
  ComPtr<ISampleGrabber> sg;
  ASSERT_EQ(S_OK, grabber.As(&sg));
  SampleRecorder cb;
  // Method 0 selects the callback that receives the media sample itself, which carries the time
  // stamps this test compares. Method 1 would pass just a buffer.
  ASSERT_EQ(S_OK, sg->SetCallback(&cb, 0));
  ComPtr<IPin> gIn = FindPin(grabber.Get(), PINDIR_INPUT);
  ComPtr<IPin> gOut = FindPin(grabber.Get(), PINDIR_OUTPUT);
  ComPtr<IPin> nIn = FindPin(null.Get(), PINDIR_INPUT);
  ASSERT_EQ(S_OK, graph_->ConnectDirect(source_->Pin(), gIn.Get(), nullptr));
  ASSERT_EQ(S_OK, graph_->ConnectDirect(gOut.Get(), nIn.Get(), nullptr));
  EXPECT_EQ(1, source_->Pin()->initAllocatorCalls);
  ASSERT_NE(nullptr, source_->Pin()->Allocator());
  EXPECT_TRUE(source_->Pin()->negotiatedIsCurrent);
  EXPECT_LE(1, source_->Pin()->requested.cbAlign);  // no requirements: alignment 1
  // RGB32 takes four bytes per pixel, so the buffer must hold at least 320 * 240 * 4 = 307,200
  // bytes.
  EXPECT_GE(source_->Pin()->actual.cbBuffer, 320 * 240 * 4);  // RGB32 is the first type offered

  ASSERT_TRUE(SUCCEEDED(control_->Run()));
  for (int i = 0; i < 3; ++i) {
    // Frames of 40 ms without gaps: 0 to 400,000, then to 800,000, then to 1,200,000.
    REFERENCE_TIME s = i * 400000LL;
    REFERENCE_TIME e = s + 400000;
    EXPECT_EQ(S_OK, source_->Pin()->PushSample(&s, &e, static_cast<BYTE>(i)));
  }
  EXPECT_EQ(S_OK, source_->Pin()->DeliverEndOfStream());
  long code = 0;
  EXPECT_EQ(S_OK, events_->WaitForCompletion(kHangMs, &code));
  EXPECT_EQ(EC_COMPLETE, code);
  EXPECT_TRUE(SUCCEEDED(control_->Stop()));
  {
    const std::vector<std::pair<REFERENCE_TIME, REFERENCE_TIME>> times = cb.Times();
    ASSERT_EQ(3u, times.size());
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(i * 400000LL, times[i].first);
      EXPECT_EQ(i * 400000LL + 400000, times[i].second);
    }
  }
  // The recorder lives on this function's stack, so the grabber must let go of it before the test
  // returns.
  sg->SetCallback(nullptr, 0);
  graph_->RemoveFilter(grabber.Get());
  graph_->RemoveFilter(null.Get());
}

// ---- rendering ------------------------------------------------------------------------------

TEST_F(GraphTest, SamplesRenderAtTheirStartTimesOnTheGraphClockOnTheUpstreamThread) {
  AddRenderer();
  ASSERT_EQ(S_OK, ConnectToRenderer());
  // The graph runs once the first sample has completed the pause.
  ASSERT_TRUE(SUCCEEDED(control_->Run()));
  auto pushed = std::async(std::launch::async, [this] {
    ComScope com;
    std::vector<HRESULT> results;
    // The first entry carries the id of the pushing thread, not a result. The check of the results
    // therefore starts at index 1, and the entry is cast back to a DWORD before it is compared.
    results.push_back(GetCurrentThreadId());
    for (int i = 0; i < 4; ++i) {
      // The four starts lie at 100, 200, 300 and 400 ms of stream time, and each sample ends where
      // the next begins.
      REFERENCE_TIME s = 100 * kMs * (i + 1);
      REFERENCE_TIME e = s + 100 * kMs;
      results.push_back(source_->Pin()->PushSample(&s, &e, static_cast<BYTE>(10 + i)));
    }
    REFERENCE_TIME s = 900 * kMs;
    REFERENCE_TIME e = 800 * kMs;  // stop before start: never rendered
    results.push_back(source_->Pin()->PushSample(&s, &e, 99));
    results.push_back(source_->Pin()->PushSample(nullptr, nullptr, 20));  // no times: at once
    return results;
  });
  ASSERT_TRUE(Finished(pushed));
  EXPECT_EQ(State_Running, SettledState());
  std::vector<HRESULT> results = pushed.get();
  for (size_t i = 1; i < results.size(); ++i) {
    EXPECT_EQ(S_OK, results[i]) << i;
  }
  const DWORD upstream = static_cast<DWORD>(results[0]);
  std::vector<RenderRecord> r = renderer_->Renders();
  // Six samples were pushed and accepted, but the one with marker 99 is dropped for its reversed
  // times. That leaves markers 10 to 13 and then 20.
  ASSERT_EQ(5u, r.size());
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(10 + i, r[i].marker);
    EXPECT_EQ(S_OK, r[i].timeResult);
    EXPECT_EQ(100 * kMs * (i + 1), r[i].start);
    ASSERT_EQ(S_OK, r[i].streamTimeResult);
    // Not before its start time (the clock's millisecond granularity aside).
    EXPECT_GE(r[i].streamTime, r[i].start - 2 * kMs) << i;
  }
  EXPECT_EQ(20, r[4].marker);
  for (const RenderRecord& rec : r) {
    EXPECT_EQ(State_Running, rec.state);
    // Rendering takes place inside the push, on the caller's thread, which is why a waiting sample
    // blocks its sender.
    EXPECT_EQ(upstream, rec.threadId);
  }
}

TEST_F(GraphTest, PausedRendererHoldsTheSampleUntilRunAndRendersItOnce) {
  AddRenderer();
  ASSERT_EQ(S_OK, ConnectToRenderer());
  ASSERT_TRUE(SUCCEEDED(control_->Pause()));
  // Without a sample the pause has not completed.
  OAFilterState s = -1;
  EXPECT_EQ(VFW_S_STATE_INTERMEDIATE, control_->GetState(0, &s));
  auto pushed = PushAsync(nullptr, nullptr, 7);
  EXPECT_EQ(State_Paused, SettledState());
  EXPECT_FALSE(Finished(pushed, 200));  // waits in the renderer for the graph to run
  EXPECT_TRUE(renderer_->Renders().empty());
  ASSERT_TRUE(SUCCEEDED(control_->Run()));
  ASSERT_TRUE(Finished(pushed));
  EXPECT_EQ(S_OK, pushed.get());
  ASSERT_TRUE(renderer_->WaitForRenders(1, kHangMs));
  EXPECT_TRUE(SUCCEEDED(control_->Stop()));
  std::vector<RenderRecord> r = renderer_->Renders();
  // The held sample completed the pause and was shown after Run; it must not be rendered once for
  // each.
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(7, r[0].marker);
  EXPECT_EQ(State_Running, r[0].state);
}

TEST_F(GraphTest, FlushAndStopReleaseAWaitingSampleUnrendered) {
  AddRenderer();
  ASSERT_EQ(S_OK, ConnectToRenderer());
  for (int how = 0; how < 2; ++how) {
    ASSERT_TRUE(SUCCEEDED(control_->Pause()));
    auto pushed = PushAsync(nullptr, nullptr, static_cast<BYTE>(how));
    EXPECT_EQ(State_Paused, SettledState());
    if (how == 0) {
      // Called from the test's thread while the other one is blocked in the push. BeginFlush has
      // to free that push before EndFlush lets samples in again.
      EXPECT_EQ(S_OK, source_->Pin()->DeliverBeginFlush());
      ASSERT_TRUE(Finished(pushed));
      EXPECT_EQ(S_OK, source_->Pin()->DeliverEndFlush());
      // After the flush the pause waits for a new sample again.
      OAFilterState st = -1;
      EXPECT_EQ(VFW_S_STATE_INTERMEDIATE, control_->GetState(0, &st));
    } else {
      EXPECT_TRUE(SUCCEEDED(control_->Stop()));
      ASSERT_TRUE(Finished(pushed));
    }
    // Collects the result without checking it: what matters here is that the push came back and
    // that nothing was rendered.
    pushed.get();
    EXPECT_TRUE(SUCCEEDED(control_->Stop()));
  }
  EXPECT_TRUE(renderer_->Renders().empty());
  // The renderer still renders afterwards.
  ASSERT_TRUE(SUCCEEDED(control_->Run()));
  auto pushed = PushAsync(nullptr, nullptr, 5);
  ASSERT_TRUE(Finished(pushed));
  EXPECT_EQ(S_OK, pushed.get());
  ASSERT_TRUE(renderer_->WaitForRenders(1, kHangMs));
  EXPECT_EQ(5, renderer_->Renders()[0].marker);
}

TEST_F(GraphTest, AWaitingRunningSampleIsReleasedByStopAndFlush) {
  AddRenderer();
  ASSERT_EQ(S_OK, ConnectToRenderer());
  for (int how = 0; how < 2; ++how) {
    ASSERT_TRUE(SUCCEEDED(control_->Run()));
    // The LL suffix matters: an hour is 36,000,000,000 units, which does not fit in 32 bits.
    REFERENCE_TIME start = 3600LL * 10000000;  // an hour ahead: it waits for the clock
    REFERENCE_TIME stop = start + 1;
    auto pushed = PushAsync(&start, &stop, 1);
    EXPECT_EQ(State_Running, SettledState());
    // Polls for up to about five seconds until the renderer holds the sample. Otherwise the stop
    // or flush below could come before the wait that it is meant to end.
    for (int i = 0; i < 1000 && !renderer_->HaveCurrentSample(); ++i) {
      Sleep(5);
    }
    ASSERT_TRUE(renderer_->HaveCurrentSample());
    EXPECT_FALSE(Finished(pushed, 100));
    if (how == 0) {
      // Pausing keeps it waiting; stopping releases it.
      ASSERT_TRUE(SUCCEEDED(control_->Pause()));
      EXPECT_FALSE(Finished(pushed, 100));
      EXPECT_TRUE(SUCCEEDED(control_->Stop()));
    } else {
      EXPECT_EQ(S_OK, source_->Pin()->DeliverBeginFlush());
      ASSERT_TRUE(Finished(pushed));
      EXPECT_EQ(S_OK, source_->Pin()->DeliverEndFlush());
    }
    ASSERT_TRUE(Finished(pushed));
    pushed.get();
    EXPECT_FALSE(renderer_->HaveCurrentSample());
    EXPECT_TRUE(SUCCEEDED(control_->Stop()));
  }
  EXPECT_TRUE(renderer_->Renders().empty());
}

TEST_F(GraphTest, WithoutAGraphClockSamplesRenderAtOnce) {
  AddRenderer();
  ASSERT_EQ(S_OK, ConnectToRenderer());
  ComPtr<IMediaFilter> graphFilter;
  ASSERT_EQ(S_OK, graph_.As(&graphFilter));
  // Done while the graph is stopped, so that the filters start without a clock. The sample below
  // is stamped an hour ahead and would otherwise block its push.
  ASSERT_EQ(S_OK, graphFilter->SetSyncSource(nullptr));
  ASSERT_TRUE(SUCCEEDED(control_->Run()));
  REFERENCE_TIME start = 3600LL * 10000000;
  REFERENCE_TIME stop = start + 1;
  auto pushed = PushAsync(&start, &stop, 4);
  ASSERT_TRUE(Finished(pushed));
  EXPECT_EQ(S_OK, pushed.get());
  EXPECT_EQ(State_Running, SettledState());
  ASSERT_EQ(1u, renderer_->Renders().size());
  EXPECT_EQ(VFW_E_NO_CLOCK, renderer_->Renders()[0].streamTimeResult);
  EXPECT_TRUE(SUCCEEDED(control_->Stop()));
}

TEST_F(GraphTest, ReceiveMultipleRendersEachSampleAndARendererMayBlock) {
  AddRenderer();
  ASSERT_EQ(S_OK, ConnectToRenderer());
  ComPtr<IMemInputPin> input;
  ASSERT_EQ(S_OK, renderer_->InputPin()->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(input.GetAddressOf())));
  EXPECT_EQ(S_OK, input->ReceiveCanBlock());
  ComPtr<IMediaFilter> graphFilter;
  ASSERT_EQ(S_OK, graph_.As(&graphFilter));
  ASSERT_EQ(S_OK, graphFilter->SetSyncSource(nullptr));
  ASSERT_TRUE(SUCCEEDED(control_->Run()));
  // The first sample completes the pause, then the graph runs.
  auto first = PushAsync(nullptr, nullptr, 0);
  ASSERT_TRUE(Finished(first));
  EXPECT_EQ(S_OK, first.get());
  EXPECT_EQ(State_Running, SettledState());
  IMediaSample* raw[2] = {};
  // Both buffers are held at once, which works because the allocator was agreed with at least two.
  ASSERT_EQ(S_OK, source_->Pin()->GetDeliveryBuffer(&raw[0], nullptr, nullptr, 0));
  ASSERT_EQ(S_OK, source_->Pin()->GetDeliveryBuffer(&raw[1], nullptr, nullptr, 0));
  ComPtr<IMediaSample> a = Adopt(raw[0]);
  ComPtr<IMediaSample> b = Adopt(raw[1]);
  long done = -1;
  // Called on the test's own thread. That doesn't block, because the graph is already running and
  // has no clock to wait for.
  EXPECT_EQ(S_OK, input->ReceiveMultiple(raw, 2, &done));
  EXPECT_EQ(2, done);
  // One sample from the first push and two from this call.
  EXPECT_EQ(3u, renderer_->Renders().size());
  EXPECT_EQ(E_POINTER, input->ReceiveMultiple(raw, 2, nullptr));
  EXPECT_TRUE(SUCCEEDED(control_->Stop()));
  // Stopped, nothing is received.
  EXPECT_EQ(VFW_E_WRONG_STATE, input->ReceiveMultiple(raw, 2, &done));
  // The count held 2 from the earlier call, so a zero here shows that it is written even when the
  // samples are refused.
  EXPECT_EQ(0, done);
}

TEST_F(GraphTest, EndOfStreamCompletesTheGraphOnceRunning) {
  AddRenderer();
  ASSERT_EQ(S_OK, ConnectToRenderer());
  ASSERT_TRUE(SUCCEEDED(control_->Pause()));
  // End of stream while paused completes the pause; EC_COMPLETE follows once running.
  EXPECT_EQ(S_OK, source_->Pin()->DeliverEndOfStream());
  EXPECT_EQ(State_Paused, SettledState());
  long code = 0;
  // Gives the event 100 ms to turn up too early; the wait must end without a completion.
  EXPECT_NE(S_OK, events_->WaitForCompletion(100, &code));
  ASSERT_TRUE(SUCCEEDED(control_->Run()));
  EXPECT_EQ(S_OK, events_->WaitForCompletion(kHangMs, &code));
  EXPECT_EQ(EC_COMPLETE, code);
  // A sample after the end of the stream is refused.
  EXPECT_EQ(VFW_E_SAMPLE_REJECTED_EOS, source_->Pin()->PushSample(nullptr, nullptr, 1));
  EXPECT_TRUE(SUCCEEDED(control_->Stop()));
  // A new run starts a new stream.
  ASSERT_TRUE(SUCCEEDED(control_->Run()));
  EXPECT_EQ(S_OK, source_->Pin()->PushSample(nullptr, nullptr, 2));
  EXPECT_EQ(S_OK, source_->Pin()->DeliverEndOfStream());
  EXPECT_EQ(S_OK, events_->WaitForCompletion(kHangMs, &code));
  EXPECT_EQ(EC_COMPLETE, code);
  // The sole picture is the second run's. The first run ended without a sample, and the one pushed
  // after its end was refused.
  ASSERT_EQ(1u, renderer_->Renders().size());
}

TEST_F(GraphTest, TypeAttachedToASampleIsCheckedAndSetBeforeRendering) {
  AddRenderer();
  ASSERT_EQ(S_OK, ConnectToRenderer());
  ASSERT_TRUE(SUCCEEDED(control_->Run()));
  CMediaType smaller = MakeVideoType(MEDIASUBTYPE_YUY2, 160, 120);
  EXPECT_EQ(S_OK, source_->Pin()->PushSample(nullptr, nullptr, 1, &smaller));
  std::vector<std::string> hooks = renderer_->Hooks();
  ASSERT_GE(hooks.size(), 3u);
  // Checks the end of the list, since the connection has already recorded a Check and a Set for
  // the 320-wide type.
  EXPECT_EQ((std::vector<std::string>{"Check", "Set", "Render"}),
            std::vector<std::string>(hooks.end() - 3, hooks.end()));
  ASSERT_EQ(1u, renderer_->Renders().size());
  EXPECT_EQ(160, renderer_->Renders()[0].width);
  EXPECT_TRUE(smaller == renderer_->InputPin()->CurrentMediaType());
  // A refused type rejects the sample, aborts the stream with EC_ERRORABORT and refuses what
  // follows until the next stop.
  CMediaType rgb = MakeVideoType(MEDIASUBTYPE_RGB32, 160, 120);
  EXPECT_TRUE(FAILED(source_->Pin()->PushSample(nullptr, nullptr, 2, &rgb)));
  EXPECT_EQ(VFW_E_RUNTIME_ERROR, source_->Pin()->PushSample(nullptr, nullptr, 3));
  EXPECT_EQ(1u, renderer_->Renders().size());
  bool aborted = false;
  long code = 0;
  LONG_PTR p1 = 0;
  LONG_PTR p2 = 0;
  // With a timeout of zero the loop ends when the queue is empty. Other events may come before the
  // abort, so all are looked at, and each one's parameters must be freed.
  while (events_->GetEvent(&code, &p1, &p2, 0) == S_OK) {
    aborted = aborted || code == EC_ERRORABORT;
    events_->FreeEventParams(code, p1, p2);
  }
  EXPECT_TRUE(aborted);
  EXPECT_TRUE(SUCCEEDED(control_->Stop()));
  ASSERT_TRUE(SUCCEEDED(control_->Run()));
  auto pushed = PushAsync(nullptr, nullptr, 4);
  ASSERT_TRUE(Finished(pushed));
  EXPECT_EQ(S_OK, pushed.get());
  // The samples with markers 1 and 4 were rendered; 2 had the refused type, and 3 came before the
  // stop that clears the error.
  EXPECT_EQ(2u, renderer_->Renders().size());
  EXPECT_TRUE(SUCCEEDED(control_->Stop()));
}

// ---- state changes --------------------------------------------------------------------------

// A live source's streaming thread: pushes untimed samples until told to stop, retrying while the
// graph is stopped.
class Streamer {
 public:
  explicit Streamer(TestPushPin* pin) : pin_(pin), thread_([this] { Loop(); }) {}
  ~Streamer() {
    // The flag ends the loop after the current push, and join waits for that push to return. A
    // push held by a paused renderer would keep it waiting, so the tests stop the graph before the
    // streamer goes out of scope.
    stop_ = true;
    thread_.join();
  }
  Streamer(const Streamer&) = delete;
  Streamer& operator=(const Streamer&) = delete;

 private:
  void Loop() {
    ComScope com;
    BYTE n = 0;
    while (!stop_) {
      if (pin_->PushSample(nullptr, nullptr, n++) != S_OK) {
        // While the graph is stopped a push fails at once; the short sleep keeps the loop from
        // spinning until the next start.
        Sleep(1);
      }
    }
  }
  TestPushPin* pin_;
  std::atomic<bool> stop_{false};
  // Must stay the last member. Members are initialized in order of declaration, and the thread
  // reads pin_ and stop_ as soon as it starts.
  std::thread thread_;
};

TEST_F(GraphTest, StopPauseRunInEveryOrder) {
  AddRenderer();
  ASSERT_EQ(S_OK, ConnectToRenderer());
  enum Op { kStop, kPause, kRun };
  const OAFilterState expect[] = {State_Stopped, State_Paused, State_Running};
  {
    // A pause completes with a sample, so without this steady supply SettledState would wait until
    // its time limit.
    Streamer streamer(source_->Pin());
    for (int seq = 0; seq < 27; ++seq) {
      // Reads seq as three base-3 digits, lowest first, so 0 to 26 give each sequence of three
      // operations once. For example, 5 gives 2, 1, 0: run, pause, stop.
      const int ops[3] = {seq % 3, (seq / 3) % 3, seq / 9};
      for (int op : ops) {
        HRESULT hr = op == kStop ? control_->Stop() : op == kPause ? control_->Pause() : control_->Run();
        EXPECT_TRUE(SUCCEEDED(hr)) << seq << " " << op;
        EXPECT_EQ(expect[op], SettledState()) << seq << " " << op;
        if (op == kRun) {
          // Counting first and then waiting for one more shows that pictures flow after this Run,
          // not merely that an earlier one was rendered.
          const size_t before = renderer_->Renders().size();
          EXPECT_TRUE(renderer_->WaitForRenders(before + 1, kHangMs)) << seq;
        }
      }
    }
    // Comes before the end of the block, so that a push held in the renderer returns and the
    // streamer's destructor can join its thread.
    EXPECT_TRUE(SUCCEEDED(control_->Stop()));
  }
  std::vector<RenderRecord> r = renderer_->Renders();
  EXPECT_FALSE(r.empty());
  for (const RenderRecord& rec : r) {
    EXPECT_EQ(State_Running, rec.state);
  }
}

TEST_F(GraphTest, ManyStartStopCyclesDoNotHang) {
  AddRenderer();
  ASSERT_EQ(S_OK, ConnectToRenderer());
  {
    Streamer streamer(source_->Pin());
    for (int i = 0; i < 60; ++i) {
      ASSERT_TRUE(SUCCEEDED(control_->Run())) << i;
      // Waiting for each state to settle means that a lost wake-up in any cycle shows up as a
      // failure with its number.
      ASSERT_EQ(State_Running, SettledState()) << i;
      ASSERT_TRUE(SUCCEEDED(control_->Stop())) << i;
      ASSERT_EQ(State_Stopped, SettledState()) << i;
    }
  }
  // The allocator is decommitted and every sample went back.
  ComPtr<IMemAllocator> alloc(source_->Pin()->Allocator());
  ASSERT_TRUE(alloc);
  IMediaSample* sample = nullptr;
  EXPECT_EQ(VFW_E_NOT_COMMITTED, alloc->GetBuffer(&sample, nullptr, nullptr, 0));
}

}  // namespace
