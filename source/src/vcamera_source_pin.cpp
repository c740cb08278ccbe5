#include "kb/source/vcamera_source_pin.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "kb/base/video_format.h"
#include "kb/platform/saturating_time.h"
#include "kb/source/vcamera_source.h"
#include "video_header.h"

namespace {

using kb::platform::AddTimes;
using kb::platform::SubtractTimes;

constexpr REFERENCE_TIME FALLBACK_FRAME_PERIOD = 333333;

// d <= 2 * period for a positive period, without forming 2 * period.
bool WithinTwoPeriods(REFERENCE_TIME d, REFERENCE_TIME period) { return d <= period || d - period <= period; }

// Fills in what a caller of SetFormat may leave out or get wrong: the header's own size,
// compression and depth from the subtype, the image size, the frame time, and rectangles that lie
// inside the image. The block ends with the header: we write no palette or masks after it.
HRESULT CompleteFormat(CMediaType& mt, REFERENCE_TIME latency) {
  VideoHeader v;
  if (!ReadVideoHeader(mt, &v)) return S_OK;  // the acceptance check refuses it
  const ULONG headerEnd = static_cast<ULONG>(v.bmiOffset + sizeof(BITMAPINFOHEADER));
  if (mt.cbFormat > headerEnd && mt.ReallocFormatBuffer(headerEnd) == nullptr) return E_OUTOFMEMORY;
  BITMAPINFOHEADER& b = v.bmi;
  b.biSize = sizeof(BITMAPINFOHEADER);
  if (mt.subtype == MEDIASUBTYPE_RGB24) {
    b.biCompression = BI_RGB;
    b.biBitCount = 24;
  } else if (mt.subtype == MEDIASUBTYPE_RGB32 || mt.subtype == MEDIASUBTYPE_ARGB32) {
    b.biCompression = BI_RGB;
    b.biBitCount = 32;
  } else if (mt.subtype == MEDIASUBTYPE_YUY2 || mt.subtype == MEDIASUBTYPE_YUYV) {
    b.biCompression = kb::FOURCC_YUY2;
    b.biBitCount = 16;
  } else if (mt.subtype == MEDIASUBTYPE_YV12) {
    b.biCompression = kb::FOURCC_YV12;
    b.biBitCount = 12;
  }
  const int64_t absHeight = b.biHeight == INT_MIN ? 0 : (b.biHeight < 0 ? -static_cast<int64_t>(b.biHeight) : b.biHeight);
  const int64_t image = absHeight * b.biBitCount * b.biWidth / 8;
  b.biSizeImage = static_cast<DWORD>(image);
  mt.lSampleSize = static_cast<ULONG>(image);
  mt.bFixedSizeSamples = TRUE;
  if (v.avgTimePerFrame <= 0) v.avgTimePerFrame = latency;
  RECT& r = v.rcSource;
  r.right = std::min<LONG>(r.right, b.biWidth);
  r.bottom = static_cast<LONG>(std::min<int64_t>(r.bottom, absHeight));
  if (r.left < 0 || r.left > r.right) r.left = 0;
  if (r.top < 0 || r.top > r.bottom) r.top = 0;
  if ((r.right == 0) != (r.bottom == 0)) r = RECT{0, 0, 0, 0};
  v.rcTarget = r;
  WriteVideoHeader(mt, v);
  return S_OK;
}

}  // namespace

CVCameraSourcePin::CVCameraSourcePin(HRESULT* phr, CVCameraSource* filter)
    : CSourceStream(nullptr, phr, filter, L"Capture"), filter(filter) {
  m_mt.InitMediaType();
}

CVCameraSourcePin::~CVCameraSourcePin() = default;

STDMETHODIMP CVCameraSourcePin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  CheckPointer(ppv, E_POINTER);
  if (riid == IID_IAMStreamControl) return GetInterface(static_cast<IAMStreamControl*>(this), ppv);
  if (riid == IID_IAMPushSource || riid == IID_IAMLatency) return GetInterface(static_cast<IAMPushSource*>(this), ppv);
  if (riid == IID_IKsPropertySet) return GetInterface(static_cast<IKsPropertySet*>(this), ppv);
  if (riid == IID_IAMStreamConfig) return GetInterface(static_cast<IAMStreamConfig*>(this), ppv);
  if (riid == IID_IAMBufferNegotiation) return GetInterface(static_cast<IAMBufferNegotiation*>(this), ppv);
  return CSourceStream::NonDelegatingQueryInterface(riid, ppv);
}

