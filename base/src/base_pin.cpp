/*
 * Connects one pin to a peer and keeps the state of that connection: a counted reference on the
 * peer and the agreed media type. Connect hands over to AgreeMediaType, which either tries one
 * full type or walks the type lists of both pins through TryMediaTypes. Each try runs in
 * AttemptConnection, and a peer that calls in is answered by ReceiveConnection. Derived pins add
 * their part through hooks such as CheckConnect, SetMediaType, CompleteConnect and BreakConnect.
 * m_pLock guards connecting and disconnecting, while m_TypeLock guards just the stored type and
 * may be taken inside it.
 */
#include <cwchar>
#include <new>
#include <utility>
#include <wrl/client.h>

#include "kb/base/filters_and_pins.h"

namespace {

// Whatever a peer's enumerator does, a connection attempt looks at a bounded number of types.
constexpr int MAX_TYPES_TRIED = 4096;

// These codes say no more than "not this type". The search goes on after other failures too, but
// TryMediaTypes remembers the first code outside this set as the more telling result.
bool IsNotAcceptedCode(HRESULT hr) {
  return hr == E_FAIL || hr == E_INVALIDARG || hr == VFW_E_TYPE_NOT_ACCEPTED || hr == VFW_E_INVALIDMEDIATYPE ||
         hr == VFW_E_NO_ACCEPTABLE_TYPES;
}

}  // namespace

CBasePin::CBasePin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName,
                   PIN_DIRECTION dir)
    : CUnknown(pObjectName, nullptr), m_dir(dir), m_pLock(pLock), m_pFilter(pFilter) {
  if (pName != nullptr) {
    const size_t len = wcslen(pName) + 1;
    m_pName.reset(new (std::nothrow) WCHAR[len]);
    if (m_pName) {
      memcpy(m_pName.get(), pName, len * sizeof(WCHAR));
    } else if (phr != nullptr) {
      *phr = E_OUTOFMEMORY;
    }
  }
}

CBasePin::~CBasePin() {
  // A pin that is destroyed while connected would leave the peer pointing at freed memory; the
  // filter must disconnect first, but never leak our reference on the peer.
  if (m_Connected != nullptr) {
    m_Connected->Release();
    m_Connected = nullptr;
  }
}

STDMETHODIMP CBasePin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  CheckPointer(ppv, E_POINTER);
  if (riid == IID_IPin) {
    return GetInterface(static_cast<IPin*>(this), ppv);
  }
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// A pin lives and dies with its filter.
STDMETHODIMP_(ULONG) CBasePin::NonDelegatingAddRef() { return m_pFilter->AddRef(); }
STDMETHODIMP_(ULONG) CBasePin::NonDelegatingRelease() { return m_pFilter->Release(); }

STDMETHODIMP CBasePin::Connect(IPin* pReceivePin, const AM_MEDIA_TYPE* pmt) {
  CheckPointer(pReceivePin, E_POINTER);
  CAutoLock lock(m_pLock);
  if (m_Connected != nullptr) {
    return VFW_E_ALREADY_CONNECTED;
  }
  if (!IsStopped() && !m_bCanReconnectWhenActive) {
    return VFW_E_NOT_STOPPED;
  }
  if (pmt == nullptr) {
    return AgreeMediaType(pReceivePin, nullptr);
  }
  // Our hooks see a sound copy: a format size without a block becomes an empty format.
  CMediaType mt;
  if (FAILED(mt.Set(*pmt))) {
    return E_OUTOFMEMORY;
  }
  return AgreeMediaType(pReceivePin, &mt);
}

