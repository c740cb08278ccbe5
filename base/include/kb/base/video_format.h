// Video formats as the filters and tools describe them: the four-character codes, the bytes of an
// image, and a video type with a VIDEOINFOHEADER.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <cstdint>

#include "kb/base/mtype.h"

namespace kb {

inline constexpr DWORD FOURCC_YUY2 = MAKEFOURCC('Y', 'U', 'Y', '2');
inline constexpr DWORD FOURCC_YUYV = MAKEFOURCC('Y', 'U', 'Y', 'V');  // the same byte order as YUY2
inline constexpr DWORD FOURCC_UYVY = MAKEFOURCC('U', 'Y', 'V', 'Y');
inline constexpr DWORD FOURCC_YV12 = MAKEFOURCC('Y', 'V', '1', '2');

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