// ---- Formats

HRESULT CVCameraSourcePin::CopyPinType(CMediaType* out) {
  CheckPointer(out, E_POINTER);
  CAutoLock lock(&m_TypeLock);
  return out->Set(m_mt);
}

bool CVCameraSourcePin::HoldsVideoType() {
  CAutoLock lock(&m_TypeLock);
  return m_mt.majortype == MEDIATYPE_Video;
}

HRESULT CVCameraSourcePin::CheckMediaType(const CMediaType* pmt) { return filter->CheckVideoType(pmt); }

HRESULT CVCameraSourcePin::SetMediaType(const CMediaType* pmt) {
  CheckPointer(pmt, E_POINTER);
  if (pmt->pbFormat == nullptr) return VFW_E_INVALIDMEDIATYPE;
  HRESULT hr = CheckMediaType(pmt);
  if (FAILED(hr)) return hr;
  hr = CSourceStream::SetMediaType(pmt);
  if (FAILED(hr)) return hr;
  return filter->ApplyOutputType(pmt);
}

HRESULT CVCameraSourcePin::GetMediaType(int iPosition, CMediaType* pmt) {
  return filter->GetPinMediaType(iPosition, pmt);
}

HRESULT CVCameraSourcePin::AdoptDefaultType() {
  if (HoldsVideoType()) return S_OK;
  CMediaType mt;
  const HRESULT hr = GetMediaType(0, &mt);
  if (FAILED(hr)) return hr;
  if (hr != S_OK) return S_OK;
  CAutoLock lock(&m_TypeLock);
  // A type agreed meanwhile stays.
  if (m_mt.majortype != MEDIATYPE_Video) std::swap(static_cast<AM_MEDIA_TYPE&>(m_mt), static_cast<AM_MEDIA_TYPE&>(mt));
  return S_OK;
}

HRESULT CVCameraSourcePin::Reconnect(const CMediaType& type) {
  IFilterGraph* graph = filter->GetFilterGraph();
  if (graph == nullptr) return VFW_E_NOT_IN_GRAPH;
  Microsoft::WRL::ComPtr<IFilterGraph2> graph2;
  HRESULT hr = E_NOINTERFACE;
  if (SUCCEEDED(graph->QueryInterface(IID_IFilterGraph2, reinterpret_cast<void**>(graph2.GetAddressOf())))) {
    // The graph gets a copy of its own: the reconnection replaces the pin's current type.
    CMediaType copy(type, &hr);
    if (SUCCEEDED(hr)) hr = graph2->ReconnectEx(this, &copy);
  }
  if (FAILED(hr)) hr = graph->Reconnect(this);
  return hr;
}

STDMETHODIMP CVCameraSourcePin::SetFormat(AM_MEDIA_TYPE* pmt) {
  HRESULT hr = AdoptDefaultType();
  if (FAILED(hr)) return hr;
  CheckPointer(pmt, E_POINTER);
  if (pmt->pbFormat == nullptr) return VFW_E_INVALIDMEDIATYPE;
  if (filter->FilterActive()) return VFW_E_WRONG_STATE;
  CMediaType copy(*pmt, &hr);
  if (FAILED(hr)) return hr;
  if (copy.majortype == MEDIATYPE_Video) {
    REFERENCE_TIME latency = 0;
    if (FAILED(GetLatency(&latency))) latency = FALLBACK_FRAME_PERIOD;
    hr = CompleteFormat(copy, latency);
    if (FAILED(hr)) return hr;
  }
  hr = CheckMediaType(&copy);
  if (FAILED(hr)) return hr;

  // Swapped in below; it then holds the type it replaced.
  CMediaType held(copy, &hr);
  if (FAILED(hr)) return hr;
  if (IsConnected()) {
    hr = m_Connected->QueryAccept(&copy);
    if (FAILED(hr)) return hr;
    filter->SetFormatFixed(true);  // the reconnection is offered the new type alone
    const Microsoft::WRL::ComPtr<IPin> peer(m_Connected);
    SwapMediaType(held);
    hr = Reconnect(copy);
    if (FAILED(hr)) SwapMediaType(held);
    CMediaType inForce;
    if (SUCCEEDED(CopyPinType(&inForce))) {
      filter->ApplyOutputType(&inForce);  // the type in force either way; its result is not ours
    }
    filter->SetFormatFixed(SUCCEEDED(hr));
    if (FAILED(hr)) {
      // Back to the old type. A graph whose reconnection failed may have left both pins
      // disconnected, and then only a direct connection to the old peer restores them.
      if (IsConnected()) {
        Reconnect(inForce);
      } else if (IFilterGraph* graph = filter->GetFilterGraph()) {
        graph->ConnectDirect(this, peer.Get(), &inForce);
      }
    }
    return hr;
  }
  SwapMediaType(held);
  hr = filter->ApplyOutputType(&copy);
  if (FAILED(hr)) SwapMediaType(held);
  filter->SetFormatFixed(SUCCEEDED(hr));
  return hr;
}

