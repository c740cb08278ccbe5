// What the camera takes from the media type a writer published in the bridge section: the frame
// size it reads its blocks as, and the writer's frame duration. The blob is another process's
// bytes: every size and offset is checked before it is read.
#pragma once
#include <cstdint>

#include "kb/bridge/section_format.h"

namespace kb::source {

struct PublishedFrame {
  int width = 0;
  int height = 0;               // rows (the sign of biHeight only says which way up)
  uint64_t frameBytes = 0;      // width x height x 2 (YUY2)
  int64_t frameDuration = 0;    // the writer's AvgTimePerFrame; 0 or less: none given
};

// The format types whose block begins with a VIDEOINFOHEADER (VideoInfo, MPEGVideo) or a
// VIDEOINFOHEADER2 (VideoInfo2, MPEG2Video).
extern const GUID GUID_FORMAT_VIDEOINFO;
extern const GUID GUID_FORMAT_MPEG_VIDEO;
extern const GUID GUID_FORMAT_VIDEOINFO2;
extern const GUID GUID_FORMAT_MPEG2_VIDEO;

// False when the type gives no frame the camera can read out of blocks of blockSize bytes: no
// bitmap header for its format type, a format block shorter than that header, a width of 0 or
// less, a height of 0 (or one whose size cannot be negated), a frame larger than a block, or one
// whose RGB copy (twice the bytes) would not fit 32 bits.
bool ReadPublishedFrame(const BridgeMediaType& type, int64_t blockSize, PublishedFrame* out);

}  // namespace kb::source
