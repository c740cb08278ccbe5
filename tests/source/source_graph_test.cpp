// The source in Wine's filter graph, into Wine's Sample Grabber and Null Renderer: black frames
// without a writer, buffer sizes, formats set through IAMStreamConfig, stream times, offsets and
// stream control; and end to end, our sink in a child process feeding the bridge that the source
// reads, the delivered bytes checked against the reference routines.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "child_process.h"
#include "dshow_test_support.h"
#include "kb/convert/paths.h"
#include "kb/tovix/loader.h"
#include "sink_test_util.h"
#include "source_test_util.h"
#include "type_switch_renderer.h"

using namespace sourcetest;

namespace {

// The routines ExpectedOutput computes its reference bytes with. The pointer from RoutinesFor is
// dereferenced unchecked, so this relies on the plain path having a routine table.
const kb::convert::ConvertRoutines& Plain() { return *kb::convert::RoutinesFor(kb::tovix::SimdPath::kPlain); }

// The vector starts as zeros, which are the luma bytes at the even offsets; the loop adds the
// neutral chroma 0x80 at the odd ones, giving 00 80 00 80. The bound i + 1 < bytes keeps an odd
// size in range and leaves its last byte at 0.
std::vector<BYTE> BlackYuy2(size_t bytes) {
  std::vector<BYTE> v(bytes);
  for (size_t i = 0; i + 1 < bytes; i += 2) v[i + 1] = 0x80;
  return v;
}

// Index of the first byte where two buffers differ, or -1.
long FirstDifference(const std::vector<BYTE>& a, const std::vector<BYTE>& b) {
  // Buffers of different size count as differing at 0, because std::mismatch with three iterators
  // would read past a shorter b. A result of 0 can therefore mean either a wrong first byte or a
  // wrong length.
  if (a.size() != b.size()) return 0;
  auto m = std::mismatch(a.begin(), a.end(), b.begin());
  return m.first == a.end() ? -1 : static_cast<long>(m.first - a.begin());
}

// The freshly made channel code has no writer in this test, so what arrives is what the source
// fills in by itself. Each row checks the reported length, the sync flag and the bytes of three
// samples.
TEST(SourceGraph, WithoutAWriterEveryFormatCarriesBlackFrames) {
  struct Row {
    const char* what;
    CMediaType type;
    long length;
    std::vector<BYTE> expected;
  };
  // A 320x240 YV12 frame is 115200 bytes: 76800 of luma, set to 0 by the fill, then 38400 of
  // chroma that keep the 0x80 they were built with.
  std::vector<BYTE> yv12(320 * 240 * 3 / 2, 0x80);
  std::fill(yv12.begin(), yv12.begin() + 320 * 240, 0x00);
  Row rows[] = {
      {"YUY2", VideoType(MEDIASUBTYPE_YUY2, 320, 240, 16, kFourccYUY2), 320 * 240 * 2, BlackYuy2(320 * 240 * 2)},
      {"YUY2 top-down", VideoType(MEDIASUBTYPE_YUY2, 320, -240, 16, kFourccYUY2), 320 * 240 * 2,
       BlackYuy2(320 * 240 * 2)},
      {"RGB32", VideoType(MEDIASUBTYPE_RGB32, 320, 240, 32, BI_RGB), 320 * 240 * 4,
       std::vector<BYTE>(320 * 240 * 4, 0)},
      {"RGB24", VideoType(MEDIASUBTYPE_RGB24, 320, -240, 24, BI_RGB), 320 * 240 * 3,
       std::vector<BYTE>(320 * 240 * 3, 0)},
      {"YV12", VideoType(MEDIASUBTYPE_YV12, 320, 240, 12, kFourccYV12), 320 * 240 * 3 / 2, yv12},
  };
  for (Row& r : rows) {
    GrabberGraph g;
    // With false as second argument Build leaves the pin unconnected, so that the row's format can
    // be set first and Connect then negotiates with it. Tests that leave the argument out run
    // without calling Connect.
    ASSERT_EQ(g.Build(sinktest::UniqueChannelCode(), false), S_OK) << r.what;
    ASSERT_EQ(g.Config()->SetFormat(&r.type), S_OK) << r.what;
    ASSERT_EQ(g.Connect(), S_OK) << r.what;
    ASSERT_TRUE(SUCCEEDED(g.control->Run())) << r.what;
    Received s;
    for (size_t i = 0; i < 3; ++i) {
      // WaitFor takes a sample index counted from 0 over the recorder's whole life, not from the
      // last start. Tests that run a graph again therefore take Count() first and wait for that
      // index.
      ASSERT_TRUE(g.recorder.WaitFor(i, s)) << r.what;
      EXPECT_EQ(s.length, r.length) << r.what;
      EXPECT_TRUE(s.sync) << r.what;
      EXPECT_EQ(FirstDifference(s.bytes, r.expected), -1) << r.what << " sample " << i;
    }
    g.control->Stop();
  }
}

// Without a clock the stamps are a plain chain: the first sample starts at 0 and each later one
// starts exactly where its predecessor stopped.
TEST(SourceGraph, SamplesCarryContiguousStreamTimesFromZero) {
  GrabberGraph g;
  g.recorder.keepBytes = false;
  ASSERT_EQ(g.Build(sinktest::UniqueChannelCode()), S_OK);
  ASSERT_EQ(g.WithoutGraphClock(), S_OK);  // under a clock the stamps also follow it (below)
  ASSERT_TRUE(SUCCEEDED(g.control->Run()));
  Received last;
  // Index 6 means at least seven samples. The snapshot is taken after Stop, so the stream adds
  // nothing to it while the loop runs.
  ASSERT_TRUE(g.recorder.WaitFor(6, last));
  g.control->Stop();
  const std::vector<Received> s = g.recorder.Snapshot();
  EXPECT_EQ(s[0].start, 0);
  for (size_t i = 0; i < s.size(); ++i) {
    EXPECT_EQ(s[i].timeResult, S_OK) << i;
    // Times are in units of 100 ns: 500000 is 50 ms, so the upper bound below is 100 ms. A zero
    // duration is allowed, a negative one is not.
    EXPECT_GE(s[i].stop, s[i].start) << i;
    // A duration is the measured interval, at most two periods, or one period after a stall.
    EXPECT_LE(s[i].stop - s[i].start, 2 * 500000) << i;
    if (i > 0) {
      EXPECT_EQ(s[i].start, s[i - 1].stop) << i;
    }
  }
  // A second run starts at zero again.
  const size_t before = g.recorder.Count();
  ASSERT_TRUE(SUCCEEDED(g.control->Run()));
  Received again;
  // Count was taken while the graph was stopped, so this index is the first sample of the second
  // run. If the source went on counting from the first run, its start would not be 0.
  ASSERT_TRUE(g.recorder.WaitFor(before, again));
  g.control->Stop();
  EXPECT_EQ(again.start, 0);
}

TEST(SourceGraph, UnderTheGraphClockNoSampleIsStampedAheadOfIt) {
  // Run pauses first, and the sample sent while paused lasts a period while the graph's stream
  // time stands still: a plain sum of intervals would then stamp every later sample a period
  // ahead of the graph's clock, and the renderer would hold each one that long.
  GrabberGraph g;
  g.recorder.keepBytes = false;
  ASSERT_EQ(g.Build(sinktest::UniqueChannelCode()), S_OK);
  // Set before Run, while no samples flow yet. The arrival times compared with the stamps below
  // are the camera's own stream time, so both sides of the comparison come from one clock.
  g.recorder.streamTimeOf = g.camera;
  ASSERT_TRUE(SUCCEEDED(g.control->Run()));
  Received last;
  ASSERT_TRUE(g.recorder.WaitFor(12, last));
  g.control->Stop();
  const std::vector<Received> s = g.recorder.Snapshot();
  EXPECT_EQ(s[0].start, 0);
  // Unlike the run without a clock, a start need not equal the previous stop here: stamps that
  // follow the clock may leave gaps. They still must not go backwards.
  for (size_t i = 1; i < s.size(); ++i) {
    EXPECT_GE(s[i].start, s[i - 1].start) << i;
    EXPECT_GE(s[i].stop, s[i].start) << i;
    EXPECT_LE(s[i].stop - s[i].start, 2 * 500000) << i;
    // The renderer runs before the source does, so the first samples after it may still have
    // been stamped as paused ones, and the next may keep such a start; by the fourth the stamps
    // are the graph's.
    if (i < 4) continue;
    ASSERT_EQ(s[i].arrivalResult, S_OK) << i;
    // A sample stamped at or before its arrival time gives the renderer nothing to wait for. A
    // start one period ahead, the error described at the top, would fail here for each sample from
    // the fifth on.
    EXPECT_LE(s[i].start, s[i].arrival) << i;
  }
}

// The offset is taken off the stamps, so under 1000000 a sample that would have started at 0 gets
// -1000000 and must not be delivered. Whatever reaches the recorder has to start at 0 or later.
TEST(SourceGraph, AStreamOffsetWithholdsSamplesUntilTheirTimesAreNotNegative) {
  GrabberGraph g;
  g.recorder.keepBytes = false;
  ASSERT_EQ(g.Build(sinktest::UniqueChannelCode()), S_OK);
  ComPtr<IAMPushSource> push;
  ASSERT_EQ(g.SourcePin()->QueryInterface(IID_PPV_ARGS(&push)), S_OK);
  // The offset goes in before Run, so that it already applies to the first sample of the stream.
  ASSERT_EQ(push->SetStreamOffset(1000000), S_OK);  // two periods
  ASSERT_TRUE(SUCCEEDED(g.control->Run()));
  Received s;
  // Four samples must still arrive: holding back ends once the stream time has caught up with the
  // offset. Without this wait the loop below could pass on an empty snapshot.
  ASSERT_TRUE(g.recorder.WaitFor(3, s));
  g.control->Stop();
  for (const Received& r : g.recorder.Snapshot()) {
    EXPECT_GE(r.start, 0);
    EXPECT_GE(r.stop, r.start);
  }
}

// The stream is to begin at 100 ms and end at 250 ms by itself, with no Stop from the test until
// the renderer has completed. The window leaves room for a few samples of 50 ms.
TEST(SourceGraph, StreamControlStartsAndStopsTheStreamWithItsNotifications) {
  GrabberGraph g;
  g.recorder.keepBytes = false;
  ASSERT_EQ(g.Build(sinktest::UniqueChannelCode()), S_OK);
  ComPtr<IAMStreamControl> control;
  ASSERT_EQ(g.SourcePin()->QueryInterface(IID_PPV_ARGS(&control)), S_OK);
  const REFERENCE_TIME startAt = 1000000;
  const REFERENCE_TIME stopAt = 2500000;
  // 11 and 12 are the cookies of the start and the stop request. TRUE asks for one extra sample
  // after the stop time, which the check on the last sample relies on.
  ASSERT_EQ(control->StartAt(&startAt, 11), S_OK);
  ASSERT_EQ(control->StopAt(&stopAt, TRUE, 12), S_OK);
  ASSERT_TRUE(SUCCEEDED(g.control->Run()));
  // The stream ends after the extra sample: the renderer completes.
  long code = 0;
  // The graph completes only when the source ends its stream. A source that missed its stop time
  // would keep streaming, and this wait would time out with something other than S_OK.
  ASSERT_EQ(g.events->WaitForCompletion(10000, &code), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);
  g.control->Stop();
  const std::vector<Received> s = g.recorder.Snapshot();
  // The checks below index the last sample but one, so fewer than two samples must end the test
  // here.
  ASSERT_GE(s.size(), 2u);
  EXPECT_GE(s.front().start, startAt);
  // The last sample but one still starts within the window, and the last one starts past it.
  // Together they show that exactly one extra sample went out.
  EXPECT_LE(s[s.size() - 2].start, stopAt);
  EXPECT_GT(s.back().start, stopAt) << "the sample that crosses the stop time goes out as the extra one";
  // WaitForCompletion took the completion; the notifications stay in the queue.
  const std::vector<long> events = g.DrainEvents();
  // The start and stop notifications must each come once. A source that posted them again for
  // later samples would give a higher count.
  EXPECT_EQ(std::count(events.begin(), events.end(), EC_STREAM_CONTROL_STARTED), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), EC_STREAM_CONTROL_STOPPED), 1);
}

