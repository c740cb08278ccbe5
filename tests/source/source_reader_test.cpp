// The source's reader against writers that push its limits, and its state changes called from
// two application threads at once; in Wine's filter graph with Wine's Sample Grabber.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "sink_test_util.h"
#include "source_test_util.h"

using namespace sourcetest;

namespace {

constexpr LONG kOutW = 320, kOutH = 240;

// B, G, R of the pixel at (x, image row y) of a bottom-up RGB32 sample of kOutW x kOutH.
struct Bgr {
  int b, g, r;
  bool operator==(const Bgr& o) const { return b == o.b && g == o.g && r == o.r; }
};
Bgr PixelAt(const Received& s, int x, int y) {
  const size_t at = (static_cast<size_t>(kOutH - 1 - y) * kOutW + x) * 4;
  return {s.bytes[at], s.bytes[at + 1], s.bytes[at + 2]};
}

// A writer whose width is odd holds frames of width x height x 2 bytes, but RGB output reads the
// frame in whole pixel pairs, 2 bytes a row more: the rows whose pairs would run past the block
// are left black instead of read from beyond the mapping.
TEST(SourceReader, AnOddWidthWriterIsReadOnlyInsideItsBlocksForRgbOutput) {
  // YUY2 bytes of 0xFF: Y 255, U 255, V 255.
  const Bgr white{255, 125, 255};
  const Bgr black{0, 0, 0};
  struct Row {
    const char* what;
    LONG width, height;
    int32_t blocks;
    Bgr top, bottom;  // of the output image
  } rows[] = {
      // Half the rows' pairs lie past the only block, at the very end of the section.
      {"1 x 16384 in one block", 1, 16384, 1, white, black},
      // Blocks as our sink makes them: the last row of each frame lies partly past its block.
      {"641 x 480 in three blocks", 641, 480, 3, white, white},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const WORD code = sinktest::UniqueChannelCode();
    const int64_t blockSize = static_cast<int64_t>(r.width) * r.height * 2;
    CMediaType mt = VideoType(MEDIASUBTYPE_YUY2, r.width, r.height, 16, kFourccYUY2);
    CSharedMemory writer;
    ASSERT_EQ(writer.SetMediaType(reinterpret_cast<const BridgeMediaType*>(static_cast<AM_MEDIA_TYPE*>(&mt))), S_OK);
    ASSERT_EQ(writer.Open(sinktest::BridgeName(code).c_str(), blockSize, r.blocks,
                          BRIDGE_OPEN_CREATE | BRIDGE_OPEN_EXISTING | BRIDGE_OPEN_CLAIM_OWNER),
              S_OK);
    ASSERT_EQ(writer.SetMultiReader(TRUE), S_OK);
    const std::vector<BYTE> frame(static_cast<size_t>(blockSize), 0xFF);
    GrabberGraph g;
    ASSERT_EQ(g.Build(code, false), S_OK);
    CMediaType out = VideoType(MEDIASUBTYPE_RGB32, kOutW, kOutH, 32, BI_RGB);
    ASSERT_EQ(g.Config()->SetFormat(&out), S_OK);
    ASSERT_EQ(g.Connect(), S_OK);
    ASSERT_TRUE(SUCCEEDED(g.control->Run()));
    // Black comes first, until the reader has taken a frame; every block is written in turn.
    bool seen = false;
    Received s;
    for (size_t i = 0; i < 90 && !seen; ++i) {
      CSharedStream* stream = nullptr;
      if (SUCCEEDED(writer.AcquireWriteStream(&stream, ACQUIRE_OVERWRITE)) && stream != nullptr) {
        uint32_t written = 0;
        EXPECT_EQ(stream->Write(frame.data(), static_cast<uint32_t>(frame.size()), &written), S_OK);
        stream->Release();
      }
      ASSERT_TRUE(g.recorder.WaitFor(i, s)) << "sample " << i;
      ASSERT_EQ(s.bytes.size(), static_cast<size_t>(kOutW) * kOutH * 4);
      seen = !(PixelAt(s, kOutW / 2, 0) == black);
    }
    ASSERT_TRUE(seen) << "the writer's frames never came through";
    const Bgr top = PixelAt(s, kOutW / 2, 0);
    const Bgr bottom = PixelAt(s, kOutW / 2, kOutH - 1);
    EXPECT_TRUE(top == r.top) << top.b << " " << top.g << " " << top.r;
    EXPECT_TRUE(bottom == r.bottom) << bottom.b << " " << bottom.g << " " << bottom.r;
    EXPECT_EQ(g.control->Stop(), S_OK);
  }
}

// Pause and Stop from two threads at once: each state change runs whole, so a Pause never starts
// threads and a pool that a Stop still in progress then tears down or waits on forever.
TEST(SourceReader, PauseAndStopFromTwoThreadsAtOnceNeverHang) {
  const WORD code = sinktest::UniqueChannelCode();
  GrabberGraph g;
  ASSERT_EQ(g.Build(code, false), S_OK);
  CMediaType out = VideoType(MEDIASUBTYPE_YUY2, kOutW, kOutH, 16, kFourccYUY2);
  ASSERT_EQ(g.Config()->SetFormat(&out), S_OK);
  ASSERT_EQ(g.Connect(), S_OK);
  IBaseFilter* filter = g.source.Get();
  constexpr int kCalls = 5000;
  std::atomic<int> progress{0};
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  // A hang cannot be joined: the watchdog ends the program with a message instead.
  std::thread watchdog([&] {
    int last = -1;
    for (int quiet = 0; !done.load(); Sleep(100)) {
      const int now = progress.load();
      quiet = now == last ? quiet + 1 : 0;
      last = now;
      if (quiet >= 300) {
        std::fprintf(stderr, "Pause and Stop hung after %d calls\n", now);
        std::fflush(stderr);
        TerminateProcess(GetCurrentProcess(), 3);
      }
    }
  });
  std::thread pauser([&] {
    for (int i = 0; i < kCalls; ++i, ++progress) {
      if (FAILED(filter->Pause())) ++failures;
      if (i % 7 == 0) Sleep(1);  // the two threads drift against each other
    }
  });
  std::thread stopper([&] {
    for (int i = 0; i < kCalls; ++i, ++progress) {
      if (FAILED(filter->Stop())) ++failures;
      if (i % 5 == 0) Sleep(1);
    }
  });
  pauser.join();
  stopper.join();
  done = true;
  watchdog.join();
  EXPECT_EQ(progress.load(), 2 * kCalls);
  EXPECT_EQ(failures.load(), 0);
  // Stopped as the graph believes it to be, the filter still works through the graph.
  EXPECT_EQ(filter->Stop(), S_OK);
  ASSERT_TRUE(SUCCEEDED(g.control->Run()));
  Received s;
  EXPECT_TRUE(g.recorder.WaitFor(g.recorder.Count(), s));
  EXPECT_EQ(g.control->Stop(), S_OK);
}

// A channel code that cannot begin a kernel object name is taken by SetChannelCode, as every code
// is, but the Pause that would start the reader on it is refused and the filter stays stopped; a
// good code afterwards runs as usual.
TEST(SourceReader, ACodeThatNamesNoBridgeIsRefusedWhenTheReaderWouldStart) {
  GrabberGraph g;
  ASSERT_EQ(g.Build(sinktest::UniqueChannelCode()), S_OK);
  ComPtr<IKRVirtualCamera> control;
  ASSERT_EQ(g.source.As(&control), S_OK);
  IBaseFilter* filter = g.source.Get();
  const WORD refused[] = {0x0000, L'\\', 0x0001, 0x001F, 0x007F, 0x009F, 0xD800, 0xDFFF, 0xFDD0, 0xFFFE, 0xFFFF};
  for (const WORD bad : refused) {
    ASSERT_EQ(control->SetChannelCode(bad), S_OK);
    EXPECT_EQ(filter->Pause(), HRESULT_FROM_WIN32(ERROR_INVALID_NAME)) << std::hex << bad;
    FILTER_STATE state = State_Running;
    EXPECT_EQ(filter->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Stopped) << std::hex << bad;
  }
  ASSERT_EQ(control->SetChannelCode(sinktest::UniqueChannelCode()), S_OK);
  ASSERT_TRUE(SUCCEEDED(g.control->Run()));
  Received s;
  EXPECT_TRUE(g.recorder.WaitFor(g.recorder.Count(), s));  // black frames: the camera runs
  EXPECT_EQ(g.control->Stop(), S_OK);
}

}  // namespace
