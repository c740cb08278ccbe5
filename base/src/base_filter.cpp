/*
 * Carries a filter through its states and its membership of a graph. Stop, Pause and Run pass a
 * change of state on to the connected pins, found through GetPinCount and GetPin, and a stopped
 * filter reaches running by way of Pause. The clock from SetSyncSource and the start time stored
 * by Run together give StreamTime, and the sink found in JoinFilterGraph is where NotifyEvent
 * sends. The state and the clock and graph pointers are changed under m_pLock, which the creator
 * of the filter supplies.
 */
#include <cwchar>
#include <memory>
#include <new>
#include <wrl/client.h>

#include "kb/base/filters_and_pins.h"
#include "kb/base/com_server.h"

namespace {

// Registers or removes the filter's setup data through a filter mapper of its own; S_FALSE for a
// filter without setup data.
HRESULT SetupThroughMapper(LPAMOVIESETUP_FILTER pSetup, BOOL bRegister) {
  if (pSetup == nullptr) {
    return S_FALSE;
  }
  Microsoft::WRL::ComPtr<IFilterMapper2> mapper;
  // Needs COM initialised on the calling thread; otherwise the creation fails and its code is
  // returned.
  HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                reinterpret_cast<void**>(mapper.GetAddressOf()));
  if (FAILED(hr)) {
    return hr;
  }
  return AMovieSetupRegisterFilter2(pSetup, mapper.Get(), bRegister);
}

}  // namespace

// The lock is borrowed: it must not be null and must outlast every call on the filter, since the
// methods take it unchecked.
CBaseFilter::CBaseFilter(LPCTSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid)
    : CUnknown(pName, pUnk), m_clsid(clsid), m_pLock(pLock) {}

CBaseFilter::CBaseFilter(LPCTSTR pName, LPUNKNOWN pUnk, CCritSec* pLock, REFCLSID clsid, HRESULT* phr)
    : CBaseFilter(pName, pUnk, pLock, clsid) {
  (void)phr;
}

CBaseFilter::~CBaseFilter() {
  if (m_pClock != nullptr) {
    m_pClock->Release();
  }
}

STDMETHODIMP CBaseFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  CheckPointer(ppv, E_POINTER);
  if (riid == IID_IBaseFilter) {
    return GetInterface(static_cast<IBaseFilter*>(this), ppv);
  }
  if (riid == IID_IMediaFilter) {
    return GetInterface(static_cast<IMediaFilter*>(this), ppv);
  }
  if (riid == IID_IPersist) {
    return GetInterface(static_cast<IPersist*>(this), ppv);
  }
  if (riid == IID_IAMovieSetup) {
    return GetInterface(static_cast<IAMovieSetup*>(this), ppv);
  }
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseFilter::GetClassID(CLSID* pClsID) {
  CheckPointer(pClsID, E_POINTER);
  *pClsID = m_clsid;
  return S_OK;
}

// Does not wait, whatever the timeout: it reports the state that Stop, Pause or Run last set.
STDMETHODIMP CBaseFilter::GetState(DWORD dwMSecs, FILTER_STATE* State) {
  (void)dwMSecs;
  CheckPointer(State, E_POINTER);
  *State = m_State;
  return S_OK;
}

STDMETHODIMP CBaseFilter::SetSyncSource(IReferenceClock* pClock) {
  CAutoLock lock(m_pLock);
  // Referenced before the old clock is released, so setting the same clock twice cannot drop its
  // last reference. Null leaves the filter without a clock, and StreamTime then fails.
  if (pClock != nullptr) {
    pClock->AddRef();
  }
  if (m_pClock != nullptr) {
    m_pClock->Release();
  }
  m_pClock = pClock;
  return S_OK;
}

STDMETHODIMP CBaseFilter::GetSyncSource(IReferenceClock** pClock) {
  CheckPointer(pClock, E_POINTER);
  CAutoLock lock(m_pLock);
  *pClock = m_pClock;
  if (m_pClock != nullptr) {
    m_pClock->AddRef();
  }
  return S_OK;
}

STDMETHODIMP CBaseFilter::Stop() {
  CAutoLock lock(m_pLock);
  HRESULT hr = S_OK;
  if (m_State != State_Stopped) {
    const int count = GetPinCount();
    for (int i = 0; i < count; ++i) {
      CBasePin* pPin = GetPin(i);
      if (pPin != nullptr && pPin->IsConnected()) {
        // A failing pin does not end the loop, because the remaining pins must still be stopped.
        // The first failure is returned, though the state becomes stopped all the same.
        HRESULT hrPin = pPin->Inactive();
        if (FAILED(hrPin) && SUCCEEDED(hr)) {
          hr = hrPin;
        }
      }
    }
  }
  m_State = State_Stopped;
  return hr;
}

STDMETHODIMP CBaseFilter::Pause() {
  CAutoLock lock(m_pLock);
  // Going from running to paused makes no call on the pins, which are active already; only the
  // state changes.
  if (m_State == State_Stopped) {
    const int count = GetPinCount();
    for (int i = 0; i < count; ++i) {
      CBasePin* pPin = GetPin(i);
      if (pPin != nullptr && pPin->IsConnected()) {
        HRESULT hr = pPin->Active();
        if (FAILED(hr)) {
          // We stay stopped: nothing may stay committed or streaming on the pins already active.
          for (int j = 0; j < i; ++j) {
            CBasePin* pActive = GetPin(j);
            if (pActive != nullptr && pActive->IsConnected()) {
              pActive->Inactive();
            }
          }
          return hr;
        }
      }
    }
  }
  m_State = State_Paused;
  return S_OK;
}