HRESULT CBasePin::AgreeMediaType(IPin* pReceivePin, const CMediaType* pmt) {
  // A full type gets a single attempt, and its result goes straight back. A partial or null type
  // serves as a filter over both lists.
  if (pmt != nullptr && !pmt->IsPartiallySpecified()) {
    return AttemptConnection(pReceivePin, pmt);
  }
  HRESULT hrFailure = VFW_E_NO_ACCEPTABLE_TYPES;
  for (int pass = 0; pass < 2; ++pass) {
    // The receiving pin's types first unless we prefer ours.
    const bool mine = (pass == 0) == m_bTryMyTypesFirst;
    Microsoft::WRL::ComPtr<IEnumMediaTypes> types;
    HRESULT hr = mine ? EnumMediaTypes(types.GetAddressOf()) : pReceivePin->EnumMediaTypes(types.GetAddressOf());
    if (FAILED(hr) || !types) {
      continue;
    }
    hr = TryMediaTypes(pReceivePin, pmt, types.Get());
    if (SUCCEEDED(hr)) {
      return S_OK;
    }
    if (hr != VFW_E_NO_ACCEPTABLE_TYPES && hrFailure == VFW_E_NO_ACCEPTABLE_TYPES) {
      hrFailure = hr;
    }
  }
  return hrFailure;
}

HRESULT CBasePin::TryMediaTypes(IPin* pReceivePin, const CMediaType* pmt, IEnumMediaTypes* pEnum) {
  if (FAILED(pEnum->Reset())) {
    return VFW_E_NO_ACCEPTABLE_TYPES;
  }
  HRESULT hrFailure = VFW_E_NO_ACCEPTABLE_TYPES;
  for (int i = 0; i < MAX_TYPES_TRIED; ++i) {
    AM_MEDIA_TYPE* pMediaType = nullptr;
    ULONG fetched = 0;
    HRESULT hr = pEnum->Next(1, &pMediaType, &fetched);
    if (hr != S_OK || fetched != 1 || pMediaType == nullptr) {
      // A type handed out along with an odd code or count still has to be freed.
      if (pMediaType != nullptr) {
        DeleteMediaType(pMediaType);
      }
      break;
    }
    const CMediaType* pCandidate = reinterpret_cast<const CMediaType*>(pMediaType);
    const bool match = pmt == nullptr || pCandidate->MatchesPartial(pmt);
    if (match) {
      hr = AttemptConnection(pReceivePin, pCandidate);
    }
    // The candidate can go as soon as the attempt is over, since SetMediaType stores its own copy.
    DeleteMediaType(pMediaType);
    if (match) {
      if (SUCCEEDED(hr)) {
        return S_OK;
      }
      // The first unusual failure wins: if three candidates give VFW_E_TYPE_NOT_ACCEPTED,
      // E_OUTOFMEMORY and E_ACCESSDENIED, the result is E_OUTOFMEMORY.
      if (!IsNotAcceptedCode(hr) && hrFailure == VFW_E_NO_ACCEPTABLE_TYPES) {
        hrFailure = hr;
      }
    }
  }
  return hrFailure;
}

// One full handshake for one type. A failure rolls our side back to unconnected, so TryMediaTypes
// can call again with the next candidate.
HRESULT CBasePin::AttemptConnection(IPin* pReceivePin, const CMediaType* pmt) {
  HRESULT hr = CheckConnect(pReceivePin);
  if (FAILED(hr)) {
    BreakConnect();
    return hr;
  }
  hr = CheckMediaType(pmt);
  if (hr == S_OK) {
    // The peer is recorded before SetMediaType and ReceiveConnection, so hooks and calls back from
    // the peer find m_Connected set.
    m_Connected = pReceivePin;
    m_Connected->AddRef();
    hr = SetMediaType(pmt);
    if (SUCCEEDED(hr)) {
      hr = pReceivePin->ReceiveConnection(static_cast<IPin*>(this), pmt);
      if (SUCCEEDED(hr)) {
        hr = CompleteConnect(pReceivePin);
        if (SUCCEEDED(hr)) {
          return hr;
        }
        // The peer has already accepted in ReceiveConnection, so it must let go of us before our
        // own side is undone.
        pReceivePin->Disconnect();
      }
    }
  } else if (SUCCEEDED(hr) || hr == E_FAIL || hr == E_INVALIDARG) {
    // S_FALSE from CheckMediaType is a refusal but also a success code; passed on as it is, it
    // would look like a finished connection.
    hr = VFW_E_TYPE_NOT_ACCEPTED;
  }
  if (m_Connected != nullptr) {
    m_Connected->Release();
    m_Connected = nullptr;
  }
  BreakConnect();
  return hr;
}

