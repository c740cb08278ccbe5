// The sink in Wine's filter graph manager, fed by our push source; readers in this process and in
// child processes see what it publishes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "sink_test_util.h"

using namespace sinktest;

namespace {

// Pushes patterned frames through a sink in a filter graph and compares what readers get by hash,
// length, times and flags. The section comes into being with the connection, so readers are opened
// after it, either in this process or as a child that answers commands. A sample built here
// borrows the caller's bytes, so the vector has to outlive the push. Later tests put other parts
// in the path, such as a tee, a source with its own streaming thread, or a foreign kernel object
// under the bridge's name.
PushedSample Sample(const std::vector<BYTE>& bytes, SampleTimes times, REFERENCE_TIME start, REFERENCE_TIME stop) {
  PushedSample s;
  s.data = bytes.data();
  s.size = static_cast<long>(bytes.size());
  s.times = times;
  s.start = start;
  s.stop = stop;
  return s;
}

// Limits n to the vector's length so that a too large value does not read past its end. The result
// is signed to compare directly with the values in Facts.
long long HashOf(const std::vector<BYTE>& bytes, size_t n) {
  return static_cast<long long>(Fnv1a(bytes.data(), std::min(n, bytes.size())));
}

// Asks the child for the bridge's state, so the answer is what another process sees. A failed
// ASSERT in here leaves just this helper and the calling test goes on, so the label tells which
// step failed.
void ExpectState(ChildReader& reader, long long stopped, long long owner, const char* when) {
  std::string kind;
  Facts state;
  ASSERT_TRUE(reader.Do(ChildReader::kState, kind, state)) << when;
  EXPECT_EQ(state["open"], 1) << when;
  EXPECT_EQ(state["stopped"], stopped) << when;
  EXPECT_EQ(state["owner"], owner) << when;
}

TEST(SinkGraph, FramesReachAReaderInAnotherProcessWithTheirTimesAndFlags) {
  const WORD code = UniqueChannelCode();
  SinkGraph g;
  ASSERT_EQ(g.Build(Yuy2Type(640, 480, 333333), 640 * 480 * 2, code), S_OK);

  ChildReader reader;
  Facts type;
  // The child opens the channel before Run, which is why the expected state has an owner and one
  // reader but still counts as stopped.
  ASSERT_TRUE(reader.Start(code, type));
  // The published format and the layout of the section.
  const Facts expectedType = {{"video", 1},       {"yuy2", 1},       {"vinfo", 1},  {"fixed", 0},
                              {"temporal", 0},    {"sample", 614400}, {"cb", 88},    {"avg", 333333},
                              {"rects", 0},       {"rates", 0},      {"bisize", 40}, {"w", 640},
                              {"h", 480},         {"planes", 1},     {"bits", 16},   {"comp", kFourccYUY2},
                              {"image", 614400},  {"bmirest", 0},    {"streams", 3}, {"size", 614400},
                              {"multi", 1},       {"owner", 1},      {"stopped", 1}, {"readers", 1}};
  for (const auto& [key, value] : expectedType) EXPECT_EQ(type[key], value) << key;

  ASSERT_TRUE(SUCCEEDED(g.control->Run()));
  WaitForNextTick();
  // An actual length of -1 means the whole frame. The second row has no stop and gets 1000000 +
  // 333333; the third has no times and goes on from there to 1666666. Flags are sums: preroll 2
  // and discontinuity 4 make 0x6, sync point 1 and discontinuity 4 make 0x5.
  struct Row {
    SampleTimes times;
    REFERENCE_TIME start, stop;
    bool sync, preroll, discontinuity;
    long actual;
    REFERENCE_TIME expectStart, expectStop;
    long long expectFlags;
  } rows[] = {
      {SampleTimes::Both, 0, 333333, true, false, false, -1, 0, 333333, 0x1},
      {SampleTimes::StartOnly, 1000000, 0, false, true, true, -1, 1000000, 1333333, 0x6},
      {SampleTimes::None, 0, 0, false, false, false, -1, 1333333, 1666666, 0x0},
      {SampleTimes::Both, 1666666, 1999999, true, false, true, 1000, 1666666, 1999999, 0x5},
  };
  uint32_t seed = 100;
  for (const Row& row : rows) {
    const std::vector<BYTE> bytes = FramePattern(614400, seed++);
    PushedSample s = Sample(bytes, row.times, row.start, row.stop);
    s.syncPoint = row.sync;
    s.preroll = row.preroll;
    s.discontinuity = row.discontinuity;
    s.actualLength = row.actual;
    ASSERT_EQ(g.Push(s), S_OK);
    std::string kind;
    Facts frame;
    // Reading before the next push keeps one frame under way at a time, so the values can be
    // compared with this row and no other.
    ASSERT_TRUE(reader.Do(ChildReader::kRead, kind, frame));
    ASSERT_EQ(kind, "frame") << "seed " << seed;
    // The last row declares 1000 of its 614400 bytes, so both the length and the hash cover just
    // that beginning.
    const long long length = row.actual < 0 ? 614400 : row.actual;
    EXPECT_EQ(frame["len"], length);
    EXPECT_EQ(frame["hash"], HashOf(bytes, static_cast<size_t>(length)));
    EXPECT_EQ(frame["start"], row.expectStart);
    EXPECT_EQ(frame["stop"], row.expectStop);
    EXPECT_EQ(frame["flags"], row.expectFlags);
  }
  ASSERT_TRUE(SUCCEEDED(g.control->Stop()));
  EXPECT_EQ(reader.Finish(), 0);
}

// An input type with everything the published one leaves out: rectangles, rates, resolution, a
// longer format block.
CMediaType DecoratedType() {
  // The block is 88 + 16 = 104 bytes long, while the published one is expected to have 88, so the
  // extra bytes must not be carried over.
  CMediaType mt = VideoType(MEDIASUBTYPE_YUY2, 320, 240, 333333, kFourccYUY2, sizeof(VIDEOINFOHEADER) + 16);
  VIDEOINFOHEADER vih;
  // The header is copied out, changed and copied back; the bytes behind it in the block stay as
  // they were.
  std::memcpy(&vih, mt.pbFormat, sizeof vih);
  vih.rcSource = {0, 0, 320, 240};
  vih.rcTarget = {0, 0, 320, 240};
  vih.dwBitRate = 12345;
  vih.dwBitErrorRate = 1;
  vih.bmiHeader.biXPelsPerMeter = 100;
  vih.bmiHeader.biYPelsPerMeter = 100;
  std::memcpy(mt.pbFormat, &vih, sizeof vih);
  return mt;
}

// The published type is built anew and is not a copy of the input: a height of -480 comes out as
// 480, a YUYV input as YUY2, and rectangles, rates and resolution are dropped. A frame duration of
// 0 is passed on as 0.
TEST(SinkGraph, PublishedFormatFollowsTheInputType) {
  struct Row {
    const char* what;
    CMediaType input;
    long long w, h, avg;
  } rows[] = {
      {"YUY2 640x480", Yuy2Type(640, 480, 333333), 640, 480, 333333},
      {"YUY2 top-down", Yuy2Type(640, -480, 400000), 640, 480, 400000},
      {"YUYV", VideoType(MEDIASUBTYPE_YUYV, 320, 240, 666666, kFourccYUYV), 320, 240, 666666},
      {"no frame duration", Yuy2Type(176, 144, 0), 176, 144, 0},
      {"decorated input", DecoratedType(), 320, 240, 333333},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    const WORD code = UniqueChannelCode();
    SinkGraph g;
    ASSERT_EQ(g.Build(row.input, row.input.lSampleSize, code), S_OK);
    LocalReader reader;
    ASSERT_EQ(reader.Open(code, 0), S_OK);
    Facts type = reader.Type();
    // Two bytes a pixel with no row padding: 176 x 144 gives 50688.
    const long long bytes = row.w * row.h * 2;
    const Facts expected = {{"video", 1},      {"yuy2", 1},    {"vinfo", 1},    {"fixed", 0},
                            {"temporal", 0},   {"sample", bytes}, {"cb", 88},   {"avg", row.avg},
                            {"rects", 0},      {"rates", 0},   {"bisize", 40},  {"w", row.w},
                            {"h", row.h},      {"planes", 1},  {"bits", 16},    {"comp", kFourccYUY2},
                            {"image", bytes},  {"bmirest", 0}};
    // Compares the complete set of facts, so a fact added to the reader's type description has to
    // be added to the expected list here as well.
    EXPECT_EQ(type, expected);
    EXPECT_EQ(reader.Endpoint().GetStreamSize(), bytes);
    EXPECT_EQ(reader.Endpoint().GetStreamCount(), 3);
  }
}

// Input types a hostile or careless upstream may propose: each is refused with "type not
// accepted" and leaves no section behind, or is published as it is written and its frames arrive
// byte for byte.
TEST(SinkGraph, HostileInputTypesAreRefusedOrPublishedAsWritten) {
  auto yuy2 = [](LONG w, LONG h, REFERENCE_TIME t = 333333) { return Yuy2Type(w, h, t); };
  // Works on its own copy of the type. The changed header is written back over the block at the
  // end, so a change to a header field must go through the second argument; one made in
  // mt.pbFormat would be overwritten. Fields outside the block are changed on mt itself.
  auto edit = [](CMediaType mt, auto change) {
    VIDEOINFOHEADER vih;
    std::memcpy(&vih, mt.pbFormat, sizeof vih);
    change(mt, vih);
    std::memcpy(mt.pbFormat, &vih, sizeof vih);
    return mt;
  };
  const GUID uyvy = {0x59565955, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
  constexpr HRESULT kRefused = VFW_E_TYPE_NOT_ACCEPTED;
  struct Row {
    const char* what;
    CMediaType type;
    HRESULT expected;
    // Refused rows leave these at 0, since nothing is published for them.
    long long w = 0, h = 0, avg = 0;  // what is published when it is taken
  } rows[] = {
      {"YUY2 64x16", yuy2(64, 16), S_OK, 64, 16, 333333},
      {"top-down: YUY2 rows come top first either way", yuy2(64, -16), S_OK, 64, 16, 333333},
      {"YUYV", VideoType(MEDIASUBTYPE_YUYV, 64, 16, 333333, kFourccYUYV), S_OK, 64, 16, 333333},
      {"a longer format block, read up to its header", VideoType(MEDIASUBTYPE_YUY2, 64, 16, 333333, kFourccYUY2, 1060),
       S_OK, 64, 16, 333333},
      {"no image size, no sample size", edit(yuy2(64, 16), [](CMediaType& mt, VIDEOINFOHEADER& v) {
         // A size of 0 counts as not stated and is accepted. A stated size must match the frame,
         // which is why the rows further down with other values are refused.
         v.bmiHeader.biSizeImage = 0;
         mt.lSampleSize = 0;
       }), S_OK, 64, 16, 333333},
      {"rectangles of the whole frame", edit(yuy2(64, 16), [](CMediaType&, VIDEOINFOHEADER& v) {
         v.rcSource = {0, 0, 64, 16};
         v.rcTarget = {0, 0, 64, 16};
       }), S_OK, 64, 16, 333333},
      {"the narrowest frame, 2x1", yuy2(2, 1), S_OK, 2, 1, 333333},
      {"the largest frame, 8192x8192", yuy2(8192, 8192), S_OK, 8192, 8192, 333333},
      {"frame time 0: not known", yuy2(64, 16, 0), S_OK, 64, 16, 0},
      {"frame time 1 ms", yuy2(64, 16, 10000), S_OK, 64, 16, 10000},
      {"frame time 10 s", yuy2(64, 16, 100000000), S_OK, 64, 16, 100000000},
      // Subtypes and headers of other layouts.
      {"RGB24", VideoType(MEDIASUBTYPE_RGB24, 64, 16, 333333, BI_RGB), kRefused},
      {"UYVY", VideoType(uyvy, 64, 16, 333333, kFourccUYVY), kRefused},
      {"YUY2 subtype, UYVY header", VideoType(MEDIASUBTYPE_YUY2, 64, 16, 333333, kFourccUYVY), kRefused},
      {"YUY2 subtype, no compression", VideoType(MEDIASUBTYPE_YUY2, 64, 16, 333333, BI_RGB), kRefused},
      {"12 bits a pixel", edit(yuy2(64, 16), [](CMediaType&, VIDEOINFOHEADER& v) { v.bmiHeader.biBitCount = 12; }),
       kRefused},
      {"24 bits a pixel", edit(yuy2(64, 16), [](CMediaType&, VIDEOINFOHEADER& v) { v.bmiHeader.biBitCount = 24; }),
       kRefused},
      {"0 bits a pixel", edit(yuy2(64, 16), [](CMediaType&, VIDEOINFOHEADER& v) { v.bmiHeader.biBitCount = 0; }),
       kRefused},
      {"FORMAT_VideoInfo2", edit(yuy2(64, 16), [](CMediaType& mt, VIDEOINFOHEADER&) { mt.formattype = FORMAT_VideoInfo2; }),
       kRefused},
      // Format blocks that do not hold a header.
      {"a block one byte short", VideoType(MEDIASUBTYPE_YUY2, 64, 16, 333333, kFourccYUY2, sizeof(VIDEOINFOHEADER) - 1),
       kRefused},
      {"a block of a bitmap header alone", VideoType(MEDIASUBTYPE_YUY2, 64, 16, 333333, kFourccYUY2, 40), kRefused},
      // Sizes.
      {"width 0", yuy2(0, 16), kRefused},
      {"height 0", yuy2(64, 0), kRefused},
      {"negative width", yuy2(-64, 16), kRefused},
      {"height INT_MIN", yuy2(64, INT_MIN), kRefused},
      {"an odd width: half a pixel pair", yuy2(63, 16), kRefused},
      {"width 8194", yuy2(8194, 16), kRefused},
      {"height 8193", yuy2(64, 8193), kRefused},
      {"2^32 bytes a frame", yuy2(0x10000, 0x8000), kRefused},
      {"padded rows: a larger image size", edit(yuy2(64, 16), [](CMediaType&, VIDEOINFOHEADER& v) {
         // Makes 2304 bytes where a 64 x 16 frame has 2048. The sink takes rows without padding
         // only, so the mismatch is a reason to refuse.
         v.bmiHeader.biSizeImage = 72 * 16 * 2;
       }), kRefused},
      {"a sample size other than a frame", edit(yuy2(64, 16), [](CMediaType& mt, VIDEOINFOHEADER&) { mt.lSampleSize = 100; }),
       kRefused},
      {"a target rectangle of part of the frame", edit(yuy2(64, 16), [](CMediaType&, VIDEOINFOHEADER& v) {
         v.rcTarget = {0, 0, 32, 16};
       }), kRefused},
      {"a source rectangle past the frame", edit(yuy2(64, 16), [](CMediaType&, VIDEOINFOHEADER& v) {
         v.rcSource = {0, 0, 128, 16};
       }), kRefused},
      // Frame times.
      {"frame time 1", yuy2(64, 16, 1), kRefused},
      {"frame time 9999", yuy2(64, 16, 9999), kRefused},
      {"frame time over 10 s", yuy2(64, 16, 100000001), kRefused},
      {"the largest frame time", yuy2(64, 16, MAX_TIME), kRefused},
      {"a negative frame time", yuy2(64, 16, -333333), kRefused},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.what);
    const WORD code = UniqueChannelCode();
    SinkGraph g;
    const long frameBytes = static_cast<long>(r.w * r.h * 2);
    // A refused row works out to 0 bytes, so the source still gets buffers of 2048. The largest
    // accepted frame needs 8192 x 8192 x 2 = 134217728. The final false leaves the pins
    // unconnected, as the test makes the connection itself.
    ASSERT_EQ(g.Build(r.type, std::max(frameBytes, 64L * 16 * 2), code, false), S_OK);
    // Calls the sink's pin directly, so the result is the sink's own answer and not one the graph
    // manager chose after trying other ways to connect.
    const HRESULT hr = g.SinkPin()->ReceiveConnection(g.source->OutputPin(), &r.type);
    EXPECT_EQ(hr, r.expected);
    if (r.expected != S_OK) {
      ComPtr<IPin> peer;
      // A refusal has to undo the whole connection: the pin reports no peer and the bridge's name
      // does not exist.
      EXPECT_EQ(g.SinkPin()->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
      CSharedMemory probe;
      EXPECT_EQ(probe.OpenExisting(BridgeName(code).c_str()), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
      continue;
    }
    // The direct call above connected the sink's side alone. It has to be undone first, because a
    // pin that already has a peer refuses another connection.
    g.SinkPin()->Disconnect();
    // Taken: through the graph, as an upstream connects, and published as written.
    ASSERT_EQ(g.graph->ConnectDirect(g.source->OutputPin(), g.SinkPin(), &r.type), S_OK);
    LocalReader reader;
    ASSERT_EQ(reader.Open(code, 0), S_OK);
    Facts type = reader.Type();
    EXPECT_EQ(type["w"], r.w);
    EXPECT_EQ(type["h"], r.h);
    EXPECT_EQ(type["avg"], r.avg);
    EXPECT_EQ(type["image"], frameBytes);
    EXPECT_EQ(type["bits"], 16);
    EXPECT_EQ(type["comp"], kFourccYUY2);
    EXPECT_EQ(reader.Endpoint().GetStreamSize(), frameBytes);
    ASSERT_TRUE(SUCCEEDED(g.control->Run()));
    WaitForNextTick();
    // The whole frame is filled and hashed, so even the 8192 x 8192 row is checked to its last
    // byte.
    const std::vector<BYTE> bytes = FramePattern(static_cast<size_t>(frameBytes), 41);
    ASSERT_EQ(g.Push(Sample(bytes, SampleTimes::Both, 0, 333333)), S_OK);
    Facts frame;
    ASSERT_TRUE(reader.Next(frame));
    EXPECT_EQ(frame["len"], frameBytes);
    EXPECT_EQ(frame["hash"], HashOf(bytes, bytes.size()));
    g.control->Stop();
  }
}

// A sample that carries a type the sink cannot publish is refused and changes nothing: not the
// connection's type, not the section; the next plain sample is published as before.
TEST(SinkGraph, ASampleCarryingAHostileTypeChangesNothing) {
  const WORD code = UniqueChannelCode();
  SinkGraph g;
  ASSERT_EQ(g.Build(Yuy2Type(64, 16, 333333), 64 * 16 * 2, code), S_OK);
  LocalReader reader;
  ASSERT_EQ(reader.Open(code, 0), S_OK);
  ASSERT_TRUE(SUCCEEDED(g.control->Run()));
  WaitForNextTick();
  // Each differs from the connected type in one respect: an odd width, a frame time that is too
  // short, or a compression that does not match the subtype.
  const CMediaType hostile[] = {Yuy2Type(63, 16, 333333), Yuy2Type(64, 16, 1),
                                VideoType(MEDIASUBTYPE_YUY2, 64, 16, 333333, kFourccUYVY)};
  for (const CMediaType& t : hostile) {
    const std::vector<BYTE> bytes = FramePattern(64 * 16 * 2, 7);
    PushedSample s = Sample(bytes, SampleTimes::Both, 0, 333333);
    s.newType = &t;
    EXPECT_TRUE(FAILED(g.Push(s)));
    AM_MEDIA_TYPE now = {};
    // Hands out a copy whose format block belongs to the caller, hence the FreeMediaType at the
    // end of the loop.
    ASSERT_EQ(g.SinkPin()->ConnectionMediaType(&now), S_OK);
    VIDEOINFOHEADER vih;
    std::memcpy(&vih, now.pbFormat, sizeof vih);
    EXPECT_EQ(vih.bmiHeader.biWidth, 64) << "the pin's type stays";
    EXPECT_EQ(vih.bmiHeader.biCompression, kFourccYUY2);
    EXPECT_EQ(vih.AvgTimePerFrame, 333333);
    FreeMediaType(now);
  }
  // Seed 8 where the refused samples had 7, so a refused frame that had slipped into the bridge
  // would fail the hash check.
  const std::vector<BYTE> bytes = FramePattern(64 * 16 * 2, 8);
  ASSERT_EQ(g.Push(Sample(bytes, SampleTimes::Both, 0, 333333)), S_OK);
  Facts frame;
  ASSERT_TRUE(reader.Next(frame));
  EXPECT_EQ(frame["hash"], HashOf(bytes, bytes.size()));
  EXPECT_EQ(reader.Type()["w"], 64);
  g.control->Stop();
}

TEST(SinkGraph, StopPauseAndDisconnectionAsAReaderSeesThem) {
  const WORD code = UniqueChannelCode();
  SinkGraph g;
  ASSERT_EQ(g.Build(Yuy2Type(64, 16, 333333), 64 * 16 * 2, code), S_OK);
  ChildReader reader;
  Facts type;
  ASSERT_TRUE(reader.Start(code, type));
  // A connected sink already owns the bridge but marks it stopped until the graph is paused or
  // run.
  ExpectState(reader, 1, 1, "connected");

  // Pause may return S_FALSE while a renderer still waits for its first sample, so success is
  // tested and not S_OK. The bridge leaves the stopped state at once, before a frame has arrived.
  EXPECT_TRUE(SUCCEEDED(g.control->Pause()));
  ExpectState(reader, 0, 1, "paused from stopped");
  ASSERT_TRUE(SUCCEEDED(g.control->Run()));
  WaitForNextTick();
  const std::vector<BYTE> bytes = FramePattern(64 * 16 * 2, 9);
  ASSERT_EQ(g.Push(Sample(bytes, SampleTimes::None, 0, 0)), S_OK);
  std::string kind;
  Facts frame;
  ASSERT_TRUE(reader.Do(ChildReader::kRead, kind, frame));
  EXPECT_EQ(kind, "frame");
  ExpectState(reader, 0, 1, "running");
  ASSERT_TRUE(SUCCEEDED(g.control->Stop()));
  ExpectState(reader, 1, 1, "stopped");
  EXPECT_TRUE(SUCCEEDED(g.control->Pause()));
  ExpectState(reader, 0, 1, "paused again");
  ASSERT_TRUE(SUCCEEDED(g.control->Stop()));
  ExpectState(reader, 1, 1, "stopped again");

  ASSERT_EQ(g.Disconnect(), S_OK);
  // The child's handle keeps the section open after the sink has left, so it can still report that
  // it is stopped and has no owner.
  ExpectState(reader, 1, 0, "disconnected");
  EXPECT_EQ(reader.Finish(), 0);
}

TEST(SinkGraph, ReconnectionRecreatesTheSectionWithTheNewSize) {
  const WORD code = UniqueChannelCode();
  SinkGraph g;
  ASSERT_EQ(g.Build(Yuy2Type(640, 480, 333333), 640 * 480 * 2, code), S_OK);
  {
    // The scope matters: this reader has to let go before the disconnection, or its handle would
    // keep the old section and its size alive, the case of the next test.
    LocalReader reader;
    ASSERT_EQ(reader.Open(code, 0), S_OK);
    EXPECT_EQ(reader.Endpoint().GetStreamSize(), 614400);
  }
  ASSERT_EQ(g.Disconnect(), S_OK);
  CSharedMemory probe;
  // With the sink's and the reader's handles closed, the system has removed the section. The next
  // connection is therefore free to make one of 320 x 240 x 2 = 153600 bytes.
  EXPECT_EQ(probe.OpenExisting(BridgeName(code).c_str()), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));

  g.source->SetOffer(Yuy2Type(320, 240, 400000), 320 * 240 * 2);
  ASSERT_EQ(g.Connect(), S_OK);
  LocalReader reader;
  ASSERT_EQ(reader.Open(code, 0), S_OK);
  EXPECT_EQ(reader.Endpoint().GetStreamSize(), 153600);
  Facts type = reader.Type();
  EXPECT_EQ(type["w"], 320);
  EXPECT_EQ(type["h"], 240);
  EXPECT_EQ(type["avg"], 400000);
  EXPECT_EQ(DescribeState(reader.Endpoint())["owner"], 1);
}

TEST(SinkGraph, ReconnectionReclaimsTheSectionAReaderStillHolds) {
  const WORD code = UniqueChannelCode();
  SinkGraph g;
  ASSERT_EQ(g.Build(Yuy2Type(640, 480, 333333), 640 * 480 * 2, code), S_OK);
  ChildReader reader;
  Facts type;
  ASSERT_TRUE(reader.Start(code, type));
  // The child is still attached, so unlike in the test above the section and its name survive the
  // disconnection.
  ASSERT_EQ(g.Disconnect(), S_OK);
  ExpectState(reader, 1, 0, "disconnected");

  g.source->SetOffer(Yuy2Type(320, 240, 400000), 320 * 240 * 2);
  ASSERT_EQ(g.Connect(), S_OK);
  ExpectState(reader, 1, 1, "reclaimed");
  // The old layout and the old type stay, whatever the new input asks for.
  LocalReader second;
  ASSERT_EQ(second.Open(code, 0), S_OK);
  EXPECT_EQ(second.Endpoint().GetStreamSize(), 614400);
  EXPECT_EQ(second.Endpoint().GetStreamCount(), 3);
  Facts published = second.Type();
  EXPECT_EQ(published["w"], 640);
  EXPECT_EQ(published["h"], 480);
  EXPECT_EQ(published["avg"], 333333);

  // Frames of the new size go into the old blocks.
  ASSERT_TRUE(SUCCEEDED(g.control->Run()));
  WaitForNextTick();
  // 153600 bytes fit the old blocks of 614400. The frame's own length tells readers how much of
  // the block is valid, since the published type still says 640 x 480.
  const std::vector<BYTE> bytes = FramePattern(153600, 77);
  ASSERT_EQ(g.Push(Sample(bytes, SampleTimes::Both, 0, 400000)), S_OK);
  std::string kind;
  Facts frame;
  ASSERT_TRUE(reader.Do(ChildReader::kRead, kind, frame));
  ASSERT_EQ(kind, "frame");
  EXPECT_EQ(frame["len"], 153600);
  EXPECT_EQ(frame["hash"], HashOf(bytes, 153600));
  ExpectState(reader, 0, 1, "streaming after the reclaim");
  ASSERT_TRUE(SUCCEEDED(g.control->Stop()));
  EXPECT_EQ(reader.Finish(), 0);
}

TEST(SinkGraph, ATypeCarriedByASampleLeavesTheSectionAsItIs) {
  const WORD code = UniqueChannelCode();
  SinkGraph g;
  ASSERT_EQ(g.Build(Yuy2Type(64, 16, 333333), 64 * 16 * 2, code), S_OK);
  LocalReader reader;
  ASSERT_EQ(reader.Open(code, 0), S_OK);
  ASSERT_TRUE(SUCCEEDED(g.control->Run()));
  WaitForNextTick();
  const CMediaType smaller = Yuy2Type(32, 8, 200000);
  const std::vector<BYTE> bytes = FramePattern(32 * 8 * 2, 5);
  PushedSample s = Sample(bytes, SampleTimes::None, 0, 0);
  s.newType = &smaller;
  // The sink accepts the change while running, because the smaller frame of 32 x 8 x 2 = 512 bytes
  // fits the existing blocks of 2048.
  ASSERT_EQ(g.Push(s), S_OK);
  Facts frame;
  ASSERT_TRUE(reader.Next(frame));
  EXPECT_EQ(frame["len"], 512);
  EXPECT_EQ(frame["hash"], HashOf(bytes, 512));
  // The new type's duration applies from the sample that carries it.
  EXPECT_EQ(frame["stop"], 200000);

  // A reader that opens after the change still finds the first layout and type.
  LocalReader late;
  ASSERT_EQ(late.Open(code, 0), S_OK);
  EXPECT_EQ(late.Endpoint().GetStreamSize(), 64 * 16 * 2);
  EXPECT_EQ(late.Type()["w"], 64);
}

// Types carried by samples change the pin's type on the upstream thread while the application
// asks for the connection type: every copy it gets is one of the two types, whole.
TEST(SinkGraph, ConnectionTypeCopiesStayWholeWhileSamplesCarryNewTypes) {
  const WORD code = UniqueChannelCode();
  SinkGraph g;
  const CMediaType a = Yuy2Type(64, 16, 333333);
  // Differs from the first type in both width and block length, 4096 bytes against 88. A copy that
  // mixes the two therefore shows as a width that does not belong to its length.
  const CMediaType b = VideoType(MEDIASUBTYPE_YUY2, 32, 8, 333333, kFourccYUY2, 4096);
  ASSERT_EQ(g.Build(a, 64 * 16 * 2, code), S_OK);
  ASSERT_TRUE(SUCCEEDED(g.control->Run()));
  const std::vector<BYTE> bytes = FramePattern(32 * 8 * 2, 1);
  std::atomic<bool> done{false};
  std::atomic<long> whole{0}, torn{0};
  IPin* pin = g.SinkPin();
  // Plays the application: it asks for the type as fast as it can while the main thread pushes
  // samples as the upstream filter would.
  std::thread asker([&] {
    while (!done.load()) {
      AM_MEDIA_TYPE mt = {};
      if (pin->ConnectionMediaType(&mt) != S_OK) continue;
      const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
      const bool ok = vih != nullptr && ((mt.cbFormat == 88 && vih->bmiHeader.biWidth == 64) ||
                                         (mt.cbFormat == 4096 && vih->bmiHeader.biWidth == 32));
      // Picks the counter first and then increments it. The checks wait until the thread has been
      // joined, so no assertion runs on it.
      ++(ok ? whole : torn);
      FreeMediaType(mt);
    }
  });
  for (int i = 0; i < 4000; ++i) {
    PushedSample s = Sample(bytes, SampleTimes::None, 0, 0);
    // Alternating the types makes almost every sample a change of type, which gives the asking
    // thread many chances to meet one halfway.
    s.newType = (i & 1) ? &b : &a;
    const HRESULT hr = g.Push(s);
    if (hr != S_OK) {
      // Breaks out instead of asserting: a return from here would destroy a thread that has not
      // been joined, and that ends the process.
      ADD_FAILURE() << "sample " << i << ": 0x" << std::hex << hr;
      break;
    }
  }
  done = true;
  asker.join();
  // Without at least one good copy the check for torn ones would pass on a thread that never got
  // an answer.
  EXPECT_GT(whole.load(), 0);
  EXPECT_EQ(torn.load(), 0) << "torn copies of the connection type";
}

TEST(SinkGraph, ASuspendedReaderNeverHoldsUpTheWriter) {
  const WORD code = UniqueChannelCode();
  constexpr long kFrame = 64 * 16 * 2;
  SinkGraph g;
  ASSERT_EQ(g.Build(Yuy2Type(64, 16, 333333), kFrame, code), S_OK);
  ChildReader stuck;
  Facts type;
  ASSERT_TRUE(stuck.Start(code, type));
  // A second reader that keeps up, to show that frames still flow while the other one is frozen.
  LocalReader watcher;
  ASSERT_EQ(watcher.Open(code, 0), S_OK);
  ASSERT_TRUE(SUCCEEDED(g.control->Run()));
  WaitForNextTick();

  // The child takes a frame and is frozen in the middle of reading it.
  const std::vector<BYTE> first = FramePattern(kFrame, 1000);
  ASSERT_EQ(g.Push(Sample(first, SampleTimes::None, 0, 0)), S_OK);
  std::string kind;
  Facts frame;
  ASSERT_TRUE(watcher.Next(frame));  // a block a reader holds is out of reach of the others
  ASSERT_TRUE(stuck.Do(ChildReader::kHold, kind, frame));
  ASSERT_EQ(kind, "frame");
  // From here on the child can neither finish its read nor give its block back, and the process is
  // still alive, so its hold does not look like that of a dead reader.
  stuck.Process()->Suspend();

  // Far more frames than blocks: every one is committed and reaches the reader that keeps up.
  // The pushes run on a thread of their own (the upstream thread), so that a writer held up by
  // the frozen reader shows as a failure here rather than as a hung test.
  long long lastHash = 0;
  // Twelve frames have to share the blocks that are left: the bridge has three, and the frozen
  // child holds one of them.
  for (uint32_t i = 1; i <= 12; ++i) {
    SCOPED_TRACE(i);
    const std::vector<BYTE> bytes = FramePattern(kFrame, 1000 + i);
    std::future<HRESULT> pushed =
        std::async(std::launch::async, [&] { return g.Push(Sample(bytes, SampleTimes::None, 0, 0)); });
    if (pushed.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the writer waited for the frozen reader";
      // The order counts: the child must run again and release its block before the wait on the
      // push, or a writer that depends on that block would keep this test waiting too.
      stuck.Process()->Resume();
      stuck.Do(ChildReader::kRelease, kind, frame);
      g.control->Stop();
      pushed.wait();
      return;
    }
    ASSERT_EQ(pushed.get(), S_OK);
    ASSERT_TRUE(watcher.Next(frame));
    EXPECT_EQ(frame["hash"], HashOf(bytes, kFrame));
    // Frame 0 went out before the child was frozen. Untimed samples follow one another, so frame
    // 3, for instance, starts at 999999.
    EXPECT_EQ(frame["start"], static_cast<long long>(i) * 333333);
    lastHash = HashOf(bytes, kFrame);
  }

  stuck.Process()->Resume();
  ASSERT_TRUE(stuck.Do(ChildReader::kRelease, kind, frame));
  EXPECT_EQ(frame["held"], 1);
  // Whatever it missed, the child goes on with frames written while it was frozen, newest last.
  ASSERT_TRUE(stuck.Do(ChildReader::kRead, kind, frame));
  ASSERT_EQ(kind, "frame");
  // Frame 1 starts at 333333, so a smaller value would mean that the child was given the frame
  // from before the freeze again.
  EXPECT_GE(frame["start"], 333333);
  long long newest = 0;
  // Reads until the child reports something other than a frame, which leaves the hash of the last
  // one it got in newest.
  while (kind == "frame") {
    newest = frame["hash"];
    ASSERT_TRUE(stuck.Do(ChildReader::kRead, kind, frame));
    if (kind != "frame") break;
  }
  EXPECT_EQ(newest, lastHash);
  ASSERT_TRUE(SUCCEEDED(g.control->Stop()));
  EXPECT_EQ(stuck.Finish(), 0);
}

// Camera applications that are closed or crash while they copy a frame leave their blocks held.
// After three such readers the sink takes their blocks back within a few seconds, and a new
// reader gets whole frames again.
TEST(SinkGraph, BlocksOfReadersKilledMidCopyComeBack) {
  const WORD code = UniqueChannelCode();
  constexpr long kFrame = 64 * 16 * 2;
  SinkGraph g;
  ASSERT_EQ(g.Build(Yuy2Type(64, 16, 333333), kFrame, code), S_OK);
  ASSERT_TRUE(SUCCEEDED(g.control->Run()));
  uint32_t seed = 700;
  // Three readers die, as many as the bridge has blocks, so the sink can be left without a free
  // one.
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    ChildReader dying;
    Facts type;
    ASSERT_TRUE(dying.Start(code, type));
    WaitForNextTick();
    const std::vector<BYTE> bytes = FramePattern(kFrame, seed++);
    ASSERT_EQ(g.Push(Sample(bytes, SampleTimes::None, 0, 0)), S_OK);
    std::string kind;
    Facts frame;
    ASSERT_TRUE(dying.Do(ChildReader::kHold, kind, frame));
    ASSERT_EQ(kind, "frame");
    // The child is killed between taking a block and releasing it. Waiting for its end makes sure
    // that the process has really gone before the next reader starts or the recovery begins.
    dying.Process()->Kill();
    dying.Process()->Wait(10000);
  }

  LocalReader reader;
  ASSERT_EQ(reader.Open(code, 0), S_OK);
  // Frames keep coming, as from a live upstream filter; the first one that arrives must be one of
  // them, whole, and so must every one after it.
  std::vector<long long> pushed;
  bool arrived = false;
  const DWORD t0 = GetTickCount();
  while (!arrived && GetTickCount() - t0 < 10000) {
    const std::vector<BYTE> bytes = FramePattern(kFrame, seed++);
    // The push has to succeed even while there is no block to write to; the frame is then dropped
    // and the loop tries again with new bytes until ten seconds have passed.
    ASSERT_EQ(g.Push(Sample(bytes, SampleTimes::None, 0, 0)), S_OK);
    pushed.push_back(HashOf(bytes, kFrame));
    Facts frame;
    if (reader.Next(frame, 20)) {
      arrived = true;
      EXPECT_NE(std::find(pushed.begin(), pushed.end(), frame["hash"]), pushed.end()) << "a torn or old frame";
    }
  }
  ASSERT_TRUE(arrived) << "the sink publishes nothing any more";
  // Empties the bridge of frames left from the recovery. The loop below expects each read to
  // return exactly the frame just pushed, and a leftover would upset that.
  for (Facts frame; reader.Next(frame, 100);) {
    EXPECT_NE(std::find(pushed.begin(), pushed.end(), frame["hash"]), pushed.end()) << "a torn or old frame";
  }
  for (int i = 0; i < 5; ++i) {
    WaitForNextTick();
    const std::vector<BYTE> bytes = FramePattern(kFrame, seed++);
    ASSERT_EQ(g.Push(Sample(bytes, SampleTimes::None, 0, 0)), S_OK);
    Facts frame;
    ASSERT_TRUE(reader.Next(frame));
    EXPECT_EQ(frame["hash"], HashOf(bytes, kFrame)) << i;
  }
  ASSERT_TRUE(SUCCEEDED(g.control->Stop()));
}

// A process that keeps one of the bridge's mutexes locked never holds up the sink's graph: every
// sample is taken (dropped while no block can be had), Stop and Run return, and once that process
// has gone the frames reach a reader again.
TEST(SinkGraph, APeerKeepingABridgeMutexNeverHoldsUpTheGraph) {
  // One round for each of two mutexes, with a graph and a channel of its own, so that an abandoned
  // mutex from the first round has no effect on the second.
  for (const wchar_t* suffix : {L"Mutex", L"MutexStream0"}) {
    SCOPED_TRACE(std::string(suffix, suffix + wcslen(suffix)));
    const WORD code = UniqueChannelCode();
    constexpr long kFrame = 64 * 16 * 2;
    SinkGraph g;
    ASSERT_EQ(g.Build(Yuy2Type(64, 16, 333333), kFrame, code), S_OK);
    LocalReader reader;
    ASSERT_EQ(reader.Open(code, 0), S_OK);
    ASSERT_TRUE(SUCCEEDED(g.control->Run()));
    MutexKeeper keeper;
    // Started after the graph runs and the reader is open, so the steps being tested are the
    // pushes, Stop and Run, and not the setting up.
    ASSERT_TRUE(keeper.Start(code, suffix));

    // The upstream thread and then the application thread, each on a thread of its own so that a
    // wait for the peer shows as a failure here rather than as a hung test.
    const std::vector<BYTE> kept = FramePattern(kFrame, 500);
    std::future<HRESULT> pushes = std::async(std::launch::async, [&] {
      for (int i = 0; i < 5; ++i) {
        const HRESULT hr = g.Push(Sample(kept, SampleTimes::None, 0, 0));
        // Stops at the first failure and keeps its code. A dropped frame does not count as one,
        // since the sink is expected to answer S_OK for it.
        if (hr != S_OK) return hr;
      }
      return S_OK;
    });
    const bool pushed = pushes.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(pushed) << "a sample waited for the peer's mutex";
    std::future<HRESULT> stopAndRun = std::async(std::launch::async, [&] {
      const HRESULT hr = g.control->Stop();
      return FAILED(hr) ? hr : g.control->Run();
    });
    const bool stopped = stopAndRun.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(stopped) << "Stop or Run waited for the peer's mutex";
    // Comes before both get() calls: if a thread does wait for the mutex, ending its holder lets
    // the wait finish, and the test can report the failure instead of hanging.
    keeper.Kill();
    const HRESULT pushHr = pushes.get();
    const HRESULT runHr = stopAndRun.get();
    if (!pushed || !stopped) continue;
    EXPECT_EQ(pushHr, S_OK);
    EXPECT_TRUE(SUCCEEDED(runHr));

    // The peer has gone: a new frame reaches the reader (after whatever got through meanwhile).
    WaitForNextTick();
    const std::vector<BYTE> after = FramePattern(kFrame, 501);
    ASSERT_EQ(g.Push(Sample(after, SampleTimes::None, 0, 0)), S_OK);
    bool arrived = false;
    Facts frame;
    // Up to five frames with the earlier seed may still be waiting in the bridge, so several reads
    // are allowed before the new one has to show up.
    for (int i = 0; i < 8 && !arrived && reader.Next(frame); ++i) arrived = frame["hash"] == HashOf(after, kFrame);
    EXPECT_TRUE(arrived) << "no frame reaches the reader after the peer has gone";
    ASSERT_TRUE(SUCCEEDED(g.control->Stop()));
  }
}

}  // namespace

