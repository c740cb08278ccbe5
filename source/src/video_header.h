// The bitmap header, rectangles and frame time of a video format block, read by format type.
#pragma once

#include <windows.h>
#include <dshow.h>
#include <dvdmedia.h>

#include <cstddef>
#include <cstring>

#include "kb/source/output_format.h"

struct VideoHeader {
  RECT rcSource;
  RECT rcTarget;
  REFERENCE_TIME avgTimePerFrame;
  BITMAPINFOHEADER bmi;
  size_t bmiOffset;  // where bmi lies in the format block
};

// False for a format type without a bitmap header, or a block shorter than its header: a peer's
// cbFormat is all we know of the block's size.
inline bool ReadVideoHeader(const AM_MEDIA_TYPE& mt, VideoHeader* out) {
  if (mt.pbFormat == nullptr) return false;
  size_t needed = 0;
  if (mt.formattype == FORMAT_VideoInfo || mt.formattype == FORMAT_MPEGVideo) {
    needed = sizeof(VIDEOINFOHEADER);
    out->bmiOffset = offsetof(VIDEOINFOHEADER, bmiHeader);
  } else if (mt.formattype == FORMAT_VideoInfo2 || mt.formattype == FORMAT_MPEG2Video) {
    needed = sizeof(VIDEOINFOHEADER2);
    out->bmiOffset = offsetof(VIDEOINFOHEADER2, bmiHeader);
  } else {
    return false;
  }
  if (mt.cbFormat < needed) return false;
  static_assert(offsetof(VIDEOINFOHEADER, rcSource) == offsetof(VIDEOINFOHEADER2, rcSource), "layout");
  static_assert(offsetof(VIDEOINFOHEADER, AvgTimePerFrame) == offsetof(VIDEOINFOHEADER2, AvgTimePerFrame), "layout");
  std::memcpy(&out->rcSource, mt.pbFormat + offsetof(VIDEOINFOHEADER, rcSource), sizeof(RECT));
  std::memcpy(&out->rcTarget, mt.pbFormat + offsetof(VIDEOINFOHEADER, rcTarget), sizeof(RECT));
  std::memcpy(&out->avgTimePerFrame, mt.pbFormat + offsetof(VIDEOINFOHEADER, AvgTimePerFrame), sizeof(REFERENCE_TIME));
  std::memcpy(&out->bmi, mt.pbFormat + out->bmiOffset, sizeof(BITMAPINFOHEADER));
  return true;
}

// Writes the fields back into the block ReadVideoHeader read them from.
inline void WriteVideoHeader(AM_MEDIA_TYPE& mt, const VideoHeader& v) {
  std::memcpy(mt.pbFormat + offsetof(VIDEOINFOHEADER, rcSource), &v.rcSource, sizeof(RECT));
  std::memcpy(mt.pbFormat + offsetof(VIDEOINFOHEADER, rcTarget), &v.rcTarget, sizeof(RECT));
  std::memcpy(mt.pbFormat + offsetof(VIDEOINFOHEADER, AvgTimePerFrame), &v.avgTimePerFrame, sizeof(REFERENCE_TIME));
  std::memcpy(mt.pbFormat + v.bmiOffset, &v.bmi, sizeof(BITMAPINFOHEADER));
}

// The fields the camera's format rules look at.
inline kb::source::VideoTypeFields FieldsOf(const AM_MEDIA_TYPE& mt) {
  kb::source::VideoTypeFields t;
  t.isVideo = mt.majortype == MEDIATYPE_Video;
  VideoHeader v;
  if (!ReadVideoHeader(mt, &v)) return t;
  t.hasHeader = true;
  if (mt.subtype == MEDIASUBTYPE_YUY2) {
    t.subtype = kb::source::VideoSubtype::kYUY2;
  } else if (mt.subtype == MEDIASUBTYPE_YUYV) {
    t.subtype = kb::source::VideoSubtype::kYUYV;
  } else if (mt.subtype == MEDIASUBTYPE_YV12) {
    t.subtype = kb::source::VideoSubtype::kYV12;
  } else if (mt.subtype == MEDIASUBTYPE_RGB24) {
    t.subtype = kb::source::VideoSubtype::kRGB24;
  } else if (mt.subtype == MEDIASUBTYPE_RGB32) {
    t.subtype = kb::source::VideoSubtype::kRGB32;
  }
  t.mpegFormat = mt.formattype == FORMAT_MPEGVideo || mt.formattype == FORMAT_MPEG2Video;
  if (mt.formattype == FORMAT_VideoInfo2 || mt.formattype == FORMAT_MPEG2Video) {
    DWORD interlace = 0;
    std::memcpy(&interlace, mt.pbFormat + offsetof(VIDEOINFOHEADER2, dwInterlaceFlags), sizeof interlace);
    t.interlaced = (interlace & AMINTERLACE_IsInterlaced) != 0;
  }
  t.sourceLeft = v.rcSource.left;
  t.sourceTop = v.rcSource.top;
  t.sourceRight = v.rcSource.right;
  t.sourceBottom = v.rcSource.bottom;
  t.width = v.bmi.biWidth;
  t.height = v.bmi.biHeight;
  t.bitCount = v.bmi.biBitCount;
  t.compression = v.bmi.biCompression;
  t.avgTimePerFrame = v.avgTimePerFrame;
  return t;
}
