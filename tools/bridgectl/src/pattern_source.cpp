/*
 * A DirectShow source filter that makes a moving test pattern in YUY2. Create builds the filter,
 * and its constructor adds the single output stream. While the filter streams, FillBuffer draws a
 * frame into each sample, stamps it and counts it. The frame number m_next drives both the picture
 * and the time stamps and restarts at 0 with each streaming thread, whereas m_framesSent keeps
 * adding up.
 */
#include "pattern_source.h"

#include <new>

#include "kb/base/video_format.h"

namespace bridgectl {

namespace {

// {9B0E5C71-2D48-4F3A-B6E1-53A7C2D9E014}: the pattern filter is never registered.
const CLSID CLSID_BridgectlPattern = {0x9b0e5c71, 0x2d48, 0x4f3a, {0xb6, 0xe1, 0x53, 0xa7, 0xc2, 0xd9, 0xe0, 0x14}};

// 75% colour bars, BT.601 studio range: white, yellow, cyan, green, magenta, red, blue, black.
const BYTE PATTERN_BARS[8][3] = {{180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
                          {84, 184, 198},  {65, 100, 212}, {35, 212, 114}, {16, 128, 128}};

// Two bytes a pixel: 640 * 480 * 2 = 614400.
constexpr DWORD FrameBytes() { return static_cast<DWORD>(PATTERN_WIDTH * PATTERN_HEIGHT * 2); }

class CPatternStream : public CSourceStream {
 public:
  CPatternStream(HRESULT* phr, CPatternSource* filter)
      : CSourceStream(NAME("pattern stream"), phr, filter, L"Out"), m_owner(filter) {}

 protected:
  HRESULT GetMediaType(CMediaType* pmt) override {
    CheckPointer(pmt, E_POINTER);
    pmt->InitMediaType();
    return kb::BuildVideoInfoType(*pmt, MEDIASUBTYPE_YUY2, PATTERN_WIDTH, PATTERN_HEIGHT, 16, kb::FOURCC_YUY2,
                                  PATTERN_FRAME_DURATION);
  }

  // Raises the request to at least two buffers of one whole frame and keeps larger values already
  // asked for. The allocator may grant less than requested, so the actual size is checked too.
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* request) override {
    CheckPointer(alloc, E_POINTER);
    CheckPointer(request, E_POINTER);
    if (request->cBuffers < 2) request->cBuffers = 2;
    if (request->cbBuffer < static_cast<long>(FrameBytes())) request->cbBuffer = static_cast<long>(FrameBytes());
    if (request->cbAlign <= 0) request->cbAlign = 1;
    ALLOCATOR_PROPERTIES actual = {};
    const HRESULT hr = alloc->SetProperties(request, &actual);
    if (FAILED(hr)) return hr;
    return actual.cbBuffer < static_cast<long>(FrameBytes()) ? E_FAIL : S_OK;
  }

  HRESULT OnThreadCreate() override {
    m_next = 0;
    return S_OK;
  }

  HRESULT FillBuffer(IMediaSample* sample) override {
    BYTE* p = nullptr;
    HRESULT hr = sample->GetPointer(&p);
    if (FAILED(hr)) return hr;
    // DrawPattern takes no buffer size, so the room for a whole frame must be checked before it
    // writes.
    if (sample->GetSize() < static_cast<long>(FrameBytes())) return E_UNEXPECTED;
    DrawPattern(p, PATTERN_WIDTH, PATTERN_HEIGHT, m_next);
    // Frame 3, for example, runs from 999999 to 1333332 in units of 100 ns; each frame starts
    // where the one before it stops.
    REFERENCE_TIME start = static_cast<REFERENCE_TIME>(m_next) * PATTERN_FRAME_DURATION;
    REFERENCE_TIME stop = start + PATTERN_FRAME_DURATION;
    if (FAILED(hr = sample->SetTime(&start, &stop))) return hr;
    if (FAILED(hr = sample->SetActualDataLength(static_cast<long>(FrameBytes())))) return hr;
    if (FAILED(hr = sample->SetSyncPoint(TRUE))) return hr;
    ++m_next;
    m_owner->m_framesSent++;
    return S_OK;
  }

 private:
  CPatternSource* const m_owner;
  uint32_t m_next = 0;  // streaming thread only
};

}  // namespace

// At 640 x 480 the bars fill rows 0 to 319 and the block is 80 pixels wide. It starts at x = 0 for
// n = 0, reaches 560 at n = 59 and is back at 0 for n = 60. Its position is rounded down to an
// even x, since two pixels share one chroma pair: n = 1 gives 9, drawn at 8.
void DrawPattern(BYTE* frame, LONG width, LONG height, uint32_t n) {
  const LONG barRows = height * 2 / 3;
  const LONG block = width / 8;
  // The block crosses the frame in two seconds at 30 frames a second.
  const LONG blockX = static_cast<LONG>((n % 60u) * static_cast<uint32_t>(width - block) / 59u) & ~1L;
  for (LONG y = 0; y < height; ++y) {
    BYTE* row = frame + static_cast<size_t>(y) * static_cast<size_t>(width) * 2;
    for (LONG x = 0; x < width; x += 2) {
      const BYTE* c = nullptr;
      if (y < barRows) {
        // x stays below width, so the index runs from 0 to 7; at width 640, x = 80 gives bar 1.
        c = PATTERN_BARS[x * 8 / width];
      } else {
        c = (x >= blockX && x < blockX + block) ? PATTERN_BARS[0] : PATTERN_BARS[7];
      }
      BYTE* px = row + x * 2;
      // The byte order is Y, U, Y, V, and the bar entries hold Y, U, V, so the luma is written
      // twice.
      px[0] = c[0];
      px[1] = c[1];
      px[2] = c[0];
      px[3] = c[2];
    }
  }
}

CPatternSource::CPatternSource(HRESULT* phr) : CSource(NAME("bridgectl pattern"), nullptr, CLSID_BridgectlPattern, phr) {
  // The pin is owned by CSource, which deletes it with the filter.
  if (new (std::nothrow) CPatternStream(phr, this) == nullptr) *phr = E_OUTOFMEMORY;
}

HRESULT CPatternSource::Create(IBaseFilter** out, CPatternSource** source) {
  CheckPointer(out, E_POINTER);
  *out = nullptr;
  HRESULT hr = S_OK;
  auto* filter = new (std::nothrow) CPatternSource(&hr);
  if (filter == nullptr) return E_OUTOFMEMORY;
  // The reference is taken before hr is checked, so that the release on failure destroys the
  // filter together with its pin.
  filter->NonDelegatingAddRef();
  if (FAILED(hr)) {
    filter->NonDelegatingRelease();
    return hr;
  }
  *out = filter;
  // This second pointer has no reference of its own and is valid only while the one in out is
  // held.
  if (source != nullptr) *source = filter;
  return S_OK;
}

}  // namespace bridgectl