namespace {

// The pin of a filter with the given direction and name.
ComPtr<IPin> PinNamed(IBaseFilter* filter, PIN_DIRECTION dir, const wchar_t* name) {
  ComPtr<IEnumPins> pins;
  if (FAILED(filter->EnumPins(&pins))) return nullptr;
  ComPtr<IPin> pin;
  // Releases the previous pin before the next one is stored, so pins that do not match are not
  // leaked.
  while (pins->Next(1, pin.ReleaseAndGetAddressOf(), nullptr) == S_OK) {
    PIN_INFO info = {};
    if (FAILED(pin->QueryPinInfo(&info))) continue;
    // QueryPinInfo adds a reference to the filter it returns. It has to be given back for every
    // pin looked at, not just for the one that matches.
    if (info.pFilter != nullptr) info.pFilter->Release();
    if (info.dir == dir && lstrcmpW(info.achName, name) == 0) return pin;
  }
  return nullptr;
}

// Behind Wine's Smart Tee the sink gets the tee's own samples: with their times from the capture
// pin, without any from the preview pin.
TEST(SinkGraph, BehindWinesSmartTee) {
  // From the capture pin the times pass through unchanged. The preview pin's samples carry none,
  // so the sink counts from 0 in steps of the connection's duration: 0 to 333333, then 333333 to
  // 666666.
  struct Row {
    const wchar_t* teePin;
    REFERENCE_TIME expectStart[2], expectStop[2];
  } rows[] = {
      {L"Capture", {1000000, 1333333}, {1333333, 1666666}},
      {L"Preview", {0, 333333}, {333333, 666666}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << (row.teePin[0] == L'C' ? "capture" : "preview"));
    const WORD code = UniqueChannelCode();
    SinkGraph g;
    // Left unconnected so that the tee can be placed between the source and the sink.
    ASSERT_EQ(g.Build(Yuy2Type(64, 16, 333333), 64 * 16 * 2, code, false), S_OK);
    ComPtr<IBaseFilter> tee;
    ASSERT_EQ(CoCreateInstance(CLSID_SmartTee, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&tee)), S_OK);
    ASSERT_EQ(g.graph->AddFilter(tee.Get(), L"tee"), S_OK);
    ComPtr<IPin> teeIn = PinNamed(tee.Get(), PINDIR_INPUT, L"Input");
    ComPtr<IPin> teeOut = PinNamed(tee.Get(), PINDIR_OUTPUT, row.teePin);
    ASSERT_TRUE(teeIn && teeOut);
    ASSERT_EQ(g.graph->ConnectDirect(g.source->OutputPin(), teeIn.Get(), nullptr), S_OK);
    ASSERT_EQ(g.graph->ConnectDirect(teeOut.Get(), g.SinkPin(), nullptr), S_OK);

    LocalReader reader;
    ASSERT_EQ(reader.Open(code, 0), S_OK);
    EXPECT_EQ(reader.Type()["w"], 64);
    ASSERT_TRUE(SUCCEEDED(g.control->Run()));
    WaitForNextTick();
    for (int i = 0; i < 2; ++i) {
      const std::vector<BYTE> bytes = FramePattern(64 * 16 * 2, 300 + i);
      PushedSample s = Sample(bytes, SampleTimes::Both, 1000000 + i * 333333, 1333333 + i * 333333);
      s.syncPoint = true;
      ASSERT_EQ(g.Push(s), S_OK);
      Facts frame;
      ASSERT_TRUE(reader.Next(frame));
      EXPECT_EQ(frame["len"], 64 * 16 * 2);
      EXPECT_EQ(frame["hash"], HashOf(bytes, bytes.size()));
      EXPECT_EQ(frame["start"], row.expectStart[i]);
      EXPECT_EQ(frame["stop"], row.expectStop[i]);
    }
    ASSERT_TRUE(SUCCEEDED(g.control->Stop()));
    g.graph->RemoveFilter(tee.Get());
  }
}

}  // namespace

