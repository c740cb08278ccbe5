#include "kb/source/vcamera_source.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "kb/control/camera_entry.h"
#include "kb/convert/copy.h"
#include "kb/convert/fused.h"
#include "kb/platform/saturating_time.h"
#include "kb/source/vcamera_source_pin.h"
#include "kb/tovix/loader.h"

CUnknown* WINAPI CVCameraSource::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  return CreateGuarded(phr, [&] { return new (std::nothrow) CVCameraSource(pUnk, phr); });
}

CVCameraSource::CVCameraSource(LPUNKNOWN pUnk, HRESULT* phr)
    : CSource(KR_SOURCE_FILTER_NAME, pUnk, CLSID_VCameraSource, phr),
      pool(&reader, [this] { return GetOutputFormat(); }, [this] { return ClockTime(); }),
      reader(&pool, [this] { return GetOutputFormat(); }, phr) {
  stopEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  outputPin.reset(new (std::nothrow) CVCameraSourcePin(phr, this));
  if (phr != nullptr) {
    if (!outputPin) {
      *phr = E_OUTOFMEMORY;
    } else if (stopEvent == nullptr || !pool.Valid() || !reader.Valid()) {
      *phr = HRESULT_FROM_WIN32(GetLastError());
    } else {
      *phr = S_OK;
    }
  }
  if (stopEvent) ResetEvent(stopEvent.get());
  HRESULT hrClock = S_OK;
  refClock = new (std::nothrow) CCAMClock(nullptr, GetOwner(), &hrClock);
  if (refClock != nullptr) {
    // Made with our outer unknown: its own count is only reached through the non-delegating calls.
    refClock->NonDelegatingAddRef();
    clockHold.reset(refClock);
  } else if (phr != nullptr && SUCCEEDED(*phr)) {
    *phr = E_OUTOFMEMORY;
  }
}

CVCameraSource::~CVCameraSource() {
  // A filter released while paused still has threads that use our members: end them first.
  Stop();
  outputPin.reset();
  reader.CloseBridge();
}

STDMETHODIMP CVCameraSource::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  CheckPointer(ppv, E_POINTER);
  if (riid == IID_IAMFilterMiscFlags) return GetInterface(static_cast<IAMFilterMiscFlags*>(this), ppv);
  if (riid == IID_IKRVirtualCamera) return GetInterface(static_cast<IKRVirtualCamera*>(this), ppv);
  if (riid == IID_IPersistPropertyBag) return GetInterface(static_cast<IPersistPropertyBag*>(this), ppv);
  return CSource::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP_(ULONG) CVCameraSource::GetMiscFlags() { return AM_FILTER_MISC_FLAGS_IS_SOURCE; }

STDMETHODIMP CVCameraSource::Reserved() { return S_OK; }

STDMETHODIMP CVCameraSource::SetChannelCode(WORD code) {
  channelCode.store(code, std::memory_order_relaxed);
  return S_OK;
}

STDMETHODIMP CVCameraSource::Load(IPropertyBag* pPropBag, IErrorLog* pErrorLog) {
  WORD code = 0;
  const HRESULT hr = KrReadCameraChannel(pPropBag, pErrorLog, &code);
  if (hr != S_OK) return FAILED(hr) ? hr : S_OK;  // no channel value: created as by CoCreateInstance
  return SetChannelCode(code);
}

STDMETHODIMP CVCameraSource::Save(IPropertyBag* pPropBag, BOOL, BOOL) {
  return KrWriteCameraChannel(pPropBag, channelCode.load(std::memory_order_relaxed));
}

REFERENCE_TIME CVCameraSource::FrameDuration() {
  CAutoLock lock(&formatLock);
  return format.frameDuration;
}

int64_t CVCameraSource::ClockTime() const {
  REFERENCE_TIME t = -1;
  if (refClock == nullptr || FAILED(refClock->GetTime(&t))) return -1;
  return t;
}

CVCameraSource::OutputFormat CVCameraSource::GetOutputFormat() {
  CAutoLock lock(&formatLock);
  return format;
}

STDMETHODIMP CVCameraSource::Pause() {
  CAutoLock lock(pStateLock());
  const bool wasStopped = m_State == State_Stopped;
  if (m_State == State_Stopped && outputPin && outputPin->IsConnected() && stopEvent && pool.Valid() &&
      reader.Valid()) {
    // A code that cannot begin a kernel object name names no bridge any writer can make: refused
    // here, as the sink refuses it at connection, instead of a reader trying it at every poll.
    const uint16_t code = channelCode.load(std::memory_order_relaxed);
    if (!kb::control::IsValidChannelCode(code)) return HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
    ResetEvent(stopEvent.get());
    const OutputFormat f = GetOutputFormat();
    pool.Create(kb::source::PoolBufferBytes(f.outputWidth, f.outputHeight), f.yuvOutput);
    // A camera without its scaler or reader would run and never deliver a picture: a thread that
    // cannot start fails the Pause, and whatever did start is taken down again.
    if (!pool.StartScaler(stopEvent.get()) || !reader.Start(code)) {
      Stop();
      return E_OUTOFMEMORY;
    }
  }
  const int previous = filterState.exchange(State_Paused);
  const HRESULT hr = CBaseFilter::Pause();
  if (FAILED(hr)) {
    filterState.store(previous);
    if (wasStopped) Stop();  // no thread or buffer outlives a refused start
  }
  NoteRunClock(filterState.load() == State_Running);
  return hr;
}

