// The sink called directly, where a graph cannot reach: the type checks, the connection's refusals
// and the rendering of samples whose times, lengths and pointers no allocator would produce.
#include <gtest/gtest.h>

#include <climits>

#include "dshow_test_support.h"
#include "fake_sample.h"
#include "sink_test_util.h"

using namespace sinktest;
using kb::test::CountingUnknown;

namespace {

// Drives a sink by direct calls and compares what it publishes with what a LocalReader on the same
// channel sees. A type is recorded first, ConnectDirect then sets the channel code and completes
// the connection with no peer, and after that the reader can open the bridge. The fixtures build
// on each other: this one creates the sink, and the rendering one also connects it and opens the
// reader. Successful connections take their codes from UniqueChannelCode, so the tests do not meet
// in one section.
class SinkDirect : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CreateSink(filter, &sink), S_OK); }
  ComPtr<IBaseFilter> filter;
  // Holds no reference of its own: it points at the object that filter keeps alive and must not be
  // used after filter lets go.
  CVCameraSink* sink = nullptr;
};

TEST(SinkCreate, NullResultPointerCreatesNothing) {
  // The base classes count their live objects, so comparing the count before and after shows a
  // leaked sink even though the call returned null.
  const LONG before = CBaseObject::ObjectsActive();
  EXPECT_EQ(CVCameraSink::CreateInstance(nullptr, nullptr), nullptr);
  EXPECT_EQ(CBaseObject::ObjectsActive(), before);
}

TEST_F(SinkDirect, IdentityAndControlInterface) {
  CLSID clsid = {};
  EXPECT_EQ(filter->GetClassID(&clsid), S_OK);
  EXPECT_TRUE(IsEqualGUID(clsid, CLSID_VCameraSink));
  ComPtr<IPin> pin;
  EXPECT_EQ(filter->FindPin(L"In", &pin), S_OK);

  ComPtr<IKRVirtualCamera> camera;
  ASSERT_EQ(filter.As(&camera), S_OK);
  // The control interface shares the filter's own reference count.
  const ULONG viaFilter = filter->AddRef();
  EXPECT_EQ(camera->AddRef(), viaFilter + 1);
  EXPECT_EQ(camera->Release(), viaFilter);
  // Gives back the reference taken for viaFilter. The camera's AddRef and Release already
  // cancelled each other, so the count is back to what the ComPtrs hold.
  filter->Release();
  ComPtr<IBaseFilter> back;
  EXPECT_EQ(camera.As(&back), S_OK);
  EXPECT_EQ(back.Get(), filter.Get());
  EXPECT_EQ(camera->Reserved(), S_OK);
  EXPECT_EQ(camera->SetChannelCode(0x0037), S_OK);
}

TEST(SinkCreate, AnAggregatedSinkHandsItsControlInterfaceToTheOwner) {
  const LONG before = CBaseObject::ObjectsActive();
  // Its count stands at 1 for the owner itself, so the values checked below are 1 plus the
  // references that came through the control interface.
  CountingUnknown outer;
  HRESULT hr = S_OK;
  CUnknown* inner = CVCameraSink::CreateInstance(&outer, &hr);
  ASSERT_NE(inner, nullptr);
  ASSERT_EQ(hr, S_OK);
  inner->NonDelegatingAddRef();  // the owner's reference on its inner object

  IKRVirtualCamera* camera = nullptr;
  // The non-delegating query reaches the sink itself; the ordinary one would be passed on to
  // outer. The interface it returns counts on the outer object, which takes refs from 1 to 2.
  ASSERT_EQ(inner->NonDelegatingQueryInterface(IID_IKRVirtualCamera, reinterpret_cast<void**>(&camera)), S_OK);
  EXPECT_EQ(outer.refs, 2);
  camera->AddRef();
  EXPECT_EQ(outer.refs, 3);
  IUnknown* viaCamera = nullptr;
  EXPECT_EQ(camera->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&viaCamera)), S_OK);
  EXPECT_EQ(viaCamera, static_cast<IUnknown*>(&outer));
  EXPECT_EQ(outer.queries, 1);
  // At this point refs is 4: the owner, the query for the camera, the extra AddRef and the query
  // for IUnknown. These three releases must bring it back to 1.
  viaCamera->Release();
  camera->Release();
  camera->Release();
  EXPECT_EQ(outer.refs, 1);
  // Drops the one reference that belongs to the inner object itself, which destroys the sink; the
  // object count then has to match the value taken at the start.
  inner->NonDelegatingRelease();
  EXPECT_EQ(CBaseObject::ObjectsActive(), before);
}

