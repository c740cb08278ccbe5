#include "kb/sink/vcamera_sink.h"

#include <climits>
#include <cstddef>
#include <cstring>
#include <exception>
#include <new>

#include "kb/base/video_format.h"
#include "kb/platform/saturating_time.h"

// The endpoint takes DirectShow's media type as its own record: the two must be laid out alike.
static_assert(sizeof(AM_MEDIA_TYPE) == sizeof(BridgeMediaType), "media type record size");
static_assert(offsetof(AM_MEDIA_TYPE, lSampleSize) == offsetof(BridgeMediaType, lSampleSize), "layout");
static_assert(offsetof(AM_MEDIA_TYPE, formattype) == offsetof(BridgeMediaType, formattype), "layout");
static_assert(offsetof(AM_MEDIA_TYPE, pUnk) == offsetof(BridgeMediaType, pUnk), "layout");
static_assert(offsetof(AM_MEDIA_TYPE, cbFormat) == offsetof(BridgeMediaType, cbFormat), "layout");
static_assert(offsetof(AM_MEDIA_TYPE, pbFormat) == offsetof(BridgeMediaType, pbFormat), "layout");

namespace {

constexpr int32_t SINK_BLOCK_COUNT = 3;

// What the sink publishes exactly: whole YUY2 pixel pairs, up to this many pixels each way (so the
// 32-bit sizes of the published type always hold a frame), and a frame time of 0 (not known) or
// from 1 ms to 10 s.
constexpr int32_t SINK_MAX_FRAME_SIDE = 8192;
constexpr REFERENCE_TIME SINK_MIN_FRAME_DURATION = 10000;
constexpr REFERENCE_TIME SINK_MAX_FRAME_DURATION = 100000000;

bool FrameFits(int32_t width, int32_t height) {
  return width > 0 && width <= SINK_MAX_FRAME_SIDE && width % 2 == 0 && height > 0 && height <= SINK_MAX_FRAME_SIDE;
}

// A rectangle that says nothing (all zero) or names the whole frame; any other says the image is
// only part of the sample, which the bridge cannot carry.
bool WholeOrUnset(const RECT& r, int32_t width, int32_t height) {
  const bool unset = r.left == 0 && r.top == 0 && r.right == 0 && r.bottom == 0;
  const bool whole = r.left == 0 && r.top == 0 && r.right == width && r.bottom == height;
  return unset || whole;
}

const BridgeMediaType* AsBridgeMediaType(const AM_MEDIA_TYPE* mt) {
  return reinterpret_cast<const BridgeMediaType*>(mt);
}

}  // namespace

CUnknown* WINAPI CVCameraSink::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  return CreateGuarded(phr, [&] { return new (std::nothrow) CVCameraSink(pUnk, phr); });
}

CVCameraSink::CVCameraSink(LPUNKNOWN pUnk, HRESULT* phr)
    : CBaseRenderer(CLSID_VCameraSink, KR_SINK_FILTER_NAME, pUnk, phr) {
  std::memcpy(m_streamName, KR_STREAM_NAME, sizeof(KR_STREAM_NAME));
}

CVCameraSink::~CVCameraSink() = default;  // the endpoint's destructor closes the section

STDMETHODIMP CVCameraSink::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  CheckPointer(ppv, E_POINTER);
  if (riid == IID_IKRVirtualCamera) return GetInterface(static_cast<IKRVirtualCamera*>(this), ppv);
  return CBaseRenderer::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CVCameraSink::CheckMediaType(const CMediaType* pmt) {
  CheckPointer(pmt, E_POINTER);
  if (pmt->majortype != MEDIATYPE_Video) return VFW_E_TYPE_NOT_ACCEPTED;
  if (pmt->pbFormat == nullptr) return VFW_E_TYPE_NOT_ACCEPTED;
  if (pmt->subtype != MEDIASUBTYPE_YUY2 && pmt->subtype != MEDIASUBTYPE_YUYV) return VFW_E_TYPE_NOT_ACCEPTED;
  if (pmt->formattype != FORMAT_VideoInfo) return VFW_E_TYPE_NOT_ACCEPTED;
  return S_OK;
}

