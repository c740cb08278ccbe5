/*
 * Renders the samples of one input pin, one at a time, when the clock says they are due. The pin
 * forwards its streaming calls to the renderer, where Receive takes a sample in PrepareReceive,
 * sleeps in WaitForRenderTime and then draws, all on the upstream thread. Run, Pause, Stop and
 * BeginFlush steer that thread from outside: m_RenderEvent means the sample is due, m_ThreadSignal
 * means give up, m_evComplete means no pause is pending, and m_evNotInReceive means no Receive is
 * under way. Code that needs both locks takes m_InterfaceLock before m_RendererLock.
 */
#include <new>

#include "kb/base/base_renderer.h"

// ---- CRendererInputPin --------------------------------------------------------------------

CRendererInputPin::CRendererInputPin(CBaseRenderer* pRenderer, HRESULT* phr, LPCWSTR Name)
    : CBaseInputPin(L"Renderer input pin", pRenderer, pRenderer->GetInterfaceLock(), phr, Name),
      m_pRenderer(pRenderer) {}

STDMETHODIMP CRendererInputPin::EndOfStream() { return m_pRenderer->EndOfStream(); }
STDMETHODIMP CRendererInputPin::BeginFlush() { return m_pRenderer->BeginFlush(); }
STDMETHODIMP CRendererInputPin::EndFlush() { return m_pRenderer->EndFlush(); }
// The renderer calls back into the pin as CBaseInputPin::Receive, with the class name; a plain
// virtual call would land here again and never end. The same holds for flushing, Active and
// Inactive.
STDMETHODIMP CRendererInputPin::Receive(IMediaSample* pMediaSample) { return m_pRenderer->Receive(pMediaSample); }

HRESULT CRendererInputPin::BreakConnect() {
  // The renderer can refuse, for instance with VFW_E_NOT_STOPPED, so it is asked before the pin
  // undoes its own part. CompleteConnect goes the other way: pin first, renderer last.
  HRESULT hr = m_pRenderer->BreakConnect();
  if (FAILED(hr)) {
    return hr;
  }
  return CBaseInputPin::BreakConnect();
}

HRESULT CRendererInputPin::CompleteConnect(IPin* pReceivePin) {
  HRESULT hr = CBaseInputPin::CompleteConnect(pReceivePin);
  if (FAILED(hr)) {
    return hr;
  }
  return m_pRenderer->CompleteConnect(pReceivePin);
}

HRESULT CRendererInputPin::SetMediaType(const CMediaType* pmt) {
  CMediaType previous;
  HRESULT hr = S_OK;
  {
    CAutoLock lock(&m_TypeLock);
    // This copy can run out of memory, so it is made before anything changes; putting the old type
    // back is then a swap that cannot fail.
    hr = previous.Set(m_mt);
  }
  if (FAILED(hr)) {
    return hr;
  }
  hr = CBaseInputPin::SetMediaType(pmt);
  if (FAILED(hr)) {
    return hr;
  }
  hr = m_pRenderer->SetMediaType(pmt);
  if (FAILED(hr)) {
    SwapMediaType(previous);  // a type the renderer refuses leaves the pin's type as it was
  }
  return hr;
}

HRESULT CRendererInputPin::CheckMediaType(const CMediaType* pmt) { return m_pRenderer->CheckMediaType(pmt); }

HRESULT CRendererInputPin::CheckConnect(IPin* pPin) {
  HRESULT hr = CBaseInputPin::CheckConnect(pPin);
  if (FAILED(hr)) {
    return hr;
  }
  return m_pRenderer->CheckConnect(pPin);
}

HRESULT CRendererInputPin::Active() { return m_pRenderer->Active(); }
HRESULT CRendererInputPin::Inactive() { return m_pRenderer->Inactive(); }

// ---- CBaseRenderer ------------------------------------------------------------------------

CBaseRenderer::CBaseRenderer(REFCLSID RenderClass, LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr)
    : CBaseFilter(pName, pUnk, &m_InterfaceLock, RenderClass) {
  HRESULT hr = S_OK;
  m_pInputPin.reset(new (std::nothrow) CRendererInputPin(this, &hr, L"In"));
  if (!m_pInputPin) {
    hr = E_OUTOFMEMORY;
  }
  if (static_cast<HANDLE>(m_RenderEvent) == nullptr || static_cast<HANDLE>(m_ThreadSignal) == nullptr ||
      static_cast<HANDLE>(m_evComplete) == nullptr || static_cast<HANDLE>(m_evNotInReceive) == nullptr) {
    hr = E_OUTOFMEMORY;
  }
  // At rest no pause is pending and no Receive is running. With m_evNotInReceive left unset, a
  // BeginFlush before the first sample would wait for ever.
  m_evComplete.Set();
  m_evNotInReceive.Set();
  if (phr != nullptr && FAILED(hr)) {
    *phr = hr;
  }
}