// The no-format, FORMAT_VideoInfo2 and audio types start as acceptable YUY2 and have one property
// changed, so a wrong answer points to one check. A null type is told apart from a bad one by
// E_POINTER.
TEST_F(SinkDirect, CheckMediaTypeAcceptsOnlyYuy2VideoInfo) {
  CMediaType noFormat = Yuy2Type(640, 480, 0);
  noFormat.ResetFormatBuffer();
  CMediaType info2 = Yuy2Type(640, 480, 0);
  info2.formattype = FORMAT_VideoInfo2;
  CMediaType audio = Yuy2Type(640, 480, 0);
  audio.majortype = MEDIATYPE_Audio;
  CMediaType rgb = VideoType(MEDIASUBTYPE_RGB24, 640, 480, 0, BI_RGB);
  struct Row {
    const char* what;
    const CMediaType* type;
    HRESULT expected;
  } rows[] = {
      {"null", nullptr, E_POINTER},
      {"audio", &audio, VFW_E_TYPE_NOT_ACCEPTED},
      {"no format block", &noFormat, VFW_E_TYPE_NOT_ACCEPTED},
      {"RGB24", &rgb, VFW_E_TYPE_NOT_ACCEPTED},
      {"FORMAT_VideoInfo2", &info2, VFW_E_TYPE_NOT_ACCEPTED},
  };
  for (const Row& row : rows) EXPECT_EQ(sink->CheckMediaType(row.type), row.expected) << row.what;

  // The bitmap header is not looked at here.
  const CMediaType uyvyInYuy2 = VideoType(MEDIASUBTYPE_YUY2, 640, 480, 0, kFourccUYVY);
  const CMediaType yuyv = VideoType(MEDIASUBTYPE_YUYV, 640, 480, 0, kFourccYUYV);
  // Forty bytes are too few for a VIDEOINFOHEADER, yet the type passes here. The block's length
  // and compression are judged in SetMediaType, whose test below refuses both a short block and a
  // UYVY header.
  const CMediaType shortBlock = VideoType(MEDIASUBTYPE_YUY2, 640, 480, 0, kFourccYUY2, 40);
  EXPECT_EQ(sink->CheckMediaType(&uyvyInYuy2), S_OK);
  EXPECT_EQ(sink->CheckMediaType(&yuyv), S_OK);
  EXPECT_EQ(sink->CheckMediaType(&shortBlock), S_OK);
}

// Connects the sink directly (no pin peer) under a channel code of this test.
HRESULT ConnectDirect(CVCameraSink* sink, WORD code) {
  // The code has to be in place first, because CompleteConnect makes the bridge under the name
  // derived from it. The first failure is returned, so a caller sees one result for both steps.
  HRESULT hr = sink->SetChannelCode(code);
  return FAILED(hr) ? hr : sink->CompleteConnect(nullptr);
}