namespace {

constexpr LONG kStreamWidth = 64;
constexpr LONG kStreamHeight = 16;
constexpr long kStreamFrame = kStreamWidth * kStreamHeight * 2;
constexpr REFERENCE_TIME kStreamDuration = 200000;  // 50 frames a second
// Fifteen frames of 20 ms make a stream of 300 ms.
constexpr int kStreamFrames = 15;

// A CSourceStream pin: frames on its own streaming thread, stamped one frame period apart, then
// the end of the stream.
class CFramesPin : public CSourceStream {
 public:
  CFramesPin(HRESULT* phr, CSource* filter) : CSourceStream(L"frames pin", phr, filter, L"Out") {}

 protected:
  HRESULT GetMediaType(CMediaType* pmt) override {
    *pmt = Yuy2Type(kStreamWidth, kStreamHeight, kStreamDuration);
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* request) override {
    // Raises the request to what the pin needs but keeps larger wishes of the downstream filter.
    // An alignment of 0 is turned into 1 because an allocator does not accept 0.
    request->cBuffers = std::max<long>(request->cBuffers, 2);
    request->cbBuffer = std::max<long>(request->cbBuffer, kStreamFrame);
    if (request->cbAlign <= 0) request->cbAlign = 1;
    ALLOCATOR_PROPERTIES actual = {};
    const HRESULT hr = alloc->SetProperties(request, &actual);
    // SetProperties can succeed and still grant less than was asked for, so the size actually
    // granted decides; FillBuffer copies a whole frame without looking at the buffer's size.
    return FAILED(hr) ? hr : (actual.cbBuffer < kStreamFrame ? E_FAIL : S_OK);
  }
  HRESULT FillBuffer(IMediaSample* sample) override {
    // S_FALSE tells the base class that the stream is over; it then sends the end of stream
    // downstream and the sample is not delivered.
    if (next_ == kStreamFrames) return S_FALSE;
    BYTE* data = nullptr;
    HRESULT hr = sample->GetPointer(&data);
    if (FAILED(hr)) return hr;
    // The seed follows from the frame's index, so a reader that knows the start time can work out
    // the expected bytes.
    const std::vector<BYTE> bytes = FramePattern(kStreamFrame, 500 + next_);
    std::copy(bytes.begin(), bytes.end(), data);
    // Frame 3, for example, runs from 600000 to 800000.
    REFERENCE_TIME start = next_ * kStreamDuration;
    REFERENCE_TIME stop = start + kStreamDuration;
    sample->SetTime(&start, &stop);
    sample->SetSyncPoint(TRUE);
    sample->SetActualDataLength(kStreamFrame);
    ++next_;
    return S_OK;
  }