// Waits until the condition holds (another thread has reached a point it shows); false when it
// has not within timeoutMs.
bool WaitUntil(DWORD timeoutMs, const std::function<bool()>& reached) {
  // The condition is asked before the deadline is looked at, so one that already holds succeeds
  // even with a timeout of 0. It runs on the caller's thread about once a millisecond and has to
  // be cheap and free of side effects.
  const ULONGLONG until = GetTickCount64() + timeoutMs;
  while (!reached()) {
    if (GetTickCount64() >= until) return false;
    Sleep(1);
  }
  return true;
}

// Both rows keep the source from delivering anything for an hour, once by a start time and once by
// an offset. Stop must end the streaming thread from inside that wait.
TEST(SourceGraph, StopEndsAStreamThatIsHoldingBackSamples) {
  struct Row {
    const char* what;
    REFERENCE_TIME startAt, offset;
  } rows[] = {{"start time an hour away", 36000000000LL, 0}, {"offset of an hour", -1, 36000000000LL}};
  // One hour is 3600 s times 10000000 units, or 36000000000. A startAt of -1 marks the row without
  // a start time, and an offset of 0 leaves the other row with the start time alone.
  for (const Row& r : rows) {
    GrabberGraph g;
    ASSERT_EQ(g.Build(sinktest::UniqueChannelCode()), S_OK);
    ComPtr<IAMStreamControl> control;
    ASSERT_EQ(g.SourcePin()->QueryInterface(IID_PPV_ARGS(&control)), S_OK);
    ComPtr<IAMPushSource> push;
    ASSERT_EQ(g.SourcePin()->QueryInterface(IID_PPV_ARGS(&push)), S_OK);
    if (r.startAt != -1) {
      ASSERT_EQ(control->StartAt(&r.startAt, 0), S_OK);
    }
    ASSERT_EQ(push->SetStreamOffset(r.offset), S_OK);
    ASSERT_TRUE(SUCCEEDED(g.control->Run())) << r.what;
    // The streaming thread is in its hold-back loop once it has filled (and held back) a few.
    ASSERT_TRUE(WaitUntil(10000, [&] { return g.camera->SamplesFilled() >= 3; })) << r.what;
    // The test would hang here if the streaming thread kept dropping samples until the start.
    EXPECT_TRUE(SUCCEEDED(g.control->Stop())) << r.what;
    // The camera filled at least three samples, yet none reached the grabber: held-back samples
    // are filled and then dropped, not delivered late when the graph stops.
    EXPECT_EQ(g.recorder.Count(), 0u) << r.what;
    AM_STREAM_INFO info;
    ASSERT_EQ(control->GetInfo(&info), S_OK);
    // The discarding flag belongs to stream control, so it is checked only in the row that set a
    // start time. The offset row withholds samples by another route.
    if (r.startAt != -1) {
      EXPECT_NE(info.dwFlags & AM_STREAM_INFO_DISCARDING, 0u) << r.what;
    }
  }
}

// Runs call on a thread of its own; false when it has not returned within timeoutMs. That thread
// is then left behind, and with it whatever call uses: the caller must keep that alive.
bool ReturnsWithin(DWORD timeoutMs, std::function<HRESULT()> call, HRESULT* result) {
  // The promise is shared with the worker because a detached worker may set it after this function
  // has returned. A future taken from a promise does not block in its destructor, unlike one from
  // std::async, so the timeout path really returns.
  auto done = std::make_shared<std::promise<HRESULT>>();
  std::future<HRESULT> finished = done->get_future();
  std::thread worker([done, call] { done->set_value(call()); });
  if (finished.wait_for(std::chrono::milliseconds(timeoutMs)) != std::future_status::ready) {
    // Destroying a thread object that is still joinable ends the process, so the worker has to be
    // detached before returning. The caller's result is left untouched on this path.
    worker.detach();
    return false;
  }
  // The value is already set when the future is ready, so the join waits only for the end of the
  // worker.
  worker.join();
  *result = finished.get();
  return true;
}

// A streaming thread that slept out its frame period would hold Stop up for that long. The
// accepted row uses the longest period, and the other rows check that longer ones are refused by
// SetFormat.
TEST(SourceGraph, StopReturnsWhileTheNextFramePeriodIsFarAway) {
  // Frame times past the longest one the camera takes are refused before they could stream.
  struct Row {
    const char* what;
    REFERENCE_TIME period;
    HRESULT taken;
  } rows[] = {
      {"10 s, the longest frame time taken", 100000000, S_OK},
      {"2^40, about 30 hours", 1LL << 40, VFW_E_TYPE_NOT_ACCEPTED},
      {"just over half the time range: twice it overflows", MAX_TIME / 2 + 1, VFW_E_TYPE_NOT_ACCEPTED},
      {"the largest time: clock time plus it overflows", MAX_TIME, VFW_E_TYPE_NOT_ACCEPTED},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The graph is on the heap so that it can be given up with release() when Stop hangs. A local
    // object would be destroyed on leaving the loop while the stuck thread still uses it.
    auto g = std::make_unique<GrabberGraph>();
    g->recorder.keepBytes = false;
    ASSERT_EQ(g->Build(sinktest::UniqueChannelCode(), false), S_OK);
    CMediaType mt = VideoType(MEDIASUBTYPE_YUY2, 640, 480, 16, kFourccYUY2, r.period);
    ASSERT_EQ(g->Config()->SetFormat(&mt), r.taken);
    // For the refused periods the answer of SetFormat is the whole check; the graph is dropped
    // without ever being connected.
    if (r.taken != S_OK) continue;
    ASSERT_EQ(g->Connect(), S_OK);
    // Twice: the stream that a stop ended starts again.
    for (int run = 0; run < 2; ++run) {
      const size_t before = g->recorder.Count();
      ASSERT_TRUE(SUCCEEDED(g->control->Run())) << "run " << run;
      Received first;
      ASSERT_TRUE(g->recorder.WaitFor(before, first)) << "run " << run;
      EXPECT_EQ(first.start, 0) << "run " << run;
      // The clock time it took to fill, or one period when stamped while still pausing.
      EXPECT_GE(first.stop, first.start) << "run " << run;
      // With the 10 s row this is 100000000. Which of the two durations the first sample gets
      // depends on whether it was stamped before or after the run began, so only the range can be
      // checked.
      EXPECT_LE(first.stop - first.start, r.period) << "run " << run;
      HRESULT stopped = E_FAIL;
      IMediaControl* control = g->control.Get();
      // Five seconds is half the 10 s period, so a Stop that waited for the next frame time would
      // normally miss it. The lambda captures the raw control pointer, which stays valid because
      // the graph is leaked if the call hangs.
      if (!ReturnsWithin(5000, [control] { return control->Stop(); }, &stopped)) {
        ADD_FAILURE() << "Stop has not returned within 5 s, run " << run;
        g.release();  // the stuck Stop still uses the graph
        // The pointer is empty after release(), so no further run may touch it. The next row
        // builds a graph of its own.
        break;
      }
      EXPECT_EQ(stopped, S_OK) << "run " << run;
    }
  }
}

// Follows the reader thread through the filter states. The thread's presence depends on two
// things, leaving the stopped state and a connected pin, so the states are gone through once
// without and once with a connection.
TEST(SourceGraph, TheReaderRunsFromAPauseOutOfStoppedWithAConnectedPinUntilStop) {
  GrabberGraph g;
  ASSERT_EQ(g.Build(sinktest::UniqueChannelCode(), false), S_OK);
  // The reader is part of the camera, so the pointer stays good for as long as the graph object
  // holds the filter.
  CAMThread* reader = &g.camera->Reader();
  // Unconnected: a pause only changes the state.
  ASSERT_EQ(g.source->Pause(), S_OK);
  EXPECT_FALSE(reader->ThreadExists());
  ASSERT_EQ(g.source->Stop(), S_OK);
  // The second Stop finds nothing to end, as no thread was ever started, and must still report
  // success.
  ASSERT_EQ(g.source->Stop(), S_OK) << "a stop on a stopped filter";
  ASSERT_EQ(g.Connect(), S_OK);
  ASSERT_TRUE(SUCCEEDED(g.control->Pause()));
  EXPECT_TRUE(reader->ThreadExists());
  ASSERT_TRUE(SUCCEEDED(g.control->Run()));
  ASSERT_TRUE(SUCCEEDED(g.control->Pause()));
  // Going from running back to paused must not end the reader; only the stop does.
  EXPECT_TRUE(reader->ThreadExists());
  ASSERT_TRUE(SUCCEEDED(g.control->Stop()));
  // Asked right after Stop has returned, with no wait: ending the reader is part of Stop and not
  // something that follows later.
  EXPECT_FALSE(reader->ThreadExists());
}

TEST(SourceGraph, BuffersAreSizedForTheFormat) {
  struct Row {
    const char* what;
    CMediaType type;
    // 1920 x 1088 x 2 is 4177920, more than the 4147200 of the 1080 visible rows. For YV12, 640 x
    // 480 x 2 is 614400, although the frame itself takes 460800 at 12 bits a pixel.
    long atLeast;
  } rows[] = {
      {"YUY2 1920x1080, height aligned to 1088", VideoType(MEDIASUBTYPE_YUY2, 1920, 1080, 16, kFourccYUY2), 4177920},
      {"YV12 640x480 counted at 16 bits", VideoType(MEDIASUBTYPE_YV12, 640, 480, 12, kFourccYV12), 614400},
  };
  for (Row& r : rows) {
    GrabberGraph g;
    ASSERT_EQ(g.Build(sinktest::UniqueChannelCode(), false), S_OK);
    ASSERT_EQ(g.Config()->SetFormat(&r.type), S_OK) << r.what;
    ASSERT_EQ(g.Connect(), S_OK) << r.what;
    ComPtr<IAMBufferNegotiation> neg;
    ASSERT_EQ(g.SourcePin()->QueryInterface(IID_PPV_ARGS(&neg)), S_OK);
    ALLOCATOR_PROPERTIES p = {};
    ASSERT_EQ(neg->GetAllocatorProperties(&p), S_OK) << r.what;
    // A lower bound, since the allocator agreed on with the peer may have larger buffers than the
    // source asked for.
    EXPECT_GE(p.cbBuffer, r.atLeast) << r.what;
    EXPECT_GE(p.cBuffers, 1) << r.what;
    EXPECT_EQ(p.cbPrefix, 0) << r.what;
    // -1 in a field states no preference, so there is nothing in this suggestion to object to. The
    // refusal comes purely from the pin being connected already.
    const ALLOCATOR_PROPERTIES any = {-1, -1, -1, -1};
    EXPECT_EQ(neg->SuggestAllocatorProperties(&any), VFW_E_ALREADY_CONNECTED) << r.what;
  }
}