STDMETHODIMP CVCameraSourcePin::GetFormat(AM_MEDIA_TYPE** ppmt) {
  CheckPointer(ppmt, E_POINTER);
  const HRESULT hr = AdoptDefaultType();
  if (FAILED(hr)) return hr;
  AM_MEDIA_TYPE* copy = nullptr;
  {
    CAutoLock lock(&m_TypeLock);
    copy = CreateMediaType(&m_mt);
  }
  if (copy == nullptr) return E_OUTOFMEMORY;
  *ppmt = copy;
  return S_OK;
}

STDMETHODIMP CVCameraSourcePin::GetNumberOfCapabilities(int* piCount, int* piSize) {
  const HRESULT hr = AdoptDefaultType();
  if (FAILED(hr)) return hr;
  return filter->CountCapabilities(piCount, piSize);
}

STDMETHODIMP CVCameraSourcePin::GetStreamCaps(int iIndex, AM_MEDIA_TYPE** ppmt, BYTE* pSCC) {
  CheckPointer(ppmt, E_POINTER);
  const HRESULT hr = AdoptDefaultType();
  if (FAILED(hr)) return hr;
  return filter->GetStreamCapsAt(iIndex, ppmt, pSCC);
}

// ---- Buffers

STDMETHODIMP CVCameraSourcePin::SuggestAllocatorProperties(const ALLOCATOR_PROPERTIES* pprop) {
  CheckPointer(pprop, E_POINTER);
  if (IsConnected()) return VFW_E_ALREADY_CONNECTED;
  const HRESULT hr = filter->CheckSuggestedProperties(pprop);
  if (FAILED(hr)) {
    suggestedProps.reset();
    namedProps = {-1, -1, -1, -1};
    return hr;
  }
  if (!suggestedProps) {
    auto* props = static_cast<ALLOCATOR_PROPERTIES*>(CoTaskMemAlloc(sizeof(ALLOCATOR_PROPERTIES)));
    if (props == nullptr) return E_OUTOFMEMORY;
    *props = ALLOCATOR_PROPERTIES{};
    suggestedProps.reset(props);
    const HRESULT hrPreferred = filter->GetPreferredProperties(props);
    if (FAILED(hrPreferred)) {
      suggestedProps.reset();
      namedProps = {-1, -1, -1, -1};
      return hrPreferred;
    }
  }
  if (pprop->cbBuffer != -1) suggestedProps->cbBuffer = pprop->cbBuffer;
  if (pprop->cbAlign != -1) suggestedProps->cbAlign = pprop->cbAlign;
  if (pprop->cbPrefix != -1) suggestedProps->cbPrefix = pprop->cbPrefix;
  if (pprop->cBuffers != -1) suggestedProps->cBuffers = pprop->cBuffers;
  if (pprop->cbBuffer != -1) namedProps.cbBuffer = pprop->cbBuffer;
  if (pprop->cBuffers != -1) namedProps.cBuffers = pprop->cBuffers;
  return S_OK;
}

STDMETHODIMP CVCameraSourcePin::GetAllocatorProperties(ALLOCATOR_PROPERTIES* pprop) {
  CheckPointer(pprop, E_POINTER);
  // Once connected, what the allocator really has: it may have granted more or fewer buffers.
  if (IsConnected() && m_pAllocator != nullptr) {
    ALLOCATOR_PROPERTIES actual = {};
    const HRESULT hr = m_pAllocator->GetProperties(&actual);
    if (SUCCEEDED(hr) && actual.cBuffers > 0 && actual.cbBuffer > 0) {
      *pprop = actual;
      return hr;
    }
  }
  if (suggestedProps) {
    *pprop = *suggestedProps;
    return S_OK;
  }
  return filter->GetPreferredProperties(pprop);
}

