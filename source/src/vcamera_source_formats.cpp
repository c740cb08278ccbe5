// The output formats of the source: what its pin offers and accepts, the capability table, how an
// agreed type becomes the output format, and the sizes of the sample buffers.
#include <algorithm>
#include <climits>
#include <cstring>

#include "kb/source/vcamera_source.h"
#include "kb/source/vcamera_source_pin.h"
#include "video_header.h"

namespace {

constexpr DWORD kFourccYUY2 = 0x32595559;
constexpr DWORD kFourccYV12 = 0x32315659;
constexpr int kDefaultWidth = 1024;  // the InputSize of every capability block
constexpr int kDefaultHeight = 768;
constexpr int kCapsSize = static_cast<int>(sizeof(VIDEO_STREAM_CONFIG_CAPS));
static_assert(sizeof(VIDEO_STREAM_CONFIG_CAPS) == 128, "capability block size");

struct VideoSizeRange {
  DWORD fourcc;
  WORD bitCount;
  float minFps;
  float maxFps;
  WORD sizeCount;
  int32_t baseWidth;
  int32_t baseHeight;
  int32_t widthStep;
  WORD granularity;  // 0: widthStep
};

constexpr VideoSizeRange videoSizeRanges[] = {
    {kFourccYUY2, 16, 1.0f, 30.0f, 11, 320, 180, 160, 16},  // 16:9
    {kFourccYUY2, 16, 1.0f, 30.0f, 11, 320, 240, 160, 16},  // 4:3
};

int HeightStep(const VideoSizeRange& r) {
  const double aspect = static_cast<double>(r.baseWidth) / static_cast<double>(r.baseHeight);
  return static_cast<int>(static_cast<double>(r.widthStep) / aspect);
}

// The row holding table size k; k becomes the index within the row.
const VideoSizeRange* FindRow(int* k) {
  for (const VideoSizeRange& r : videoSizeRanges) {
    if (*k < r.sizeCount) return &r;
    *k -= r.sizeCount;
  }
  return nullptr;
}

GUID FourccSubtype(DWORD fourcc) {
  GUID g = {0x00000000, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
  g.Data1 = fourcc;
  return g;
}

int AbsHeight(LONG h) { return h < 0 ? -h : h; }

}  // namespace

HRESULT CVCameraSource::CheckVideoType(const AM_MEDIA_TYPE* pmt) {
  CheckPointer(pmt, E_POINTER);
  if (pmt->pbFormat == nullptr) return VFW_E_INVALIDMEDIATYPE;
  if (pmt->majortype != MEDIATYPE_Video) return VFW_E_INVALIDMEDIATYPE;
  VideoHeader v;
  if (!ReadVideoHeader(*pmt, &v)) return VFW_E_INVALIDMEDIATYPE;
  const BITMAPINFOHEADER& b = v.bmi;
  // |INT_MIN| has no 32-bit value: no such frame can be sized.
  if (b.biHeight == INT_MIN) return VFW_E_INVALIDMEDIATYPE;
  const LONG absHeight = AbsHeight(b.biHeight);
  if (v.rcSource.left > b.biWidth || v.rcSource.right > b.biWidth) return VFW_E_INVALIDMEDIATYPE;
  if (v.rcSource.top > absHeight || v.rcSource.bottom > absHeight) return VFW_E_INVALIDMEDIATYPE;
  if (b.biWidth % 4 != 0) return VFW_E_INVALIDMEDIATYPE;
  if (b.biHeight % 2 != 0) return VFW_E_INVALIDMEDIATYPE;
  // Our RGB frames are 32-bit: only 24- and 32-bit RGB output can be written from them.
  if (b.biCompression == BI_RGB && b.biBitCount != 24 && b.biBitCount != 32) return VFW_E_INVALIDMEDIATYPE;
  // Sizes that no frame of ours can have: a negative width, or more than 32-bit sizes count.
  if (b.biWidth < 0) return VFW_E_INVALIDMEDIATYPE;
  if (static_cast<uint64_t>(b.biWidth) * static_cast<uint64_t>(absHeight) * 4 > UINT32_MAX - 1) {
    return VFW_E_INVALIDMEDIATYPE;
  }
  return S_OK;
}

HRESULT CVCameraSource::ApplyOutputType(const AM_MEDIA_TYPE* pmt) {
  CheckPointer(pmt, E_POINTER);
  if (pmt->pbFormat == nullptr) return VFW_E_INVALIDMEDIATYPE;
  VideoHeader v;
  if (!ReadVideoHeader(*pmt, &v)) return VFW_E_INVALIDMEDIATYPE;
  const BITMAPINFOHEADER& b = v.bmi;
  if (b.biHeight == INT_MIN || b.biWidth < 0) return VFW_E_INVALIDMEDIATYPE;
  const REFERENCE_TIME t = pmt->majortype == MEDIATYPE_Video ? v.avgTimePerFrame : 0;

  CAutoLock lock(&formatLock);
  const bool active = FilterActive();
  const int height = AbsHeight(b.biHeight);
  if (active && b.biWidth < outputWidth) return E_INVALIDARG;
  // The pool was made for the height streaming began with: another height would run past it.
  if (active && height != outputHeight) return E_INVALIDARG;
  if (!active) outputWidth = b.biWidth;
  rowPixels = b.biWidth;
  if (t > 0) frameDuration = t;
  converter = nullptr;
  outputHeight = height;
  yuvOutput = 1;
  topDown = b.biHeight < 0 ? 1 : 0;
  const bool plain = rowPixels == outputWidth && topDown;
  if (b.biCompression == BI_RGB) {
    yuvOutput = 0;
    if (b.biBitCount == 24) {
      converter = &kb::convert::ConvertRGB32ToRGB24;
    } else if (!plain) {
      converter = &kb::convert::CopyRGB32Rows;
    }
  } else if (b.biCompression == kFourccYV12) {
    converter = &kb::convert::ConvertToYV12;
  } else if (b.biCompression == kFourccYUY2) {
    if (!plain) converter = &kb::convert::FlipYUY2;
  }
  rowBytes = static_cast<int>(static_cast<int64_t>(b.biBitCount) * rowPixels / 8);
  return S_OK;
}

HRESULT CVCameraSource::GetPinMediaType(int position, CMediaType* pmt) {
  CheckPointer(pmt, E_POINTER);
  if (position < 0) return E_INVALIDARG;
  if (FormatFixed() && outputPin->HoldsVideoType()) {
    if (position != 0) return VFW_S_NO_MORE_ITEMS;
    return outputPin->CopyPinType(pmt);
  }
  return GetMediaTypeAt(position, pmt);
}

HRESULT CVCameraSource::GetMediaTypeAt(int position, CMediaType* pmt) {
  CheckPointer(pmt, E_POINTER);
  if (position < 0) return E_INVALIDARG;
  const VideoSizeRange* row = &videoSizeRanges[0];
  int width = 0;
  int height = 0;
  if (position == 0) {
    // One copy, so that the type tested is the type handed out.
    CMediaType current;
    const HRESULT hr = outputPin->CopyPinType(&current);
    if (FAILED(hr)) return hr;
    if (current.majortype == MEDIATYPE_Video) return pmt->Set(current);
    width = kDefaultWidth;
    height = kDefaultHeight;
  } else {
    int k = position - 1;
    row = FindRow(&k);
    if (row == nullptr) return VFW_S_NO_MORE_ITEMS;
    width = row->baseWidth + k * row->widthStep;
    height = AbsHeight(row->baseHeight + k * HeightStep(*row));
  }
  if (width == 0 || height == 0) return VFW_S_NO_MORE_ITEMS;
  return BuildVideoType(pmt, width, height, row->bitCount, row->fourcc);
}

HRESULT CVCameraSource::BuildVideoType(CMediaType* pmt, int width, int height, WORD bitCount, DWORD fourcc) {
  CheckPointer(pmt, E_POINTER);
  const int absHeight = AbsHeight(height);
  const DWORD imageSize = static_cast<DWORD>(static_cast<int64_t>(absHeight) * bitCount * width / 8);
  VIDEOINFOHEADER vih = {};
  vih.AvgTimePerFrame = FrameDuration();
  vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  vih.bmiHeader.biWidth = width;
  vih.bmiHeader.biHeight = absHeight;
  vih.bmiHeader.biPlanes = 1;
  vih.bmiHeader.biBitCount = bitCount;
  vih.bmiHeader.biCompression = fourcc;
  vih.bmiHeader.biSizeImage = imageSize;
  BYTE* block = pmt->AllocFormatBuffer(sizeof(VIDEOINFOHEADER));
  if (block == nullptr) return E_FAIL;
  std::memcpy(block, &vih, sizeof vih);
  pmt->majortype = MEDIATYPE_Video;
  pmt->subtype = FourccSubtype(fourcc);
  pmt->formattype = FORMAT_VideoInfo;
  pmt->bFixedSizeSamples = TRUE;
  pmt->bTemporalCompression = FALSE;
  pmt->lSampleSize = imageSize;
  return S_OK;
}

HRESULT CVCameraSource::FillStreamCaps(int k, BYTE* block, BYTE** allocated) {
  if (k < 0) return E_INVALIDARG;
  int index = k;
  const VideoSizeRange* r = FindRow(&index);
  if (r == nullptr) return E_INVALIDARG;
  if (block == nullptr) {
    if (allocated == nullptr) return E_POINTER;
    block = static_cast<BYTE*>(CoTaskMemAlloc(kCapsSize));
    if (block == nullptr) return E_OUTOFMEMORY;
    std::memset(block, 0, kCapsSize);
    *allocated = block;
  }
  const int g = r->granularity != 0 ? r->granularity : r->widthStep;
  const double aspect = static_cast<double>(r->baseWidth) / static_cast<double>(r->baseHeight);
  const int maxWidth = r->baseWidth + (r->sizeCount - 1) * r->widthStep;
  const int maxHeight = AbsHeight(r->baseHeight + (r->sizeCount - 1) * HeightStep(*r));
  const int minHeight = AbsHeight(r->baseHeight);
  VIDEO_STREAM_CONFIG_CAPS c = {};
  c.guid = FORMAT_VideoInfo;
  c.VideoStandard = AnalogVideo_None;
  c.InputSize = {kDefaultWidth, kDefaultHeight};
  c.MinCroppingSize = {r->baseWidth, minHeight};
  c.MaxCroppingSize = {maxWidth, maxHeight};
  c.CropGranularityX = g;
  c.CropGranularityY = static_cast<int>(g / aspect);
  c.MinOutputSize = c.MinCroppingSize;
  c.MaxOutputSize = c.MaxCroppingSize;
  c.OutputGranularityX = g;
  c.OutputGranularityY = static_cast<int>(g / aspect);
  c.MinFrameInterval = static_cast<LONGLONG>(10000000.0f / r->maxFps);
  c.MaxFrameInterval = static_cast<LONGLONG>(10000000.0f / r->minFps);
  c.MinBitsPerSecond = static_cast<LONG>(static_cast<float>(r->bitCount * minHeight * r->baseWidth) * r->minFps);
  c.MaxBitsPerSecond = static_cast<LONG>(static_cast<float>(r->bitCount * maxHeight * maxWidth) * r->maxFps);
  std::memcpy(block, &c, sizeof c);
  return S_OK;
}

HRESULT CVCameraSource::CountCapabilities(int* piCount, int* piSize) {
  if (piCount == nullptr && piSize == nullptr) return E_INVALIDARG;
  if (piCount != nullptr) {
    int count = 0;
    for (;;) {
      CMediaType mt;
      if (GetMediaTypeAt(count, &mt) != S_OK) break;
      ++count;
    }
    *piCount = count;
  }
  if (piSize != nullptr) *piSize = kCapsSize;
  return S_OK;
}

HRESULT CVCameraSource::GetStreamCapsAt(int index, AM_MEDIA_TYPE** ppmt, BYTE* pSCC) {
  CheckPointer(ppmt, E_POINTER);
  if (index < 0) return E_INVALIDARG;
  CMediaType mt;
  HRESULT hr = GetMediaTypeAt(index, &mt);
  if (FAILED(hr)) return hr;
  if (hr == VFW_S_NO_MORE_ITEMS) return S_FALSE;
  AM_MEDIA_TYPE* copy = CreateMediaType(&mt);
  if (copy == nullptr) return E_OUTOFMEMORY;
  if (pSCC != nullptr) {
    hr = FillStreamCaps(index == 0 ? 0 : index - 1, pSCC);
    if (FAILED(hr)) {
      DeleteMediaType(copy);
      return hr;
    }
  }
  *ppmt = copy;
  return S_OK;
}

HRESULT CVCameraSource::GetPreferredProperties(ALLOCATOR_PROPERTIES* props) {
  CheckPointer(props, E_POINTER);
  CMediaType mt;
  const HRESULT hr = outputPin->CopyPinType(&mt);
  if (FAILED(hr)) return hr;
  if (mt.majortype != MEDIATYPE_Video) {
    // No type agreed yet: what the pin would offer first.
    if (GetMediaTypeAt(0, &mt) != S_OK) return S_OK;
  }
  VideoHeader v;
  if (!ReadVideoHeader(mt, &v)) return S_OK;
  const BITMAPINFOHEADER& b = v.bmi;
  const int64_t computed = static_cast<int64_t>(AbsHeight(b.biHeight)) * b.biBitCount * b.biWidth / 8;
  const int64_t size = std::max({static_cast<int64_t>(mt.lSampleSize), static_cast<int64_t>(b.biSizeImage), computed});
  props->cBuffers = 1;
  props->cbAlign = 1;
  props->cbPrefix = 0;
  props->cbBuffer = static_cast<long>(std::min<int64_t>(size, LONG_MAX));
  return S_OK;
}

HRESULT CVCameraSource::CheckSuggestedProperties(const ALLOCATOR_PROPERTIES* s) {
  CheckPointer(s, E_POINTER);
  ALLOCATOR_PROPERTIES p = {};
  const HRESULT hr = GetPreferredProperties(&p);
  if (FAILED(hr)) return hr;
  if (s->cbBuffer != -1 && s->cbBuffer < p.cbBuffer) return E_FAIL;
  if (s->cbAlign != -1 && s->cbAlign != p.cbAlign) return E_FAIL;
  if (s->cbPrefix != -1 && s->cbPrefix != p.cbPrefix) return E_FAIL;
  if (s->cBuffers != -1 && s->cBuffers < 1) return E_FAIL;
  return S_OK;
}

HRESULT CVCameraSource::SizeBuffers(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) {
  CheckPointer(pAlloc, E_POINTER);
  CheckPointer(pRequest, E_POINTER);
  CAutoLock lock(pStateLock());
  if (!outputPin->IsConnected()) return VFW_E_NOT_CONNECTED;
  CMediaType mt;
  const HRESULT hrType = outputPin->CopyPinType(&mt);
  if (FAILED(hrType)) return hrType;
  VideoHeader v;
  if (mt.pbFormat == nullptr || !ReadVideoHeader(mt, &v)) return E_UNEXPECTED;
  const BITMAPINFOHEADER& bmi = v.bmi;
  const int64_t b = bmi.biBitCount + (bmi.biBitCount % 8);
  const int64_t w = bmi.biWidth;
  const int64_t h = AbsHeight(bmi.biHeight);
  auto align = [](int64_t x) { return (x + 15) & ~static_cast<int64_t>(15); };
  int pitch = 0;
  {
    CAutoLock format(&formatLock);
    pitch = rowPixels;
  }
  const int64_t size = std::max({static_cast<int64_t>(pRequest->cbBuffer), static_cast<int64_t>(mt.lSampleSize),
                                 static_cast<int64_t>(bmi.biSizeImage), b * w * h / 8, b * pitch * h / 8,
                                 b * align(w) * align(h) / 8});
  if (size > LONG_MAX) return E_OUTOFMEMORY;
  pRequest->cbBuffer = static_cast<long>(size);
  pRequest->cBuffers = std::max(pRequest->cBuffers, 1L);
  pRequest->cbAlign = std::max(pRequest->cbAlign, 1L);
  pRequest->cbPrefix = 0;
  ALLOCATOR_PROPERTIES actual = {};
  const HRESULT hr = pAlloc->SetProperties(pRequest, &actual);
  if (FAILED(hr)) return hr;
  if (actual.cbBuffer < pRequest->cbBuffer) return E_FAIL;
  return S_OK;
}
