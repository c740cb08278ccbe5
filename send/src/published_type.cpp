/*
 * Builds and reads the media type record that describes YUY2 frames. BuildPublishedType fills a
 * record and a format block that both belong to the caller and links them by pointer, so the block
 * must live as long as the record is used. PublishedSize goes the other way, and trusts the block
 * only after the three GUIDs and the block's length have matched.
 */
#include "published_type.h"

#include <cstring>

namespace kb::send {

// {73646976-0000-0010-8000-00AA00389B71}, {32595559-0000-0010-8000-00AA00389B71},
// {05589F80-C356-11CE-BF01-00AA0055595A}
const GUID GUID_MEDIATYPE_VIDEO = {0x73646976, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
const GUID GUID_SUBTYPE_YUY2 = {0x32595559, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
const GUID GUID_FORMAT_VIDEOINFO = {0x05589F80, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};

namespace {
bool SameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
}  // namespace

void BuildPublishedType(int32_t width, int32_t height, int64_t duration, BridgeMediaType& mt, VideoInfoBlock& block) {
  const int32_t frameBytes = width * height * 2;
  // Fields not set below, such as the rectangles and bit rates, stay 0.
  std::memset(&mt, 0, sizeof mt);
  std::memset(&block, 0, sizeof block);
  mt.majortype = GUID_MEDIATYPE_VIDEO;
  mt.subtype = GUID_SUBTYPE_YUY2;
  mt.bFixedSizeSamples = 0;
  mt.bTemporalCompression = 0;
  mt.lSampleSize = static_cast<uint32_t>(frameBytes);
  mt.formattype = GUID_FORMAT_VIDEOINFO;
  mt.pUnk = nullptr;
  mt.cbFormat = sizeof block;
  mt.pbFormat = reinterpret_cast<BYTE*>(&block);
  block.AvgTimePerFrame = duration;
  // The bytes from biSize to the end of the block: 88 - 48.
  block.biSize = 40;
  block.biWidth = width;
  block.biHeight = height;
  block.biPlanes = 1;
  block.biBitCount = 16;
  block.biCompression = FOURCC_YUY2;
  block.biSizeImage = static_cast<uint32_t>(frameBytes);
}

bool PublishedSize(const BridgeMediaType& mt, int32_t& width, int32_t& height) {
  if (!SameGuid(mt.majortype, GUID_MEDIATYPE_VIDEO) || !SameGuid(mt.subtype, GUID_SUBTYPE_YUY2) ||
      !SameGuid(mt.formattype, GUID_FORMAT_VIDEOINFO) || mt.pbFormat == nullptr || mt.cbFormat < sizeof(VideoInfoBlock)) {
    return false;
  }
  VideoInfoBlock block;
  // Copied out because pbFormat is a byte pointer and need not be aligned for the struct.
  std::memcpy(&block, mt.pbFormat, sizeof block);
  // INT32_MIN is refused because it cannot be negated; a height of -720 is read as 720 rows.
  if (block.biCompression != FOURCC_YUY2 || block.biWidth <= 0 || block.biHeight == INT32_MIN) return false;
  width = block.biWidth;
  height = block.biHeight < 0 ? -block.biHeight : block.biHeight;
  return height > 0;
}

}  // namespace kb::send