HRESULT CVCameraSourcePin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) {
  CheckPointer(pAlloc, E_POINTER);
  CheckPointer(pRequest, E_POINTER);
  if (!IsConnected()) return VFW_E_NOT_CONNECTED;
  // What the application named sets at least the count and size, our own count the rest;
  // downstream may ask for more. SizeBuffers adds the size of the connected type.
  ALLOCATOR_PROPERTIES preferred = {};
  const HRESULT hr = filter->GetPreferredProperties(&preferred);
  if (FAILED(hr)) return hr;
  pRequest->cBuffers = std::max(pRequest->cBuffers, namedProps.cBuffers != -1 ? namedProps.cBuffers : preferred.cBuffers);
  pRequest->cbBuffer = std::max(pRequest->cbBuffer, namedProps.cbBuffer);
  return filter->SizeBuffers(pAlloc, pRequest);
}

// ---- Capture category

STDMETHODIMP CVCameraSourcePin::Set(REFGUID, DWORD, LPVOID, DWORD, LPVOID, DWORD) { return E_NOTIMPL; }

STDMETHODIMP CVCameraSourcePin::Get(REFGUID guidPropSet, DWORD dwPropID, LPVOID, DWORD, LPVOID pPropData,
                                    DWORD cbPropData, DWORD* pcbReturned) {
  if (guidPropSet != AMPROPSETID_Pin) return E_PROP_SET_UNSUPPORTED;
  if (dwPropID != AMPROPERTY_PIN_CATEGORY) return E_PROP_ID_UNSUPPORTED;
  if (pPropData == nullptr && pcbReturned == nullptr) return E_POINTER;
  if (pcbReturned != nullptr) *pcbReturned = sizeof(GUID);
  if (pPropData == nullptr) return S_OK;
  if (cbPropData < sizeof(GUID)) return E_UNEXPECTED;
  std::memcpy(pPropData, &PIN_CATEGORY_CAPTURE, sizeof(GUID));
  return S_OK;
}

STDMETHODIMP CVCameraSourcePin::QuerySupported(REFGUID guidPropSet, DWORD dwPropID, DWORD* pTypeSupport) {
  if (guidPropSet != AMPROPSETID_Pin) return E_PROP_SET_UNSUPPORTED;
  if (dwPropID != AMPROPERTY_PIN_CATEGORY) return E_PROP_ID_UNSUPPORTED;
  if (pTypeSupport != nullptr) *pTypeSupport = KSPROPERTY_SUPPORT_GET;
  return S_OK;
}

// ---- Latency and offsets

STDMETHODIMP CVCameraSourcePin::GetLatency(REFERENCE_TIME* prtLatency) {
  CheckPointer(prtLatency, E_POINTER);
  *prtLatency = filter->FrameDuration();
  return S_OK;
}

STDMETHODIMP CVCameraSourcePin::GetPushSourceFlags(ULONG* pFlags) {
  CheckPointer(pFlags, E_POINTER);
  *pFlags = 0;
  return S_OK;
}

STDMETHODIMP CVCameraSourcePin::SetPushSourceFlags(ULONG) { return E_NOTIMPL; }

STDMETHODIMP CVCameraSourcePin::SetStreamOffset(REFERENCE_TIME rtOffset) {
  CAutoLock lock(&controlLock);
  control.streamOffset = rtOffset;
  if (rtOffset > control.maxStreamOffset) control.maxStreamOffset = rtOffset;
  return S_OK;
}

STDMETHODIMP CVCameraSourcePin::GetStreamOffset(REFERENCE_TIME* prtOffset) {
  CheckPointer(prtOffset, E_POINTER);
  *prtOffset = ControlSnapshot().streamOffset;
  return S_OK;
}

STDMETHODIMP CVCameraSourcePin::GetMaxStreamOffset(REFERENCE_TIME* prtMaxOffset) {
  CheckPointer(prtMaxOffset, E_POINTER);
  // Asked first: the latency comes from the filter, whose lock is not taken under ours.
  REFERENCE_TIME latency = 0;
  const HRESULT hr = GetLatency(&latency);
  CAutoLock lock(&controlLock);
  if (control.maxStreamOffset == -1) {
    if (FAILED(hr)) return hr;
    control.maxStreamOffset = std::max(latency, control.streamOffset);
  }
  *prtMaxOffset = control.maxStreamOffset;
  return S_OK;
}