HRESULT CVCameraSink::SetMediaType(const CMediaType* pmt) {
  HRESULT hr = CBaseRenderer::SetMediaType(pmt);
  if (FAILED(hr)) return hr;
  if (pmt == nullptr || pmt->pbFormat == nullptr) return VFW_E_INVALIDMEDIATYPE;
  // The bitmap header is only where we read it for a VIDEOINFOHEADER that is really there.
  if (pmt->formattype != FORMAT_VideoInfo) return VFW_E_TYPE_NOT_ACCEPTED;
  // Every type refused below is one the bridge could not carry as it is written; nothing of it is
  // recorded. A longer block is read up to its header: a YUY2 frame has no palette or masks.
  if (pmt->cbFormat < sizeof(VIDEOINFOHEADER)) return VFW_E_TYPE_NOT_ACCEPTED;
  VIDEOINFOHEADER vih;
  std::memcpy(&vih, pmt->pbFormat, sizeof vih);  // the peer's block need not be aligned
  const BITMAPINFOHEADER& bmi = vih.bmiHeader;
  if (bmi.biCompression != kb::FOURCC_YUY2 && bmi.biCompression != kb::FOURCC_YUYV) return VFW_E_TYPE_NOT_ACCEPTED;
  if (bmi.biBitCount != 16) return VFW_E_TYPE_NOT_ACCEPTED;
  if (bmi.biHeight == INT_MIN) return VFW_E_TYPE_NOT_ACCEPTED;  // no absolute value in 32 bits
  const int32_t width = bmi.biWidth;
  const int32_t height = bmi.biHeight < 0 ? -bmi.biHeight : bmi.biHeight;
  if (!FrameFits(width, height)) return VFW_E_TYPE_NOT_ACCEPTED;
  const DWORD frameBytes = static_cast<DWORD>(width) * static_cast<DWORD>(height) * 2;  // FrameFits: no wrap
  // A larger image or sample size means padded rows, which the published type cannot say.
  if (bmi.biSizeImage != 0 && bmi.biSizeImage != frameBytes) return VFW_E_TYPE_NOT_ACCEPTED;
  if (pmt->bFixedSizeSamples && pmt->lSampleSize != 0 && pmt->lSampleSize != frameBytes) {
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  if (!WholeOrUnset(vih.rcSource, width, height) || !WholeOrUnset(vih.rcTarget, width, height)) {
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  const REFERENCE_TIME duration = vih.AvgTimePerFrame;
  if (duration != 0 && (duration < SINK_MIN_FRAME_DURATION || duration > SINK_MAX_FRAME_DURATION)) return VFW_E_TYPE_NOT_ACCEPTED;
  m_frameWidth = width;
  m_frameHeight = height;
  if (pmt->majortype == MEDIATYPE_Video && vih.AvgTimePerFrame > 0) m_frameDuration = vih.AvgTimePerFrame;
  return S_OK;
}

HRESULT CVCameraSink::CompleteConnect(IPin* pReceivePin) {
  HRESULT hr = CBaseRenderer::CompleteConnect(pReceivePin);
  if (FAILED(hr)) return hr;
  if (m_bridge.IsOpen()) m_bridge.Close();  // a reconnection starts from a closed endpoint
  if (!FrameFits(m_frameWidth, m_frameHeight)) return VFW_E_INVALIDMEDIATYPE;  // no type was set
  const uint16_t code = m_channelCode.load(std::memory_order_relaxed);
  // A code that cannot begin a kernel object name would put the bridge and its mutexes under some
  // other name, or under none.
  if (!kb::control::IsValidChannelCode(code)) return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);

  const int32_t frameBytes = m_frameWidth * m_frameHeight * 2;  // FrameFits: no overflow
  // Always positive height: the frame is published as it comes.
  CMediaType mt;
  hr = kb::BuildVideoInfoType(mt, MEDIASUBTYPE_YUY2, m_frameWidth, m_frameHeight, 16, kb::FOURCC_YUY2, m_frameDuration);
  if (FAILED(hr)) return hr;
  mt.bFixedSizeSamples = FALSE;
  hr = m_bridge.SetMediaType(AsBridgeMediaType(&mt));
  if (FAILED(hr)) return hr;

  kb::control::WriteChannelCode(m_streamName, code);
  hr = m_bridge.Open(m_streamName, static_cast<int64_t>(frameBytes), SINK_BLOCK_COUNT,
                   BRIDGE_OPEN_CREATE | BRIDGE_OPEN_EXISTING | BRIDGE_OPEN_CLAIM_OWNER);
  if (FAILED(hr)) return hr;
  // Every frame is owed to each reader attached when it is written.
  return m_bridge.SetMultiReader(TRUE);
}

HRESULT CVCameraSink::BreakConnect() {
  // Closed even when the base refuses to disconnect: readers then see the owner gone.
  if (m_bridge.IsOpen()) m_bridge.Close();
  return CBaseRenderer::BreakConnect();
}

STDMETHODIMP CVCameraSink::Stop() {
  const HRESULT hr = CBaseRenderer::Stop();
  // Readers see the writer as stopped; the section stays open for the next run.
  if (m_bridge.IsOpen()) m_bridge.SignalStop();
  return hr;
}

STDMETHODIMP CVCameraSink::Pause() {
  CAutoLock lock(&m_InterfaceLock);
  if (m_State == State_Stopped) {
    {
      CAutoLock rlock(&m_RendererLock);
      m_lastStopTime = 0;
    }
    if (m_pInputPin && m_pInputPin->IsConnected()) m_bridge.ClearStop();
  }
  return CBaseRenderer::Pause();
}

HRESULT CVCameraSink::BeginFlush() {
  const HRESULT hr = CBaseRenderer::BeginFlush();
  CAutoLock rlock(&m_RendererLock);
  m_lastStopTime = 0;
  return hr;
}

HRESULT CVCameraSink::DoRenderSample(IMediaSample* pMediaSample) {
  CheckPointer(pMediaSample, E_POINTER);
  REFERENCE_TIME start = 0;
  REFERENCE_TIME stop = 0;
  const HRESULT hrTime = pMediaSample->GetTime(&start, &stop);
  if (hrTime == VFW_S_NO_STOP_TIME) {
    stop = kb::platform::AddTimes(start, m_frameDuration);
  } else if (hrTime != S_OK) {
    start = m_lastStopTime;
    stop = kb::platform::AddTimes(start, m_frameDuration);
  }
  m_lastStopTime = stop;  // also for a frame that never reaches the bridge

  BYTE* data = nullptr;
  if (FAILED(pMediaSample->GetPointer(&data)) || data == nullptr) return S_OK;  // nothing to copy
  const long size = pMediaSample->GetSize();
  long length = pMediaSample->GetActualDataLength();
  if (length <= 0 || length > size) length = size;
  if (length <= 0) return S_OK;  // a sample that owns no bytes has no frame
  WORD flags = 0;
  if (pMediaSample->IsDiscontinuity() == S_OK) flags |= SAMPLE_DISCONTINUITY;
  if (pMediaSample->IsPreroll() == S_OK) flags |= SAMPLE_PREROLL;
  if (pMediaSample->IsSyncPoint() == S_OK) flags |= SAMPLE_SYNCPOINT;

  HeldStream stream;  // gives the block back on every path out of the frame write
  if (FAILED(m_bridge.AcquireWriteStream(stream, ACQUIRE_OVERWRITE)) || !stream) {
    return S_OK;  // no block now: the frame is dropped, the stream goes on
  }
  try {
    // A sample larger than the block is cut to it; the short write is the intended result.
    (void)stream->Write(data, static_cast<uint32_t>(length), nullptr);
    (void)stream->SetTime(start, stop);
    (void)stream->SetSampleFlags(flags);
  } catch (...) {
    // The frame is committed as far as it got; the block is released below either way.
  }
  return S_OK;
}

STDMETHODIMP CVCameraSink::Reserved() { return S_OK; }

STDMETHODIMP CVCameraSink::SetChannelCode(WORD code) {
  m_channelCode.store(code, std::memory_order_relaxed);
  return S_OK;
}