TEST_F(SinkDirect, SetMediaTypeRefusesWhatItCannotRecord) {
  // Its size and duration differ from those of the types refused below, so a refused type that was
  // partly stored would show in the published values.
  const CMediaType good = Yuy2Type(64, 16, 400000);
  ASSERT_EQ(sink->SetMediaType(&good), S_OK);

  CMediaType noFormat = Yuy2Type(32, 8, 0);
  noFormat.ResetFormatBuffer();
  // INT_MIN has a row of its own because its absolute value does not fit a signed 32-bit integer.
  // The last two rows test the frame size: 65536 x 32768 x 2 wraps to 0 in 32 bits, while 46341 x
  // 23171 x 2 = 2147534622 still fits unsigned but not signed arithmetic.
  const CMediaType rows[] = {
      VideoType(MEDIASUBTYPE_YUY2, 32, 8, 100000, kFourccUYVY),
      VideoType(MEDIASUBTYPE_YUY2, 32, 8, 100000, kFourccYUY2, sizeof(VIDEOINFOHEADER) - 1),
      Yuy2Type(0, 8, 100000),
      Yuy2Type(-32, 8, 100000),
      Yuy2Type(32, 0, 100000),
      Yuy2Type(32, INT_MIN, 100000),
      Yuy2Type(0x10000, 0x8000, 100000),  // 2^32 bytes: beyond 32-bit arithmetic
      Yuy2Type(46341, 23171, 100000),     // just above 2^31 - 1 bytes
  };
  // Runs parallel to rows and is read by the same index, so a new row needs its entry here too.
  const HRESULT expected[] = {VFW_E_TYPE_NOT_ACCEPTED, VFW_E_TYPE_NOT_ACCEPTED, VFW_E_TYPE_NOT_ACCEPTED,
                              VFW_E_TYPE_NOT_ACCEPTED, VFW_E_TYPE_NOT_ACCEPTED, VFW_E_TYPE_NOT_ACCEPTED,
                              VFW_E_TYPE_NOT_ACCEPTED, VFW_E_TYPE_NOT_ACCEPTED};
  EXPECT_EQ(sink->SetMediaType(nullptr), VFW_E_INVALIDMEDIATYPE);
  EXPECT_EQ(sink->SetMediaType(&noFormat), VFW_E_INVALIDMEDIATYPE);
  for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(sink->SetMediaType(&rows[i]), expected[i]) << "row " << i;

  // None of the refused types left a trace: the good one is what the connection publishes.
  const WORD code = UniqueChannelCode();
  ASSERT_EQ(ConnectDirect(sink, code), S_OK);
  LocalReader reader;
  ASSERT_EQ(reader.Open(code), S_OK);
  Facts type = reader.Type();
  EXPECT_EQ(type["w"], 64);
  EXPECT_EQ(type["h"], 16);
  EXPECT_EQ(type["avg"], 400000);
  EXPECT_EQ(reader.Endpoint().GetStreamSize(), 64 * 16 * 2);
  EXPECT_EQ(sink->BreakConnect(), S_FALSE);  // no pin connection; the bridge is closed all the same
  // The reader still has the section mapped after the sink closed its side, which is why the
  // missing owner can be observed.
  EXPECT_EQ(DescribeState(reader.Endpoint())["owner"], 0);
}

TEST_F(SinkDirect, AvgTimePerFrameZeroKeepsThePreviousDuration) {
  const CMediaType timed = Yuy2Type(32, 8, 400000);
  const CMediaType untimed = Yuy2Type(48, 8, 0);
  ASSERT_EQ(sink->SetMediaType(&timed), S_OK);
  // The width of 48 proves that this second type was recorded, while the duration of 400000 can
  // only come from the first one.
  ASSERT_EQ(sink->SetMediaType(&untimed), S_OK);
  const WORD code = UniqueChannelCode();
  ASSERT_EQ(ConnectDirect(sink, code), S_OK);
  LocalReader reader;
  ASSERT_EQ(reader.Open(code), S_OK);
  Facts type = reader.Type();
  EXPECT_EQ(type["w"], 48);
  EXPECT_EQ(type["avg"], 400000);
}

TEST_F(SinkDirect, ConnectionRefusalsCreateNothing) {
  // No type recorded yet.
  const WORD code = UniqueChannelCode();
  // The channel code is good here, so the refusal comes from the missing type. The probe then
  // shows that the failure came before a section was made.
  EXPECT_EQ(ConnectDirect(sink, code), VFW_E_INVALIDMEDIATYPE);
  CSharedMemory probe;
  EXPECT_EQ(probe.OpenExisting(BridgeName(code).c_str()), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));

  // Codes that cannot begin a kernel object name: the empty name, the namespace separator, control
  // characters, lone surrogates and noncharacters. None of them makes a section.
  const CMediaType type = Yuy2Type(32, 8, 333333);
  ASSERT_EQ(sink->SetMediaType(&type), S_OK);
  const WORD refused[] = {0x0000, L'\\', 0x0001, 0x001F, 0x007F, 0x0085, 0xD800, 0xDBFF, 0xDC00, 0xDFFF,
                          0xFDD0, 0xFFFE, 0xFFFF};
  for (const WORD bad : refused) {
    EXPECT_EQ(ConnectDirect(sink, bad), HRESULT_FROM_WIN32(ERROR_INVALID_NAME)) << std::hex << bad;
    CSharedMemory none;
    EXPECT_TRUE(FAILED(none.OpenExisting(BridgeName(bad).c_str()))) << std::hex << bad;
  }

  // A good code afterwards connects as usual.
  const WORD good = UniqueChannelCode();
  ASSERT_EQ(ConnectDirect(sink, good), S_OK);
  LocalReader reader;
  EXPECT_EQ(reader.Open(good, 0), S_OK);
}

