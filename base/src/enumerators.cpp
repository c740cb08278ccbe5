/*
 * Walks a filter's pins and a pin's media types for COM callers. An enumerator holds a reference
 * on the object it lists, a position, and the version that object had at the start. Next, Skip and
 * Clone refuse to go on once they are out of sync, and Reset takes the current version and returns
 * to position 0. The pin enumerator fixes the pin count in advance, whereas the media type one
 * finds the end by asking the pin.
 */
#include <new>

#include "kb/base/filters_and_pins.h"

namespace {

// The argument rules both enumerators' Next follow: an array, and a count for more than one item.
HRESULT BeginNext(const void* pItems, ULONG cItems, ULONG* pcFetched) {
  // Without pcFetched the caller has only S_OK or S_FALSE to go by, which is enough for one item
  // but not for several.
  if (pItems == nullptr || (pcFetched == nullptr && cItems != 1)) {
    return E_POINTER;
  }
  if (pcFetched != nullptr) {
    *pcFetched = 0;
  }
  return S_OK;
}

}  // namespace

// A clone copies position, count and version from pEnumPins rather than from the filter, so it
// continues at the same place and goes out of sync at the same change.
CEnumPins::CEnumPins(CBaseFilter* pFilter, CEnumPins* pEnumPins)
    : CBaseObject(L"CEnumPins"), m_Position(0), m_PinCount(0), m_pFilter(pFilter), m_Version(0) {
  m_pFilter->AddRef();
  if (pEnumPins == nullptr) {
    m_Version = m_pFilter->GetPinVersion();
    m_PinCount = m_pFilter->GetPinCount();
  } else {
    m_Position = pEnumPins->m_Position;
    m_PinCount = pEnumPins->m_PinCount;
    m_Version = pEnumPins->m_Version;
  }
}

CEnumPins::~CEnumPins() { m_pFilter->Release(); }

STDMETHODIMP CEnumPins::QueryInterface(REFIID riid, void** ppv) {
  CheckPointer(ppv, E_POINTER);
  if (riid == IID_IEnumPins || riid == IID_IUnknown) {
    *ppv = static_cast<IEnumPins*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CEnumPins::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }

STDMETHODIMP_(ULONG) CEnumPins::Release() {
  LONG lRef = InterlockedDecrement(&m_cRef);
  if (lRef == 0) {
    delete this;
  }
  // The result comes from the local copy, because m_cRef is gone once the object has deleted
  // itself.
  return static_cast<ULONG>(lRef);
}

STDMETHODIMP CEnumPins::Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) {
  const HRESULT hr = BeginNext(ppPins, cPins, pcFetched);
  if (FAILED(hr)) {
    return hr;
  }
  if (AreWeOutOfSync()) {
    return VFW_E_ENUM_OUT_OF_SYNC;
  }
  ULONG fetched = 0;
  while (fetched < cPins && m_Position < m_PinCount) {
    CBasePin* pPin = m_pFilter->GetPin(m_Position++);
    if (pPin == nullptr) {
      break;
    }
    ppPins[fetched] = pPin;
    // Each pin handed out carries a reference that the caller must release.
    pPin->AddRef();
    ++fetched;
  }
  if (pcFetched != nullptr) {
    *pcFetched = fetched;
  }
  // With 5 pins and the position at 3, a request for 4 yields 2 pins and S_FALSE.
  return fetched == cPins ? S_OK : S_FALSE;
}

STDMETHODIMP CEnumPins::Skip(ULONG cPins) {
  if (AreWeOutOfSync()) {
    return VFW_E_ENUM_OUT_OF_SYNC;
  }
  const ULONG left = static_cast<ULONG>(m_PinCount - m_Position);
  // Comparing with what is left keeps a huge count from overflowing the position. With 5 pins at
  // position 3, Skip(2) ends at 5 with S_OK, while Skip(3) also ends at 5 but returns S_FALSE.
  if (cPins > left) {
    m_Position = m_PinCount;
    return S_FALSE;
  }
  m_Position += static_cast<int>(cPins);
  return S_OK;
}

STDMETHODIMP CEnumPins::Reset() {
  m_Version = m_pFilter->GetPinVersion();
  m_PinCount = m_pFilter->GetPinCount();
  m_Position = 0;
  return S_OK;
}