STDMETHODIMP CVCameraSourcePin::SetMaxStreamOffset(REFERENCE_TIME rtMaxOffset) {
  CAutoLock lock(&controlLock);
  if (rtMaxOffset < control.streamOffset) return E_INVALIDARG;
  control.maxStreamOffset = rtMaxOffset;
  return S_OK;
}

// ---- Stream control

CVCameraSourcePin::StreamControl CVCameraSourcePin::ControlSnapshot() {
  CAutoLock lock(&controlLock);
  return control;
}

STDMETHODIMP CVCameraSourcePin::StartAt(const REFERENCE_TIME* ptStart, DWORD dwCookie) {
  CAutoLock lock(&controlLock);
  if (ptStart != nullptr && *ptStart != MAX_TIME) {
    control.startAt = *ptStart;
    control.startCookie = dwCookie;
  } else {
    control.startAt = -1;
    control.startCookie = 0;
  }
  return S_OK;
}

STDMETHODIMP CVCameraSourcePin::StopAt(const REFERENCE_TIME* ptStop, BOOL bSendExtra, DWORD dwCookie) {
  CAutoLock lock(&controlLock);
  if (ptStop != nullptr && *ptStop != MAX_TIME) {
    control.stopAt = *ptStop;
    control.sendExtra = bSendExtra;
    control.stopCookie = dwCookie;
  } else {
    control.stopAt = -1;
    control.sendExtra = 0;
    control.stopCookie = 0;
  }
  return S_OK;
}

STDMETHODIMP CVCameraSourcePin::GetInfo(AM_STREAM_INFO* pInfo) {
  CheckPointer(pInfo, E_POINTER);
  const StreamControl c = ControlSnapshot();
  *pInfo = AM_STREAM_INFO{};
  if (c.streamTime < c.startAt) pInfo->dwFlags |= AM_STREAM_INFO_DISCARDING;
  if (c.startAt != -1) {
    pInfo->dwFlags |= AM_STREAM_INFO_START_DEFINED;
    pInfo->tStart = c.startAt;
    pInfo->dwStartCookie = c.startCookie;
  }
  if (c.stopAt != -1) {
    pInfo->dwFlags |= AM_STREAM_INFO_STOP_DEFINED;
    pInfo->tStop = c.stopAt;
    pInfo->dwStopCookie = c.stopCookie;
  }
  if (c.sendExtra) pInfo->dwFlags |= AM_STREAM_INFO_STOP_SEND_EXTRA;
  return S_OK;
}

CVCameraSourcePin::ControlStep CVCameraSourcePin::AdvanceStream(REFERENCE_TIME duration, REFERENCE_TIME latest,
                                                                REFERENCE_TIME* start, REFERENCE_TIME* stop) {
  ControlStep step;
  CAutoLock lock(&controlLock);
  StreamControl& c = control;
  REFERENCE_TIME begin = c.streamTime;
  // A live source stamps a sample with the graph's stream time at capture. The sum of measured
  // intervals runs ahead of it by a period for each sample sent while paused (such a sample lasts
  // a period; the graph's stream time stands still), and a renderer would hold every frame that
  // long after it arrived. A sum ahead of the graph's clock is brought back to it, never to
  // before the last sample's start.
  if (latest >= 0 && begin > latest) begin = std::max(latest, c.lastStart);
  c.lastStart = begin;
  c.streamTime = AddTimes(begin, duration);
  *start = SubtractTimes(begin, c.streamOffset);
  *stop = SubtractTimes(c.streamTime, c.streamOffset);
  // Before the offset has been made up, or before the start time: dropped, pacing goes on.
  if (*start < 0 || *stop < 0 || (c.startAt != -1 && *start < c.startAt)) {
    step.verdict = ControlStep::kWithhold;
    return step;
  }
  if (c.startAt != -1 && c.startCookie != 0 && !c.startNotified) {
    c.startNotified = 1;
    step.startedCookie = c.startCookie;
  }
  if (c.stopAt != -1 && c.stopAt < *start) {
    if (c.stopNotified) {
      step.verdict = ControlStep::kEnd;
      return step;
    }
    c.stopNotified = 1;
    step.stoppedCookie = c.stopCookie;
    // The sample that crosses the stop time goes out as the extra one; the next ends the stream.
    step.verdict = c.sendExtra ? ControlStep::kDeliver : ControlStep::kEnd;
  }
  return step;
}

// ---- Streaming