// Goes from the type agreed on without a SetFormat, 1024 pixels wide, to one set on the connected
// pin, then tries a third while running. The connection and the camera's own output format have to
// agree at each stage.
TEST(SourceGraph, SetFormatReconnectsAStoppedPinAndIsRefusedWhileRunning) {
  GrabberGraph g;
  ASSERT_EQ(g.Build(sinktest::UniqueChannelCode()), S_OK);
  AM_MEDIA_TYPE connected;
  ASSERT_EQ(g.SourcePin()->ConnectionMediaType(&connected), S_OK);
  EXPECT_EQ(reinterpret_cast<VIDEOINFOHEADER*>(connected.pbFormat)->bmiHeader.biWidth, 1024);
  // ConnectionMediaType fills a struct of the caller's but allocates the format block. Only that
  // block is freed here, and it must be freed before the struct is filled again below.
  FreeMediaType(connected);

  CMediaType mt = VideoType(MEDIASUBTYPE_RGB32, 640, 480, 32, BI_RGB);
  ASSERT_EQ(g.Config()->SetFormat(&mt), S_OK);
  ASSERT_EQ(g.SourcePin()->ConnectionMediaType(&connected), S_OK);
  EXPECT_EQ(connected.subtype, MEDIASUBTYPE_RGB32);
  EXPECT_EQ(reinterpret_cast<VIDEOINFOHEADER*>(connected.pbFormat)->bmiHeader.biWidth, 640);
  FreeMediaType(connected);
  // The converter settings must follow the new connection: RGB32 is no YUV output.
  EXPECT_EQ(g.camera->GetOutputFormat().yuvOutput, 0);

  ASSERT_TRUE(SUCCEEDED(g.control->Run()));
  CMediaType other = VideoType(MEDIASUBTYPE_YUY2, 320, 240, 16, kFourccYUY2);
  EXPECT_EQ(g.Config()->SetFormat(&other), VFW_E_WRONG_STATE);
  // A refused format must leave nothing behind. The width is still 640 and not 320, and the sample
  // checked next still has the RGB32 length of 1228800 bytes.
  EXPECT_EQ(g.camera->GetOutputFormat().outputWidth, 640);
  Received s;
  ASSERT_TRUE(g.recorder.WaitFor(0, s));
  EXPECT_EQ(s.length, 640 * 480 * 4);
  g.control->Stop();
}

// While the filter is active a type is accepted only as a new row layout for the same picture. The
// 640x480 image stays, and a wider biWidth is taken as the distance between rows.
TEST(SourceGraph, WhileActiveOnlyAWiderPitchOfTheSameImageIsTaken) {
  GrabberGraph g;
  ASSERT_EQ(g.Build(sinktest::UniqueChannelCode(), false), S_OK);
  CMediaType mt = VideoType(MEDIASUBTYPE_YUY2, 640, 480, 16, kFourccYUY2);
  ASSERT_EQ(g.Config()->SetFormat(&mt), S_OK);
  ASSERT_EQ(g.Connect(), S_OK);
  // A pause is enough to make the filter active, so the stricter rules for a new type already
  // apply.
  ASSERT_TRUE(SUCCEEDED(g.control->Pause()));
  CMediaType wider = VideoType(MEDIASUBTYPE_YUY2, 768, -480, 16, kFourccYUY2);
  ASSERT_EQ(g.camera->ApplyOutputType(&wider), S_OK);
  CVCameraSource::OutputFormat f = g.camera->GetOutputFormat();
  // The picture remains 640 pixels wide in rows of 768, and at two bytes a pixel a row takes 1536
  // bytes. The negative height changes the row direction only.
  EXPECT_EQ(f.outputWidth, 640);
  EXPECT_EQ(f.rowPixels, 768);
  EXPECT_EQ(f.rowBytes, 1536);
  EXPECT_EQ(f.topDown, 1);
  EXPECT_EQ(f.converter, &kb::convert::FlipYUY2);
  // 512 pixels cannot hold a row of the 640-pixel image. The type after it keeps the width but
  // doubles the height, which would be another image, so it is refused too.
  CMediaType narrower = VideoType(MEDIASUBTYPE_YUY2, 512, 480, 16, kFourccYUY2);
  EXPECT_EQ(g.camera->ApplyOutputType(&narrower), E_INVALIDARG);
  CMediaType taller = VideoType(MEDIASUBTYPE_YUY2, 640, 960, 16, kFourccYUY2);
  EXPECT_EQ(g.camera->ApplyOutputType(&taller), E_INVALIDARG);
  // Read again after both refusals: the last accepted layout, 768 pixels a row and 480 rows, must
  // still be in force.
  f = g.camera->GetOutputFormat();
  EXPECT_EQ(f.rowPixels, 768);
  EXPECT_EQ(f.outputHeight, 480);
  g.control->Stop();
}

// The renderer hands the source a new type with a sample buffer, and the source must switch its
// layout at that very sample. Lengths and bytes on both sides of the switch are checked, then a
// type it has to refuse.
TEST(SourceGraph, ATypeAttachedByDownstreamChangesThePitchOfTheNextSamples) {
  RendererGraph g;
  // 1048576 bytes leave room for the wider frame of 768 x 2 x 480 = 737280, so the switch does not
  // fail for lack of space. ASSERT_NO_FATAL_FAILURE is needed because an ASSERT inside a helper
  // returns from the helper alone.
  ASSERT_NO_FATAL_FAILURE(g.Build(1 << 20));
  ASSERT_NO_FATAL_FAILURE(g.Connect(VideoType(MEDIASUBTYPE_YUY2, 640, 480, 16, kFourccYUY2)));
  ASSERT_TRUE(SUCCEEDED(g.control->Run()));

  auto waitFor = [&](size_t n) {
    // Up to 1000 waits of 10 ms, about 10 s. The count is read once more for the result, so a
    // sample that comes during the last wait still counts.
    for (int i = 0; i < 1000 && g.renderer->Count() < n; ++i) Sleep(10);
    return g.renderer->Count() >= n;
  };
  ASSERT_TRUE(waitFor(2));
  CMediaType wider = VideoType(MEDIASUBTYPE_YUY2, 768, -480, 16, kFourccYUY2);
  g.renderer->AttachType(wider);
  const size_t before = g.renderer->Count();
  ASSERT_TRUE(waitFor(before + 3));
  std::vector<RenderedSample> s = g.renderer->Snapshot();
  size_t changed = before;
  while (changed < s.size() && !s[changed].typeAttached) ++changed;
  // If no sample carried the type the index has run to the end of the snapshot, and the loops
  // below would prove nothing about the new layout.
  ASSERT_LT(changed, s.size()) << "the sample that carries the new type reaches the renderer";
  for (size_t i = changed; i < s.size(); ++i) {
    ASSERT_EQ(s[i].length, 768 * 2 * 480) << i;
    const std::vector<BYTE> row = BlackYuy2(640 * 2);
    // Each row starts 1536 bytes after the one before, and its first 1280 bytes are compared. The
    // 256 bytes of padding behind the picture are left out of the check.
    for (int y = 0; y < 480; ++y) {
      ASSERT_EQ(std::memcmp(s[i].bytes.data() + y * 768 * 2, row.data(), row.size()), 0) << "row " << y;
    }
  }
  // Samples ahead of the switch must keep the old length of 614400 bytes: the new pitch may not
  // take effect early.
  for (size_t i = 0; i < changed; ++i) EXPECT_EQ(s[i].length, 640 * 2 * 480) << i;
  CVCameraSource::OutputFormat f = g.camera->GetOutputFormat();
  EXPECT_EQ(f.outputWidth, 640);
  EXPECT_EQ(f.rowPixels, 768);

  // A narrower image is refused: the stream ends with the reason and the format stays.
  CMediaType narrower = VideoType(MEDIASUBTYPE_YUY2, 512, 480, 16, kFourccYUY2);
  g.renderer->AttachType(narrower);
  // Mid-stream there is no caller to hand an error code to, so the refusal is looked for as an
  // abort event that carries the reason.
  EXPECT_TRUE(g.WaitForAbort(VFW_E_TYPE_NOT_ACCEPTED));
  f = g.camera->GetOutputFormat();
  EXPECT_EQ(f.rowPixels, 768);
  g.control->Stop();
}

// Empty when got is exactly a or b; otherwise what it holds.
std::string NotOneOf(const CMediaType& got, const CMediaType& a, const CMediaType& b) {
  // The comparison operator of CMediaType covers the major type, subtype, format type and format
  // block, but not the sample size or the fixed-size flag. Those two are compared by hand so that
  // a mix of both types in them is noticed as well.
  auto same = [&](const CMediaType& t) {
    return got == t && got.lSampleSize == t.lSampleSize && got.bFixedSizeSamples == t.bFixedSizeSamples;
  };
  if (same(a) || same(b)) return {};
  std::ostringstream out;
  out << "cbFormat " << got.cbFormat;
  // A copy that matches neither type may have any format length, so the header fields are read
  // only when the block is long enough to hold them.
  if (got.pbFormat != nullptr && got.cbFormat >= sizeof(VIDEOINFOHEADER)) {
    const auto* v = reinterpret_cast<const VIDEOINFOHEADER*>(got.pbFormat);
    out << ", width " << v->bmiHeader.biWidth << ", rcSource {" << v->rcSource.left << ", " << v->rcSource.top
        << ", " << v->rcSource.right << ", " << v->rcSource.bottom << "}";
  }
  return out.str();
}