// The answering half of the handshake: the same checks and hooks in the same order as
// AttemptConnection, but without a call to the peer's ReceiveConnection, because the connecting
// pin is the one that drives.
STDMETHODIMP CBasePin::ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pmt) {
  CheckPointer(pConnector, E_POINTER);
  CheckPointer(pmt, E_POINTER);
  CAutoLock lock(m_pLock);
  if (m_Connected != nullptr) {
    return VFW_E_ALREADY_CONNECTED;
  }
  if (!IsStopped() && !m_bCanReconnectWhenActive) {
    return VFW_E_NOT_STOPPED;
  }
  HRESULT hr = CheckConnect(pConnector);
  if (FAILED(hr)) {
    BreakConnect();
    return hr;
  }
  // The connecting pin's type is untrusted: our hooks see a sound copy of it.
  CMediaType mt;
  if (FAILED(mt.Set(*pmt))) {
    BreakConnect();
    return E_OUTOFMEMORY;
  }
  const CMediaType* pcmt = &mt;
  hr = CheckMediaType(pcmt);
  if (hr != S_OK) {
    BreakConnect();
    if (SUCCEEDED(hr) || hr == E_FAIL || hr == E_INVALIDARG) {
      hr = VFW_E_TYPE_NOT_ACCEPTED;
    }
    return hr;
  }
  m_Connected = pConnector;
  m_Connected->AddRef();
  hr = SetMediaType(pcmt);
  if (SUCCEEDED(hr)) {
    hr = CompleteConnect(pConnector);
    if (SUCCEEDED(hr)) {
      return S_OK;
    }
  }
  m_Connected->Release();
  m_Connected = nullptr;
  BreakConnect();
  return hr;
}

STDMETHODIMP CBasePin::Disconnect() {
  CAutoLock lock(m_pLock);
  if (!IsStopped() && !m_bCanReconnectWhenActive) {
    return VFW_E_NOT_STOPPED;
  }
  return DisconnectInternal();
}

HRESULT CBasePin::DisconnectInternal() {
  if (m_Connected == nullptr) {
    return S_FALSE;
  }
  // BreakConnect runs while m_Connected is still set, and if it fails the connection stays whole.
  // The rollback in AttemptConnection works the other way round and drops the peer first.
  HRESULT hr = BreakConnect();
  if (FAILED(hr)) {
    return hr;
  }
  m_Connected->Release();
  m_Connected = nullptr;
  return S_OK;
}

STDMETHODIMP CBasePin::ConnectedTo(IPin** pPin) {
  CheckPointer(pPin, E_POINTER);
  IPin* pConnected = m_Connected;
  *pPin = pConnected;
  if (pConnected == nullptr) {
    return VFW_E_NOT_CONNECTED;
  }
  pConnected->AddRef();
  return S_OK;
}

STDMETHODIMP CBasePin::ConnectionMediaType(AM_MEDIA_TYPE* pmt) {
  CheckPointer(pmt, E_POINTER);
  CAutoLock lock(m_pLock);
  if (m_Connected == nullptr) {
    reinterpret_cast<CMediaType*>(pmt)->InitMediaType();
    return VFW_E_NOT_CONNECTED;
  }
  CAutoLock type(&m_TypeLock);
  return CopyMediaType(pmt, &m_mt);
}

