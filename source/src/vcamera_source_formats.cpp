// The output formats of the source: what its pin offers and accepts, the capability table, how an
// agreed type becomes the output format, and the sizes of the sample buffers.
#include <algorithm>
#include <climits>
#include <cstring>

#include "kb/base/video_format.h"
#include "kb/source/vcamera_source.h"
#include "kb/source/vcamera_source_pin.h"
#include "video_header.h"

namespace {

// Decides which video types the output pin offers and accepts, reports capabilities, and sizes
// sample buffers. The pin forwards its calls here; the current type stays in the pin and is copied
// out, while the agreed output format is kept in the filter under formatLock. GetMediaTypeAt is
// the one list behind the pin's enumeration, the capability count and the capability lookup, so
// its positions must mean the same to all three. An accepted type is applied to the output format,
// whose row pitch SizeBuffers later reads to size the allocator.
constexpr int STREAM_CAPS_SIZE = static_cast<int>(sizeof(VIDEO_STREAM_CONFIG_CAPS));
// Samples in flight: one that a tee holds as its input while it takes its copy from the same
// pool (Wine's Smart Tee does), one a renderer keeps, and the one the pin fills meanwhile.
constexpr long ALLOCATOR_DEFAULT_BUFFERS = 3;
// Never fewer than two, whatever is asked: with one, a tee that copies from our own pool waits
// for the buffer its input holds, for good.
constexpr long ALLOCATOR_MIN_BUFFERS = 2;
// Callers provide a block of the size CountCapabilities reports and FillStreamCaps copies that
// many bytes into it, so a changed layout must stop the build.
static_assert(sizeof(VIDEO_STREAM_CONFIG_CAPS) == 128, "capability block size");

// Only Data1 varies: the rest is the fixed tail DirectShow uses for FOURCC subtypes, so the code
// for YUY2 yields MEDIASUBTYPE_YUY2.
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
  switch (kb::source::JudgeVideoType(FieldsOf(*pmt))) {
    case kb::source::TypeVerdict::kAccepted: return S_OK;
    case kb::source::TypeVerdict::kNotProduced: return VFW_E_TYPE_NOT_ACCEPTED;
    case kb::source::TypeVerdict::kInvalid: break;
  }
  return VFW_E_INVALIDMEDIATYPE;
}

HRESULT CVCameraSource::ApplyOutputType(const AM_MEDIA_TYPE* pmt) {
  CheckPointer(pmt, E_POINTER);
  if (pmt->pbFormat == nullptr) return VFW_E_INVALIDMEDIATYPE;
  const kb::source::VideoTypeFields t = FieldsOf(*pmt);
  // Held across both the activity check and the write to format, so a reader under the same lock
  // never sees a half-applied format.
  CAutoLock lock(&formatLock);
  switch (kb::source::ApplyVideoType(t, FilterActive(), &format)) {
    case kb::source::ApplyResult::kApplied: return S_OK;
    case kb::source::ApplyResult::kRefused: return E_INVALIDARG;
    case kb::source::ApplyResult::kInvalidType: break;
  }
  return VFW_E_INVALIDMEDIATYPE;
}

// Once SetFormat has fixed the format, the list shrinks to the pin's own type at position 0, so a
// reconnection cannot settle on another one. Otherwise the full list applies.
HRESULT CVCameraSource::GetPinMediaType(int position, CMediaType* pmt) {
  CheckPointer(pmt, E_POINTER);
  if (position < 0) return E_INVALIDARG;
  if (FormatFixed() && outputPin->HoldsVideoType()) {
    if (position != 0) return VFW_S_NO_MORE_ITEMS;
    return outputPin->CopyPinType(pmt);
  }
  return GetMediaTypeAt(position, pmt);
}