// Six threads copy the pin's type through three different calls while the stream switches between
// two types. A copy made halfway through a switch would mix fields of both, and NotOneOf reports
// any copy that is not exactly one of them.
TEST(SourceGraph, TypeCopiesStayWholeWhileDownstreamSwitchesTypeOnEverySample) {
  RendererGraph g;
  ASSERT_NO_FATAL_FAILURE(g.Build(1 << 20));
  g.renderer->KeepBytes(false);
  // A short period: many switches while the copies are taken.
  constexpr REFERENCE_TIME kPeriod = 20000;
  ASSERT_NO_FATAL_FAILURE(g.Connect(VideoType(MEDIASUBTYPE_YUY2, 640, 480, 16, kFourccYUY2, kPeriod)));
  AM_MEDIA_TYPE* raw = nullptr;
  ASSERT_EQ(g.config->GetFormat(&raw), S_OK);
  // The copy owns its own format block, so the allocated original can be deleted right after.
  // GetFormat is asked, not VideoType, because the comparison is exact and must know fields the
  // pin filled in.
  const CMediaType narrow(*raw);  // the connection's type as the pin completed it
  DeleteMediaType(raw);
  const CMediaType wide = VideoType(MEDIASUBTYPE_YUY2, 768, 480, 16, kFourccYUY2, kPeriod);
  g.renderer->AlternateTypes(wide, narrow);
  IAMStreamConfig* config = g.config.Get();
  IPin* pin = OutputPin(g.source.Get());

  // One entry for each way to get at the type. They all hand back the HRESULT of the call and
  // release what it allocated, so that hundreds of calls leave nothing behind.
  struct Reader {
    const char* what;
    std::function<HRESULT(CMediaType&)> take;
  } readers[] = {
      {"GetFormat",
       [config](CMediaType& out) {
         // Starting from null lets DeleteMediaType run whether or not the call succeeded, since it
         // ignores a null pointer.
         AM_MEDIA_TYPE* p = nullptr;
         const HRESULT hr = config->GetFormat(&p);
         if (hr == S_OK) out.Set(*p);
         DeleteMediaType(p);
         return hr;
       }},
      {"GetStreamCaps(0)",
       [config](CMediaType& out) {
         AM_MEDIA_TYPE* p = nullptr;
         VIDEO_STREAM_CONFIG_CAPS caps = {};
         const HRESULT hr = config->GetStreamCaps(0, &p, reinterpret_cast<BYTE*>(&caps));
         if (hr == S_OK) out.Set(*p);
         DeleteMediaType(p);
         return hr;
       }},
      {"ConnectionMediaType",
       [pin](CMediaType& out) {
         // Zeroed first, so that FreeMediaType finds no format block and no interface to release
         // if the call failed without filling it.
         AM_MEDIA_TYPE mt = {};
         const HRESULT hr = pin->ConnectionMediaType(&mt);
         if (hr == S_OK) out.Set(mt);
         FreeMediaType(mt);
         return hr;
       }},
  };
  constexpr int kThreadsPerReader = 2;
  constexpr size_t kMinCalls = 300;
  struct Result {
    size_t calls = 0, failed = 0, wrong = 0;
    std::string first;
  };
  // Sized in full before any thread starts and never resized, because the threads keep references
  // to their elements. No two threads share an element, and the results are read only after the
  // joins, so no lock is needed.
  std::vector<Result> results(std::size(readers) * kThreadsPerReader);
  std::atomic<bool> done{false};

  ASSERT_TRUE(SUCCEEDED(g.control->Run()));
  ASSERT_TRUE(g.WaitForCount(2));
  const size_t before = g.renderer->Count();
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      // Integer division gives threads 0 and 1 the first reader, 2 and 3 the second, 4 and 5 the
      // third. The messages below use the same sum to name the reader.
      const Reader& reader = readers[i / kThreadsPerReader];
      Result& result = results[i];
      // A thread goes on until the stream has switched often enough and it has made its 300 calls
      // itself, so a slowly scheduled one still contributes.
      while (!done.load() || result.calls < kMinCalls) {
        CMediaType got;
        ++result.calls;
        if (reader.take(got) != S_OK) {
          ++result.failed;
          continue;
        }
        const std::string wrong = NotOneOf(got, narrow, wide);
        // The count goes up for each wrong copy, but the text is kept only when the old count was
        // 0. The test of wrong comes first, so good copies do not touch the counter.
        if (!wrong.empty() && result.wrong++ == 0) result.first = wrong;
      }
    });
  }
  // Kept in a variable and checked after the joins. An ASSERT here would leave the test while the
  // threads are still joinable, and that ends the process.
  const bool switched = g.WaitForCount(before + 300);
  done.store(true);
  for (std::thread& t : threads) t.join();
  g.control->Stop();

  EXPECT_TRUE(switched) << "the stream went on switching";
  for (size_t i = 0; i < results.size(); ++i) {
    const Result& r = results[i];
    EXPECT_EQ(r.failed, 0u) << readers[i / kThreadsPerReader].what;
    EXPECT_EQ(r.wrong, 0u) << readers[i / kThreadsPerReader].what << ": " << r.wrong << " of " << r.calls
                           << " copies torn, the first: " << r.first;
  }
  // Both types really were in force, one after the other.
  size_t wideSamples = 0;
  size_t narrowSamples = 0;
  // Samples of 737280 bytes used the wide type and those of 614400 the narrow one. Alternating
  // over 300 samples gives about 150 of each, so 100 leaves a margin.
  for (const RenderedSample& s : g.renderer->Snapshot()) {
    if (s.length == 768 * 480 * 2) ++wideSamples;
    if (s.length == 640 * 480 * 2) ++narrowSamples;
  }
  EXPECT_GE(wideSamples, 100u);
  EXPECT_GE(narrowSamples, 100u);
}

// A reconnection that the peer turns down must not leave the pin unconnected. The test checks the
// restored connection, the camera's output settings, and the list of types offered afterwards.
TEST(SourceGraph, ASetFormatThePeerRefusesRestoresTheOldConnection) {
  RendererGraph g;
  ASSERT_NO_FATAL_FAILURE(g.Build(0));
  // The renderer must refuse RGB24 alone: YUY2 has to be accepted, or there would be no old
  // connection to go back to.
  g.renderer->RefuseSubtype(MEDIASUBTYPE_RGB24);
  IPin* pin = OutputPin(g.source.Get());
  ASSERT_EQ(g.graph->ConnectDirect(pin, g.renderer->InputPin(), nullptr), S_OK);
  CMediaType yuy2 = VideoType(MEDIASUBTYPE_YUY2, 640, 480, 16, kFourccYUY2);
  ASSERT_EQ(g.config->SetFormat(&yuy2), S_OK);
  CMediaType fixed;
  // Positions count from 0, so asking for position 1 asks for a second type. While a set format is
  // in force there is none.
  EXPECT_EQ(g.camera->GetPinMediaType(1, &fixed), VFW_S_NO_MORE_ITEMS) << "a set format is offered alone";

  CMediaType rgb = VideoType(MEDIASUBTYPE_RGB24, 320, 240, 24, BI_RGB);
  EXPECT_TRUE(FAILED(g.config->SetFormat(&rgb)));
  AM_MEDIA_TYPE now;
  ASSERT_EQ(pin->ConnectionMediaType(&now), S_OK) << "reconnected with the old type";
  EXPECT_EQ(now.subtype, MEDIASUBTYPE_YUY2);
  EXPECT_EQ(reinterpret_cast<VIDEOINFOHEADER*>(now.pbFormat)->bmiHeader.biWidth, 640);
  FreeMediaType(now);
  const CVCameraSource::OutputFormat f = g.camera->GetOutputFormat();
  // The output settings have to go back along with the connection. Had those of the refused type
  // stayed, the width would be 320 and the YUV flag 0.
  EXPECT_EQ(f.outputWidth, 640);
  EXPECT_EQ(f.yuvOutput, 1);
  CMediaType next;
  EXPECT_EQ(g.camera->GetPinMediaType(1, &next), S_OK) << "after a failed reconnection the full list is offered";
}

// While paused the stream time stands still, so durations cannot be measured. The stamps must then
// be exact multiples of the nominal period.
TEST(SourceGraph, WhilePausedEverySampleLastsOnePeriod) {
  RendererGraph g;
  ASSERT_NO_FATAL_FAILURE(g.Build(0));  // renders while paused too
  ASSERT_NO_FATAL_FAILURE(g.Connect(VideoType(MEDIASUBTYPE_YUY2, 320, 240, 16, kFourccYUY2, 400000)));
  ASSERT_TRUE(SUCCEEDED(g.control->Pause()));
  // Five samples must get through without a run, within about 10 s. The stop comes before the
  // snapshot, so the list is complete when it is read.
  for (int i = 0; i < 1000 && g.renderer->Count() < 5; ++i) Sleep(10);
  g.control->Stop();
  const std::vector<RenderedSample> s = g.renderer->Snapshot();
  ASSERT_GE(s.size(), 5u);
  for (size_t i = 0; i < s.size(); ++i) {
    // At a period of 400000, or 40 ms, sample 3 has to run from 1200000 to 1600000.
    EXPECT_EQ(s[i].start, static_cast<REFERENCE_TIME>(i) * 400000) << i;
    EXPECT_EQ(s[i].stop - s[i].start, 400000) << i;
  }
}

// The wider type would be fine as a layout, but the buffers were agreed on for the old one. The
// source has to compare the new frame size with the buffer and end the stream before it writes.
TEST(SourceGraph, ASampleTooSmallForTheNewPitchEndsTheStreamInsteadOfOverrunning) {
  RendererGraph g;
  ASSERT_NO_FATAL_FAILURE(g.Build(0));  // buffers as we ask
  ASSERT_NO_FATAL_FAILURE(g.Connect(VideoType(MEDIASUBTYPE_YUY2, 640, 480, 16, kFourccYUY2)));
  ASSERT_TRUE(SUCCEEDED(g.control->Run()));
  for (int i = 0; i < 1000 && g.renderer->Count() < 2; ++i) Sleep(10);
  ASSERT_GE(g.renderer->Count(), 2u);
  CMediaType wider = VideoType(MEDIASUBTYPE_YUY2, 768, 480, 16, kFourccYUY2);
  g.renderer->AttachType(wider);  // 737280 bytes a frame into buffers of 614400
  EXPECT_TRUE(g.WaitForAbort(VFW_E_BUFFER_OVERFLOW));
  // No frame of the new size may have slipped through before the abort: each sample in the list
  // still has the 614400 bytes of the old layout.
  for (const RenderedSample& r : g.renderer->Snapshot()) EXPECT_EQ(r.length, 640 * 480 * 2);
  g.control->Stop();
}

// The writer here is the test itself, publishing media types whose frames cannot lie in its
// blocks. The camera must judge them unreadable and go on showing black, not read past a block.
TEST(SourceGraph, AWriterWhoseFramesItsBlocksCannotHoldIsNeverRead) {
  struct Row {
    const char* what;
    LONG width, height;
    ULONG cbFormat;
    // The first frame would need 4147200 bytes against blocks of 4096. In the second, 0x40000000 x
    // 4 x 2 is 2 to the 33rd, which is 0 in 32 bits and would look small enough. In the third the
    // 8192-byte block fits the frame, so the short format block is its only defect.
    int64_t blockSize;
  } rows[] = {
      {"a frame larger than its blocks", 1920, 1080, sizeof(VIDEOINFOHEADER), 4096},
      {"a width past 32-bit sizes", 0x40000000, 4, sizeof(VIDEOINFOHEADER), 4096},
      {"a format block shorter than its header", 64, 64, 40, 64 * 64 * 2},
  };
  for (const Row& r : rows) {
    const WORD code = sinktest::UniqueChannelCode();
    CMediaType mt = VideoType(MEDIASUBTYPE_YUY2, r.width, r.height, 16, kFourccYUY2);
    mt.cbFormat = r.cbFormat;
    CSharedMemory writer;
    // The type is handed over while cbFormat still has the row's value, so the restored length
    // below must not be moved ahead of this call.
    ASSERT_EQ(writer.SetMediaType(reinterpret_cast<const BridgeMediaType*>(static_cast<AM_MEDIA_TYPE*>(&mt))), S_OK);
    mt.cbFormat = sizeof(VIDEOINFOHEADER);  // the block CMediaType frees
    ASSERT_EQ(writer.Open(sinktest::BridgeName(code).c_str(), r.blockSize, 3,
                          BRIDGE_OPEN_CREATE | BRIDGE_OPEN_EXISTING | BRIDGE_OPEN_CLAIM_OWNER),
              S_OK)
        << r.what;
    ASSERT_EQ(writer.SetMultiReader(TRUE), S_OK);
    // White differs from black in each byte, 0xFF against 0x00 and 0x80, so a single byte taken
    // from the writer's block would show in the comparison.
    const std::vector<BYTE> white(static_cast<size_t>(r.blockSize), 0xFF);
    // Called from the test's own thread. Each stream that was acquired is released again, so that
    // its block can go round to the reader and be used for a later frame.
    auto writeFrame = [&]() {
      CSharedStream* stream = nullptr;
      if (SUCCEEDED(writer.AcquireWriteStream(&stream, ACQUIRE_OVERWRITE)) && stream != nullptr) {
        uint32_t written = 0;
        stream->Write(white.data(), static_cast<uint32_t>(white.size()), &written);
        stream->Release();
      }
    };
    GrabberGraph g;
    ASSERT_EQ(g.Build(code, false), S_OK);
    CMediaType out = VideoType(MEDIASUBTYPE_YUY2, 320, 240, 16, kFourccYUY2);
    ASSERT_EQ(g.Config()->SetFormat(&out), S_OK);
    ASSERT_EQ(g.Connect(), S_OK);
    ASSERT_TRUE(SUCCEEDED(g.control->Run()));
    const std::vector<BYTE> black = BlackYuy2(320 * 240 * 2);
    Received s;
    for (size_t i = 0; i < 8; ++i) {
      // A new frame is offered ahead of each sample, so the camera keeps finding something to read
      // over all eight samples and has to refuse it again and again.
      writeFrame();
      ASSERT_TRUE(g.recorder.WaitFor(i, s)) << r.what;
      EXPECT_EQ(FirstDifference(s.bytes, black), -1) << r.what << ": sample " << i;
    }
    g.control->Stop();
  }
}

