/*
 * Decides which video types the camera produces and turns an agreed one into the settings and byte
 * counts of delivery. JudgeVideoType gives the verdict; ApplyVideoType fills an OutputFormat but
 * does not repeat the layout and range checks, so a caller that relies on them judges first.
 * PathOf derives the bytes read and written from that format. TableSize and StreamCapsOf both find
 * their row through FindRow, so index k means the same in both. Nothing is kept between calls.
 */
#include "kb/source/output_format.h"

#include <algorithm>
#include <climits>

namespace kb::source {

namespace {

constexpr int DEFAULT_OUTPUT_WIDTH = 1024;  // the InputSize of every capability block
constexpr int DEFAULT_OUTPUT_HEIGHT = 768;

// One run of sizes: index k within the row is baseWidth + k x widthStep wide, and the height grows
// by HeightStep.
struct VideoSizeRange {
  uint32_t fourcc;
  uint16_t bitCount;
  float minFps;
  float maxFps;
  uint16_t sizeCount;
  int32_t baseWidth;
  int32_t baseHeight;
  int32_t widthStep;
  uint16_t granularity;  // 0: widthStep
};

// Sizes are numbered straight through the rows, so lengthening a row shifts every index after it.
// Sizes 0 to 10 run from 320x180 to 1920x1080, 11 to 21 from 320x240 to 1920x1440.
constexpr VideoSizeRange videoSizeRanges[] = {
    {FOURCC_YUY2, 16, 1.0f, 30.0f, 11, 320, 180, 160, 16},  // 16:9
    {FOURCC_YUY2, 16, 1.0f, 30.0f, 11, 320, 240, 160, 16},  // 4:3
};

int AbsHeight(int32_t h) { return h < 0 ? -h : h; }

// Keeps the base aspect: 160 / (320 / 180) gives 90 rows a step, 160 / (320 / 240) gives 120.
int HeightStep(const VideoSizeRange& r) {
  const double aspect = static_cast<double>(r.baseWidth) / static_cast<double>(r.baseHeight);
  return static_cast<int>(static_cast<double>(r.widthStep) / aspect);
}

// The row holding table size k; k becomes the index within the row.
const VideoSizeRange* FindRow(int* k) {
  if (*k < 0) return nullptr;
  for (const VideoSizeRange& r : videoSizeRanges) {
    // Size 13 is past the 11 of the first row, which leaves 2 in the second: 640x480.
    if (*k < r.sizeCount) return &r;
    *k -= r.sizeCount;
  }
  return nullptr;
}

}  // namespace

// The kInvalid tests come before the kNotProduced ones, so a type that fails both kinds reports
// kInvalid.
TypeVerdict JudgeVideoType(const VideoTypeFields& t) {
  if (!t.isVideo || !t.hasHeader) return TypeVerdict::kInvalid;
  // |INT_MIN| has no 32-bit value: no such frame can be sized.
  if (t.height == INT_MIN || t.width < 0) return TypeVerdict::kInvalid;
  const int32_t absHeight = AbsHeight(t.height);
  if (t.sourceLeft > t.width || t.sourceRight > t.width) return TypeVerdict::kInvalid;
  if (t.sourceTop > absHeight || t.sourceBottom > absHeight) return TypeVerdict::kInvalid;
  if (t.width % 4 != 0) return TypeVerdict::kInvalid;
  if (t.height % 2 != 0) return TypeVerdict::kInvalid;

  if (t.mpegFormat || t.interlaced) return TypeVerdict::kNotProduced;
  // Each layout under its own subtype, compression and depth; YUYV names the same bytes as YUY2.
  bool layout = false;
  switch (t.subtype) {
    case VideoSubtype::kYUY2:
    case VideoSubtype::kYUYV: layout = t.compression == FOURCC_YUY2 && t.bitCount == 16; break;
    case VideoSubtype::kYV12: layout = t.compression == FOURCC_YV12 && t.bitCount == 12; break;
    case VideoSubtype::kRGB24: layout = t.compression == COMPRESSION_RGB && t.bitCount == 24; break;
    case VideoSubtype::kRGB32: layout = t.compression == COMPRESSION_RGB && t.bitCount == 32; break;
    case VideoSubtype::kOther: break;
  }
  if (!layout) return TypeVerdict::kNotProduced;
  if (t.width < MIN_OUTPUT_WIDTH || t.width > MAX_OUTPUT_WIDTH) return TypeVerdict::kNotProduced;
  if (absHeight < MIN_OUTPUT_HEIGHT || absHeight > MAX_OUTPUT_HEIGHT) return TypeVerdict::kNotProduced;
  if (t.avgTimePerFrame != 0 && (t.avgTimePerFrame < MIN_FRAME_DURATION || t.avgTimePerFrame > MAX_FRAME_DURATION)) {
    return TypeVerdict::kNotProduced;
  }
  return TypeVerdict::kAccepted;
}

ApplyResult ApplyVideoType(const VideoTypeFields& t, bool active, OutputFormat* format) {
  if (!t.hasHeader || t.height == INT_MIN || t.width < 0) return ApplyResult::kInvalidType;
  const int64_t duration = t.isVideo ? t.avgTimePerFrame : 0;
  OutputFormat& f = *format;
  const int height = AbsHeight(t.height);
  // While active, a wider type changes the pitch and not the image: with 1280 pixels in use, a
  // type 1344 wide leaves outputWidth at 1280 and sets rowPixels to 1344, so plain is false and
  // YUY2 goes out by kMirrorRows.
  if (active && t.width < f.outputWidth) return ApplyResult::kRefused;
  // The pool was made for the height streaming began with: another height would run past it.
  if (active && height != f.outputHeight) return ApplyResult::kRefused;
  if (!active) f.outputWidth = t.width;
  f.rowPixels = t.width;
  if (duration > 0) f.frameDuration = duration;
  f.outputHeight = height;
  f.yuvOutput = 1;
  f.topDown = t.height < 0 ? 1 : 0;
  const bool plain = f.rowPixels == f.outputWidth && f.topDown;
  if (t.compression == COMPRESSION_RGB) {
    f.yuvOutput = 0;
    if (t.bitCount == 24) {
      f.step = DeliveryStep::kRgb24;
    } else {
      f.step = plain ? DeliveryStep::kCopy : DeliveryStep::kRgb32Rows;
    }
  } else if (t.compression == FOURCC_YV12) {
    f.step = DeliveryStep::kYv12;
  } else if (t.compression == FOURCC_YUY2) {
    f.step = plain ? DeliveryStep::kMirror : DeliveryStep::kMirrorRows;
  } else {
    // Another FourCC keeps YUY2 frames: mirrored when top-down, else copied as they are.
    f.step = f.topDown ? DeliveryStep::kMirror : DeliveryStep::kCopy;
  }
  // The converter follows from the step alone. The direct steps clear it, so none is left over
  // from the format before.
  switch (f.step) {
    case DeliveryStep::kRgb24: f.converter = &kb::convert::ConvertRGB32ToRGB24; break;
    case DeliveryStep::kRgb32Rows: f.converter = &kb::convert::CopyRGB32Rows; break;
    case DeliveryStep::kYv12: f.converter = &kb::convert::ConvertToYV12; break;
    case DeliveryStep::kMirrorRows: f.converter = &kb::convert::FlipYUY2; break;
    case DeliveryStep::kCopy:
    case DeliveryStep::kMirror: f.converter = nullptr; break;
  }
  // For YV12 this is a row's share of all three planes, not the stride of one: 12 x 640 / 8 = 960,
  // and 960 x 480 rows is the whole frame of 460800 bytes.
  f.rowBytes = static_cast<int>(static_cast<int64_t>(t.bitCount) * f.rowPixels / 8);
  return ApplyResult::kApplied;
}

// A new field that changes the delivered bytes must be compared here too, or differing formats
// would count as the same image.
bool SameImage(const OutputFormat& a, const OutputFormat& b) {
  return a.outputWidth == b.outputWidth && a.outputHeight == b.outputHeight && a.rowPixels == b.rowPixels &&
         a.rowBytes == b.rowBytes && a.topDown == b.topDown && a.yuvOutput == b.yuvOutput &&
         a.converter == b.converter && a.step == b.step;
}

OutputPath PathOf(const OutputFormat& f) {
  OutputPath p;
  p.step = f.step;
  p.converter = f.converter;
  p.topDown = f.topDown != 0;
  p.yuv = f.yuvOutput != 0;
  const int64_t w = f.outputWidth;
  const int64_t h = f.outputHeight;
  const int64_t pitch = f.rowPixels;
  p.dataLength = static_cast<int64_t>(f.rowBytes) * h;
  // Reads from the pool are sized by the image width, writes into the sample by the pitch, which
  // may be wider.
  switch (f.step) {
    case DeliveryStep::kRgb24:
      p.bytesRead = w * h * 4;
      p.bytesWritten = pitch * 3 * h;
      break;
    case DeliveryStep::kRgb32Rows:
      p.bytesRead = w * h * 4;
      p.bytesWritten = pitch * 4 * h;
      break;
    case DeliveryStep::kYv12:
      p.bytesRead = w * h * 2;
      p.bytesWritten = pitch * h + 2 * ((pitch / 2) * (h / 2));
      break;
    case DeliveryStep::kMirrorRows:
      p.bytesRead = w * h * 2;
      p.bytesWritten = pitch * 2 * h;
      break;
    case DeliveryStep::kMirror:
      p.bytesRead = w * h * 2;
      p.bytesWritten = w * h * 2;
      break;
    case DeliveryStep::kCopy:
      p.bytesRead = p.dataLength;
      p.bytesWritten = p.dataLength;
      break;
  }
  // Another FourCC can come with a different bit count: at 32 bits kMirror writes 2 bytes a pixel
  // while rowBytes counts 4, and the larger figure is kept.
  p.bytesWritten = std::max(p.bytesWritten, p.dataLength);
  return p;
}

uint32_t PoolBufferBytes(int width, int height) {
  if (width <= 0 || height <= 0) return 0;
  // Even the two largest int values times 4 fit 64 bits, so the test below sees the true size.
  const uint64_t bytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4;
  return bytes <= UINT32_MAX - 1 ? static_cast<uint32_t>(bytes) : 0;
}

// 1024x768 is not in the table, so position 0 can offer a size that no other position lists.
ListedSize DefaultSize() {
  const VideoSizeRange& r = videoSizeRanges[0];
  return {DEFAULT_OUTPUT_WIDTH, DEFAULT_OUTPUT_HEIGHT, r.bitCount, r.fourcc};
}

bool TableSize(int k, ListedSize* out) {
  const VideoSizeRange* r = FindRow(&k);
  if (r == nullptr) return false;
  *out = {r->baseWidth + k * r->widthStep, AbsHeight(r->baseHeight + k * HeightStep(*r)), r->bitCount, r->fourcc};
  return true;
}

// k only selects the row, so every size of a row gets the same block; for the first row that is
// 320x180 to 1920x1080 in steps of 16x9.
bool StreamCapsOf(int k, StreamCapsValues* out) {
  const VideoSizeRange* r = FindRow(&k);
  if (r == nullptr) return false;
  const int g = r->granularity != 0 ? r->granularity : r->widthStep;
  const double aspect = static_cast<double>(r->baseWidth) / static_cast<double>(r->baseHeight);
  const int maxWidth = r->baseWidth + (r->sizeCount - 1) * r->widthStep;
  const int maxHeight = AbsHeight(r->baseHeight + (r->sizeCount - 1) * HeightStep(*r));
  const int minHeight = AbsHeight(r->baseHeight);
  StreamCapsValues c;
  c.inputWidth = DEFAULT_OUTPUT_WIDTH;
  c.inputHeight = DEFAULT_OUTPUT_HEIGHT;
  c.minCropWidth = r->baseWidth;
  c.minCropHeight = minHeight;
  c.maxCropWidth = maxWidth;
  c.maxCropHeight = maxHeight;
  c.granularityX = g;
  c.granularityY = static_cast<int>(g / aspect);
  c.minFrameInterval = static_cast<int64_t>(10000000.0f / r->maxFps);
  c.maxFrameInterval = static_cast<int64_t>(10000000.0f / r->minFps);
  c.minBitsPerSecond = static_cast<int32_t>(static_cast<float>(r->bitCount * minHeight * r->baseWidth) * r->minFps);
  // The result must fit 32 bits: 16 x 1440 x 1920 x 30 is 1327104000, and a maxFps of 60 in that
  // row would pass INT32_MAX.
  c.maxBitsPerSecond = static_cast<int32_t>(static_cast<float>(r->bitCount * maxHeight * maxWidth) * r->maxFps);
  *out = c;
  return true;
}

int64_t SampleBufferBytes(int bitCount, int width, int height, int rowPixels, int64_t requested, int64_t sampleSize,
                          int64_t imageSize) {
  // Raises 12 bits to 16 and leaves 16, 24 and 32 as they are, so YV12 is given two bytes a pixel.
  const int64_t b = bitCount + (bitCount % 8);
  const int64_t w = width;
  const int64_t h = height < 0 ? -static_cast<int64_t>(height) : height;
  // Rounds up to a multiple of 16: 1080 becomes 1088, so 1920x1080 at 16 bits asks for 4177920
  // bytes rather than 4147200.
  auto align = [](int64_t x) { return (x + 15) & ~static_cast<int64_t>(15); };
  return std::max({requested, sampleSize, imageSize, b * w * h / 8, b * rowPixels * h / 8, b * align(w) * align(h) / 8});
}

void ComputeMargins(int inW, int inH, int outW, int outH, int* mx, int* my) {
  *mx = 0;
  *my = 0;
  if (inW <= 0 || inH <= 0) return;
  const double aspect = static_cast<double>(inW) / static_cast<double>(inH);
  int scaledWidth = 0;
  int scaledHeight = 0;
  // An output wider than the input's shape gets side margins: 640x480 in 1920x1080 scales to
  // 1440x1080, 240 on each side. Otherwise they go above and below: 1920x1080 in 1024x768 scales
  // to 1024x576, 96 each.
  if (outW > outH * aspect) {
    scaledWidth = static_cast<int>(outH * aspect);
    scaledHeight = outH;
  } else {
    scaledWidth = outW;
    scaledHeight = static_cast<int>(outW / aspect);
  }
  *mx = (outW - scaledWidth) / 2;
  *my = (outH - scaledHeight) / 2;
}

uint32_t PollInterval(int64_t duration) {
  // An eighth of the writer's period: a frame waits a few milliseconds at most before it is read.
  if (duration <= 0) return MAX_POLL_MS;
  // A millisecond is 10000 units, so an eighth of the period is duration / 80000: 333333 gives 4
  // ms, while 10000 gives 0 and is raised to 1.
  return static_cast<uint32_t>(std::clamp<int64_t>(duration / 80000, 1, MAX_POLL_MS));
}

}  // namespace kb::source