STDMETHODIMP CVCameraSource::Run(REFERENCE_TIME tStart) {
  CAutoLock lock(pStateLock());
  const HRESULT hr = CBaseFilter::Run(tStart);
  if (SUCCEEDED(hr)) filterState.store(State_Running);
  NoteRunClock(filterState.load() == State_Running);
  return hr;
}

STDMETHODIMP CVCameraSource::SetSyncSource(IReferenceClock* pClock) {
  CAutoLock lock(pStateLock());
  const HRESULT hr = CBaseFilter::SetSyncSource(pClock);
  NoteRunClock(filterState.load() == State_Running);
  return hr;
}

void CVCameraSource::NoteRunClock(bool running) {
  Microsoft::WRL::ComPtr<IReferenceClock> old;
  CAutoLock lock(&runLock);
  old = std::move(runClock);  // let go outside the lock
  runClock = running ? m_pClock : nullptr;
  runStart = m_tStart;
}

bool CVCameraSource::GraphStreamTime(REFERENCE_TIME* now) {
  Microsoft::WRL::ComPtr<IReferenceClock> clock;
  REFERENCE_TIME start = 0;
  {
    CAutoLock lock(&runLock);
    clock = runClock;
    start = runStart;
  }
  REFERENCE_TIME t = 0;
  if (!clock || FAILED(clock->GetTime(&t))) return false;
  *now = kb::platform::SubtractTimes(t, start);
  return true;
}

STDMETHODIMP CVCameraSource::Stop() {
  // Held throughout, as Pause holds it: a Pause from another thread must not start new threads
  // and a new pool while this one is still taking the old ones down.
  CAutoLock lock(pStateLock());
  if (stopEvent) SetEvent(stopEvent.get());
  reader.Wake();
  reader.Join();
  const HRESULT hr = CBaseFilter::Stop();
  filterState.store(State_Stopped);
  NoteRunClock(false);
  reader.CloseBridge();
  pool.JoinScaler();
  pool.Delete();
  return hr;
}

CVCameraSource::SampleLoan CVCameraSource::LendSample(IMediaSample* sample) {
  BYTE* out = nullptr;
  const long size = sample != nullptr ? sample->GetSize() : 0;
  if (sample == nullptr || FAILED(sample->GetPointer(&out)) || out == nullptr || size <= 0) return SampleLoan(nullptr);
  pool.LendSample(out, static_cast<size_t>(size), GetOutputFormat());
  return SampleLoan(&pool);
}

HRESULT CVCameraSource::FillSample(IMediaSample* sample) {
  CheckPointer(sample, E_POINTER);
  samplesFilled.fetch_add(1, std::memory_order_relaxed);
  BYTE* out = nullptr;
  HRESULT hr = sample->GetPointer(&out);
  if (FAILED(hr)) return hr;
  if (out == nullptr) return E_POINTER;
  const long sampleSize = sample->GetSize();
  const OutputFormat f = GetOutputFormat();
  // written: the reader wrote this frame into this very sample, for this image, while it was lent.
  bool written = false;
  const CScaledFramePool::Delivery d = pool.TakeForSample(out, f, &written);
  lastDelivery = {d.fresh, d.readyTime, d.overtaken};
  const CBuffer* frame = d.frame;
  const kb::source::OutputPath path = kb::source::PathOf(f);
  if (frame == nullptr || frame->data == nullptr || path.dataLength < 0) return E_UNEXPECTED;
  // What the path reads from the frame and writes into the sample, checked against both.
  if (path.bytesRead > static_cast<int64_t>(frame->size)) return E_UNEXPECTED;  // a format the pool was not made for
  if (path.bytesWritten > sampleSize) return VFW_E_BUFFER_OVERFLOW;
  if (written) {
    samplesWrittenAtRead.fetch_add(1, std::memory_order_relaxed);
  } else {
    const HRESULT wrote = WriteFrame(*frame, path, f, out);
    if (FAILED(wrote)) return wrote;
  }
  hr = sample->SetActualDataLength(static_cast<long>(path.dataLength));
  if (FAILED(hr)) return hr;
  return sample->SetSyncPoint(TRUE);
}

HRESULT CVCameraSource::WriteFrame(const CBuffer& frame, const kb::source::OutputPath& path, const OutputFormat& f,
                                   BYTE* out) {
  switch (path.step) {
    case kb::source::DeliveryStep::kCopy:
      kb::convert::CopyFrame(out, frame.data, static_cast<size_t>(path.dataLength));
      break;
    case kb::source::DeliveryStep::kRgb24:
      if (frame.yuy2) {
        kb::convert::ConvertYUY2ToRGB24(frame.data, out, f.outputWidth, f.outputHeight, f.rowPixels, f.topDown);
      } else {
        path.converter(frame.data, out, f.outputWidth, f.outputHeight, f.rowPixels, f.topDown);
      }
      break;
    case kb::source::DeliveryStep::kMirror:
      kb::tovix::ResolvedFlip()(frame.data, out, f.outputWidth, f.outputHeight);
      break;
    default:
      if (path.converter == nullptr) return E_UNEXPECTED;
      path.converter(frame.data, out, f.outputWidth, f.outputHeight, f.rowPixels, f.topDown);
      break;
  }
  return S_OK;
}
