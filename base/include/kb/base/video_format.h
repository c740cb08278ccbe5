// Video formats as the filters and tools describe them: a video type with a VIDEOINFOHEADER, and
// (from the platform layer) the four-character codes and the bytes of an image.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <cstdint>

#include "kb/base/media_type.h"
#include "kb/platform/video_format.h"

namespace kb {

// The codes of the layouts and the image bytes, one definition for portable and Windows code.
using kb::platform::FOURCC_UYVY;
using kb::platform::FOURCC_YUY2;
using kb::platform::FOURCC_YUYV;
using kb::platform::FOURCC_YV12;
using kb::platform::ImageBytes;

// A video type with a format block of cbFormat bytes holding a VIDEOINFOHEADER (cut short when
// cbFormat is less, zero after it when more):
// video major type, the subtype, FORMAT_VideoInfo, fixed-size samples; the bitmap header has
// width, height as given (negative: top row first), one plane, bitCount and compression;
// lSampleSize and biSizeImage are the image's bytes (cut to 32 bits).
HRESULT BuildVideoInfoType(CMediaType& mt, const GUID& subtype, LONG width, LONG height, WORD bitCount,
                           DWORD compression, REFERENCE_TIME avgTimePerFrame, ULONG cbFormat = sizeof(VIDEOINFOHEADER));

}  // namespace kb
