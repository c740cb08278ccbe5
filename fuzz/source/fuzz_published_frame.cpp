// The camera's reading of the media type a writer published. Input: 8 bytes of block size, then
// the media-type blob as it lies in the section (the 88-byte record, then the format block). The
// blob is loaded as the bridge loads it, the format block in storage of exactly its size, and
// read as the camera reads it; what it takes must describe a frame its blocks hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kb/source/published_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8 + kb::bridge::MEDIA_TYPE_RECORD_SIZE || size > 8 + 0xFFFF) return 0;
  int64_t blockSize;
  std::memcpy(&blockSize, data, 8);
  const uint8_t* blob = data + 8;
  const size_t blobSize = size - 8;
  BridgeMediaType type;
  std::memcpy(&type, blob, kb::bridge::MEDIA_TYPE_RECORD_SIZE);
  type.pUnk = nullptr;
  type.cbFormat = static_cast<uint32_t>(blobSize - kb::bridge::MEDIA_TYPE_RECORD_SIZE);
  std::unique_ptr<BYTE[]> block(type.cbFormat != 0 ? new BYTE[type.cbFormat] : nullptr);
  if (type.cbFormat != 0) std::memcpy(block.get(), blob + kb::bridge::MEDIA_TYPE_RECORD_SIZE, type.cbFormat);
  type.pbFormat = block.get();

  kb::source::PublishedFrame f;
  if (kb::source::ReadPublishedFrame(type, blockSize, &f)) {
    const bool sound = f.width > 0 && f.height > 0 &&
                       f.frameBytes == static_cast<uint64_t>(f.width) * static_cast<uint64_t>(f.height) * 2 &&
                       f.frameBytes <= static_cast<uint64_t>(blockSize) && f.frameBytes * 2 <= UINT32_MAX;
    if (!sound) std::abort();
  }
  return 0;
}
