// The camera's whole pixel path at hostile sizes, each buffer a heap block of exactly the size the
// camera gives it (so the sanitizer sees any byte read or written past one): the writer's type
// (its frame size) and block size, the reader's copy or colour conversion of the block into its
// frame store, the scaler into a pool buffer, and delivery into a sample through the step the
// output type picks (its size, pitch, orientation and layout), with the checks the camera makes
// before each. Input: a header of sizes and switches, then the block's bytes.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kb/convert/convert.h"
#include "kb/source/output_format.h"
#include "kb/tovix/mirror.h"

namespace {

// Hostile but bounded: sizes the camera would take whose buffers pass this much are left out,
// since allocating them tells nothing about memory safety.
constexpr uint64_t kMaxBytes = 32ull << 20;

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  template <typename T>
  T Take() {
    T v{};
    const size_t n = std::min(sizeof(T), size_ - at_);
    std::memcpy(&v, data_ + at_, n);
    at_ += n;
    return v;
  }
  const uint8_t* Rest(size_t* size) const {
    *size = size_ - at_;
    return data_ + at_;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Sizes mostly small and near the edges (odd, zero, negative), sometimes anything.
int32_t Size(Input& in) {
  const uint8_t kind = in.Take<uint8_t>();
  const int32_t raw = in.Take<int32_t>();
  switch (kind % 4) {
    case 0: return raw % 130;
    case 1: return raw % 2050;
    case 2: return raw;
    default: return static_cast<int32_t>(kind) - 128;
  }
}

uint32_t Compression(uint8_t which) {
  switch (which % 4) {
    case 0: return kb::source::COMPRESSION_RGB;
    case 1: return kb::source::FOURCC_YUY2;
    case 2: return kb::source::FOURCC_YV12;
    default: return 0x3231564E;  // another FourCC (NV12)
  }
}

kb::source::VideoTypeFields OutputType(Input& in) {
  kb::source::VideoTypeFields t;
  const uint8_t switches = in.Take<uint8_t>();
  t.isVideo = (switches & 1) != 0;
  t.hasHeader = (switches & 2) != 0;
  t.compression = Compression(switches >> 2);
  const uint16_t bitCounts[] = {0, 1, 12, 16, 24, 32, 8, 48};
  t.bitCount = bitCounts[(switches >> 4) & 7];
  t.width = Size(in);
  t.height = Size(in);
  if (switches & 0x80) {
    t.sourceRight = Size(in);
    t.sourceBottom = Size(in);
  }
  t.avgTimePerFrame = in.Take<int32_t>();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  // The writer's published type and its block.
  const int32_t writerWidth = Size(in);
  const int32_t writerHeightField = Size(in);
  const uint16_t blockPick = in.Take<uint16_t>();
  const uint32_t claimedLength = in.Take<uint32_t>();
  // The output type (taken while stopped), and perhaps a second one while streaming.
  const kb::source::VideoTypeFields first = OutputType(in);
  const bool retype = (in.Take<uint8_t>() & 1) != 0;
  const kb::source::VideoTypeFields second = OutputType(in);
  const int64_t requested = in.Take<int32_t>();
  const uint8_t sampleMode = in.Take<uint8_t>();
  const int32_t sampleSlack = static_cast<int32_t>(in.Take<int16_t>());

  if (!kb::source::AcceptsVideoType(first)) return 0;
  kb::source::OutputFormat f;
  if (kb::source::ApplyVideoType(first, false, &f) != kb::source::ApplyResult::kApplied) return 0;
  // The allocator's buffers as the pin asks for them, from the type it connected with.
  const int64_t imageSize = kb::source::ImageBytes(first.width, first.height, first.bitCount);
  int64_t sampleBytes = kb::source::SampleBufferBytes(first.bitCount, first.width, first.height, f.rowPixels,
                                                      requested, imageSize, imageSize);
  // The pool is made for the size streaming begins with.
  const uint32_t poolBytes = kb::source::PoolBufferBytes(f.outputWidth, f.outputHeight);
  if (retype && kb::source::AcceptsVideoType(second)) kb::source::ApplyVideoType(second, true, &f);

  // The reader opens the bridge only for a frame its blocks hold.
  if (writerWidth <= 0 || writerHeightField == 0 || writerHeightField == INT_MIN) return 0;
  const int writerHeight = writerHeightField < 0 ? -writerHeightField : writerHeightField;
  const uint64_t frameBytes = static_cast<uint64_t>(writerWidth) * static_cast<uint64_t>(writerHeight) * 2;
  // The block: around the frame's size (a little short of it, or longer), or any size at all.
  const int64_t blockSize = (blockPick & 0x8000) != 0 ? static_cast<int64_t>(blockPick & 0x7FFF) * 97
                                                      : static_cast<int64_t>(frameBytes) + (blockPick % 4096) - 64;
  if (blockSize <= 0 || frameBytes > static_cast<uint64_t>(blockSize) || frameBytes * 2 > UINT32_MAX) return 0;
  if (static_cast<uint64_t>(blockSize) > kMaxBytes || frameBytes * 2 > kMaxBytes || poolBytes > kMaxBytes) return 0;
  int marginX = 0, marginY = 0;
  kb::source::ComputeMargins(writerWidth, writerHeight, f.outputWidth, f.outputHeight, &marginX, &marginY);

  // The block, filled with the rest of the input.
  std::vector<uint8_t> block(static_cast<size_t>(blockSize));
  size_t restSize = 0;
  const uint8_t* rest = in.Rest(&restSize);
  for (size_t i = 0; restSize > 0 && i < block.size(); i += restSize) {
    std::memcpy(block.data() + i, rest, std::min(restSize, block.size() - i));
  }

  // Reader: the frame store holds 4 bytes a pixel (either layout).
  std::vector<uint8_t> latest(static_cast<size_t>(frameBytes) * 2);
  if (f.yuvOutput) {
    const size_t n = std::min({static_cast<size_t>(claimedLength), latest.size(), block.size()});
    std::memcpy(latest.data(), block.data(), n);
  } else {
    // Only the rows whose whole pixel pairs lie inside the block are converted.
    const uint64_t rowRead = (static_cast<uint64_t>(writerWidth) + 1) / 2 * 4;
    const int rows = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(writerHeight), block.size() / rowRead));
    kb::convert::ConvertYUY2ToRGB32(block.data(), latest.data(), writerWidth, rows, writerWidth);
    const size_t rowBytes = static_cast<size_t>(writerWidth) * 4;
    std::memset(latest.data() + rows * rowBytes, 0, (writerHeight - rows) * rowBytes);
  }

