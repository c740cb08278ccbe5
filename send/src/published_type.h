// The media type the bridge sink publishes for a YUY2 input, built from the bridge's own records
// so that the sender needs no DirectShow header: the same 88-byte record and 88-byte
// VIDEOINFOHEADER block, field for field.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kb/bridge/section_format.h"
#include "kb/platform/video_format.h"

namespace kb::send {

// VIDEOINFOHEADER with its BITMAPINFOHEADER, in the layout that the bridge carries.
#pragma pack(push, 4)
struct VideoInfoBlock {
  int32_t rcSource[4];
  int32_t rcTarget[4];
  uint32_t dwBitRate;
  uint32_t dwBitErrorRate;
  int64_t AvgTimePerFrame;
  uint32_t biSize;
  int32_t biWidth;
  int32_t biHeight;
  uint16_t biPlanes;
  uint16_t biBitCount;
  uint32_t biCompression;
  uint32_t biSizeImage;
  int32_t biXPelsPerMeter;
  int32_t biYPelsPerMeter;
  uint32_t biClrUsed;
  uint32_t biClrImportant;
};
#pragma pack(pop)
static_assert(sizeof(VideoInfoBlock) == 88, "VIDEOINFOHEADER is 88 bytes");
static_assert(offsetof(VideoInfoBlock, AvgTimePerFrame) == 40, "layout");
static_assert(offsetof(VideoInfoBlock, biSize) == 48, "layout");
static_assert(offsetof(VideoInfoBlock, biCompression) == 64, "layout");
static_assert(offsetof(VideoInfoBlock, biSizeImage) == 68, "layout");

using kb::platform::FOURCC_YUY2;
extern const GUID GUID_MEDIATYPE_VIDEO;
extern const GUID GUID_SUBTYPE_YUY2;
extern const GUID GUID_FORMAT_VIDEOINFO;

// The record and its block as the sink builds them for width x height YUY2 at `duration`;
// mt.pbFormat points at `block`. The caller has checked that width x height x 2 fits 32 bits.
void BuildPublishedType(int32_t width, int32_t height, int64_t duration, BridgeMediaType& mt, VideoInfoBlock& block);

// Width and height of a YUY2 VIDEOINFOHEADER type; false for anything else.
bool PublishedSize(const BridgeMediaType& mt, int32_t& width, int32_t& height);

}  // namespace kb::send