// ---- End to end

// Our sink in this child process, fed by our push source with one frame pattern again and again,
// until the parent signals that it has seen what it waited for; then it stops and leaves.
KB_CHILD_ROLE("writer") {
  // Arguments are the channel code, width, height, the name of the done event and, optionally,
  // that of a leave event. Each way to fail has its own exit code from 2 to 7, which the parent
  // sees when it expects 0 from Wait.
  if (args.size() < 4) return 2;
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 3;
  const WORD code = static_cast<WORD>(std::stoul(args[0]));
  const LONG width = std::stol(args[1]);
  const LONG height = std::stol(args[2]);
  const std::wstring eventName(args[3].begin(), args[3].end());
  // The event is opened and not created, so the parent must have made it before it spawns this
  // process. The name was widened character by character, which is right for plain ASCII names
  // only.
  HANDLE done = OpenEventW(SYNCHRONIZE, FALSE, eventName.c_str());
  if (done == nullptr) return 4;
  int rc = 0;
  {
    // The graph lives in a scope of its own so that its interfaces are released before
    // CoUninitialize below.
    sinktest::SinkGraph g;
    const long bytes = width * height * 2;
    if (g.Build(sinktest::Yuy2Type(width, height, 333333), bytes, code) != S_OK) {
      rc = 5;
    } else if (FAILED(g.control->Run())) {
      rc = 6;
    } else {
      // The parents build the same pattern with the same size and the same 77, which is how they
      // know the bytes to expect without any exchange of data.
      const std::vector<BYTE> frame = sinktest::FramePattern(static_cast<size_t>(bytes), 77);
      REFERENCE_TIME t = 0;
      // The wait on the event also sets the pace, one frame about every 20 ms. The limit of 2000
      // frames, some 40 s, lets the process end by itself if the parent never signals.
      for (int i = 0; i < 2000 && WaitForSingleObject(done, 20) == WAIT_TIMEOUT; ++i) {
        PushedSample s;
        s.data = frame.data();
        s.size = bytes;
        s.start = t;
        s.stop = t + 333333;
        t += 333333;
        g.Push(s);
      }
      // The graph is stopped before the wait for the leave event, so the parent can watch a writer
      // that has stopped while its process still holds the channel.
      g.control->Stop();
      // Stopped but still there until the parent lets us go.
      if (args.size() >= 5) {
        const std::wstring leaveName(args[4].begin(), args[4].end());
        HANDLE leave = OpenEventW(SYNCHRONIZE, FALSE, leaveName.c_str());
        if (leave == nullptr) {
          rc = 7;
        } else {
          // Limited to 30 s and followed by the normal exit either way, so a parent that has died
          // cannot leave this process behind.
          WaitForSingleObject(leave, 30000);
          CloseHandle(leave);
        }
      }
    }
  }
  CloseHandle(done);
  CoUninitialize();
  return rc;
}

// What the source must deliver for the writer's frame in the given output type.
std::vector<BYTE> ExpectedOutput(const std::vector<BYTE>& in, int inW, int inH, const CMediaType& type) {
  // RGB output is converted at the input size, scaled to fill the output, then brought to its
  // depth and row order. YUY2 and YV12 output is scaled with margins that keep the aspect ratio.
  // The source's bytes are compared exactly, so the order of these steps matters.
  const VIDEOINFOHEADER* v = reinterpret_cast<const VIDEOINFOHEADER*>(type.pbFormat);
  const int outW = v->bmiHeader.biWidth;
  const int outH = std::abs(v->bmiHeader.biHeight);
  // A negative biHeight marks a top-down image, which is why the height is used through abs and
  // its sign is kept apart.
  const int topDown = v->bmiHeader.biHeight < 0;
  std::vector<BYTE> frame;
  if (v->bmiHeader.biCompression == BI_RGB) {
    std::vector<BYTE> rgb(static_cast<size_t>(inW) * inH * 4, 0);
    Plain().convertYUY2ToRGB32(in.data(), rgb.data(), inW, inH, inW);
    frame.assign(static_cast<size_t>(outW) * outH * 4, 0);
    if (inW == outW && inH == outH) {
      frame = rgb;
    } else {
      Plain().scaleRGB32(rgb.data(), frame.data(), inW, inH, outW, outH);
    }
    // The size follows the bit depth: at 24 bits a 320x180 frame takes 172800 bytes.
    std::vector<BYTE> out(static_cast<size_t>(outW) * outH * v->bmiHeader.biBitCount / 8);
    // For RGB24 the converter also settles the row order through topDown. RGB32 needs no change of
    // depth, so only the bottom-up case goes through the row copy, and the top-down case is the
    // frame as it stands.
    if (v->bmiHeader.biBitCount == 24) {
      Plain().convertRGB32ToRGB24(frame.data(), out.data(), outW, outH, outW, topDown);
    } else if (!topDown) {
      Plain().copyRGB32Rows(frame.data(), out.data(), outW, outH, outW, topDown);
    } else {
      out = frame;
    }
    return out;
  }
  int mx = 0, my = 0;
  // Keeping its shape, a 640x480 frame in 1280x720 is 960 pixels wide and leaves 320 for black
  // bars. The margins are taken from the camera's own function, so this reference does not check
  // them independently.
  CVCameraSource::ComputeMargins(inW, inH, outW, outH, &mx, &my);
  // Filled with black first because the scaler leaves the margins alone; what it does not write
  // must already be right.
  frame = BlackYuy2(static_cast<size_t>(outW) * outH * 2);
  if (inW == outW && inH == outH) {
    frame = in;
  } else {
    std::vector<BYTE> src(in);
    src.resize(in.size() + 2);  // the scaler may read two bytes past the last row
    Plain().scaleYUY2(src.data(), frame.data(), inW, inH, outW, outH, mx, my);
  }
  if (v->bmiHeader.biCompression == kFourccYV12) {
    std::vector<BYTE> out(static_cast<size_t>(outW) * outH * 3 / 2);
    Plain().convertToYV12(frame.data(), out.data(), outW, outH, outW, topDown);
    return out;
  }
  // The sign of the height is not consulted for YUY2: the top-down and the bottom-up row of the
  // same-size cases expect the same bytes.
  std::vector<BYTE> out(frame.size());
  kb::tovix::BuiltInFlip(frame.data(), out.data(), outW, outH);
  return out;
}

// Each row starts a writer process and a camera of its own and follows the picture through three
// phases: black until the first frame, then nothing but the frame, then black once the writer has
// gone.
TEST(SourceEndToEnd, TheWritersFramesArriveScaledAndConvertedThenBlackWhenItLeaves) {
  constexpr int kInW = 640, kInH = 480;
  const std::vector<BYTE> pattern = sinktest::FramePattern(kInW * kInH * 2, 77);
  struct Row {
    const char* what;
    CMediaType type;
    bool writtenAtRead;  // the reader writes the waiting sample as it reads each frame
  } rows[] = {
      {"YUY2 scaled down, same aspect", VideoType(MEDIASUBTYPE_YUY2, 320, 240, 16, kFourccYUY2), false},
      {"YUY2 letterboxed into 16:9", VideoType(MEDIASUBTYPE_YUY2, 1280, 720, 16, kFourccYUY2), false},
      {"YUY2 same size, top-down", VideoType(MEDIASUBTYPE_YUY2, 640, -480, 16, kFourccYUY2), true},
      {"YUY2 same size, bottom-up", VideoType(MEDIASUBTYPE_YUY2, 640, 480, 16, kFourccYUY2), true},
      {"RGB32 bottom-up, same size", VideoType(MEDIASUBTYPE_RGB32, 640, 480, 32, BI_RGB), true},
      {"RGB32 top-down, scaled down", VideoType(MEDIASUBTYPE_RGB32, 320, -240, 32, BI_RGB), true},
      {"RGB24 stretched", VideoType(MEDIASUBTYPE_RGB24, 320, 180, 24, BI_RGB), false},
      {"RGB24 same size, bottom-up", VideoType(MEDIASUBTYPE_RGB24, 640, 480, 24, BI_RGB), true},
      {"RGB24 same size, top-down", VideoType(MEDIASUBTYPE_RGB24, 640, -480, 24, BI_RGB), true},
      {"YV12 same size", VideoType(MEDIASUBTYPE_YV12, 640, 480, 12, kFourccYV12), false},
  };
  for (Row& r : rows) {
    const WORD code = sinktest::UniqueChannelCode();
    // Created before the child is spawned, since the child only opens it by name and gives up if
    // it is not there.
    kb::test::NamedEvent done(L"source_e2e_done");
    ASSERT_NE(done.Handle(), nullptr);
    auto child = kb::test::ChildProcess::Spawn(
        "writer", {std::to_string(code), std::to_string(kInW), std::to_string(kInH), done.Arg()});
    ASSERT_NE(child, nullptr);

    GrabberGraph g;
    ASSERT_EQ(g.Build(code, false), S_OK) << r.what;
    ASSERT_EQ(g.Config()->SetFormat(&r.type), S_OK) << r.what;
    ASSERT_EQ(g.Connect(), S_OK) << r.what;
    ASSERT_TRUE(SUCCEEDED(g.control->Run())) << r.what;

    const std::vector<BYTE> expected = ExpectedOutput(pattern, kInW, kInH, r.type);
    const VIDEOINFOHEADER* v = reinterpret_cast<const VIDEOINFOHEADER*>(r.type.pbFormat);
    const int outW = v->bmiHeader.biWidth;
    const int outH = std::abs(v->bmiHeader.biHeight);
    // Black depends on the format: zeros for RGB, zero luma followed by 0x80 chroma for YV12, and
    // alternating bytes for YUY2.
    std::vector<BYTE> black;
    if (v->bmiHeader.biCompression == BI_RGB) {
      black.assign(expected.size(), 0);
    } else if (v->bmiHeader.biCompression == kFourccYV12) {
      black.assign(expected.size(), 0x80);
      std::fill(black.begin(), black.begin() + outW * outH, 0);
    } else {
      black = BlackYuy2(expected.size());
    }

    // The frame comes within the wait; black before it.
    size_t i = 0;
    bool seen = false;
    // -2 is neither an index nor the -1 of equal buffers, so a failure message that shows it says
    // that no sample came at all.
    long lastDifference = -2;
    Received s;
    while (!seen && g.recorder.WaitFor(i, s, 15000)) {
      lastDifference = FirstDifference(s.bytes, expected);
      if (lastDifference == -1) {
        seen = true;
      } else {
        // Ahead of the first frame a sample must be black to the last byte. A half-written or
        // wrongly converted frame is caught here rather than skipped while searching.
        EXPECT_EQ(FirstDifference(s.bytes, black), -1) << r.what << ": sample " << i << " is neither";
      }
      ++i;
      if (i > 400) break;
    }
    EXPECT_TRUE(seen) << r.what << ": first difference at " << lastDifference;
    // While the writer goes on, every sample is its frame: those the reader wrote while they
    // waited (the way of RGB32, and of same-size RGB24 and YUY2) among them.
    for (size_t j = i; seen && j < i + 8 && g.recorder.WaitFor(j, s, 15000); ++j) {
      EXPECT_EQ(FirstDifference(s.bytes, expected), -1) << r.what << ": sample " << j;
    }
    i += 8;
    if (r.writtenAtRead) {
      // The counter tells which of the two ways the samples took. Since both give the same bytes,
      // the comparisons above could not show that a format had silently gone the other way.
      EXPECT_GT(g.camera->SamplesWrittenAtRead(), 0u) << r.what;
    } else {
      EXPECT_EQ(g.camera->SamplesWrittenAtRead(), 0u) << r.what;
    }

    // The writer stops and leaves: the camera turns black again.
    done.Set();
    EXPECT_EQ(child->Wait(20000), 0) << r.what;
    bool blackAgain = false;
    // Samples filled before the writer left may still show its frame, so the first black one is
    // searched for among up to 400 instead of being demanded at once.
    for (size_t j = i; j < i + 400 && g.recorder.WaitFor(j, s, 15000); ++j) {
      if (FirstDifference(s.bytes, black) == -1) {
        blackAgain = true;
        break;
      }
    }
    EXPECT_TRUE(blackAgain) << r.what;
    g.control->Stop();
  }
}