TEST(SinkCreate, DestroyingAConnectedSinkLetsItsReadersSeeTheOwnerGone) {
  const WORD code = UniqueChannelCode();
  // Declared outside the inner scope so that it outlives the sink: its mapping keeps the section
  // alive after the sink is destroyed without a BreakConnect.
  LocalReader reader;
  {
    ComPtr<IBaseFilter> filter;
    CVCameraSink* sink = nullptr;
    ASSERT_EQ(CreateSink(filter, &sink), S_OK);
    const CMediaType type = Yuy2Type(32, 8, 333333);
    ASSERT_EQ(sink->SetMediaType(&type), S_OK);
    ASSERT_EQ(ConnectDirect(sink, code), S_OK);
    ASSERT_EQ(reader.Open(code, 0), S_OK);
    EXPECT_EQ(DescribeState(reader.Endpoint())["owner"], 1);
  }
  Facts state = DescribeState(reader.Endpoint());
  EXPECT_EQ(state["open"], 1);
  EXPECT_EQ(state["stopped"], 1);
  EXPECT_EQ(state["owner"], 0);
}

// Frames of a 16 x 4 input (blocks of 128 bytes) rendered one by one, each checked by a reader.
class SinkRender : public SinkDirect {
 protected:
  // Two bytes a pixel give 128 bytes, the most that one frame can carry through this bridge.
  static constexpr long kBlock = 16 * 4 * 2;
  void SetUp() override {
    SinkDirect::SetUp();
    const CMediaType type = Yuy2Type(16, 4, 333333);
    ASSERT_EQ(sink->SetMediaType(&type), S_OK);
    const WORD code = UniqueChannelCode();
    ASSERT_EQ(ConnectDirect(sink, code), S_OK);
    ASSERT_EQ(reader.Open(code), S_OK);
    WaitForNextTick();
  }
  LocalReader reader;
};

// One sample and the frame expected from it. The rows run in order on one sink, so the expected
// times of an untimed row depend on the row before it.
struct RenderRow {
  const char* what;
  long bufferBytes, size, actual;
  HRESULT timeResult;
  REFERENCE_TIME start, stop;
  bool sync, preroll, discontinuity, pointerFails;
  // Expected frame; written = -1: no frame reaches the bridge.
  long written;
  REFERENCE_TIME expectStart, expectStop;
  uint16_t expectFlags;
};