HRESULT CVCameraSourcePin::Active() {
  {
    CAutoLock lock(&controlLock);
    control.streamTime = 0;
    control.lastStart = 0;
    control.startNotified = 0;
    control.stopNotified = 0;
  }
  {
    CAutoLock lock(m_pFilter->pStateLock());
    paceClock.Reset();
    adviseCookie = 0;
    startWaited = false;
    marginExtra = 0;
    cleanSamples = 0;
    CCAMClock* clock = filter->Clock();
    // Asked through its own unknown: its delegating QueryInterface would ask the filter, which
    // does not hand out a clock.
    if (clock != nullptr &&
        SUCCEEDED(clock->NonDelegatingQueryInterface(IID_IReferenceClock,
                                                     reinterpret_cast<void**>(paceClock.ReleaseAndGetAddressOf())))) {
      frameSemaphore.reset(CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr));
      if (!frameSemaphore) {
        const HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
        paceClock.Reset();
        return FAILED(hr) ? hr : E_FAIL;
      }
    }
  }
  const HRESULT hr = CSourceStream::Active();
  if (FAILED(hr)) {
    paceClock.Reset();
    frameSemaphore.reset();
  }
  return hr;
}

HRESULT CVCameraSourcePin::Inactive() {
  const HRESULT hr = CSourceStream::Inactive();
  // A worker that refused to end still waits on the semaphore: leave it to the next Inactive.
  if (paceClock && !ThreadExists()) {
    if (adviseCookie != 0) {
      paceClock->Unadvise(adviseCookie);
      adviseCookie = 0;
    }
    paceClock.Reset();
    frameSemaphore.reset();
  }
  return hr;
}

HRESULT CVCameraSourcePin::WaitForFrameTime() {
  // The worker's request event stays set until the request is answered: a stop is seen at once
  // however long the period, instead of leaving Stop waiting for the next release.
  const HANDLE waits[2] = {frameSemaphore.get(), GetRequestHandle()};
  for (;;) {
    const DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0) return S_OK;
    if (r != WAIT_OBJECT_0 + 1) {
      const DWORD error = GetLastError();
      return error != ERROR_SUCCESS ? HRESULT_FROM_WIN32(error) : E_UNEXPECTED;
    }
    Command command;
    if (!CheckRequest(&command)) continue;
    if (command == CMD_STOP || command == CMD_EXIT) return S_FALSE;
    // Answered as the base loop answers them between samples; pause and run keep us delivering.
    Reply(command == CMD_RUN || command == CMD_PAUSE ? S_OK : static_cast<DWORD>(E_UNEXPECTED));
  }
}

REFERENCE_TIME CVCameraSourcePin::PhaseMargin(REFERENCE_TIME period) const {
  return period / 16 + 10000 + marginExtra;
}

HRESULT CVCameraSourcePin::AdviseAligned(REFERENCE_TIME now, REFERENCE_TIME period) {
  // The advise's phase is ours to choose: a release just after the writer's frames become ready
  // sends each one a few milliseconds after it arrived, instead of up to a period later. Without
  // a recent frame, one period from now as ever.
  REFERENCE_TIME first = AddTimes(now, period);
  const int64_t ready = filter->LatestFrameTime();
  if (ready >= 0 && ready <= now && now - ready < 4 * period) {
    first = AddTimes(ready, PhaseMargin(period));
    // The first release is for the next frame: not one for the frame just sent, and not one in
    // the past (which would release once per missed period at once).
    while (first < AddTimes(now, period / 2)) first = AddTimes(first, period);
  }
  phaseWaitSum = 0;
  phaseWaitCount = 0;
  // The clock takes no request at the end of its range: a first release past it never comes.
  first = std::min(first, MAX_TIME - 1);
  return paceClock->AdvisePeriodic(first, period, reinterpret_cast<HSEMAPHORE>(frameSemaphore.get()), &adviseCookie);
}