CBaseRenderer::~CBaseRenderer() {
  // The advise is withdrawn first, because the clock must not keep an event handle that is closed
  // along with the members.
  CancelNotification();
  ClearPendingSample();
}

STDMETHODIMP CBaseRenderer::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  CheckPointer(ppv, E_POINTER);
  if (riid == IID_IAMFilterMiscFlags) {
    return GetInterface(static_cast<IAMFilterMiscFlags*>(this), ppv);
  }
  return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

CBasePin* CBaseRenderer::GetPin(int n) { return n == 0 ? m_pInputPin.get() : nullptr; }

STDMETHODIMP CBaseRenderer::FindPin(LPCWSTR Id, IPin** ppPin) {
  CheckPointer(ppPin, E_POINTER);
  *ppPin = nullptr;
  CheckPointer(Id, E_POINTER);
  if (m_pInputPin && lstrcmpW(Id, L"In") == 0) {
    *ppPin = m_pInputPin.get();
    (*ppPin)->AddRef();
    return S_OK;
  }
  return VFW_E_NOT_FOUND;
}

HRESULT CBaseRenderer::SetMediaType(const CMediaType* pmt) {
  (void)pmt;
  return S_OK;
}

HRESULT CBaseRenderer::CompleteConnect(IPin* pReceivePin) {
  (void)pReceivePin;
  CAutoLock lock(&m_RendererLock);
  m_bAbort = FALSE;
  return S_OK;
}

HRESULT CBaseRenderer::BreakConnect() {
  if (!m_pInputPin->IsConnected()) {
    return S_FALSE;
  }
  if (m_State != State_Stopped && !m_pInputPin->CanReconnectWhenActive()) {
    return VFW_E_NOT_STOPPED;
  }
  CAutoLock lock(&m_RendererLock);
  m_bEOS = FALSE;
  m_bEOSDelivered = FALSE;
  CancelNotification();
  ClearPendingSample();
  return S_OK;
}

HRESULT CBaseRenderer::Active() { return m_pInputPin->CBaseInputPin::Active(); }

HRESULT CBaseRenderer::Inactive() { return m_pInputPin->CBaseInputPin::Inactive(); }

// ---- state changes (graph thread, filter lock) ----------------------------------------------

STDMETHODIMP CBaseRenderer::Stop() {
  CAutoLock lock(&m_InterfaceLock);
  if (m_State == State_Stopped) {
    return S_OK;
  }
  HRESULT hr = CBaseFilter::Stop();
  {
    CAutoLock rlock(&m_RendererLock);
    m_bAbort = TRUE;
    CancelNotification();
    ClearPendingSample();
    // Wakes a Receive asleep in WaitForRenderTime, which then finds the sample gone, draws nothing
    // and returns.
    m_ThreadSignal.Set();
    m_bEOS = FALSE;
    m_bEOSDelivered = FALSE;
    // m_bStreaming pairs OnStartStreaming with OnStopStreaming: on the way from running through
    // paused to stopped, Pause has already made the call and it is skipped here.
    if (m_bStreaming) {
      m_bStreaming = FALSE;
      OnStopStreaming();
    }
  }
  // Releases a GetState that still waits for the pause this Stop has ended.
  Ready();
  return hr;
}

STDMETHODIMP CBaseRenderer::Pause() {
  CAutoLock lock(&m_InterfaceLock);
  const FILTER_STATE old = m_State;
  if (old == State_Paused) {
    return CheckReady() ? S_OK : S_FALSE;
  }
  if (old == State_Stopped) {
    CAutoLock rlock(&m_RendererLock);
    // The flags are reset before the base Pause, which activates the pin and may let samples in at
    // once.
    m_bAbort = FALSE;
    // The stop signal stays set until a sample of the new run is taken: a Receive of the last run
    // that has not reached its wait yet must still see it.
    m_bEOS = FALSE;
    m_bEOSDelivered = FALSE;
    // A connected renderer completes the pause with its first sample (pre-roll).
    if (m_pInputPin->IsConnected()) {
      NotReady();
    } else {
      Ready();
    }
  }
  HRESULT hr = CBaseFilter::Pause();
  if (FAILED(hr)) {
    return hr;
  }
  if (old == State_Running) {
    CAutoLock rlock(&m_RendererLock);
    // A waiting sample waits again, now for the next Run.
    CancelNotification();
    if (m_bStreaming) {
      m_bStreaming = FALSE;
      OnStopStreaming();
    }
    // A held sample or an end of stream already completes this pause; otherwise the next sample
    // has to.
    if (m_pMediaSample == nullptr && !m_bEOS && m_pInputPin->IsConnected()) {
      NotReady();
    }
  }
  return CheckReady() ? S_OK : S_FALSE;
}

