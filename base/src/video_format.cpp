/*
 * Builds a VIDEOINFOHEADER media type whose header and sample size share one computed image size.
 */
#include "kb/base/video_format.h"

#include <algorithm>
#include <cstring>

namespace kb {

HRESULT BuildVideoInfoType(CMediaType& mt, const GUID& subtype, LONG width, LONG height, WORD bitCount,
                           DWORD compression, REFERENCE_TIME avgTimePerFrame, ULONG cbFormat) {
  const DWORD imageBytes = static_cast<DWORD>(ImageBytes(width, height, bitCount));
  VIDEOINFOHEADER vih = {};
  vih.AvgTimePerFrame = avgTimePerFrame;
  vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  vih.bmiHeader.biWidth = width;
  vih.bmiHeader.biHeight = height;
  vih.bmiHeader.biPlanes = 1;
  vih.bmiHeader.biBitCount = bitCount;
  vih.bmiHeader.biCompression = compression;
  vih.bmiHeader.biSizeImage = imageBytes;
  // The block is exactly cbFormat bytes: one cut shorter than the header ends where it says.
  BYTE* block = mt.AllocFormatBuffer(cbFormat);
  // A null block is a failure only if bytes were asked for; a zero cbFormat goes on without a
  // format block.
  if (block == nullptr && cbFormat != 0) return E_OUTOFMEMORY;
  if (block != nullptr) {
    std::memset(block, 0, cbFormat);
    // A cbFormat larger than the header leaves a zeroed tail: 100 bytes hold the 88-byte header
    // and 12 zeros.
    std::memcpy(block, &vih, std::min<size_t>(cbFormat, sizeof vih));
  }
  mt.majortype = MEDIATYPE_Video;
  mt.subtype = subtype;
  mt.formattype = FORMAT_VideoInfo;
  mt.bFixedSizeSamples = TRUE;
  mt.bTemporalCompression = FALSE;
  mt.lSampleSize = imageBytes;
  return S_OK;
}

}  // namespace kb