STDMETHODIMP CBasePin::QueryPinInfo(PIN_INFO* pInfo) {
  CheckPointer(pInfo, E_POINTER);
  pInfo->pFilter = m_pFilter;
  m_pFilter->AddRef();
  pInfo->achName[0] = L'\0';
  if (m_pName) {
    wcsncpy(pInfo->achName, m_pName.get(), MAX_PIN_NAME - 1);
    // wcsncpy writes no terminator when the name fills the count, so a name of 200 characters is
    // cut to 127 and closed here.
    pInfo->achName[MAX_PIN_NAME - 1] = L'\0';
  }
  pInfo->dir = m_dir;
  return S_OK;
}

STDMETHODIMP CBasePin::QueryDirection(PIN_DIRECTION* pPinDir) {
  CheckPointer(pPinDir, E_POINTER);
  *pPinDir = m_dir;
  return S_OK;
}

STDMETHODIMP CBasePin::QueryId(LPWSTR* Id) {
  CheckPointer(Id, E_POINTER);
  // The name doubles as the pin's id. The caller gets a copy and frees it with CoTaskMemFree.
  return AMGetWideString(m_pName ? m_pName.get() : L"", Id);
}

STDMETHODIMP CBasePin::QueryAccept(const AM_MEDIA_TYPE* pmt) {
  CheckPointer(pmt, E_POINTER);
  HRESULT hr = CheckMediaType(reinterpret_cast<const CMediaType*>(pmt));
  return hr == S_OK ? S_OK : S_FALSE;
}

STDMETHODIMP CBasePin::EnumMediaTypes(IEnumMediaTypes** ppEnum) {
  CheckPointer(ppEnum, E_POINTER);
  *ppEnum = new (std::nothrow) CEnumMediaTypes(this, nullptr);
  return *ppEnum != nullptr ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CBasePin::QueryInternalConnections(IPin** apPin, ULONG* nPin) {
  (void)apPin;
  (void)nPin;
  return E_NOTIMPL;
}

STDMETHODIMP CBasePin::EndOfStream() { return S_OK; }

STDMETHODIMP CBasePin::NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  m_tStart = tStart;
  m_tStop = tStop;
  m_dRate = dRate;
  return S_OK;
}

HRESULT CBasePin::SetMediaType(const CMediaType* pmt) {
  CheckPointer(pmt, E_POINTER);
  // Copied first and swapped in, so a copy for another thread never meets a half-made type.
  CMediaType next;
  const HRESULT hr = next.Set(*pmt);
  if (FAILED(hr)) return hr;
  // After the swap the local variable holds the former type and frees it on return, when
  // m_TypeLock is no longer held.
  SwapMediaType(next);
  return S_OK;
}

void CBasePin::SwapMediaType(CMediaType& type) {
  CAutoLock lock(&m_TypeLock);
  // Exchanging the plain structures trades the format pointers without allocating, so this cannot
  // fail and can serve as a rollback.
  std::swap(static_cast<AM_MEDIA_TYPE&>(m_mt), static_cast<AM_MEDIA_TYPE&>(type));
}

HRESULT CBasePin::GetMediaType(int iPosition, CMediaType* pMediaType) {
  (void)iPosition;
  (void)pMediaType;
  return E_UNEXPECTED;
}

HRESULT CBasePin::CheckConnect(IPin* pPin) {
  CheckPointer(pPin, E_POINTER);
  // Starting from our own direction means that a peer which reports success but writes nothing
  // counts as facing the same way and is refused.
  PIN_DIRECTION pd = m_dir;
  HRESULT hr = pPin->QueryDirection(&pd);
  if (FAILED(hr)) {
    return hr;
  }
  return pd == m_dir ? VFW_E_INVALID_DIRECTION : S_OK;
}

// Also called after attempts that failed before a connection existed, so an override must cope
// with having nothing to undo.
HRESULT CBasePin::BreakConnect() { return S_OK; }

HRESULT CBasePin::CompleteConnect(IPin* pReceivePin) {
  (void)pReceivePin;
  return S_OK;
}

HRESULT CBasePin::Run(REFERENCE_TIME tStart) {
  (void)tStart;
  return S_OK;
}