STDMETHODIMP CBaseRenderer::Run(REFERENCE_TIME StartTime) {
  CAutoLock lock(&m_InterfaceLock);
  if (m_State == State_Running) {
    return S_OK;
  }
  // The base call stores the start time in m_tStart, which ScheduleSample needs below.
  HRESULT hr = CBaseFilter::Run(StartTime);
  if (FAILED(hr)) {
    return hr;
  }
  CAutoLock rlock(&m_RendererLock);
  Ready();
  if (!m_bStreaming) {
    m_bStreaming = TRUE;
    OnStartStreaming();
  }
  if (m_pMediaSample != nullptr) {
    // The pre-rolled sample is now scheduled on the clock against the new start time.
    if (FAILED(ScheduleSample(m_pMediaSample))) {
      // With no schedule nothing else would set the event, and the streaming thread would sleep
      // on.
      m_RenderEvent.Set();
    }
  } else if (m_bEOS && !m_bEOSDelivered) {
    // The end of stream came during the pause with no sample held, so its notice had to wait for
    // this run.
    SendEndOfStream();
  }
  return S_OK;
}

STDMETHODIMP CBaseRenderer::GetState(DWORD dwMSecs, FILTER_STATE* State) {
  CheckPointer(State, E_POINTER);
  // No lock while waiting: the sample that completes the pause arrives on another thread.
  if (m_State == State_Paused && WaitForSingleObject(m_evComplete, dwMSecs) != WAIT_OBJECT_0) {
    *State = State_Paused;
    return VFW_S_STATE_INTERMEDIATE;
  }
  *State = m_State;
  return S_OK;
}

// ---- streaming (upstream thread) -------------------------------------------------------------

void CBaseRenderer::EnterReceive() {
  CAutoLock rlock(&m_RendererLock);
  m_bInReceive = TRUE;
  m_evNotInReceive.Reset();
}

void CBaseRenderer::LeaveReceive() {
  CAutoLock rlock(&m_RendererLock);
  m_bInReceive = FALSE;
  m_evNotInReceive.Set();
}

HRESULT CBaseRenderer::ShouldDrawSampleNow(IMediaSample* pMediaSample, REFERENCE_TIME* ptrStart,
                                           REFERENCE_TIME* ptrEnd) {
  (void)pMediaSample;
  (void)ptrStart;
  (void)ptrEnd;
  // S_OK draws at once, S_FALSE waits for the start time on the clock, and a failure drops the
  // sample.
  return S_FALSE;
}

HRESULT CBaseRenderer::GetSampleTimes(IMediaSample* pMediaSample, REFERENCE_TIME* pStartTime,
                                      REFERENCE_TIME* pEndTime) {
  HRESULT hr = pMediaSample->GetTime(pStartTime, pEndTime);
  if (FAILED(hr)) {
    return S_OK;  // no times: render at once
  }
  // The end is compared only for S_OK, since VFW_S_NO_STOP_TIME brings no real end. A start of 200
  // with an end of 100 fails here; PrepareReceive turns that into VFW_E_SAMPLE_REJECTED and
  // Receive into S_OK, so the sample is dropped and the stream goes on.
  if (hr == S_OK && *pEndTime < *pStartTime) {
    return VFW_E_START_TIME_AFTER_END;
  }
  if (m_pClock == nullptr) {
    return S_OK;
  }
  return ShouldDrawSampleNow(pMediaSample, pStartTime, pEndTime);
}

HRESULT CBaseRenderer::ScheduleSample(IMediaSample* pMediaSample) {
  REFERENCE_TIME start = 0;
  REFERENCE_TIME end = 0;
  HRESULT hr = GetSampleTimes(pMediaSample, &start, &end);
  if (FAILED(hr)) {
    return hr;
  }
  // Must come before both branches: it resets m_RenderEvent and would otherwise wipe out the
  // signal for this very sample.
  CancelNotification();
  if (hr == S_OK) {
    m_RenderEvent.Set();
    return S_OK;
  }
  // The clock sets the event at m_tStart + start: with 5,000,000 and 400,000 that is clock time
  // 5,400,000, 40 ms into the run. m_pClock is not null here, because GetSampleTimes answers S_OK
  // when there is no clock.
  hr = m_pClock->AdviseTime(static_cast<REFERENCE_TIME>(m_tStart), start,
                            reinterpret_cast<HEVENT>(static_cast<HANDLE>(m_RenderEvent)), &m_dwAdvise);
  if (FAILED(hr)) {
    // A clock that refuses the advise (a time before its zero): the sample is late, render now.
    m_dwAdvise = 0;
    m_RenderEvent.Set();
  }
  return S_OK;
}