TEST(SourceEndToEnd, OnlyTheChannelsSoleCameraWritesSamplesAsItReadsAndBothShowTheFrame) {
  // Cameras of one channel take each frame's block in turn: one that wrote its sample while it
  // held the block would keep the others waiting. With two, both take the plain road; once one
  // leaves, the other writes its samples as it reads again, and every sample stays the frame.
  constexpr int kW = 320, kH = 240;
  const std::vector<BYTE> pattern = sinktest::FramePattern(kW * kH * 2, 77);
  const WORD code = sinktest::UniqueChannelCode();
  CMediaType type = VideoType(MEDIASUBTYPE_RGB24, kW, kH, 24, BI_RGB);
  const std::vector<BYTE> expected = ExpectedOutput(pattern, kW, kH, type);
  GrabberGraph a, b;
  // Both cameras are set up alike and running before the writer exists, so they meet the channel
  // as two readers from its first frame on. Same-size RGB24 is a format that a sole camera writes
  // as it reads.
  for (GrabberGraph* g : {&a, &b}) {
    ASSERT_EQ(g->Build(code, false), S_OK);
    ASSERT_EQ(g->Config()->SetFormat(&type), S_OK);
    ASSERT_EQ(g->Connect(), S_OK);
    ASSERT_TRUE(SUCCEEDED(g->control->Run()));
  }
  kb::test::NamedEvent done(L"source_sole_done");
  ASSERT_NE(done.Handle(), nullptr);
  auto child = kb::test::ChildProcess::Spawn("writer", {std::to_string(code), std::to_string(kW),
                                                        std::to_string(kH), done.Arg()});
  ASSERT_NE(child, nullptr);
  // The next `count` samples of g from `from` on, all the writer's frame.
  auto allFrames = [&](GrabberGraph& g, size_t from, size_t count, const char* what) {
    Received s;
    for (size_t j = from; j < from + count; ++j) {
      // Returning an assertion result instead of using ASSERT lets the lambda stop at the first
      // bad sample and still name it in the caller's message.
      if (!g.recorder.WaitFor(j, s, 15000)) return ::testing::AssertionFailure() << what << ": no sample " << j;
      const long d = FirstDifference(s.bytes, expected);
      if (d != -1) return ::testing::AssertionFailure() << what << ": sample " << j << " differs at " << d;
    }
    return ::testing::AssertionSuccess();
  };
  auto firstFrame = [&](GrabberGraph& g) {
    Received s;
    for (size_t j = 0; j < 400 && g.recorder.WaitFor(j, s, 15000); ++j) {
      // The result is the index after the matching sample and so at least 1, which leaves 0 free
      // to mean that the frame never came.
      if (FirstDifference(s.bytes, expected) == -1) return j + 1;
    }
    return size_t{0};
  };
  const size_t fromA = firstFrame(a);
  const size_t fromB = firstFrame(b);
  ASSERT_NE(fromA, 0u);
  ASSERT_NE(fromB, 0u);
  // Each reader asks how many share the channel every quarter second: past that, neither writes.
  Sleep(600);
  // Taken once both readers have had time for at least two of their checks. What was written
  // earlier, while a camera still believed itself alone, is inside these values and does not count
  // against it.
  const uint64_t writtenA = a.camera->SamplesWrittenAtRead();
  const uint64_t writtenB = b.camera->SamplesWrittenAtRead();
  EXPECT_TRUE(allFrames(a, a.recorder.Count(), 10, "two cameras, the first"));
  EXPECT_TRUE(allFrames(b, b.recorder.Count(), 10, "two cameras, the second"));
  // Ten more samples have gone through each camera and the counters have not moved, so those
  // samples took the plain road.
  EXPECT_EQ(a.camera->SamplesWrittenAtRead(), writtenA);
  EXPECT_EQ(b.camera->SamplesWrittenAtRead(), writtenB);

  b.control->Stop();
  // The remaining camera notices that it is alone only at its next check, so the rise of its
  // counter is waited for and not expected at once.
  EXPECT_TRUE(WaitUntil(5000, [&] { return a.camera->SamplesWrittenAtRead() > writtenA; }));
  EXPECT_TRUE(allFrames(a, a.recorder.Count(), 10, "the sole camera"));
  a.control->Stop();
  done.Set();
  EXPECT_EQ(child->Wait(20000), 0);
}

// The code may be changed at any time, but a running source stays on the channel it started with.
// The writer is already publishing on the new one, so black frames show that the change has not
// taken effect yet.
TEST(SourceEndToEnd, ANewChannelCodeTakesEffectAtTheNextStart) {
  constexpr int kW = 320, kH = 240;
  const std::vector<BYTE> pattern = sinktest::FramePattern(kW * kH * 2, 77);
  const WORD writerCode = sinktest::UniqueChannelCode();
  const WORD otherCode = sinktest::UniqueChannelCode();
  kb::test::NamedEvent done(L"source_code_done");
  ASSERT_NE(done.Handle(), nullptr);
  auto child = kb::test::ChildProcess::Spawn("writer", {std::to_string(writerCode), std::to_string(kW),
                                                        std::to_string(kH), done.Arg()});
  ASSERT_NE(child, nullptr);
  CMediaType type = VideoType(MEDIASUBTYPE_YUY2, kW, kH, 16, kFourccYUY2);
  const std::vector<BYTE> expected = ExpectedOutput(pattern, kW, kH, type);
  const std::vector<BYTE> black = BlackYuy2(expected.size());

  GrabberGraph g;
  ASSERT_EQ(g.Build(otherCode, false), S_OK);
  ASSERT_EQ(g.Config()->SetFormat(&type), S_OK);
  ASSERT_EQ(g.Connect(), S_OK);
  // Wait until the writer publishes, so that a source on its code would see frames at once.
  sinktest::LocalReader probe;
  ASSERT_EQ(probe.Open(writerCode, 15000), S_OK);
  ComPtr<IKRVirtualCamera> camera;
  ASSERT_EQ(g.source->QueryInterface(IID_IKRVirtualCamera, reinterpret_cast<void**>(camera.GetAddressOf())), S_OK);
  ASSERT_TRUE(SUCCEEDED(g.control->Run()));
  Received s;
  size_t i = 0;
  // The index runs on through both loops: samples 0 to 7 come before the change of code, 8 to 15
  // are the next ones in order.
  for (; i < 8; ++i) {
    ASSERT_TRUE(g.recorder.WaitFor(i, s));
    EXPECT_EQ(FirstDifference(s.bytes, black), -1) << "another channel: sample " << i;
  }
  // While running the source keeps reading under its old name.
  ASSERT_EQ(camera->SetChannelCode(writerCode), S_OK);
  for (; i < 16; ++i) {
    ASSERT_TRUE(g.recorder.WaitFor(i, s));
    EXPECT_EQ(FirstDifference(s.bytes, black), -1) << "code changed while running: sample " << i;
  }
  g.control->Stop();
  // Taken after the stop, so the search below looks at samples of the second run alone.
  i = g.recorder.Count();
  ASSERT_TRUE(SUCCEEDED(g.control->Run()));
  bool seen = false;
  for (size_t j = i; j < i + 200 && !seen && g.recorder.WaitFor(j, s, 15000); ++j) {
    // The first samples after the restart may still be black, so one match among up to 200 is
    // enough.
    seen = FirstDifference(s.bytes, expected) == -1;
  }
  EXPECT_TRUE(seen) << "after the restart the source reads the new channel";
  g.control->Stop();
  done.Set();
  EXPECT_EQ(child->Wait(20000), 0);
}