// Position 0 is the pin's current video type, or the default size while it has none. Later
// positions are table rows shifted by one: position 3 reads row 2. The end of the list is
// VFW_S_NO_MORE_ITEMS, a success code, so callers must compare with S_OK rather than use FAILED
// alone.
HRESULT CVCameraSource::GetMediaTypeAt(int position, CMediaType* pmt) {
  CheckPointer(pmt, E_POINTER);
  if (position < 0) return E_INVALIDARG;
  kb::source::ListedSize size = kb::source::DefaultSize();
  if (position == 0) {
    // One copy, so that the type tested is the type handed out.
    CMediaType current;
    const HRESULT hr = outputPin->CopyPinType(&current);
    if (FAILED(hr)) return hr;
    if (current.majortype == MEDIATYPE_Video) return pmt->Set(current);
  } else if (!kb::source::TableSize(position - 1, &size)) {
    return VFW_S_NO_MORE_ITEMS;
  }
  if (size.width == 0 || size.height == 0) return VFW_S_NO_MORE_ITEMS;
  return BuildVideoType(pmt, size.width, size.height, size.bitCount, size.fourcc);
}

HRESULT CVCameraSource::BuildVideoType(CMediaType* pmt, int width, int height, WORD bitCount, DWORD fourcc) {
  CheckPointer(pmt, E_POINTER);
  // The listed sizes are bottom-up. A format block that cannot be had is E_FAIL here, as written.
  const HRESULT hr =
      kb::BuildVideoInfoType(*pmt, FourccSubtype(fourcc), width, AbsHeight(height), bitCount, fourcc, FrameDuration());
  return hr == E_OUTOFMEMORY ? E_FAIL : hr;
}

// With a null block the memory comes from CoTaskMemAlloc and passes to the caller through
// allocated. The row is looked up first, so a bad index returns before anything is allocated.
HRESULT CVCameraSource::FillStreamCaps(int k, BYTE* block, BYTE** allocated) {
  if (k < 0) return E_INVALIDARG;
  kb::source::StreamCapsValues v;
  if (!kb::source::StreamCapsOf(k, &v)) return E_INVALIDARG;
  if (block == nullptr) {
    if (allocated == nullptr) return E_POINTER;
    block = static_cast<BYTE*>(CoTaskMemAlloc(STREAM_CAPS_SIZE));
    if (block == nullptr) return E_OUTOFMEMORY;
    std::memset(block, 0, STREAM_CAPS_SIZE);
    *allocated = block;
  }
  VIDEO_STREAM_CONFIG_CAPS c = {};
  c.guid = FORMAT_VideoInfo;
  c.VideoStandard = AnalogVideo_None;
  c.InputSize = {v.inputWidth, v.inputHeight};
  c.MinCroppingSize = {v.minCropWidth, v.minCropHeight};
  c.MaxCroppingSize = {v.maxCropWidth, v.maxCropHeight};
  c.CropGranularityX = v.granularityX;
  c.CropGranularityY = v.granularityY;
  c.MinOutputSize = c.MinCroppingSize;
  c.MaxOutputSize = c.MaxCroppingSize;
  c.OutputGranularityX = v.granularityX;
  c.OutputGranularityY = v.granularityY;
  c.MinFrameInterval = v.minFrameInterval;
  c.MaxFrameInterval = v.maxFrameInterval;
  c.MinBitsPerSecond = v.minBitsPerSecond;
  c.MaxBitsPerSecond = v.maxBitsPerSecond;
  // Built in a local and copied bytewise, because block is a plain byte pointer with no promised
  // alignment.
  std::memcpy(block, &c, sizeof c);
  return S_OK;
}

HRESULT CVCameraSource::CountCapabilities(int* piCount, int* piSize) {
  if (piCount == nullptr && piSize == nullptr) return E_INVALIDARG;
  if (piCount != nullptr) {
    int count = 0;
    for (;;) {
      CMediaType mt;
      // A failure ends the count just as the end of the list does, so the caller gets the
      // positions reached so far and no error.
      if (GetMediaTypeAt(count, &mt) != S_OK) break;
      ++count;
    }
    *piCount = count;
  }
  if (piSize != nullptr) *piSize = STREAM_CAPS_SIZE;
  return S_OK;
}