HRESULT CBaseRenderer::CancelNotification() {
  if (m_dwAdvise != 0 && m_pClock != nullptr) {
    // Unadvise comes before the reset, so an advise that fires just beforehand leaves no stale
    // signal behind.
    m_pClock->Unadvise(m_dwAdvise);
  }
  m_dwAdvise = 0;
  m_RenderEvent.Reset();
  return S_OK;
}

HRESULT CBaseRenderer::ClearPendingSample() {
  // Several callers already hold this lock; a critical section lets its owner enter again.
  CAutoLock rlock(&m_RendererLock);
  if (m_pMediaSample != nullptr) {
    m_pMediaSample->Release();
    m_pMediaSample = nullptr;
  }
  return S_OK;
}

BOOL CBaseRenderer::HaveCurrentSample() {
  CAutoLock rlock(&m_RendererLock);
  return m_pMediaSample != nullptr;
}

IMediaSample* CBaseRenderer::GetCurrentSample() {
  CAutoLock rlock(&m_RendererLock);
  if (m_pMediaSample != nullptr) {
    // The caller owns this reference, so the sample outlives a ClearPendingSample on another
    // thread.
    m_pMediaSample->AddRef();
  }
  return m_pMediaSample;
}

HRESULT CBaseRenderer::PrepareReceive(IMediaSample* pMediaSample) {
  // Streaming state, the sample's properties and a type it carries (checked by the pin).
  HRESULT hr = m_pInputPin->CBaseInputPin::Receive(pMediaSample);
  if (hr != S_OK) {
    return hr;
  }
  // The base check ran outside this lock and a Stop or flush may have come in between, so the
  // state is tested again before the sample is taken.
  CAutoLock rlock(&m_RendererLock);
  if (m_bAbort || m_State == State_Stopped) {
    return VFW_E_WRONG_STATE;
  }
  if (m_pInputPin->IsFlushing()) {
    return S_FALSE;
  }
  if (m_bEOS) {
    return VFW_E_SAMPLE_REJECTED_EOS;
  }
  if (m_pMediaSample != nullptr) {
    return E_UNEXPECTED;  // one sample at a time per input pin
  }
  AM_SAMPLE2_PROPERTIES* pProps = m_pInputPin->SampleProps();
  if ((pProps->dwSampleFlags & AM_SAMPLE_TYPECHANGED) != 0 && pProps->pMediaType != nullptr) {
    // This goes through the pin's override, so the renderer sees the new type too, and a refusal
    // restores the old one.
    hr = m_pInputPin->SetMediaType(reinterpret_cast<const CMediaType*>(pProps->pMediaType));
    if (FAILED(hr)) {
      return hr;
    }
  }
  REFERENCE_TIME start = 0;
  REFERENCE_TIME end = 0;
  // Tested even while paused, so that a sample with bad times does not complete the pre-roll. Run
  // works out the schedule afresh.
  hr = GetSampleTimes(pMediaSample, &start, &end);
  if (FAILED(hr)) {
    return VFW_E_SAMPLE_REJECTED;
  }
  m_pMediaSample = pMediaSample;
  m_pMediaSample->AddRef();
  m_RenderEvent.Reset();
  // Stop and BeginFlush set this signal under the same lock, so one raised after this point
  // reaches the coming wait and is not lost.
  m_ThreadSignal.Reset();
  if (m_State == State_Paused) {
    // This sample completes the pause; it is rendered once the graph runs.
    OnReceiveFirstSample(pMediaSample);
    Ready();
  } else if (m_State == State_Running) {
    hr = ScheduleSample(pMediaSample);
    if (FAILED(hr)) {
      m_pMediaSample->Release();
      m_pMediaSample = nullptr;
      return VFW_E_SAMPLE_REJECTED;
    }
  }
  return S_OK;
}