void CVCameraSourcePin::FollowFramePhase(REFERENCE_TIME period) {
  // The releases follow the frames. A frame overtaken by a newer one before its release (it came
  // later than the margin allowed) widens the margin and sets the advise again on the frames'
  // phase; a run of two seconds or so without one narrows it again. And once the mean wait of the
  // new frames exceeds the margin by a sixteenth of a period, or falls below half of it (the
  // writer's phase drifted against our clock), the advise is set again too. The period never
  // changes.
  const CVCameraSource::FrameTiming t = filter->LastDelivery();
  if (!t.fresh || t.readyTime < 0) return;
  REFERENCE_TIME now = 0;
  if (FAILED(paceClock->GetTime(&now)) || now < t.readyTime) return;
  // A writer faster than our period overtakes its own frames at every release: nothing to follow.
  const REFERENCE_TIME writerPeriod = filter->WriterPeriod();
  const bool sameRate = writerPeriod <= 0 || writerPeriod * 5 >= period * 4;
  bool rearm = false;
  if (t.overtaken > 0 && sameRate) {
    marginExtra = std::min(marginExtra + period / 16, period / 3);
    cleanSamples = 0;
    rearm = true;
  } else if (++cleanSamples >= CLEAN_SAMPLES && marginExtra > 0) {
    marginExtra = std::max<REFERENCE_TIME>(marginExtra - period / 16, 0);
    cleanSamples = 0;
    rearm = true;
  } else {
    phaseWaitSum += now - t.readyTime;
    if (++phaseWaitCount >= PHASE_SAMPLES) {
      const REFERENCE_TIME margin = PhaseMargin(period);
      const REFERENCE_TIME off = phaseWaitSum / phaseWaitCount - margin;
      phaseWaitSum = 0;
      phaseWaitCount = 0;
      // Releases that come before the frames (each then waited for by the due-frame wait, calls
      // into the system that a release after the frame does not make) or well after them
      // (latency) are set again on the frames' phase.
      rearm = off > period / 16 || off < -margin / 2;
    }
  }
  if (!rearm) return;
  if (adviseCookie != 0) paceClock->Unadvise(adviseCookie);
  adviseCookie = 0;
  // Releases of the old advise not yet taken would send samples at once.
  while (WaitForSingleObject(frameSemaphore.get(), 0) == WAIT_OBJECT_0) {
  }
  if (FAILED(AdviseAligned(now, period))) adviseCookie = 0;  // the next pass sets it up again
}

HRESULT CVCameraSourcePin::WaitForFirstFrame() {
  HANDLE waits[3] = {nullptr, nullptr, GetRequestHandle()};
  filter->StartEvents(waits);
  const DWORD begin = GetTickCount();
  for (;;) {
    const DWORD spent = GetTickCount() - begin;
    if (spent >= FIRST_FRAME_WAIT_MS) return S_OK;
    const DWORD r = WaitForMultipleObjects(3, waits, FALSE, FIRST_FRAME_WAIT_MS - spent);
    if (r != WAIT_OBJECT_0 + 2) return S_OK;  // a frame, none to wait for, or the time is up
    Command command;
    if (!CheckRequest(&command)) continue;
    if (command == CMD_STOP || command == CMD_EXIT) return S_FALSE;
    Reply(command == CMD_RUN || command == CMD_PAUSE ? S_OK : static_cast<DWORD>(E_UNEXPECTED));
  }
}

HRESULT CVCameraSourcePin::WaitForDueFrame(REFERENCE_TIME period) {
  // A frame of a running writer that is due now but late (the writer's or our own scheduling, or
  // other cameras of the channel copying it first) is waited for, up to half a period, instead of
  // being overtaken by the next one: sent late rather than never. The sample goes out at the
  // latest halfway to the next release, so the pace stays one sample a period. Nothing is waited
  // for without a recent frame.
  const REFERENCE_TIME writerPeriod = filter->WriterPeriod() > 0 ? filter->WriterPeriod() : period;
  const int64_t ready = filter->LatestFrameTime();
  REFERENCE_TIME now = 0;
  if (ready < 0 || FAILED(paceClock->GetTime(&now)) || filter->HasReadyFrame()) return S_OK;
  const REFERENCE_TIME since = now - ready;
  // Due: the writer's period has passed since the last frame, less half of ours for the jitter of
  // when frames become ready (several cameras of a channel take each frame in turn). A writer
  // slower than the camera is not waited for at the releases between its frames.
  const REFERENCE_TIME dueAfter = std::max(writerPeriod - period / 2, writerPeriod / 4);
  if (since < dueAfter || since > 3 * writerPeriod) return S_OK;
  const DWORD graceMs = static_cast<DWORD>(std::max<REFERENCE_TIME>(period / 2 / 10000, 1));
  // Armed before the second look: a frame queued after that look sets the event.
  filter->ArmFrameQueued();
  if (filter->HasReadyFrame()) {
    filter->DisarmFrameQueued();
    return S_OK;
  }
  const HANDLE waits[2] = {filter->FrameQueuedEvent(), GetRequestHandle()};
  const DWORD r = WaitForMultipleObjects(2, waits, FALSE, graceMs);
  filter->DisarmFrameQueued();
  if (r != WAIT_OBJECT_0 + 1) return S_OK;
  Command command;
  if (CheckRequest(&command) && (command == CMD_STOP || command == CMD_EXIT)) return S_FALSE;
  return S_OK;  // other requests are answered at the next wait
}