HRESULT CVCameraSource::GetStreamCapsAt(int index, AM_MEDIA_TYPE** ppmt, BYTE* pSCC) {
  CheckPointer(ppmt, E_POINTER);
  if (index < 0) return E_INVALIDARG;
  CMediaType mt;
  HRESULT hr = GetMediaTypeAt(index, &mt);
  if (FAILED(hr)) return hr;
  // The end of the list passes the FAILED test above, and IAMStreamConfig callers expect S_FALSE
  // for an index past the end.
  if (hr == VFW_S_NO_MORE_ITEMS) return S_FALSE;
  AM_MEDIA_TYPE* copy = CreateMediaType(&mt);
  if (copy == nullptr) return E_OUTOFMEMORY;
  if (pSCC != nullptr) {
    // Position 0 has no table row of its own and borrows row 0, so indexes 0 and 1 report the same
    // capabilities, and index 3 reports row 2.
    hr = FillStreamCaps(index == 0 ? 0 : index - 1, pSCC);
    if (FAILED(hr)) {
      // The copy has not been handed out yet, so it is freed here; ppmt is written only on
      // success.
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
  // When no video type or readable header can be had, the result is S_OK with props untouched, so
  // callers should initialise the structure beforehand.
  if (mt.majortype != MEDIATYPE_Video) {
    // No type agreed yet: what the pin would offer first.
    if (GetMediaTypeAt(0, &mt) != S_OK) return S_OK;
  }
  VideoHeader v;
  if (!ReadVideoHeader(mt, &v)) return S_OK;
  const BITMAPINFOHEADER& b = v.bmi;
  const int64_t computed = kb::source::ImageBytes(b.biWidth, b.biHeight, b.biBitCount);
  // The largest of the three wins, since the sample size and image size in a type may be zero or
  // too small. The sum stays in 64 bits until it is capped at LONG_MAX.
  const int64_t size = std::max({static_cast<int64_t>(mt.lSampleSize), static_cast<int64_t>(b.biSizeImage), computed});
  props->cBuffers = ALLOCATOR_DEFAULT_BUFFERS;
  props->cbAlign = 1;
  props->cbPrefix = 0;
  props->cbBuffer = static_cast<long>(std::min<int64_t>(size, LONG_MAX));
  return S_OK;
}

// A field of -1 means no preference and skips its test. The buffer size may exceed the preferred
// one but not fall below it, alignment and prefix must match exactly, and any count from one up
// passes.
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
  int pitch = 0;
  {
    // Taken inside the state lock and released after the one read, so formatLock is not held
    // during the call into the allocator.
    CAutoLock formatGuard(&formatLock);
    pitch = format.rowPixels;
  }
  const int64_t size = kb::source::SampleBufferBytes(bmi.biBitCount, bmi.biWidth, bmi.biHeight, pitch,
                                                     pRequest->cbBuffer, mt.lSampleSize, bmi.biSizeImage);
  if (size > LONG_MAX) return E_OUTOFMEMORY;
  pRequest->cbBuffer = static_cast<long>(size);
  pRequest->cBuffers = std::max(pRequest->cBuffers, ALLOCATOR_MIN_BUFFERS);
  pRequest->cbAlign = std::max(pRequest->cbAlign, 1L);
  pRequest->cbPrefix = 0;
  ALLOCATOR_PROPERTIES actual = {};
  const HRESULT hr = pAlloc->SetProperties(pRequest, &actual);
  if (FAILED(hr)) return hr;
  // An allocator may succeed yet grant less than was asked, and a smaller buffer could not hold a
  // full image.
  if (actual.cbBuffer < pRequest->cbBuffer) return E_FAIL;
  return S_OK;
}