// Separates a writer that has stopped from one that has gone. The fifth argument makes the child
// wait between the two, so that each state can be observed for as long as the test needs.
TEST(SourceEndToEnd, AStoppedWriterThatStaysKeepsItsLastFrameOnTheCamera) {
  constexpr int kW = 320, kH = 240;
  const std::vector<BYTE> pattern = sinktest::FramePattern(kW * kH * 2, 77);
  const WORD code = sinktest::UniqueChannelCode();
  kb::test::NamedEvent done(L"source_stay_done");
  kb::test::NamedEvent leave(L"source_stay_leave");
  ASSERT_NE(done.Handle(), nullptr);
  ASSERT_NE(leave.Handle(), nullptr);
  auto child = kb::test::ChildProcess::Spawn(
      "writer", {std::to_string(code), std::to_string(kW), std::to_string(kH), done.Arg(), leave.Arg()});
  ASSERT_NE(child, nullptr);
  CMediaType type = VideoType(MEDIASUBTYPE_YUY2, kW, kH, 16, kFourccYUY2);
  const std::vector<BYTE> expected = ExpectedOutput(pattern, kW, kH, type);
  const std::vector<BYTE> black = BlackYuy2(expected.size());

  GrabberGraph g;
  ASSERT_EQ(g.Build(code, false), S_OK);
  ASSERT_EQ(g.Config()->SetFormat(&type), S_OK);
  ASSERT_EQ(g.Connect(), S_OK);
  ASSERT_TRUE(SUCCEEDED(g.control->Run()));
  Received s;
  size_t i = 0;
  bool seen = false;
  for (; i < 400 && !seen && g.recorder.WaitFor(i, s, 15000); ++i) seen = FirstDifference(s.bytes, expected) == -1;
  ASSERT_TRUE(seen);

  // The writer stops: the section is marked stopped, its owner is still there.
  done.Set();
  sinktest::LocalReader probe;
  ASSERT_EQ(probe.Open(code, 5000), S_OK);
  // Up to 200 waits of 10 ms, about 2 s. The child signals nothing back when it has stopped, so
  // the test reads the mark through an endpoint of its own.
  for (int k = 0; k < 200 && !probe.Endpoint().IsStopped(); ++k) Sleep(10);
  ASSERT_TRUE(probe.Endpoint().IsStopped());
  // Counted after the mark has been seen, so the eight samples checked next were recorded with the
  // writer already stopped.
  const size_t stoppedAt = g.recorder.Count();
  for (size_t j = stoppedAt; j < stoppedAt + 8; ++j) {
    ASSERT_TRUE(g.recorder.WaitFor(j, s));
    EXPECT_EQ(FirstDifference(s.bytes, expected), -1) << "stopped writer still present: sample " << j;
  }
  // The probe has served its purpose and is closed before the writer is let go, so it plays no
  // part in the change to black.
  probe.Endpoint().Close();

  // It leaves: black.
  leave.Set();
  EXPECT_EQ(child->Wait(20000), 0);
  bool blackAgain = false;
  // The search starts at the current count but ends at a limit measured from the stop, which still
  // leaves nearly 400 samples for the change to show.
  for (size_t j = g.recorder.Count(); j < stoppedAt + 400 && !blackAgain && g.recorder.WaitFor(j, s, 15000); ++j) {
    blackAgain = FirstDifference(s.bytes, black) == -1;
  }
  EXPECT_TRUE(blackAgain);
  g.control->Stop();
}

// A process that keeps the section mutex of the channel the camera reads never holds up the
// camera's Stop (which waits for the reader thread), and once it has gone the writer's frames
// arrive again.
TEST(SourceEndToEnd, APeerKeepingTheSectionMutexNeverHoldsUpTheCamerasStop) {
  constexpr int kW = 320, kH = 240;
  const std::vector<BYTE> pattern = sinktest::FramePattern(kW * kH * 2, 77);
  const WORD code = sinktest::UniqueChannelCode();
  kb::test::NamedEvent done(L"source_kept_done");
  ASSERT_NE(done.Handle(), nullptr);
  auto child = kb::test::ChildProcess::Spawn("writer", {std::to_string(code), std::to_string(kW), std::to_string(kH),
                                                        done.Arg()});
  ASSERT_NE(child, nullptr);
  CMediaType type = VideoType(MEDIASUBTYPE_YUY2, kW, kH, 16, kFourccYUY2);
  const std::vector<BYTE> expected = ExpectedOutput(pattern, kW, kH, type);
  GrabberGraph g;
  ASSERT_EQ(g.Build(code, false), S_OK);
  ASSERT_EQ(g.Config()->SetFormat(&type), S_OK);
  ASSERT_EQ(g.Connect(), S_OK);
  auto seeTheWritersFrame = [&] {
    Received s;
    // Both ends are fixed at the current count, so the second call, after the restart, cannot be
    // satisfied by a frame recorded before the mutex was taken.
    for (size_t j = g.recorder.Count(), end = j + 400; j < end && g.recorder.WaitFor(j, s, 15000); ++j) {
      if (FirstDifference(s.bytes, expected) == -1) return true;
    }
    return false;
  };
  ASSERT_TRUE(SUCCEEDED(g.control->Run()));
  ASSERT_TRUE(seeTheWritersFrame()) << "the camera reads the bridge";

  sinktest::MutexKeeper keeper;
  ASSERT_TRUE(keeper.Start(code, L"Mutex"));
  // The reader has met the kept mutex once a look that began after the keeper took it has ended.
  const uint64_t looksBefore = g.camera->Reader().Looks();
  // Two more looks are needed because the first one to end may have begun before the keeper had
  // the mutex. The second began after that, so it has met the kept mutex.
  ASSERT_TRUE(WaitUntil(10000, [&] { return g.camera->Reader().Looks() >= looksBefore + 2; }))
      << "the reader thread looks at the bridge while the peer keeps its mutex";
  // Stop runs on another thread so that this one can time it. The future of std::async blocks in
  // its destructor until the call returns, so a hanging Stop cannot simply be left behind here.
  std::future<HRESULT> stop = std::async(std::launch::async, [&] { return g.control->Stop(); });
  const bool stopped = stop.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(stopped) << "the camera's Stop waited for the peer's mutex";
  // The keeper is killed before stop.get(), whatever the outcome so far. A Stop that does wait for
  // the mutex can then finish, and the test fails instead of hanging.
  keeper.Kill();
  EXPECT_TRUE(SUCCEEDED(stop.get()));
  // If Stop was late the failure is already recorded, so the restart is tried only when it came
  // back in time.
  if (stopped) {
    ASSERT_TRUE(SUCCEEDED(g.control->Run()));
    EXPECT_TRUE(seeTheWritersFrame()) << "after the peer has gone";
    g.control->Stop();
  }
  done.Set();
  EXPECT_EQ(child->Wait(20000), 0);
}

// Repeated starts and stops against a live writer, by changing routes through the paused state.
// Each cycle has to show the frame again, so a reader that failed to reopen the channel even once
// would be noticed.
TEST(SourceEndToEnd, StartAndStopManyTimesWhileTheWriterFeeds) {
  constexpr int kW = 320, kH = 240;
  const std::vector<BYTE> pattern = sinktest::FramePattern(kW * kH * 2, 77);
  const WORD code = sinktest::UniqueChannelCode();
  kb::test::NamedEvent done(L"source_cycles_done");
  ASSERT_NE(done.Handle(), nullptr);
  auto child = kb::test::ChildProcess::Spawn("writer", {std::to_string(code), std::to_string(kW), std::to_string(kH),
                                                        done.Arg()});
  ASSERT_NE(child, nullptr);
  CMediaType type = VideoType(MEDIASUBTYPE_YUY2, 640, 360, 16, kFourccYUY2);  // letterboxed
  const std::vector<BYTE> expected = ExpectedOutput(pattern, kW, kH, type);
  GrabberGraph g;
  ASSERT_EQ(g.Build(code, false), S_OK);
  ASSERT_EQ(g.Config()->SetFormat(&type), S_OK);
  ASSERT_EQ(g.Connect(), S_OK);
  sinktest::LocalReader probe;
  // Waits until the channel exists, so that the limit of 100 samples in the first cycle is not
  // used up by the start of the child process.
  ASSERT_EQ(probe.Open(code, 15000), S_OK);
  int cyclesWithTheFrame = 0;
  for (int cycle = 0; cycle < 12; ++cycle) {
    const size_t first = g.recorder.Count();
    // Cycles 1, 4, 7 and 10 start by way of a pause, and the even ones pause again before they
    // stop. Cycles 4 and 10 do both, cycles 3, 5, 9 and 11 neither.
    if (cycle % 3 == 1) {
      ASSERT_TRUE(SUCCEEDED(g.control->Pause())) << cycle;
    }
    ASSERT_TRUE(SUCCEEDED(g.control->Run())) << cycle;
    Received s;
    bool seen = false;
    for (size_t j = first; j < first + 100 && !seen && g.recorder.WaitFor(j, s, 10000); ++j) {
      seen = FirstDifference(s.bytes, expected) == -1;
    }
    // Counted and checked after the loop, so one cycle without the frame does not keep the rest
    // from running, and the number shows how often it happened.
    cyclesWithTheFrame += seen ? 1 : 0;
    if (cycle % 2 == 0) {
      ASSERT_TRUE(SUCCEEDED(g.control->Pause())) << cycle;
    }
    ASSERT_TRUE(SUCCEEDED(g.control->Stop())) << cycle;
  }
  EXPECT_EQ(cyclesWithTheFrame, 12);
  done.Set();
  EXPECT_EQ(child->Wait(20000), 0);
}

// ---- Graphs of the capture graph builder

// The camera, and per category asked for one Sample Grabber with a Null Renderer, joined by the
// capture graph builder's RenderStream as capture applications build their graphs (Wine's builder
// puts its Smart Tee after the camera).
struct CaptureGraph {
  struct Branch {
    ComPtr<IBaseFilter> grabber, null;
    Recorder recorder;
  };
  ComPtr<IGraphBuilder> graph;
  ComPtr<IMediaControl> control;
  ComPtr<ICaptureGraphBuilder2> builder;
  ComPtr<IBaseFilter> source;
  // A plain pointer to the object behind source, without a reference of its own; it is good only
  // while source is held.
  CVCameraSource* camera = nullptr;
  // Held by pointer because the Sample Grabber is given the address of the branch's recorder. That
  // address has to stay the same when the vector grows.
  std::vector<std::unique_ptr<Branch>> branches;

  // The ASSERTs return from Build alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE. Channel
  // code and format are set before the loop, because RenderStream makes the connection and has to
  // find the final format.
  void Build(WORD code, const CMediaType& type, const std::vector<const GUID*>& categories) {
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&graph)), S_OK);
    ASSERT_EQ(graph.As(&control), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&builder)),
              S_OK);
    ASSERT_EQ(builder->SetFiltergraph(graph.Get()), S_OK);
    ASSERT_EQ(CreateSource(source, &camera), S_OK);
    ComPtr<IKRVirtualCamera> kr;
    ASSERT_EQ(source.As(&kr), S_OK);
    ASSERT_EQ(kr->SetChannelCode(code), S_OK);
    ASSERT_EQ(graph->AddFilter(source.Get(), L"camera"), S_OK);
    ComPtr<IAMStreamConfig> config;
    ASSERT_EQ(OutputPin(source.Get())->QueryInterface(IID_PPV_ARGS(&config)), S_OK);
    // A copy, because SetFormat takes a pointer to a type that is not const.
    CMediaType format(type);
    ASSERT_EQ(config->SetFormat(&format), S_OK);
    for (const GUID* category : categories) {
      auto b = std::make_unique<Branch>();
      ASSERT_EQ(CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&b->grabber)), S_OK);
      ComPtr<ISampleGrabber> sg;
      ASSERT_EQ(b->grabber.As(&sg), S_OK);
      // 0 selects SampleCB, the callback that gets the media sample itself and not just a copy of
      // its buffer.
      sg->SetCallback(&b->recorder, 0);
      ASSERT_EQ(CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&b->null)), S_OK);
      const std::wstring n = std::to_wstring(branches.size());
      ASSERT_EQ(graph->AddFilter(b->grabber.Get(), (L"grabber" + n).c_str()), S_OK);
      ASSERT_EQ(graph->AddFilter(b->null.Get(), (L"null" + n).c_str()), S_OK);
      // Any success code will do: for a preview branch that goes through a Smart Tee, RenderStream
      // reports success with VFW_S_NOPREVIEWPIN and not S_OK.
      const HRESULT hr = builder->RenderStream(category, &MEDIATYPE_Video, source.Get(), b->grabber.Get(), b->null.Get());
      ASSERT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
      branches.push_back(std::move(b));
    }
  }
  // The class of the filter the camera's pin feeds.
  CLSID PeerClass() {
    // If the pin is not connected or a query fails the result is GUID_NULL, which no comparison
    // with a real filter class matches.
    ComPtr<IPin> peer;
    PIN_INFO info = {};
    CLSID clsid = GUID_NULL;
    if (SUCCEEDED(OutputPin(source.Get())->ConnectedTo(&peer)) && SUCCEEDED(peer->QueryPinInfo(&info)) &&
        info.pFilter != nullptr) {
      // QueryPinInfo adds a reference to the filter it returns, so it must be released here or the
      // filter would outlive the graph.
      info.pFilter->GetClassID(&clsid);
      info.pFilter->Release();
    }
    return clsid;
  }
  // The graph is stopped before the members go, so that no streaming thread still calls a recorder
  // being destroyed. The control is null when Build failed early or a test has already reset it.
  ~CaptureGraph() {
    if (control) control->Stop();
  }
};