HRESULT CVCameraSourcePin::FillBuffer(IMediaSample* pSample) {
  CheckPointer(pSample, E_POINTER);
  AM_MEDIA_TYPE* attached = nullptr;
  if (pSample->GetMediaType(&attached) == S_OK && attached != nullptr) {
    HRESULT hr = S_OK;
    CMediaType type(*attached, &hr);
    DeleteMediaType(attached);
    if (SUCCEEDED(hr)) hr = SetMediaType(&type);
    if (FAILED(hr)) {
      pSample->SetMediaType(nullptr);
      filter->NotifyEvent(EC_ERRORABORT, VFW_E_TYPE_NOT_ACCEPTED, 0);
      return VFW_E_TYPE_NOT_ACCEPTED;
    }
  }
  // A sample held back (negative times, not yet started) makes no trip through the base loop, so
  // a stop that comes meanwhile is seen here; else Stop would wait until the start time.
  auto stopRequested = [this]() {
    Command command;
    return CheckRequest(&command) && (command == CMD_STOP || command == CMD_EXIT);
  };
  for (;;) {
    REFERENCE_TIME period = 0;
    if (FAILED(GetLatency(&period)) || period <= 0) period = FALLBACK_FRAME_PERIOD;
    // A frame that comes while we wait is written into this sample as it is read.
    const CVCameraSource::SampleLoan loan = filter->LendSample(pSample);
    if (paceClock) {
      if (adviseCookie == 0) {
        if (!startWaited) {
          // The first sample goes out at once: with the writer's frame when one is published,
          // instead of a black flash at every start.
          startWaited = true;
          const HRESULT hr = WaitForFirstFrame();
          if (hr != S_OK) return hr;
        }
        paceClock->GetTime(&lastClockTime);
        const HRESULT hr = AdviseAligned(lastClockTime, period);
        // Without the advise nothing would ever release the semaphore.
        if (FAILED(hr)) return hr;
      } else {
        HRESULT hr = WaitForFrameTime();
        if (hr != S_OK) return hr;
        hr = WaitForDueFrame(period);
        if (hr != S_OK) return hr;
      }
    }
    const REFERENCE_TIME reached = ControlSnapshot().streamTime;
    REFERENCE_TIME start = reached;
    REFERENCE_TIME stop = AddTimes(reached, 1);
    pSample->SetTime(&start, &stop);
    HRESULT hr = filter->FillSample(pSample);
    if (FAILED(hr) || hr == S_FALSE) return hr;
    if (paceClock) FollowFramePhase(period);

    // The duration is the measured clock interval, or one period while paused or after a stall.
    REFERENCE_TIME duration = period;
    if (paceClock) {
      paceClock->GetTime(&clockTime);
      const REFERENCE_TIME d = SubtractTimes(clockTime, lastClockTime);
      if (!filter->FilterPaused() && WithinTwoPeriods(d, period)) duration = d;
      lastClockTime = clockTime;
    }
    REFERENCE_TIME graphNow = 0;
    const REFERENCE_TIME latest = filter->GraphStreamTime(&graphNow)
                                      ? std::max<REFERENCE_TIME>(SubtractTimes(graphNow, CAPTURE_MARGIN), 0)
                                      : -1;
    const ControlStep step = AdvanceStream(duration, latest, &start, &stop);
    pSample->SetTime(&start, &stop);
    // Raised with no lock of ours held: the graph may call back into the pin.
    const LONG_PTR self = reinterpret_cast<LONG_PTR>(static_cast<IPin*>(this));
    if (step.startedCookie != 0) {
      hr = filter->NotifyEvent(EC_STREAM_CONTROL_STARTED, self, step.startedCookie);
      if (FAILED(hr)) return hr;
    }
    if (step.stoppedCookie != 0) {
      hr = filter->NotifyEvent(EC_STREAM_CONTROL_STOPPED, self, step.stoppedCookie);
      if (FAILED(hr)) return hr;
    }
    switch (step.verdict) {
      case ControlStep::kDeliver: return S_OK;
      case ControlStep::kEnd: return S_FALSE;
      case ControlStep::kWithhold: break;
    }
    if (stopRequested()) return S_FALSE;
  }
}