  // Scaler: into a pool buffer when the output size fits it.
  std::vector<uint8_t> pool(poolBytes);
  const int outW = f.outputWidth, outH = f.outputHeight;
  const uint64_t outBytes = static_cast<uint64_t>(std::max(outW, 0)) * std::max(outH, 0) * (f.yuvOutput ? 2 : 4);
  if (outBytes <= pool.size()) {
    const uint64_t inBytes = static_cast<uint64_t>(writerWidth) * writerHeight * (f.yuvOutput ? 2 : 4);
    if (inBytes <= latest.size()) {
      if (writerWidth == outW && writerHeight == outH) {
        std::memcpy(pool.data(), latest.data(), static_cast<size_t>(inBytes));
      } else if (f.yuvOutput) {
        kb::convert::ScaleYUY2(latest.data(), pool.data(), writerWidth, writerHeight, outW, outH, marginX, marginY);
      } else {
        kb::convert::ScaleRGB32(latest.data(), pool.data(), writerWidth, writerHeight, outW, outH);
      }
    }
  }

  // Delivery into a sample, after the camera's checks of what the step reads and writes.
  const kb::source::OutputPath path = kb::source::PathOf(f);
  // The sample: as the pin asked for it, or as a downstream allocator hands it out, more or less
  // than asked, down to the least the camera's check lets through.
  if (sampleMode % 3 == 1) sampleBytes += sampleSlack;
  if (sampleMode % 3 == 2) sampleBytes = path.bytesWritten;
  if (sampleBytes < 0 || sampleBytes > LONG_MAX || static_cast<uint64_t>(sampleBytes) > kMaxBytes) return 0;
  if (path.dataLength < 0) return 0;
  if (path.bytesRead > static_cast<int64_t>(pool.size())) return 0;
  if (path.bytesWritten > sampleBytes) return 0;
  std::vector<uint8_t> sample(static_cast<size_t>(sampleBytes));
  if (pool.empty() || sample.empty()) return 0;  // a sample's buffer is never null
  switch (path.step) {
    case kb::source::DeliveryStep::kCopy:
      std::memcpy(sample.data(), pool.data(), static_cast<size_t>(path.dataLength));
      break;
    case kb::source::DeliveryStep::kMirror:
      kb::tovix::MirrorYUY2(pool.data(), sample.data(), f.outputWidth, f.outputHeight);
      break;
    default:
      if (path.converter != nullptr) {
        path.converter(pool.data(), sample.data(), f.outputWidth, f.outputHeight, f.rowPixels, f.topDown);
      }
      break;
  }
  return 0;
}