 private:
  // Is not set back when the streaming thread starts, so a filter object plays its frames once.
  int next_ = 0;
};

class CFramesSource : public CSource {
 public:
  static HRESULT Create(ComPtr<IBaseFilter>& out) {
    HRESULT hr = S_OK;
    // Owns the filter while its reference count is still zero. If the constructor reports an error
    // or the query fails, the filter is deleted on return.
    std::unique_ptr<CFramesSource> filter(new (std::nothrow) CFramesSource(&hr));
    if (!filter) return E_OUTOFMEMORY;
    if (FAILED(hr)) return hr;
    // Raises the count from 0 to 1, the reference that out then holds. GetAddressOf does not
    // release an earlier content, so out must come in empty.
    hr = filter->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(out.GetAddressOf()));
    if (SUCCEEDED(hr)) filter.release();  // owned by its reference count now
    return hr;
  }

 private:
  explicit CFramesSource(HRESULT* phr) : CSource(L"frames source", nullptr, GUID_NULL, phr) {
    // The pin registers itself with the filter, which deletes it.
    if (new (std::nothrow) CFramesPin(phr, this) == nullptr) *phr = E_OUTOFMEMORY;
  }
};

// A stream from our CSource on its own thread, rendered on the graph's clock at the samples'
// presentation times: a reader in another process gets frames in order, each with its own bytes
// and times, and always the last one.
TEST(SinkGraph, AStreamOnTheGraphClockFromOurPushSource) {
  const WORD code = UniqueChannelCode();
  ComPtr<IGraphBuilder> graph;
  ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&graph)), S_OK);
  ComPtr<IBaseFilter> source;
  ASSERT_EQ(CFramesSource::Create(source), S_OK);
  ComPtr<IBaseFilter> sink;
  ASSERT_EQ(CreateSink(sink, nullptr), S_OK);
  ComPtr<IKRVirtualCamera> camera;
  ASSERT_EQ(sink.As(&camera), S_OK);
  // Has to come before the connection, because the bridge gets its name from the code when the
  // pins are joined.
  ASSERT_EQ(camera->SetChannelCode(code), S_OK);
  ASSERT_EQ(graph->AddFilter(source.Get(), L"frames"), S_OK);
  ASSERT_EQ(graph->AddFilter(sink.Get(), L"sink"), S_OK);
  ComPtr<IPin> out = PinNamed(source.Get(), PINDIR_OUTPUT, L"Out");
  ComPtr<IPin> in = PinNamed(sink.Get(), PINDIR_INPUT, L"In");
  ASSERT_TRUE(out && in);
  ASSERT_EQ(graph->ConnectDirect(out.Get(), in.Get(), nullptr), S_OK);

  ChildReader reader;
  Facts type;
  // The child attaches before the stream runs, so it is there from the first frame.
  ASSERT_TRUE(reader.Start(code, type));
  EXPECT_EQ(type["avg"], kStreamDuration);
  WaitForNextTick();
  ComPtr<IMediaControl> control;
  ASSERT_EQ(graph.As(&control), S_OK);
  ASSERT_TRUE(SUCCEEDED(control->Run()));

  long long lastIndex = -1;
  int received = 0;
  for (;;) {
    std::string kind;
    Facts frame;
    ASSERT_TRUE(reader.Do(ChildReader::kRead, kind, frame));
    if (kind != "frame") break;  // nothing new for a while: the stream is over
    ++received;
    // The index is recovered from the time stamp: 600000 / 200000 = 3. The exact comparison of the
    // start below catches a stamp that is off the frame grid.
    const long long index = frame["start"] / kStreamDuration;
    SCOPED_TRACE(index);
    // Gaps are allowed, since a reader in another process may miss frames, but a repeated or older
    // one is not.
    EXPECT_GT(index, lastIndex);
    EXPECT_EQ(frame["start"], index * kStreamDuration);
    EXPECT_EQ(frame["stop"], (index + 1) * kStreamDuration);
    EXPECT_EQ(frame["flags"], SAMPLE_SYNCPOINT);
    EXPECT_EQ(frame["len"], kStreamFrame);
    EXPECT_EQ(frame["hash"], HashOf(FramePattern(kStreamFrame, static_cast<uint32_t>(500 + index)), kStreamFrame));
    lastIndex = index;
  }
  // Frame 14 has nothing after it that could overwrite it, so a reader that missed earlier ones
  // must still get this one.
  EXPECT_EQ(lastIndex, kStreamFrames - 1);
  EXPECT_GE(received, 1);
  ComPtr<IMediaEvent> events;
  ASSERT_EQ(graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(events.GetAddressOf())), S_OK);
  long eventCode = 0;
  // The graph signals completion once the sink has passed on the end of the stream, so this also
  // checks that the sink reports its end.
  EXPECT_EQ(events->WaitForCompletion(10000, &eventCode), S_OK);
  EXPECT_EQ(eventCode, EC_COMPLETE);
  ASSERT_TRUE(SUCCEEDED(control->Stop()));
  EXPECT_EQ(reader.Finish(), 0);
  graph->RemoveFilter(source.Get());
  graph->RemoveFilter(sink.Get());
}

}  // namespace

namespace {

// A kernel object of another kind under the bridge's name: the section cannot be created, and the
// connection fails with the reason instead of leaving a connected sink without a bridge.
TEST(SinkGraph, AConnectionWhoseSectionCannotBeMadeFails) {
  const WORD code = UniqueChannelCode();
  SinkGraph g;
  ASSERT_EQ(g.Build(Yuy2Type(64, 16, 333333), 64 * 16 * 2, code, false), S_OK);
  // Events and sections share one namespace for kernel objects. With an event holding the name,
  // creating the section fails with ERROR_INVALID_HANDLE, the code expected from Connect.
  HANDLE squatter = CreateEventW(nullptr, TRUE, FALSE, BridgeName(code).c_str());
  ASSERT_NE(squatter, nullptr);
  const HRESULT hr = g.Connect();
  EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
  ComPtr<IPin> peer;
  EXPECT_EQ(g.SinkPin()->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
  // Closing the sole handle frees the name. The same graph is then connected again, which shows
  // that the failed attempt left nothing behind in the sink or the source.
  CloseHandle(squatter);

  ASSERT_EQ(g.Connect(), S_OK);
  LocalReader reader;
  EXPECT_EQ(reader.Open(code, 0), S_OK);
}

}  // namespace