TEST_F(SinkRender, TimesLengthsAndFlagsOfEverySample) {
  // A missing stop is the start plus 333333, and a missing start is the previous stop: 1000000
  // leads to 1333333, then 1666666, then 1999999. Samples that are not written still move this
  // time on, so the row after the one without a pointer starts at 30 and stops at 333363. The sum
  // is capped at MAX_TIME. Flags add up from 1 for a sync point, 2 for preroll and 4 for a
  // discontinuity.
  const RenderRow rows[] = {
      {"both times", 128, 128, 128, S_OK, 100, 200, true, false, false, false, 128, 100, 200, 0x1},
      {"start only", 128, 128, 128, VFW_S_NO_STOP_TIME, 1000000, 0, false, true, false, false, 128, 1000000,
       1333333, 0x2},
      {"no times", 128, 128, 96, VFW_E_SAMPLE_TIME_NOT_SET, 0, 0, false, false, true, false, 96, 1333333,
       1666666, 0x4},
      {"no times again", 128, 128, 128, VFW_E_SAMPLE_TIME_NOT_SET, 0, 0, true, true, true, false, 128, 1666666,
       1999999, 0x7},
      {"length 0", 100, 100, 0, S_OK, 5, 6, false, false, false, false, 100, 5, 6, 0},
      {"length above size", 100, 100, 120, S_OK, 7, 8, false, false, false, false, 100, 7, 8, 0},
      {"negative length", 64, 64, -5, S_OK, 9, 10, false, false, false, false, 64, 9, 10, 0},
      {"longer than the block", 256, 256, 200, S_OK, 11, 12, false, false, false, false, kBlock, 11, 12, 0},
      {"no pointer", 128, 128, 128, S_OK, 20, 30, false, false, false, true, -1, 0, 0, 0},
      {"after a dropped frame", 128, 128, 128, VFW_E_SAMPLE_TIME_NOT_SET, 0, 0, false, false, false, false, 128,
       30, 333363, 0},
      {"no bytes at all", 0, 0, 0, S_OK, 40, 50, false, false, false, false, -1, 0, 0, 0},
      {"after an empty sample", 128, 128, 128, VFW_E_SAMPLE_TIME_NOT_SET, 0, 0, false, false, false, false, 128,
       50, 333383, 0},
      {"start at the end of time", 128, 128, 128, VFW_S_NO_STOP_TIME, MAX_TIME - 10, 0, false, false, false, false,
       128, MAX_TIME - 10, MAX_TIME, 0},
      {"untimed after the end of time", 128, 128, 128, VFW_E_SAMPLE_TIME_NOT_SET, 0, 0, false, false, false, false,
       128, MAX_TIME, MAX_TIME, 0},
  };
  uint32_t seed = 1;
  for (const RenderRow& row : rows) {
    SCOPED_TRACE(row.what);
    FakeSample sample;
    // A new seed for each row gives its bytes their own hash, so a frame left from an earlier row
    // cannot pass for this one.
    sample.buffer = FramePattern(static_cast<size_t>(row.bufferBytes), seed++);
    sample.size = row.size;
    // The actual length counts when it lies between 1 and size; otherwise size takes its place, so
    // 0 and 120 of 100 both give 100 and -5 of 64 gives 64. The block then limits the result: 200
    // bytes become 128.
    sample.actual = row.actual;
    sample.timeResult = row.timeResult;
    sample.start = row.start;
    sample.stop = row.stop;
    sample.syncPoint = row.sync;
    sample.preroll = row.preroll;
    sample.discontinuity = row.discontinuity;
    sample.pointerFails = row.pointerFails;
    // Samples that cannot be written also return S_OK, so a bad sample does not end the stream for
    // the upstream filter.
    EXPECT_EQ(sink->DoRenderSample(&sample), S_OK);
    EXPECT_EQ(sample.Refs(), 1);  // the sink keeps no reference
    Facts frame;
    if (row.written < 0) {
      EXPECT_FALSE(reader.Next(frame, 100));
      continue;
    }
    ASSERT_TRUE(reader.Next(frame));
    EXPECT_EQ(frame["len"], row.written);
    EXPECT_EQ(frame["start"], row.expectStart);
    EXPECT_EQ(frame["stop"], row.expectStop);
    EXPECT_EQ(frame["flags"], row.expectFlags);
    // Hashes just the bytes expected in the bridge: for the row longer than the block, the first
    // 128 of its 256.
    EXPECT_EQ(frame["hash"], static_cast<long long>(Fnv1a(sample.buffer.data(), static_cast<size_t>(row.written))));
  }
}

TEST_F(SinkRender, PauseFromStoppedRestartsUntimedSamplesAtZero) {
  FakeSample sample;
  sample.buffer = FramePattern(kBlock, 7);
  sample.size = sample.actual = kBlock;
  sample.timeResult = VFW_S_NO_STOP_TIME;
  sample.start = 5000000;
  // Moves the running time to 5333333, so that the restart at zero after Pause can be told from a
  // sink that had not moved at all.
  ASSERT_EQ(sink->DoRenderSample(&sample), S_OK);
  Facts frame;
  ASSERT_TRUE(reader.Next(frame));
  EXPECT_EQ(frame["stop"], 5333333);

  ASSERT_TRUE(SUCCEEDED(sink->Pause()));
  // The start field keeps its 5000000, but with this result GetTime does not hand it out, so the
  // sink has to supply the times itself.
  sample.timeResult = VFW_E_SAMPLE_TIME_NOT_SET;
  for (REFERENCE_TIME expected : {0LL, 333333LL}) {
    ASSERT_EQ(sink->DoRenderSample(&sample), S_OK);
    ASSERT_TRUE(reader.Next(frame));
    EXPECT_EQ(frame["start"], expected);
    EXPECT_EQ(frame["stop"], expected + 333333);
  }
  // A pause out of the paused state changes nothing.
  ASSERT_TRUE(SUCCEEDED(sink->Pause()));
  ASSERT_EQ(sink->DoRenderSample(&sample), S_OK);
  ASSERT_TRUE(reader.Next(frame));
  EXPECT_EQ(frame["start"], 666666);
  EXPECT_EQ(sink->Stop(), S_OK);
  EXPECT_EQ(DescribeState(reader.Endpoint())["stopped"], 1);
  // A flush starts untimed samples at zero too.
  EXPECT_EQ(sink->BeginFlush(), S_OK);
  EXPECT_EQ(sink->EndFlush(), S_OK);
  ASSERT_EQ(sink->DoRenderSample(&sample), S_OK);
  ASSERT_TRUE(reader.Next(frame));
  EXPECT_EQ(frame["start"], 0);
}

}  // namespace