// Runs the graph until every branch has shown frame 0 of what its recorder compares with (black,
// the frame 1 sample, before it), then stops it; false with a failure added when Stop has not
// returned. Every sample of the run is either of the two, and none is black once the frame came.
bool RunUntilTheFrameAndStop(CaptureGraph& g, const std::string& what) {
  std::vector<size_t> first;
  // The recorders keep the samples of earlier cycles, so each branch notes where this run begins.
  // It has to happen before Run, or first samples could be missed.
  for (auto& b : g.branches) first.push_back(b->recorder.Count());
  EXPECT_TRUE(SUCCEEDED(g.control->Run())) << what;
  for (size_t k = 0; k < g.branches.size(); ++k) {
    Recorder& r = g.branches[k]->recorder;
    bool seen = false;
    Received s;
    for (size_t j = first[k]; j < first[k] + 200 && !seen && r.WaitFor(j, s, 15000); ++j) {
      // matched is the index of the buffer a sample equalled: 0 for the writer's frame, 1 for
      // black. Anything else is a damaged picture. This relies on the caller having passed the two
      // to CompareWith in that order.
      EXPECT_TRUE(s.matched == 0 || s.matched == 1) << what << ", branch " << k << ": sample " << j << " is neither";
      seen = s.matched == 0;
    }
    EXPECT_TRUE(seen) << what << ", branch " << k << ": the writer's frame never came";
  }
  HRESULT stopped = E_FAIL;
  IMediaControl* control = g.control.Get();
  if (!ReturnsWithin(10000, [control] { return control->Stop(); }, &stopped)) {
    ADD_FAILURE() << what << ": Stop has not returned within 10 s";
    return false;
  }
  EXPECT_EQ(stopped, S_OK) << what;
  for (size_t k = 0; k < g.branches.size(); ++k) {
    // The loop above ends at the first frame, so the whole run is gone through once more after the
    // stop. Matches of 1, 1, 0, 0 pass, while 1, 0, 1 fails at the last because the picture fell
    // back to black.
    const std::vector<Received> all = g.branches[k]->recorder.Snapshot();
    bool came = false;
    for (size_t j = first[k]; j < all.size(); ++j) {
      if (came) {
        EXPECT_EQ(all[j].matched, 0) << what << ", branch " << k << ": sample " << j << " after the frame";
      }
      came = came || all[j].matched == 0;
    }
  }
  return true;
}

// Runs the camera behind the builder's tee, with one branch or two, through many cycles against a
// live writer. Afterwards it tries the ends that are left: the writer leaving during a run, pause
// and stop without it, and release of a running graph.
TEST(SourceCaptureGraph, RenderStreamGraphsDeliverTheWritersFramesExactlyAndStopEveryTime) {
  constexpr int kW = 320, kH = 240;
  constexpr int kCycles = 100;
  const std::vector<BYTE> pattern = sinktest::FramePattern(kW * kH * 2, 77);
  const CMediaType type = VideoType(MEDIASUBTYPE_YUY2, kW, kH, 16, kFourccYUY2, 333333);
  const std::vector<BYTE> expected = ExpectedOutput(pattern, kW, kH, type);
  const std::vector<BYTE> black = BlackYuy2(expected.size());
  struct Row {
    const char* what;
    std::vector<const GUID*> categories;
  } rows[] = {
      {"capture", {&PIN_CATEGORY_CAPTURE}},
      {"preview", {&PIN_CATEGORY_PREVIEW}},
      {"capture with a preview branch", {&PIN_CATEGORY_CAPTURE, &PIN_CATEGORY_PREVIEW}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const WORD code = sinktest::UniqueChannelCode();
    kb::test::NamedEvent done(L"source_tee_done");
    ASSERT_NE(done.Handle(), nullptr);
    auto child = kb::test::ChildProcess::Spawn(
        "writer", {std::to_string(code), std::to_string(kW), std::to_string(kH), done.Arg()});
    ASSERT_NE(child, nullptr);
    auto g = std::make_unique<CaptureGraph>();
    ASSERT_NO_FATAL_FAILURE(g->Build(code, type, r.categories));
    EXPECT_EQ(g->PeerClass(), CLSID_SmartTee) << "the builder put its tee after the camera";
    // Must come before the first run, because the recorders match samples as they arrive. The
    // order sets the meaning of matched: 0 is the frame, 1 is black.
    for (auto& b : g->branches) b->recorder.CompareWith({expected, black});
    sinktest::LocalReader probe;
    ASSERT_EQ(probe.Open(code, 15000), S_OK);
    probe.Endpoint().Close();

    // Run and stop, by way of every state.
    int cycle = 0;
    for (; cycle < kCycles; ++cycle) {
      const std::string what = std::string(r.what) + ", cycle " + std::to_string(cycle);
      // Of each four cycles the second starts from a pause and the fourth is followed by a pause
      // and stop with no run between, so all these routes come up 25 times in 100 cycles.
      if (cycle % 4 == 1) {
        ASSERT_TRUE(SUCCEEDED(g->control->Pause())) << what;
      }
      const bool stopped = RunUntilTheFrameAndStop(*g, what);
      if (!stopped) break;
      if (cycle % 4 == 3) {
        ASSERT_TRUE(SUCCEEDED(g->control->Pause())) << what;
        ASSERT_TRUE(SUCCEEDED(g->control->Stop())) << what;
      }
    }
    // The counter is below the limit only after the break, when Stop hung. The graph is then given
    // up, but the child is still told to leave and waited for, so the next row starts without it.
    if (cycle < kCycles) {
      g.release();  // the stuck Stop still uses the graph
      done.Set();
      child->Wait(20000);
      continue;
    }

    // The writer leaves while the graph runs: black on every branch, and the graph still stops.
    ASSERT_TRUE(SUCCEEDED(g->control->Run()));
    done.Set();
    EXPECT_EQ(child->Wait(20000), 0);
    for (size_t k = 0; k < g->branches.size(); ++k) {
      Recorder& rec = g->branches[k]->recorder;
      bool blackAgain = false;
      Received s;
      // The search starts at samples recorded after the writer's exit was seen. Some already on
      // their way may show the frame, hence the room of 400.
      for (size_t j = rec.Count(), end = j + 400; j < end && !blackAgain && rec.WaitFor(j, s, 15000); ++j) {
        blackAgain = s.matched == 1;
      }
      EXPECT_TRUE(blackAgain) << "branch " << k;
    }
    HRESULT hr = E_FAIL;
    IMediaControl* control = g->control.Get();
    // With the writer gone, state changes must not wait for frames that will never come. They run
    // on another thread so that a hang shows as a failure after 10 s.
    ASSERT_TRUE(ReturnsWithin(10000, [control] { return control->Pause(); }, &hr)) << "Pause without a writer";
    EXPECT_TRUE(SUCCEEDED(hr));
    ASSERT_TRUE(ReturnsWithin(10000, [control] { return control->Stop(); }, &hr)) << "Stop without a writer";
    EXPECT_EQ(hr, S_OK);
    // Released while running: the graph stops itself on the way.
    ASSERT_TRUE(SUCCEEDED(g->control->Run()));
    Received s;
    // Waiting for a fresh sample makes sure the stream is really flowing when the graph is
    // released, not merely asked to run.
    ASSERT_TRUE(g->branches[0]->recorder.WaitFor(g->branches[0]->recorder.Count(), s));
    CaptureGraph* graph = g.get();
    const bool released = ReturnsWithin(10000, [graph] {
      // The control and the builder refer to the graph too, so they go first and the graph's own
      // pointer is the last. The branches go at the end, since their recorders may be called until
      // the graph has stopped.
      graph->control.Reset();
      graph->builder.Reset();
      graph->graph.Reset();  // the last reference to the graph: it stops and lets the filters go
      graph->source.Reset();
      graph->branches.clear();
      return S_OK;
    }, &hr);
    EXPECT_TRUE(released) << "release of a running graph";
    // When the release hangs, the worker is still using the object, so it is leaked. Otherwise its
    // destructor finds a null control and leaves out the Stop.
    if (!released) g.release();
  }
}

}  // namespace

// Stricter than the other end-to-end tests, which search for the frame: the very first sample of
// each start must have it. The source therefore has to get hold of the waiting frame before it
// fills that sample.
TEST(SourceEndToEnd, TheFirstSampleOfEveryStartCarriesTheWritersFrame) {
  constexpr int kW = 320, kH = 240;
  const std::vector<BYTE> pattern = sinktest::FramePattern(kW * kH * 2, 77);
  const WORD code = sinktest::UniqueChannelCode();
  kb::test::NamedEvent done(L"source_first_sample_done");
  ASSERT_NE(done.Handle(), nullptr);
  auto child = kb::test::ChildProcess::Spawn("writer", {std::to_string(code), std::to_string(kW), std::to_string(kH),
                                                        done.Arg()});
  ASSERT_NE(child, nullptr);
  CMediaType type = VideoType(MEDIASUBTYPE_YUY2, kW, kH, 16, kFourccYUY2);
  const std::vector<BYTE> expected = ExpectedOutput(pattern, kW, kH, type);
  GrabberGraph g;
  ASSERT_EQ(g.Build(code, false), S_OK);
  ASSERT_EQ(g.Config()->SetFormat(&type), S_OK);
  ASSERT_EQ(g.Connect(), S_OK);
  sinktest::LocalReader probe;
  ASSERT_EQ(probe.Open(code, 15000), S_OK);
  sinktest::Facts facts;
  // An open channel need not hold a frame yet. Waiting for one to come through the probe rules out
  // that the first start is black merely because the writer has sent nothing.
  ASSERT_TRUE(probe.Next(facts, 10000)) << "the writer publishes";
  for (int cycle = 0; cycle < 6; ++cycle) {
    // Counted while the graph is stopped, so the index belongs to the first sample of the coming
    // run, also after earlier cycles.
    const size_t first = g.recorder.Count();
    ASSERT_TRUE(SUCCEEDED(g.control->Run())) << cycle;
    Received s;
    ASSERT_TRUE(g.recorder.WaitFor(first, s, 10000)) << cycle;
    EXPECT_EQ(FirstDifference(s.bytes, expected), -1) << "first sample of start " << cycle;
    ASSERT_TRUE(SUCCEEDED(g.control->Stop())) << cycle;
  }
  done.Set();
  EXPECT_EQ(child->Wait(20000), 0);
}
