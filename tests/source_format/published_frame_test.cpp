// The camera's reading of the type a writer published: frame size and duration from a format block
// that another process wrote, refused whenever it would not describe a frame the blocks hold.
#include "kb/source/published_frame.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#ifdef _WIN32
#include <dshow.h>
#include <dvdmedia.h>
#endif

using namespace kb::source;

namespace {

// type.pbFormat points into the storage of block. Moving a Blob keeps that pointer valid, but a
// copy would go on pointing into the original.
struct Blob {
  BridgeMediaType type = {};
  std::vector<BYTE> block;
};

// A format block of `size` bytes for `format`, the bitmap header at bmiOffset.
Blob Make(const GUID& format, size_t size, size_t bmiOffset, int32_t width, int32_t height, int64_t avg) {
  Blob b;
  b.type.formattype = format;
  b.block.assign(size, 0);
  // AvgTimePerFrame is at offset 40 in both VIDEOINFOHEADER and VIDEOINFOHEADER2, so one offset
  // serves all formats here.
  if (size >= 48) std::memcpy(b.block.data() + 40, &avg, 8);
  // Width and height follow the four bytes of biSize. A block too short for them is left zeroed,
  // so the short cases can be built without writing past the end.
  if (size >= bmiOffset + 12) {
    std::memcpy(b.block.data() + bmiOffset + 4, &width, 4);
    std::memcpy(b.block.data() + bmiOffset + 8, &height, 4);
  }
  b.type.cbFormat = static_cast<uint32_t>(size);
  b.type.pbFormat = b.block.empty() ? nullptr : b.block.data();
  return b;
}

TEST(PublishedFrame, SizeAndDurationOrRefusal) {
  const GUID other = {0x12345678, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
  struct Case {
    const char* what;
    Blob blob;
    // The bytes a block can hold for one frame; a frame needs width * height * 2.
    int64_t blockSize;
    bool ok;
    int width, height;
    // Handed on without being judged: 0 and -5 are both expected back as written.
    int64_t duration;
  };
  // The smallest blocks that pass are 48 + 40 = 88 bytes and 72 + 40 = 112 bytes, the header
  // offset plus a BITMAPINFOHEADER. For the copy at four bytes a pixel, 32767 * 32768 * 4 =
  // 4294836224 still fits 32 bits, while 65536 * 16384 * 4 is exactly 2^32 and does not.
  const Case cases[] = {
      {"the sink's own type", Make(GUID_FORMAT_VIDEOINFO, 88, 48, 640, 480, 333333), 640 * 480 * 2, true, 640, 480, 333333},
      {"a top-down frame", Make(GUID_FORMAT_VIDEOINFO, 88, 48, 640, -480, 0), 640 * 480 * 2, true, 640, 480, 0},
      {"MPEG video has the same header", Make(GUID_FORMAT_MPEG_VIDEO, 100, 48, 8, 2, 1), 32, true, 8, 2, 1},
      {"VideoInfo2", Make(GUID_FORMAT_VIDEOINFO2, 112, 72, 320, 240, 400000), 320 * 240 * 2, true, 320, 240, 400000},
      {"MPEG2 video", Make(GUID_FORMAT_MPEG2_VIDEO, 200, 72, 2, 2, -5), 8, true, 2, 2, -5},
      {"a block one byte short of its header", Make(GUID_FORMAT_VIDEOINFO, 87, 48, 640, 480, 1), 1 << 30, false, 0, 0, 0},
      {"VideoInfo2 read as if it were VideoInfo is too short", Make(GUID_FORMAT_VIDEOINFO2, 88, 72, 2, 2, 1), 64, false, 0,
       0, 0},
      {"no format block", Make(GUID_FORMAT_VIDEOINFO, 0, 48, 2, 2, 1), 64, false, 0, 0, 0},
      {"a format type without a bitmap header", Make(other, 200, 48, 2, 2, 1), 64, false, 0, 0, 0},
      {"width 0", Make(GUID_FORMAT_VIDEOINFO, 88, 48, 0, 2, 1), 64, false, 0, 0, 0},
      {"negative width", Make(GUID_FORMAT_VIDEOINFO, 88, 48, -2, 2, 1), 64, false, 0, 0, 0},
      {"height 0", Make(GUID_FORMAT_VIDEOINFO, 88, 48, 2, 0, 1), 64, false, 0, 0, 0},
      {"the height that cannot be negated", Make(GUID_FORMAT_VIDEOINFO, 88, 48, 2, INT32_MIN, 1), INT64_MAX, false, 0, 0,
       0},
      {"a frame larger than a block", Make(GUID_FORMAT_VIDEOINFO, 88, 48, 640, 480, 1), 640 * 480 * 2 - 1, false, 0, 0, 0},
      {"no block", Make(GUID_FORMAT_VIDEOINFO, 88, 48, 2, 2, 1), 0, false, 0, 0, 0},
      {"an RGB copy beyond 32 bits", Make(GUID_FORMAT_VIDEOINFO, 88, 48, 65536, 16384, 1), INT64_MAX, false, 0, 0, 0},
      {"the largest frame whose RGB copy fits", Make(GUID_FORMAT_VIDEOINFO, 88, 48, 32767, 32768, 1), INT64_MAX, true, 32767,
       32768, 1},
      {"huge sizes do not overflow", Make(GUID_FORMAT_VIDEOINFO, 88, 48, INT32_MAX, INT32_MAX, 1), INT64_MAX, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    PublishedFrame f;
    // A marker that no case expects as a width, so that a write during a refusal shows up.
    f.width = 0x7777;
    const bool ok = ReadPublishedFrame(c.blob.type, c.blockSize, &f);
    EXPECT_EQ(ok, c.ok) << c.what;
    if (!ok) {
      EXPECT_EQ(f.width, 0x7777) << c.what << ": nothing written on a refusal";
      continue;
    }
    EXPECT_EQ(f.width, c.width) << c.what;
    EXPECT_EQ(f.height, c.height) << c.what;
    // Two bytes a pixel with the sign of the height dropped: 640 x -480 gives 614400.
    EXPECT_EQ(f.frameBytes, static_cast<uint64_t>(c.width) * c.height * 2) << c.what;
    EXPECT_EQ(f.frameDuration, c.duration) << c.what;
  }
}

#ifdef _WIN32
// Make places its fields by fixed offsets, so this test fills the real SDK structure to show that
// the reader agrees with its layout.
TEST(PublishedFrame, FormatTypesAndOffsetsAreTheSdksOwn) {
  EXPECT_TRUE(IsEqualGUID(GUID_FORMAT_VIDEOINFO, FORMAT_VideoInfo));
  EXPECT_TRUE(IsEqualGUID(GUID_FORMAT_MPEG_VIDEO, FORMAT_MPEGVideo));
  EXPECT_TRUE(IsEqualGUID(GUID_FORMAT_VIDEOINFO2, FORMAT_VideoInfo2));
  EXPECT_TRUE(IsEqualGUID(GUID_FORMAT_MPEG2_VIDEO, FORMAT_MPEG2Video));
  VIDEOINFOHEADER2 v = {};
  v.bmiHeader.biWidth = 6;
  v.bmiHeader.biHeight = 4;
  v.AvgTimePerFrame = 123;
  BridgeMediaType t = {};
  t.formattype = GUID_FORMAT_VIDEOINFO2;
  t.cbFormat = sizeof v;
  t.pbFormat = reinterpret_cast<BYTE*>(&v);
  PublishedFrame f;
  // 48 is exactly 6 * 4 * 2, the smallest block that holds this frame.
  ASSERT_TRUE(ReadPublishedFrame(t, 48, &f));
  EXPECT_EQ(f.width, 6);
  EXPECT_EQ(f.height, 4);
  EXPECT_EQ(f.frameDuration, 123);
}
#endif

}  // namespace
