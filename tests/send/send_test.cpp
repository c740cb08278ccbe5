// The sender library as a program uses it: the bridge it creates is the sink's for the same
// YUY2 input, frames reach a reader converted exactly, bad input changes nothing, a live owner
// keeps its channel, a dead one's channel is taken over.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "kb/platform/section.h"
#include "kestrune/bridge_send.h"
#include "send_test_util.h"

using namespace sendtest;
using kb::convert::SendFormat;

namespace {

struct SenderPtr {
  kb_sender* p = nullptr;
  ~SenderPtr() { kb_sender_free(p); }
};

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// The section that a sink connected to a 640 x 480 YUY2 input at 30000/1001 frames a second
// creates, byte for byte where the layout says.
TEST(Sender, PublishesTheSinksSectionForTheSameInput) {
  const uint16_t code = UniqueCode();
  SenderPtr s;
  ASSERT_EQ(kb_sender_open(code, 640, 480, 30000, 1001, &s.p), KB_SEND_OK);
  kb::platform::NamedSection raw;
  ASSERT_EQ(raw.OpenExisting(BridgeName(code).c_str()), ERROR_SUCCESS);
  ASSERT_EQ(raw.Map(), ERROR_SUCCESS);
  ASSERT_GE(raw.MappedSize(), 1843536u);
  const uint8_t* b = static_cast<const uint8_t*>(raw.Data());
  SharedSectionHeader h;
  std::memcpy(&h, b, sizeof h);
  EXPECT_EQ(h.streamCount, 3);
  EXPECT_EQ(h.streamSize, 614400);
  EXPECT_EQ(h.formatSize, 176);
  EXPECT_EQ(h.ownerPresent, 1);
  EXPECT_EQ(h.multiReader, 1);
  EXPECT_EQ(h.sectionFlags, SECTION_STOPPED);  // until the first frame, as the sink's
  EXPECT_EQ(h.readerCount, 0);
  const uint8_t* mt = b + 40;
  const uint8_t video[16] = {0x76, 0x69, 0x64, 0x73, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
  const uint8_t yuy2[16] = {0x59, 0x55, 0x59, 0x32, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
  const uint8_t videoInfo[16] = {0x80, 0x9F, 0x58, 0x05, 0x56, 0xC3, 0xCE, 0x11, 0xBF, 0x01, 0, 0xAA, 0, 0x55, 0x59, 0x5A};
  EXPECT_EQ(std::memcmp(mt, video, 16), 0);
  EXPECT_EQ(std::memcmp(mt + 16, yuy2, 16), 0);
  EXPECT_EQ(Le32(mt + 32), 0u);  // bFixedSizeSamples
  EXPECT_EQ(Le32(mt + 36), 0u);  // bTemporalCompression
  EXPECT_EQ(Le32(mt + 40), 614400u);
  EXPECT_EQ(std::memcmp(mt + 44, videoInfo, 16), 0);
  EXPECT_EQ(Le32(mt + 72), 88u);
  const uint8_t* vih = mt + 88;
  std::vector<uint8_t> want(88, 0);
  const int64_t duration = 333667;  // 10^7 x 1001 / 30000, rounded
  std::memcpy(&want[40], &duration, 8);
  const uint32_t fields[] = {40, 640, 480};
  std::memcpy(&want[48], fields, 12);
  want[60] = 1, want[62] = 16;
  const uint32_t tail[] = {0x32595559, 614400};
  std::memcpy(&want[64], tail, 8);
  EXPECT_EQ(std::vector<uint8_t>(vih, vih + 88), want);
  int64_t d = 0;
  EXPECT_EQ(kb_sender_frame_duration(s.p, &d), KB_SEND_OK);
  EXPECT_EQ(d, duration);
}

// Each format, top-down and bottom-up, reaches a reader as the reference conversion of it, with
// the frame's times and the sync-point flag.
TEST(Sender, FramesReachAReaderConvertedExactly) {
  const uint16_t code = UniqueCode();
  const int w = 66, h = 5;
  SenderPtr s;
  ASSERT_EQ(kb_sender_open(code, w, h, 25, 1, &s.p), KB_SEND_OK);
  Reader reader;
  ASSERT_TRUE(reader.Open(code));
  const struct {
    int32_t format;
    SendFormat as;
    int bpp;
  } cases[] = {{KB_SEND_BGRA, SendFormat::kBGRA, 4}, {KB_SEND_BGRX, SendFormat::kBGRA, 4},
               {KB_SEND_RGBA, SendFormat::kRGBA, 4}, {KB_SEND_BGR24, SendFormat::kBGR24, 3},
               {KB_SEND_RGB24, SendFormat::kRGB24, 3},
               {KB_SEND_YUY2, SendFormat::kYUY2, 2}, {KB_SEND_UYVY, SendFormat::kUYVY, 2}};
  int64_t n = 0;
  for (const auto& c : cases) {
    for (bool bottomUp : {false, true}) {
      SCOPED_TRACE(testing::Message() << "format " << c.format << (bottomUp ? " bottom-up" : " top-down"));
      const int pitch = w * c.bpp + 3;
      const std::vector<uint8_t> pic = Pattern(static_cast<size_t>(pitch) * h, static_cast<uint32_t>(n));
      const uint8_t* top = bottomUp ? pic.data() + (h - 1) * pitch : pic.data();
      const std::vector<uint8_t> want = Expected(c.as, top, bottomUp ? -pitch : pitch, w, h);
      ASSERT_EQ(kb_sender_send(s.p, pic.data(), c.format, bottomUp ? -pitch : pitch, KB_SEND_TIME_AUTO), KB_SEND_OK);
      Frame f;
      ASSERT_TRUE(reader.Next(f));
      EXPECT_EQ(f.bytes, want);
      EXPECT_EQ(f.start, n * 400000);
      EXPECT_EQ(f.stop, (n + 1) * 400000);
      EXPECT_EQ(f.flags, SAMPLE_SYNCPOINT);
      ++n;
    }
  }
  // A timestamp of the caller's own.
  const std::vector<uint8_t> yuy2 = Pattern(static_cast<size_t>(w) * h * 2, 99);
  ASSERT_EQ(kb_sender_send(s.p, yuy2.data(), KB_SEND_YUY2, w * 2, 123456789), KB_SEND_OK);
  Frame f;
  ASSERT_TRUE(reader.Next(f));
  EXPECT_EQ(f.bytes, yuy2);
  EXPECT_EQ(f.start, 123456789);
  EXPECT_EQ(f.stop, 123456789 + 400000);
}

TEST(Sender, PlanarPicturesInOneBufferOrPlaneByPlane) {
  const uint16_t code = UniqueCode();
  const int w = 36, h = 7, stride = 40;  // chroma rows: 4
  SenderPtr s;
  ASSERT_EQ(kb_sender_open(code, w, h, 30, 1, &s.p), KB_SEND_OK);
  Reader reader;
  ASSERT_TRUE(reader.Open(code));
  // NV12 and I420 in one buffer: luma rows, then the chroma planes.
  const std::vector<uint8_t> buf = Pattern(static_cast<size_t>(stride) * h + stride * 4, 7);
  for (int32_t format : {KB_SEND_NV12, KB_SEND_I420}) {
    kb::convert::SourcePlanes src;
    src.row[0] = buf.data(), src.step[0] = stride;
    src.row[1] = buf.data() + stride * h;
    if (format == KB_SEND_NV12) {
      src.step[1] = stride;
    } else {
      src.step[1] = src.step[2] = stride / 2;
      src.row[2] = src.row[1] + (stride / 2) * 4;
    }
    const SendFormat as = format == KB_SEND_NV12 ? SendFormat::kNV12 : SendFormat::kI420;
    std::vector<uint8_t> want(static_cast<size_t>(w) * h * 2);
    kb::convert::ToYUY2RoutinesFor(kb::tovix::SimdPath::kPlain)->frame[static_cast<int>(as)](src, want.data(), w, h);
    ASSERT_EQ(kb_sender_send(s.p, buf.data(), format, stride, KB_SEND_TIME_AUTO), KB_SEND_OK);
    Frame f;
    ASSERT_TRUE(reader.Next(f));
    EXPECT_EQ(f.bytes, want) << format;
    // The same planes handed over one by one, each copied into a buffer of its own bottom row
    // first and given with a negative stride.
    std::vector<uint8_t> flipped[3];
    const void* planes[3] = {};
    int32_t strides[3] = {};
    for (int p = 0; p < (format == KB_SEND_NV12 ? 2 : 3); ++p) {
      const int rows = p == 0 ? h : 4;
      const size_t pitch = static_cast<size_t>(src.step[p]);
      flipped[p].resize(pitch * rows);
      for (int r = 0; r < rows; ++r) std::memcpy(&flipped[p][(rows - 1 - r) * pitch], src.row[p] + r * pitch, pitch);
      planes[p] = flipped[p].data();
      strides[p] = -static_cast<int32_t>(pitch);
    }
    ASSERT_EQ(kb_sender_send_planes(s.p, planes, strides, format, KB_SEND_TIME_AUTO), KB_SEND_OK);
    ASSERT_TRUE(reader.Next(f));
    EXPECT_EQ(f.bytes, want) << format;
    // And the whole buffer bottom-up: each plane in its place, bottom row first.
    std::vector<uint8_t> whole;
    for (int p = 0; p < (format == KB_SEND_NV12 ? 2 : 3); ++p) whole.insert(whole.end(), flipped[p].begin(), flipped[p].end());
    ASSERT_EQ(kb_sender_send(s.p, whole.data(), format, -stride, KB_SEND_TIME_AUTO), KB_SEND_OK);
    ASSERT_TRUE(reader.Next(f));
    EXPECT_EQ(f.bytes, want) << format;
  }
}

// Each bad call returns its code and publishes nothing; a good frame still goes through after.
TEST(Sender, BadInputIsRefusedAndTheChannelGoesOn) {
  kb_sender* none = reinterpret_cast<kb_sender*>(0x1);
  EXPECT_EQ(kb_sender_open(0x30, 64, 48, 30, 1, nullptr), KB_SEND_E_NULL);
  const struct {
    uint16_t code;
    int32_t w, h, num, den;
    int result;
  } opens[] = {
      {0, 64, 48, 30, 1, KB_SEND_E_CHANNEL},       {L'\\', 64, 48, 30, 1, KB_SEND_E_CHANNEL},
      {0xE7FF, 0, 48, 30, 1, KB_SEND_E_SIZE},      {0xE7FF, 64, 0, 30, 1, KB_SEND_E_SIZE},
      {0xE7FF, -2, 48, 30, 1, KB_SEND_E_SIZE},     {0xE7FF, 65536, 32768, 30, 1, KB_SEND_E_SIZE},
      {0xE7FF, 63, 48, 30, 1, KB_SEND_E_ODD_WIDTH}, {0xE7FF, 64, 48, 0, 1, KB_SEND_E_RATE},
      {0xE7FF, 64, 48, 30, 0, KB_SEND_E_RATE},     {0xE7FF, 64, 48, INT32_MAX, 1, KB_SEND_E_RATE},
  };
  for (const auto& o : opens) {
    none = reinterpret_cast<kb_sender*>(0x1);
    EXPECT_EQ(kb_sender_open(o.code, o.w, o.h, o.num, o.den, &none), o.result) << o.w << "x" << o.h;
    EXPECT_EQ(none, nullptr);
  }

  const uint16_t code = UniqueCode();
  const int w = 64, h = 4;
  SenderPtr s;
  ASSERT_EQ(kb_sender_open(code, w, h, 30, 1, &s.p), KB_SEND_OK);
  Reader reader;
  ASSERT_TRUE(reader.Open(code));
  const std::vector<uint8_t> pic = Pattern(static_cast<size_t>(w) * h * 4, 3);
  const void* planes[3] = {pic.data(), nullptr, nullptr};
  const int32_t strides[3] = {w * 4, 0, 0};
  const struct {
    const void* pixels;
    int32_t format, stride;
    int result;
  } sends[] = {
      {nullptr, KB_SEND_BGRA, w * 4, KB_SEND_E_NULL}, {pic.data(), 0, w * 4, KB_SEND_E_FORMAT},
      {pic.data(), 10, w * 4, KB_SEND_E_FORMAT},       {pic.data(), KB_SEND_BGRA, w * 4 - 1, KB_SEND_E_STRIDE},
      {pic.data(), KB_SEND_BGRA, 0, KB_SEND_E_STRIDE}, {pic.data(), KB_SEND_BGRA, -(w * 4 - 1), KB_SEND_E_STRIDE},
      {pic.data(), KB_SEND_BGR24, w * 3 - 1, KB_SEND_E_STRIDE}, {pic.data(), KB_SEND_YUY2, w * 2 - 2, KB_SEND_E_STRIDE},
      {pic.data(), KB_SEND_I420, w - 1, KB_SEND_E_STRIDE}, {pic.data(), KB_SEND_BGRA, INT32_MIN, KB_SEND_E_STRIDE},
  };
  for (const auto& c : sends) {
    EXPECT_EQ(kb_sender_send(s.p, c.pixels, c.format, c.stride, KB_SEND_TIME_AUTO), c.result)
        << c.format << " " << c.stride;
  }
  EXPECT_EQ(kb_sender_send(nullptr, pic.data(), KB_SEND_BGRA, w * 4, KB_SEND_TIME_AUTO), KB_SEND_E_NULL);
  EXPECT_EQ(kb_sender_send_planes(s.p, nullptr, strides, KB_SEND_BGRA, 0), KB_SEND_E_NULL);
  const void* missing[3] = {pic.data(), nullptr, nullptr};
  EXPECT_EQ(kb_sender_send_planes(s.p, missing, strides, KB_SEND_NV12, 0), KB_SEND_E_NULL);
  Frame f;
  EXPECT_FALSE(reader.Next(f, 50)) << "a refused frame was published";
  ASSERT_EQ(kb_sender_send_planes(s.p, planes, strides, KB_SEND_BGRA, KB_SEND_TIME_AUTO), KB_SEND_OK);
  ASSERT_TRUE(reader.Next(f));
  EXPECT_EQ(f.bytes, Expected(SendFormat::kBGRA, pic.data(), w * 4, w, h));
  int32_t count = -1;
  EXPECT_EQ(kb_sender_reader_count(s.p, &count), KB_SEND_OK);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(kb_sender_reader_count(s.p, nullptr), KB_SEND_E_NULL);
  int32_t pw = 0, ph = 0;
  EXPECT_EQ(kb_sender_published_size(s.p, &pw, &ph), KB_SEND_OK);
  EXPECT_EQ(pw, w);
  EXPECT_EQ(ph, h);
  for (int code : {0, 1, -1, -2, -3, -4, -5, -6, -7, -8, -9, -10, -11, -12, 77}) {
    ASSERT_NE(kb_send_error_text(code), nullptr);
    EXPECT_GT(std::strlen(kb_send_error_text(code)), 1u);
  }
  EXPECT_STRNE(kb_send_error_text(KB_SEND_E_CHANNEL_BUSY), kb_send_error_text(KB_SEND_E_CLOSED));
}

TEST(Sender, CloseSignalsTheReadersAndEndsTheSender) {
  const uint16_t code = UniqueCode();
  SenderPtr s;
  ASSERT_EQ(kb_sender_open(code, 32, 2, 30, 1, &s.p), KB_SEND_OK);
  Reader reader;
  ASSERT_TRUE(reader.Open(code));
  const std::vector<uint8_t> pic = Pattern(32 * 2 * 2, 1);
  ASSERT_EQ(kb_sender_send(s.p, pic.data(), KB_SEND_YUY2, 64, KB_SEND_TIME_AUTO), KB_SEND_OK);
  EXPECT_FALSE(reader.Endpoint().IsStopped());
  EXPECT_EQ(kb_sender_close(s.p), KB_SEND_OK);
  EXPECT_TRUE(reader.Endpoint().IsStopped());
  EXPECT_FALSE(reader.Endpoint().IsOwnerPresent());
  EXPECT_EQ(kb_sender_send(s.p, pic.data(), KB_SEND_YUY2, 64, KB_SEND_TIME_AUTO), KB_SEND_E_CLOSED);
  int32_t n = 0;
  EXPECT_EQ(kb_sender_reader_count(s.p, &n), KB_SEND_E_CLOSED);
  EXPECT_EQ(kb_sender_close(s.p), KB_SEND_OK);
}

// A second sender is refused while the first lives; once it has closed, the next one claims the
// bridge that its reader keeps, and one of another size is told that the bridge holds another.
TEST(Sender, ALiveOwnerKeepsItsChannel) {
  const uint16_t code = UniqueCode();
  SenderPtr first;
  ASSERT_EQ(kb_sender_open(code, 32, 2, 30, 1, &first.p), KB_SEND_OK);
  Reader reader;
  ASSERT_TRUE(reader.Open(code));
  kb_sender* second = nullptr;
  EXPECT_EQ(kb_sender_open(code, 32, 2, 30, 1, &second), KB_SEND_E_CHANNEL_BUSY);
  EXPECT_EQ(second, nullptr);
  EXPECT_TRUE(reader.Endpoint().IsOwnerPresent());
  // The refused open changed nothing: the first still publishes.
  const std::vector<uint8_t> pic = Pattern(32 * 2 * 2, 2);
  ASSERT_EQ(kb_sender_send(first.p, pic.data(), KB_SEND_YUY2, 64, KB_SEND_TIME_AUTO), KB_SEND_OK);
  Frame f;
  ASSERT_TRUE(reader.Next(f));
  EXPECT_EQ(f.bytes, pic);
  EXPECT_EQ(reader.Endpoint().GetReaderCount(), 1);
  ASSERT_EQ(kb_sender_close(first.p), KB_SEND_OK);

  EXPECT_EQ(kb_sender_open(code, 64, 2, 30, 1, &second), KB_SEND_E_CHANNEL_LAYOUT);
  EXPECT_EQ(second, nullptr);
  SenderPtr next;
  ASSERT_EQ(kb_sender_open(code, 32, 2, 30, 1, &next.p), KB_SEND_OK);
  EXPECT_TRUE(reader.Endpoint().IsOwnerPresent());
  ASSERT_EQ(kb_sender_send(next.p, pic.data(), KB_SEND_YUY2, 64, KB_SEND_TIME_AUTO), KB_SEND_OK);
  ASSERT_TRUE(reader.Next(f));
  EXPECT_EQ(f.bytes, pic);
}

KB_CHILD_ROLE("sender-then-hang") {
  kb_sender* s = nullptr;
  if (kb_sender_open(static_cast<uint16_t>(std::stoi(args.at(0))), 32, 2, 30, 1, &s) != KB_SEND_OK) return 1;
  kb::platform::SleepMs(600000);  // until killed
  return 0;
}

// A sender process that is killed leaves no owner behind: the next sender takes the channel.
TEST(Sender, ADeadSendersChannelIsTaken) {
  const uint16_t code = UniqueCode();
  auto child = kb::test::ChildProcess::Spawn("sender-then-hang", {std::to_string(code)});
  ASSERT_TRUE(child);
  kb::platform::NamedSection probe;
  const uint32_t begin = kb::platform::TickCount();
  while (probe.OpenExisting(BridgeName(code).c_str()) != ERROR_SUCCESS) {
    ASSERT_LT(kb::platform::TickCount() - begin, 10000u) << "the child never opened its sender";
    kb::platform::SleepMs(2);
  }
  probe = kb::platform::NamedSection();
  kb_sender* refused = nullptr;
  EXPECT_EQ(kb_sender_open(code, 32, 2, 30, 1, &refused), KB_SEND_E_CHANNEL_BUSY);
  child->Kill();
  child->Wait(10000);
  SenderPtr taken;
  EXPECT_EQ(kb_sender_open(code, 32, 2, 30, 1, &taken.p), KB_SEND_OK);
}

// The same while a reader keeps the bridge open: the dead owner is detached, the reader sees it
// stopped and gone, and the next sender claims the bridge and reaches the reader.
TEST(Sender, ADeadSendersChannelIsTakenWhileAReaderKeepsIt) {
  const uint16_t code = UniqueCode();
  auto child = kb::test::ChildProcess::Spawn("sender-then-hang", {std::to_string(code)});
  ASSERT_TRUE(child);
  Reader reader;
  ASSERT_TRUE(reader.Open(code));
  kb_sender* refused = nullptr;
  EXPECT_EQ(kb_sender_open(code, 32, 2, 30, 1, &refused), KB_SEND_E_CHANNEL_BUSY);
  child->Kill();
  child->Wait(10000);
  SenderPtr taken;
  ASSERT_EQ(kb_sender_open(code, 32, 2, 30, 1, &taken.p), KB_SEND_OK);
  EXPECT_TRUE(reader.Endpoint().IsOwnerPresent());
  const std::vector<uint8_t> pic = Pattern(32 * 2 * 2, 5);
  ASSERT_EQ(kb_sender_send(taken.p, pic.data(), KB_SEND_YUY2, 64, KB_SEND_TIME_AUTO), KB_SEND_OK);
  Frame f;
  ASSERT_TRUE(reader.Next(f));
  EXPECT_EQ(f.bytes, pic);
}

// Readers that keep every block: the frame is dropped and said so, and the sender goes on.
TEST(Sender, DropsAFrameWhenNoBlockCanBeHad) {
  const uint16_t code = UniqueCode();
  SenderPtr s;
  ASSERT_EQ(kb_sender_open(code, 32, 2, 30, 1, &s.p), KB_SEND_OK);
  Reader reader;
  ASSERT_TRUE(reader.Open(code));
  const std::vector<uint8_t> pic = Pattern(32 * 2 * 2, 4);
  std::vector<CSharedStream*> held;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(kb_sender_send(s.p, pic.data(), KB_SEND_YUY2, 64, KB_SEND_TIME_AUTO), KB_SEND_OK);
    CSharedStream* stream = nullptr;
    ASSERT_EQ(reader.Endpoint().AcquireReadStream(&stream, ACQUIRE_NOWAIT), S_OK);
    held.push_back(stream);
  }
  EXPECT_EQ(kb_sender_send(s.p, pic.data(), KB_SEND_YUY2, 64, KB_SEND_TIME_AUTO), KB_SEND_DROPPED);
  for (CSharedStream* stream : held) stream->Release();
  EXPECT_EQ(kb_sender_send(s.p, pic.data(), KB_SEND_YUY2, 64, KB_SEND_TIME_AUTO), KB_SEND_OK);
  Frame f;
  ASSERT_TRUE(reader.Next(f));
  EXPECT_EQ(f.start, 4 * 10000000 / 30);  // the dropped frame took its time with it
}

// Senders on several channels in one process, each used from a thread of its own.
TEST(Sender, SeveralChannelsInOneProcess) {
  constexpr int kSenders = 4;
  uint16_t codes[kSenders];
  SenderPtr senders[kSenders];
  Reader readers[kSenders];
  for (int i = 0; i < kSenders; ++i) {
    codes[i] = static_cast<uint16_t>(UniqueCode() + i);
    ASSERT_EQ(kb_sender_open(codes[i], 32, 2, 30, 1, &senders[i].p), KB_SEND_OK);
    ASSERT_TRUE(readers[i].Open(codes[i]));
  }
  std::vector<std::thread> threads;
  int results[kSenders] = {};
  for (int i = 0; i < kSenders; ++i) {
    threads.emplace_back([&, i] {
      const std::vector<uint8_t> pic = Pattern(32 * 2 * 2, 100 + i);
      results[i] = kb_sender_send(senders[i].p, pic.data(), KB_SEND_YUY2, 64, KB_SEND_TIME_AUTO);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kSenders; ++i) {
    EXPECT_EQ(results[i], KB_SEND_OK);
    Frame f;
    ASSERT_TRUE(readers[i].Next(f));
    EXPECT_EQ(f.bytes, Pattern(32 * 2 * 2, 100 + i));
  }
}

}  // namespace
