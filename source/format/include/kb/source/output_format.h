// The camera's output formats as plain values: which video types its pin takes, the sizes it
// lists and their capability blocks, how an agreed type becomes the output format, and what each
// delivered sample costs in bytes read and written. No DirectShow types: the pin reads a media
// type into VideoTypeFields and copies the results into the platform's records.
#pragma once

#include <cstdint>

#include "kb/convert/convert.h"
#include "kb/platform/video_format.h"

namespace kb::source {

using kb::platform::FOURCC_YUY2;
using kb::platform::FOURCC_YV12;
using kb::platform::ImageBytes;
constexpr uint32_t COMPRESSION_RGB = 0;  // BI_RGB
constexpr int64_t DEFAULT_FRAME_DURATION = 500000;

// The media subtypes of the four layouts the camera writes exactly (kOther: any other).
enum class VideoSubtype { kOther, kYUY2, kYUYV, kYV12, kRGB24, kRGB32 };

// The sizes and frame times the camera produces. Widths are multiples of 4 and heights even; a
// frame time of 0 leaves the current one.
constexpr int32_t MIN_OUTPUT_WIDTH = 4;
constexpr int32_t MAX_OUTPUT_WIDTH = 4096;
constexpr int32_t MIN_OUTPUT_HEIGHT = 2;
constexpr int32_t MAX_OUTPUT_HEIGHT = 4096;
constexpr int64_t MIN_FRAME_DURATION = 10000;      // 1 ms, 1000 frames a second
constexpr int64_t MAX_FRAME_DURATION = 100000000;  // 10 s

// What a video type says about its image, read from the bitmap header of its format block.
struct VideoTypeFields {
  bool isVideo = false;    // major type video
  bool hasHeader = false;  // a bitmap header was found for the format type (and the block holds it)
  VideoSubtype subtype = VideoSubtype::kOther;
  bool mpegFormat = false;  // an MPEG format block: its header describes a compressed stream
  bool interlaced = false;  // a VIDEOINFOHEADER2 that says its frames are interlaced
  int32_t sourceLeft = 0, sourceTop = 0, sourceRight = 0, sourceBottom = 0;  // rcSource
  int32_t width = 0;
  int32_t height = 0;  // negative: top row first
  uint16_t bitCount = 0;
  uint32_t compression = 0;
  int64_t avgTimePerFrame = 0;
};

// Whether the pin takes a type with these fields (a format block was given): kInvalid for a type
// no video frame can have (not video, no header, rectangles past the image, a width not a multiple
// of 4, an odd height), kNotProduced for a valid one the camera does not write exactly as it says:
// another layout, a subtype, compression and bit count that disagree, a size or frame time outside
// the ranges above, an MPEG format block or interlaced frames.
enum class TypeVerdict { kAccepted, kInvalid, kNotProduced };
TypeVerdict JudgeVideoType(const VideoTypeFields& t);
inline bool AcceptsVideoType(const VideoTypeFields& t) { return JudgeVideoType(t) == TypeVerdict::kAccepted; }

// How delivery writes the frame of the pool into a sample.
enum class DeliveryStep {
  kCopy,         // a straight copy of rowBytes x height bytes
  kMirror,       // the YUY2 mirror routine over the whole frame
  kMirrorRows,   // the YUY2 mirror routine row by row into a wider pitch, bottom-up or not
  kRgb32Rows,    // 32-bit RGB rows into the pitch and orientation of the output
  kRgb24,        // 32-bit RGB to 24-bit RGB
  kYv12,         // YUY2 to YV12 planes
};

// The output format of the camera.
struct OutputFormat {
  int64_t frameDuration = DEFAULT_FRAME_DURATION;
  int outputWidth = 0;
  int outputHeight = 0;
  int rowPixels = 0;  // the row pitch of the delivered image
  int rowBytes = 0;
  int topDown = 1;
  int yuvOutput = 0;  // the pool keeps YUY2 frames (else 32-bit RGB)
  kb::convert::FrameConverter converter = nullptr;  // the converter of step, none for the direct steps
  DeliveryStep step = DeliveryStep::kCopy;
};

enum class ApplyResult { kApplied, kInvalidType, kRefused };

// Makes a type the output format. While the camera is active the image keeps its size (only a
// pitch at least as wide is taken); a refused type leaves format as it was.
ApplyResult ApplyVideoType(const VideoTypeFields& t, bool active, OutputFormat* format);

// What one delivered sample reads from the pool buffer and writes into the sample.
struct OutputPath {
  DeliveryStep step = DeliveryStep::kCopy;
  kb::convert::FrameConverter converter = nullptr;
  int64_t bytesRead = 0;
  int64_t bytesWritten = 0;  // at least the data length, rowBytes x height
  int64_t dataLength = 0;    // what the sample's actual data length becomes
  bool topDown = true;
  bool yuv = false;
};
OutputPath PathOf(const OutputFormat& f);
// Whether delivery writes a frame into a sample the same way, byte for byte, for both formats
// (the frame time aside).
bool SameImage(const OutputFormat& a, const OutputFormat& b);

// Bytes of one pool buffer for an output size (4 a pixel, room for either internal layout); 0 when
// no 32-bit size holds it.
uint32_t PoolBufferBytes(int width, int height);


// The sizes the pin lists. Position 0 is the current type or the default size; positions 1 and
// above are the table's sizes 0, 1, ...
struct ListedSize {
  int width = 0;
  int height = 0;
  uint16_t bitCount = 0;
  uint32_t fourcc = 0;
};
ListedSize DefaultSize();
// Table size k; false past the table.
bool TableSize(int k, ListedSize* out);

// The numbers of a capability block for table size k.
struct StreamCapsValues {
  int inputWidth = 0, inputHeight = 0;
  int minCropWidth = 0, minCropHeight = 0;
  int maxCropWidth = 0, maxCropHeight = 0;
  int granularityX = 0, granularityY = 0;
  int64_t minFrameInterval = 0, maxFrameInterval = 0;
  int32_t minBitsPerSecond = 0, maxBitsPerSecond = 0;
};
bool StreamCapsOf(int k, StreamCapsValues* out);

// What the pin asks of an allocator's buffers for its type: the largest of what downstream asked,
// the type's own sizes, and the image at its pitch and at 16-aligned sizes.
int64_t SampleBufferBytes(int bitCount, int width, int height, int rowPixels, int64_t requested, int64_t sampleSize,
                          int64_t imageSize);

// Letterbox margins of an input frame shown in an output frame.
void ComputeMargins(int inputWidth, int inputHeight, int outputWidth, int outputHeight, int* marginX, int* marginY);

// The reader's poll interval in milliseconds for a writer's frame duration (100-ns units): an
// eighth of the period, at least 1 ms and at most MAX_POLL_MS.
constexpr uint32_t MAX_POLL_MS = 8;
uint32_t PollInterval(int64_t frameDuration);
// How often a reader without a writer looks for one. Each look is an open by name, a call into
// the system (under Wine about a tenth of a millisecond of CPU with its wake-up): an idle camera
// looks 20 times a second, and a writer that comes is seen within 50 ms.
constexpr uint32_t CLOSED_POLL_MS = 50;

}  // namespace kb::source
