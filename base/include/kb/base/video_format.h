// Video formats as the filters and tools describe them: the bytes of an image and a video type
// with a VIDEOINFOHEADER (the four-character codes come with it, from the platform layer).
#pragma once

#include <windows.h>
#include <dshow.h>

#include <cstdint>

#include "kb/base/mtype.h"
#include "kb/platform/fourcc.h"

namespace kb {

// The codes of the layouts the filters and tools name, one definition for portable and Windows code.
using kb::platform::FOURCC_UYVY;
using kb::platform::FOURCC_YUY2;
using kb::platform::FOURCC_YUYV;
using kb::platform::FOURCC_YV12;

// Bytes of a packed image of width x |height| pixels of bitCount bits each (no row padding), in 64
// bits; UINT64_MAX for sizes beyond even that, 0 for a width or height that is not positive.
uint64_t ImageBytes(LONG width, LONG height, WORD bitCount);

// A video type with a format block of cbFormat bytes holding a VIDEOINFOHEADER (cut short when
// cbFormat is less, zero after it when more):
// video major type, the subtype, FORMAT_VideoInfo, fixed-size samples; the bitmap header has
// width, height as given (negative: top row first), one plane, bitCount and compression;
// lSampleSize and biSizeImage are the image's bytes (cut to 32 bits).
HRESULT BuildVideoInfoType(CMediaType& mt, const GUID& subtype, LONG width, LONG height, WORD bitCount,
                           DWORD compression, REFERENCE_TIME avgTimePerFrame, ULONG cbFormat = sizeof(VIDEOINFOHEADER));

}  // namespace kb
