// The camera's format rules without DirectShow: which types are taken, what an applied type makes
// of the output format and of each sample's bytes, and the listed sizes with their capabilities.
#include "kb/source/output_format.h"

#include <gtest/gtest.h>

#include <climits>

using namespace kb::source;

namespace {

// Builds a type whose fields agree with each other, so that a test can break one of them at a
// time. A negative height means a top-down image, and avg counts units of 100 ns, the default
// being about 30 frames a second.
VideoTypeFields Type(int32_t width, int32_t height, uint16_t bitCount, uint32_t compression, int64_t avg = 333333) {
  VideoTypeFields t;
  t.isVideo = true;
  t.hasHeader = true;
  t.width = width;
  t.height = height;
  t.bitCount = bitCount;
  t.compression = compression;
  t.avgTimePerFrame = avg;
  // The subtype that names the layout of the header, when there is one.
  if (compression == FOURCC_YUY2) t.subtype = VideoSubtype::kYUY2;
  if (compression == FOURCC_YV12) t.subtype = VideoSubtype::kYV12;
  // Other depths and FourCCs keep the default subtype, which is how the 8-bit and 16-bit RGB rows
  // get their types.
  if (compression == COMPRESSION_RGB && bitCount == 24) t.subtype = VideoSubtype::kRGB24;
  if (compression == COMPRESSION_RGB && bitCount == 32) t.subtype = VideoSubtype::kRGB32;
  return t;
}

TEST(OutputFormat, AcceptsAVideoTypeOfAValidSizeOnly) {
  // Each variant starts from a type the table accepts and changes just what its row names, so a
  // different verdict can come from nothing else.
  VideoTypeFields notVideo = Type(640, 480, 16, FOURCC_YUY2);
  notVideo.isVideo = false;
  VideoTypeFields noHeader = Type(640, 480, 16, FOURCC_YUY2);
  noHeader.hasHeader = false;
  VideoTypeFields wideSource = Type(640, 480, 16, FOURCC_YUY2);
  wideSource.sourceRight = 641;
  VideoTypeFields tallSource = Type(640, -480, 16, FOURCC_YUY2);
  // The limit is the height without its sign: for -480 a sourceBottom of 481 is one row too many,
  // while the 480 in the inside variant still fits.
  tallSource.sourceBottom = 481;
  VideoTypeFields inside = Type(640, -480, 16, FOURCC_YUY2);
  inside.sourceRight = 640;
  inside.sourceBottom = 480;
  VideoTypeFields yuyv = Type(640, 480, 16, FOURCC_YUY2);
  yuyv.subtype = VideoSubtype::kYUYV;
  // Header and subtype are each valid alone but name different layouts, which counts as not
  // produced and not as invalid.
  VideoTypeFields yuy2AsYv12 = Type(640, 480, 12, FOURCC_YV12);
  yuy2AsYv12.subtype = VideoSubtype::kYUY2;
  VideoTypeFields rgb32At24 = Type(640, 480, 24, COMPRESSION_RGB);
  rgb32At24.subtype = VideoSubtype::kRGB32;
  VideoTypeFields mpeg = Type(640, 480, 16, FOURCC_YUY2);
  mpeg.mpegFormat = true;
  VideoTypeFields interlaced = Type(640, 480, 16, FOURCC_YUY2);
  interlaced.interlaced = true;
  // The two refusals are told apart. Width 642 is two past a multiple of four and height 481 is
  // odd, and both are kInvalid; 4100 and 4098 have neither trait but lie beyond the accepted 4096,
  // and are kNotProduced.
  constexpr TypeVerdict kOk = TypeVerdict::kAccepted, kBad = TypeVerdict::kInvalid, kNo = TypeVerdict::kNotProduced;
  // Limits are tested from both sides where there are two: MIN_FRAME_DURATION passes and one unit
  // less does not. INT_MIN is there because its magnitude does not fit 32 bits, and 65536 x 16384
  // because at two bytes a pixel it comes to 2147483648, one more than INT_MAX.
  const struct {
    const char* what;
    VideoTypeFields t;
    TypeVerdict verdict;
  } rows[] = {
      {"YUY2 640x480", Type(640, 480, 16, FOURCC_YUY2), kOk},
      {"top-down", Type(640, -480, 16, FOURCC_YUY2), kOk},
      {"YUYV", yuyv, kOk},
      {"YV12", Type(640, 480, 12, FOURCC_YV12), kOk},
      {"RGB24", Type(640, 480, 24, COMPRESSION_RGB), kOk},
      {"RGB32", Type(640, 480, 32, COMPRESSION_RGB), kOk},
      {"rcSource inside the image", inside, kOk},
      {"4x2", Type(4, 2, 16, FOURCC_YUY2), kOk},
      {"4096x4096", Type(4096, -4096, 16, FOURCC_YUY2), kOk},
      {"no frame time", Type(640, 480, 16, FOURCC_YUY2, 0), kOk},
      {"1 ms", Type(640, 480, 16, FOURCC_YUY2, MIN_FRAME_DURATION), kOk},
      {"10 s", Type(640, 480, 16, FOURCC_YUY2, MAX_FRAME_DURATION), kOk},
      {"not video", notVideo, kBad},
      {"no bitmap header", noHeader, kBad},
      {"width 642", Type(642, 480, 16, FOURCC_YUY2), kBad},
      {"height 481", Type(640, 481, 16, FOURCC_YUY2), kBad},
      {"negative width", Type(-640, 480, 16, FOURCC_YUY2), kBad},
      {"height INT_MIN", Type(640, INT_MIN, 16, FOURCC_YUY2), kBad},
      {"rcSource wider than the image", wideSource, kBad},
      {"rcSource taller than the image", tallSource, kBad},
      {"an unlisted FourCC", Type(640, 480, 12, 0x30323449), kNo},
      {"16-bit RGB", Type(640, 480, 16, COMPRESSION_RGB), kNo},
      {"8-bit RGB", Type(640, 480, 8, COMPRESSION_RGB), kNo},
      {"YUY2 subtype, YV12 header", yuy2AsYv12, kNo},
      {"RGB32 subtype, 24 bits", rgb32At24, kNo},
      {"an MPEG format block", mpeg, kNo},
      {"interlaced", interlaced, kNo},
      {"width 0", Type(0, 480, 16, FOURCC_YUY2), kNo},
      {"height 0", Type(640, 0, 16, FOURCC_YUY2), kNo},
      {"width 4100", Type(4100, 480, 16, FOURCC_YUY2), kNo},
      {"height 4098", Type(640, 4098, 16, FOURCC_YUY2), kNo},
      {"more than 32-bit sizes count", Type(65536, 16384, 16, FOURCC_YUY2), kNo},
      {"a negative frame time", Type(640, 480, 16, FOURCC_YUY2, -1), kNo},
      {"a frame time under 1 ms", Type(640, 480, 16, FOURCC_YUY2, MIN_FRAME_DURATION - 1), kNo},
      {"a frame time over 10 s", Type(640, 480, 16, FOURCC_YUY2, MAX_FRAME_DURATION + 1), kNo},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(JudgeVideoType(r.t), r.verdict) << r.what;
    // The yes-or-no form must fold both kinds of refusal into false.
    EXPECT_EQ(AcceptsVideoType(r.t), r.verdict == kOk) << r.what;
  }
}

TEST(OutputFormat, AnAppliedTypeChoosesTheDeliveryStepAndItsBytes) {
  const struct {
    const char* what;
    VideoTypeFields t;
    // The step follows from format and direction together: top-down is kCopy for RGB32 but kMirror
    // for YUY2, and bottom-up YUY2 is kMirrorRows. With a 16-bit FourCC other than YUY2, direction
    // alone decides between kMirror and kCopy.
    DeliveryStep step;
    // Null for kCopy and kMirror, which are done without a converter; the other steps name their
    // function.
    kb::convert::FrameConverter converter;
    // rowBytes is the width times the bits a pixel over 8: 640 * 24 / 8 = 1920 for RGB24 and 640 *
    // 12 / 8 = 960 for YV12.
    int yuv, topDown, rowBytes;
    // The source has four bytes a pixel for RGB output and two for YUV output, so read and written
    // differ where the format shrinks: RGB24 reads 1228800 bytes and writes 921600.
    int64_t read, written;
  } rows[] = {
      {"RGB24", Type(640, 480, 24, COMPRESSION_RGB), DeliveryStep::kRgb24, &kb::convert::ConvertRGB32ToRGB24, 0, 0, 1920,
       640 * 480 * 4, 640 * 480 * 3},
      {"RGB32 bottom-up", Type(640, 480, 32, COMPRESSION_RGB), DeliveryStep::kRgb32Rows, &kb::convert::CopyRGB32Rows, 0,
       0, 2560, 640 * 480 * 4, 640 * 480 * 4},
      {"RGB32 top-down", Type(640, -480, 32, COMPRESSION_RGB), DeliveryStep::kCopy, nullptr, 0, 1, 2560, 640 * 480 * 4,
       640 * 480 * 4},
      {"YV12", Type(640, 480, 12, FOURCC_YV12), DeliveryStep::kYv12, &kb::convert::ConvertToYV12, 1, 0, 960,
       640 * 480 * 2, 640 * 480 * 3 / 2},
      {"YUY2 bottom-up", Type(320, 240, 16, FOURCC_YUY2), DeliveryStep::kMirrorRows, &kb::convert::FlipYUY2, 1, 0, 640,
       320 * 240 * 2, 320 * 240 * 2},
      {"YUY2 top-down", Type(320, -240, 16, FOURCC_YUY2), DeliveryStep::kMirror, nullptr, 1, 1, 640, 320 * 240 * 2,
       320 * 240 * 2},
      {"another FourCC, top-down", Type(320, -240, 16, 0x59565955), DeliveryStep::kMirror, nullptr, 1, 1, 640,
       320 * 240 * 2, 320 * 240 * 2},
      {"another FourCC, bottom-up", Type(320, 240, 16, 0x59565955), DeliveryStep::kCopy, nullptr, 1, 0, 640,
       320 * 240 * 2, 320 * 240 * 2},
  };
  for (const auto& r : rows) {
    // A fresh format for each row, so no earlier type can influence the result.
    OutputFormat f;
    ASSERT_EQ(ApplyVideoType(r.t, false, &f), ApplyResult::kApplied) << r.what;
    EXPECT_EQ(f.step, r.step) << r.what;
    EXPECT_EQ(f.converter, r.converter) << r.what;
    EXPECT_EQ(f.yuvOutput, r.yuv) << r.what;
    EXPECT_EQ(f.topDown, r.topDown) << r.what;
    EXPECT_EQ(f.rowBytes, r.rowBytes) << r.what;
    EXPECT_EQ(f.frameDuration, 333333) << r.what;
    const OutputPath p = PathOf(f);
    EXPECT_EQ(p.step, r.step) << r.what;
    EXPECT_EQ(p.bytesRead, r.read) << r.what;
    EXPECT_EQ(p.bytesWritten, r.written) << r.what;
    // For YV12 this is 960 * 480 = 460800, the same as 640 * 480 * 3 / 2, although its planes are
    // not laid out in rows of 960 bytes.
    EXPECT_EQ(p.dataLength, static_cast<int64_t>(r.rowBytes) * f.outputHeight) << r.what;
  }
}

TEST(OutputFormat, WhileActiveOnlyAWiderPitchOfTheSameImageIsTaken) {
  OutputFormat f;
  ASSERT_EQ(ApplyVideoType(Type(640, 480, 16, FOURCC_YUY2, 0), false, &f), ApplyResult::kApplied);
  EXPECT_EQ(f.frameDuration, DEFAULT_FRAME_DURATION) << "no frame time keeps the duration";
  // The flag now says that the stream is active, and the wider type is read as a new row pitch:
  // the image stays 640 wide and each row takes 768 * 2 = 1536 bytes.
  ASSERT_EQ(ApplyVideoType(Type(768, -480, 16, FOURCC_YUY2), true, &f), ApplyResult::kApplied);
  EXPECT_EQ(f.outputWidth, 640);
  EXPECT_EQ(f.rowPixels, 768);
  EXPECT_EQ(f.rowBytes, 1536);
  // The new type is top-down, which would give kMirror on a stopped stream; while active the step
  // chosen at the start stays.
  EXPECT_EQ(f.step, DeliveryStep::kMirrorRows);
  const OutputPath p = PathOf(f);
  EXPECT_EQ(p.bytesRead, 640 * 480 * 2) << "the pool frame keeps the image width";
  EXPECT_EQ(p.bytesWritten, 768 * 480 * 2);

  // Kept to show that the three failing calls below change none of the compared fields.
  const OutputFormat before = f;
  // 512 is narrower than the 640-pixel image, so its rows could not hold it; the next type has a
  // wide enough row but another height.
  EXPECT_EQ(ApplyVideoType(Type(512, 480, 16, FOURCC_YUY2), true, &f), ApplyResult::kRefused);
  EXPECT_EQ(ApplyVideoType(Type(640, 960, 16, FOURCC_YUY2), true, &f), ApplyResult::kRefused);
  VideoTypeFields noHeader = Type(640, 480, 16, FOURCC_YUY2);
  noHeader.hasHeader = false;
  // A type that cannot be read has a result of its own, apart from kRefused, and gets it on a
  // stopped stream too.
  EXPECT_EQ(ApplyVideoType(noHeader, false, &f), ApplyResult::kInvalidType);
  EXPECT_EQ(f.rowPixels, before.rowPixels);
  EXPECT_EQ(f.outputHeight, before.outputHeight);
  EXPECT_EQ(f.step, before.step);
  EXPECT_EQ(f.frameDuration, before.frameDuration);
}

TEST(OutputFormat, ListsTheDefaultAndTwentyTwoTableSizesWithTheirCapabilities) {
  const ListedSize d = DefaultSize();
  EXPECT_EQ(d.width, 1024);
  EXPECT_EQ(d.height, 768);
  EXPECT_EQ(d.bitCount, 16);
  EXPECT_EQ(d.fourcc, FOURCC_YUY2);
  // 1024 * 768 pixels at two bytes each.
  EXPECT_EQ(ImageBytes(d.width, d.height, d.bitCount), 1572864);
  const struct {
    int k, width, height;
  } sizes[] = {{0, 320, 180}, {6, 1280, 720}, {10, 1920, 1080}, {11, 320, 240}, {13, 640, 480}, {21, 1920, 1440}};
  // Entries 0 and 21 are the ends of the table, and 10 and 11 lie on either side of the change
  // from 16:9 to 4:3 sizes.
  for (const auto& s : sizes) {
    ListedSize got;
    ASSERT_TRUE(TableSize(s.k, &got)) << s.k;
    EXPECT_EQ(got.width, s.width) << s.k;
    EXPECT_EQ(got.height, s.height) << s.k;
  }
  ListedSize none;
  EXPECT_FALSE(TableSize(22, &none));
  EXPECT_FALSE(TableSize(-1, &none));

  StreamCapsValues c;
  // The bit rates span the 16:9 sizes: the lowest is 320 * 180 * 16 bits at one frame a second,
  // 921600, and the highest 1920 * 1080 * 16 at 30, 995328000.
  ASSERT_TRUE(StreamCapsOf(10, &c));
  EXPECT_EQ(c.maxCropWidth, 1920);
  EXPECT_EQ(c.maxCropHeight, 1080);
  EXPECT_EQ(c.granularityY, 9);
  EXPECT_EQ(c.minBitsPerSecond, 921600);
  EXPECT_EQ(c.maxBitsPerSecond, 995328000);
  EXPECT_EQ(c.minFrameInterval, 333333);
  EXPECT_EQ(c.maxFrameInterval, 10000000);
  // Entry 11 is 320x240, yet its largest height is 1440: the capabilities describe the whole 4:3
  // group and not the one entry.
  ASSERT_TRUE(StreamCapsOf(11, &c));
  EXPECT_EQ(c.minCropHeight, 240);
  EXPECT_EQ(c.maxCropHeight, 1440);
  EXPECT_EQ(c.granularityY, 12);
  EXPECT_EQ(c.maxBitsPerSecond, 1327104000);
  EXPECT_FALSE(StreamCapsOf(22, &c));
}

TEST(OutputFormat, BufferSizesNeverWrap) {
  EXPECT_EQ(PoolBufferBytes(1920, 1080), 1920u * 1080 * 4);
  EXPECT_EQ(PoolBufferBytes(0, 480), 0u);
  // 65536 * 16384 * 4 is 2^32, one more than 32 bits can hold, and the answer is 0 as it is for an
  // empty image.
  EXPECT_EQ(PoolBufferBytes(65536, 16384), 0u) << "past 32 bits";
  // The largest of the asked size, the type's sizes, the pitch and the 16-aligned image.
  EXPECT_EQ(SampleBufferBytes(16, 640, 480, 640, 0, 0, 0), 640 * 480 * 2);
  // The height counts without its sign, and the pitch of 768 outweighs the width of 640.
  EXPECT_EQ(SampleBufferBytes(16, 640, -480, 768, 0, 0, 0), 768 * 480 * 2);
  // 100x10 rounds up to 112x16, which at two bytes a pixel gives 3584, more than the 1500 bytes of
  // the 12-bit image itself.
  EXPECT_EQ(SampleBufferBytes(12, 100, 10, 100, 0, 0, 0), 112 * 16 * 2);
  EXPECT_EQ(SampleBufferBytes(16, 640, 480, 640, 1 << 22, 0, 0), 1 << 22);
}

}  // namespace