HRESULT CBaseRenderer::WaitForRenderTime() {
  HANDLE waits[2] = {m_ThreadSignal, m_RenderEvent};
  OnWaitStart();
  HRESULT hr = S_OK;
  for (;;) {
    // When both events are set the lower index is reported, so giving up wins over drawing.
    DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0) {
      hr = VFW_E_STATE_CHANGED;  // stopped or flushed while waiting
      break;
    }
    if (r != WAIT_OBJECT_0 + 1) {
      hr = E_FAIL;
      break;
    }
    // The render event can come from a run that has since been paused: then wait again.
    CAutoLock rlock(&m_RendererLock);
    if (m_pMediaSample == nullptr) {
      hr = VFW_E_STATE_CHANGED;
      break;
    }
    if (m_State == State_Running) {
      hr = S_OK;
      break;
    }
  }
  OnWaitEnd();
  return hr;
}

// Receive calls this with m_RendererLock held, so a Stop or flush that needs the lock waits until
// the drawing is done.
HRESULT CBaseRenderer::Render(IMediaSample* pMediaSample) {
  if (pMediaSample == nullptr) {
    return S_FALSE;
  }
  PrepareRender();
  OnRenderStart(pMediaSample);
  DoRenderSample(pMediaSample);  // its result does not stop the stream
  OnRenderEnd(pMediaSample);
  return S_OK;
}

HRESULT CBaseRenderer::Receive(IMediaSample* pMediaSample) {
  CheckPointer(pMediaSample, E_POINTER);
  EnterReceive();
  HRESULT hr = PrepareReceive(pMediaSample);
  if (FAILED(hr) || hr == S_FALSE) {
    LeaveReceive();
    return hr == VFW_E_SAMPLE_REJECTED ? S_OK : hr;
  }
  hr = WaitForRenderTime();
  {
    CAutoLock rlock(&m_RendererLock);
    // The lock was free between the end of the wait and this point, so the state is checked again.
    if (hr == S_OK && m_pMediaSample != nullptr && m_State == State_Running && !m_bAbort &&
        !m_pInputPin->IsFlushing()) {
      Render(m_pMediaSample);
    }
    ClearPendingSample();
    // While a sample is held, EndOfStream leaves the notice to this thread, so that EC_COMPLETE
    // follows the last drawing.
    if (m_bEOS && !m_bEOSDelivered && m_State == State_Running) {
      SendEndOfStream();
    }
  }
  LeaveReceive();
  return S_OK;
}

HRESULT CBaseRenderer::SendEndOfStream() {
  if (m_bEOSDelivered) {
    return S_OK;
  }
  // Allows one notice per stream; Stop, a flush, a broken connection or a pause from stopped
  // clears the flag.
  m_bEOSDelivered = TRUE;
  return NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this)));
}

HRESULT CBaseRenderer::EndOfStream() {
  HRESULT hr = m_pInputPin->CheckStreaming();
  if (hr != S_OK) {
    return hr;
  }
  CAutoLock rlock(&m_RendererLock);
  if (m_bEOS) {
    return S_OK;
  }
  m_bEOS = TRUE;
  Ready();  // end of stream completes a pause too
  // While paused the notice is left to Run, and with a sample held it is left to Receive.
  if (m_State == State_Running && m_pMediaSample == nullptr) {
    SendEndOfStream();
  }
  return S_OK;
}

HRESULT CBaseRenderer::BeginFlush() {
  CAutoLock lock(&m_InterfaceLock);
  // The pin starts flushing first, so PrepareReceive takes no new sample after the held one is
  // cleared.
  HRESULT hr = m_pInputPin->CBaseInputPin::BeginFlush();
  if (FAILED(hr)) {
    return hr;
  }
  {
    // This scope must close before the wait below, because LeaveReceive needs the lock to set
    // m_evNotInReceive.
    CAutoLock rlock(&m_RendererLock);
    CancelNotification();
    ClearPendingSample();
    m_ThreadSignal.Set();
    m_bEOS = FALSE;
    m_bEOSDelivered = FALSE;
  }
  // The streaming thread leaves Receive (it never takes the filter lock), and only then is the
  // flush complete.
  m_evNotInReceive.Wait(INFINITE);
  // The sample that had completed the pause is gone, so the pause is open again until a new one
  // arrives.
  if (m_State == State_Paused) {
    NotReady();
  }
  return S_OK;
}

HRESULT CBaseRenderer::EndFlush() {
  CAutoLock lock(&m_InterfaceLock);
  {
    CAutoLock rlock(&m_RendererLock);
    // After a Stop the signal stays set, so a Receive that has not reached its wait still sees it.
    if (!m_bAbort) {
      m_ThreadSignal.Reset();
    }
  }
  return m_pInputPin->CBaseInputPin::EndFlush();
}