STDMETHODIMP CEnumPins::Clone(IEnumPins** ppEnum) {
  CheckPointer(ppEnum, E_POINTER);
  *ppEnum = nullptr;
  if (AreWeOutOfSync()) {
    return VFW_E_ENUM_OUT_OF_SYNC;
  }
  *ppEnum = new (std::nothrow) CEnumPins(m_pFilter, this);
  // No AddRef follows, so the count a new enumerator starts with has to cover the caller's
  // reference.
  return *ppEnum != nullptr ? S_OK : E_OUTOFMEMORY;
}

CEnumMediaTypes::CEnumMediaTypes(CBasePin* pPin, CEnumMediaTypes* pEnumMediaTypes)
    : CBaseObject(L"CEnumMediaTypes"), m_Position(0), m_pPin(pPin), m_Version(0) {
  m_pPin->AddRef();
  if (pEnumMediaTypes == nullptr) {
    m_Version = m_pPin->GetMediaTypeVersion();
  } else {
    m_Position = pEnumMediaTypes->m_Position;
    m_Version = pEnumMediaTypes->m_Version;
  }
}

CEnumMediaTypes::~CEnumMediaTypes() { m_pPin->Release(); }

BOOL CEnumMediaTypes::AreWeOutOfSync() const { return m_pPin->GetMediaTypeVersion() != m_Version; }

STDMETHODIMP CEnumMediaTypes::QueryInterface(REFIID riid, void** ppv) {
  CheckPointer(ppv, E_POINTER);
  if (riid == IID_IEnumMediaTypes || riid == IID_IUnknown) {
    *ppv = static_cast<IEnumMediaTypes*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CEnumMediaTypes::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }

STDMETHODIMP_(ULONG) CEnumMediaTypes::Release() {
  LONG lRef = InterlockedDecrement(&m_cRef);
  if (lRef == 0) {
    delete this;
  }
  return static_cast<ULONG>(lRef);
}

STDMETHODIMP CEnumMediaTypes::Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) {
  const HRESULT hr = BeginNext(ppMediaTypes, cMediaTypes, pcFetched);
  if (FAILED(hr)) {
    return hr;
  }
  if (AreWeOutOfSync()) {
    return VFW_E_ENUM_OUT_OF_SYNC;
  }
  ULONG fetched = 0;
  while (fetched < cMediaTypes) {
    CMediaType mt;
    // The pin lists its types by position and stops at the first answer other than S_OK.
    if (m_pPin->GetMediaType(m_Position, &mt) != S_OK) {
      break;
    }
    // The caller owns this copy and frees it with DeleteMediaType; mt itself ends with the loop
    // pass.
    AM_MEDIA_TYPE* pCopy = CreateMediaType(&mt);
    if (pCopy == nullptr) {
      // Out of memory undoes the whole call. If two types were copied from position 4 and the
      // third fails, both are deleted and the position goes from 6 back to 4, so a retry sees the
      // same types.
      for (ULONG i = 0; i < fetched; ++i) {
        DeleteMediaType(ppMediaTypes[i]);
        ppMediaTypes[i] = nullptr;
      }
      m_Position -= static_cast<int>(fetched);
      return E_OUTOFMEMORY;
    }
    ppMediaTypes[fetched++] = pCopy;
    ++m_Position;
  }
  if (pcFetched != nullptr) {
    *pcFetched = fetched;
  }
  return fetched == cMediaTypes ? S_OK : S_FALSE;
}

STDMETHODIMP CEnumMediaTypes::Skip(ULONG cMediaTypes) {
  if (AreWeOutOfSync()) {
    return VFW_E_ENUM_OUT_OF_SYNC;
  }
  // There is no stored count of types, so each one skipped is fetched just to learn that it
  // exists. On S_FALSE the position rests after the last type found.
  for (ULONG i = 0; i < cMediaTypes; ++i) {
    CMediaType mt;
    if (m_pPin->GetMediaType(m_Position, &mt) != S_OK) {
      return S_FALSE;
    }
    ++m_Position;
  }
  return S_OK;
}

STDMETHODIMP CEnumMediaTypes::Reset() {
  m_Position = 0;
  m_Version = m_pPin->GetMediaTypeVersion();
  return S_OK;
}

STDMETHODIMP CEnumMediaTypes::Clone(IEnumMediaTypes** ppEnum) {
  CheckPointer(ppEnum, E_POINTER);
  *ppEnum = nullptr;
  if (AreWeOutOfSync()) {
    return VFW_E_ENUM_OUT_OF_SYNC;
  }
  *ppEnum = new (std::nothrow) CEnumMediaTypes(m_pPin, this);
  return *ppEnum != nullptr ? S_OK : E_OUTOFMEMORY;
}