STDMETHODIMP CBaseFilter::Run(REFERENCE_TIME tStart) {
  CAutoLock lock(m_pLock);
  // Stored before the pins run, so that StreamTime is right as soon as a pin starts. The lock is a
  // critical section, which the same thread may enter again in Pause.
  m_tStart = tStart;
  if (m_State == State_Stopped) {
    // Pause is virtual: a derived filter's Pause runs on the way to running.
    HRESULT hr = Pause();
    if (FAILED(hr)) {
      return hr;
    }
  }
  // Run on a filter already running only replaces the start time.
  if (m_State != State_Running) {
    const int count = GetPinCount();
    for (int i = 0; i < count; ++i) {
      CBasePin* pPin = GetPin(i);
      if (pPin != nullptr && pPin->IsConnected()) {
        HRESULT hr = pPin->Run(tStart);
        if (FAILED(hr)) {
          return hr;
        }
      }
    }
  }
  m_State = State_Running;
  return S_OK;
}

HRESULT CBaseFilter::StreamTime(CRefTime& rtStream) {
  if (m_pClock == nullptr) {
    return VFW_E_NO_CLOCK;
  }
  REFERENCE_TIME now = 0;
  HRESULT hr = m_pClock->GetTime(&now);
  if (FAILED(hr)) {
    return hr;
  }
  // With the clock at 50,000,000 and a start of 30,000,000 the stream time is 20,000,000 units, or
  // 2 seconds; before the start it is negative.
  rtStream = now - m_tStart.m_time;
  return S_OK;
}

STDMETHODIMP CBaseFilter::EnumPins(IEnumPins** ppEnum) {
  CheckPointer(ppEnum, E_POINTER);
  *ppEnum = new (std::nothrow) CEnumPins(this, nullptr);
  return *ppEnum != nullptr ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CBaseFilter::FindPin(LPCWSTR Id, IPin** ppPin) {
  CheckPointer(ppPin, E_POINTER);
  *ppPin = nullptr;
  CheckPointer(Id, E_POINTER);
  CAutoLock lock(m_pLock);
  const int count = GetPinCount();
  for (int i = 0; i < count; ++i) {
    CBasePin* pPin = GetPin(i);
    // The identifier is the pin's name here, compared exactly. A match is returned with a
    // reference for the caller to release.
    if (pPin != nullptr && pPin->Name() != nullptr && wcscmp(pPin->Name(), Id) == 0) {
      *ppPin = pPin;
      pPin->AddRef();
      return S_OK;
    }
  }
  return VFW_E_NOT_FOUND;
}

STDMETHODIMP CBaseFilter::QueryFilterInfo(FILTER_INFO* pInfo) {
  CheckPointer(pInfo, E_POINTER);
  pInfo->achName[0] = L'\0';
  if (m_pName != nullptr) {
    wcsncpy(pInfo->achName, m_pName.get(), MAX_FILTER_NAME - 1);
    // wcsncpy writes no terminator when the name fills the space, so the last character is set by
    // hand.
    pInfo->achName[MAX_FILTER_NAME - 1] = L'\0';
  }
  pInfo->pGraph = m_pGraph;
  if (m_pGraph != nullptr) {
    m_pGraph->AddRef();
  }
  return S_OK;
}

STDMETHODIMP CBaseFilter::JoinFilterGraph(IFilterGraph* pGraph, LPCWSTR pName) {
  CAutoLock lock(m_pLock);
  // Neither reference is kept: the graph holds us, and a reference back would be a cycle.
  m_pGraph = pGraph;
  m_pSink = nullptr;
  if (m_pGraph != nullptr) {
    Microsoft::WRL::ComPtr<IMediaEventSink> sink;
    if (SUCCEEDED(m_pGraph->QueryInterface(IID_IMediaEventSink, reinterpret_cast<void**>(sink.GetAddressOf())))) {
      m_pSink = sink.Get();
    }
  }
  m_pName.reset();
  if (pName != nullptr) {
    const size_t len = wcslen(pName) + 1;
    m_pName.reset(new (std::nothrow) WCHAR[len]);
    if (!m_pName) {
      return E_OUTOFMEMORY;
    }
    memcpy(m_pName.get(), pName, len * sizeof(WCHAR));
  }
  return S_OK;
}

STDMETHODIMP CBaseFilter::QueryVendorInfo(LPWSTR* pVendorInfo) {
  (void)pVendorInfo;
  return E_NOTIMPL;
}

HRESULT CBaseFilter::NotifyEvent(long EventCode, LONG_PTR EventParam1, LONG_PTR EventParam2) {
  IMediaEventSink* pSink = m_pSink;
  if (pSink == nullptr) {
    return E_NOTIMPL;
  }
  // EC_COMPLETE carries the filter that finished as its second parameter, so whatever the caller
  // passed there is replaced.
  if (EventCode == EC_COMPLETE) {
    EventParam2 = reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(this));
  }
  return pSink->Notify(EventCode, EventParam1, EventParam2);
}

HRESULT CBaseFilter::ReconnectPin(IPin* pPin, const AM_MEDIA_TYPE* pmt) {
  if (m_pGraph == nullptr) {
    return E_NOINTERFACE;
  }
  Microsoft::WRL::ComPtr<IFilterGraph2> graph2;
  // ReconnectEx takes the media type along; the older Reconnect has no place for it, so pmt is
  // dropped on a graph without IFilterGraph2.
  if (SUCCEEDED(m_pGraph->QueryInterface(IID_IFilterGraph2, reinterpret_cast<void**>(graph2.GetAddressOf())))) {
    return graph2->ReconnectEx(pPin, pmt);
  }
  return m_pGraph->Reconnect(pPin);
}

STDMETHODIMP CBaseFilter::Register() { return SetupThroughMapper(GetSetupData(), TRUE); }

STDMETHODIMP CBaseFilter::Unregister() { return SetupThroughMapper(GetSetupData(), FALSE); }
