/*
 * Reference counting and interface lookup for COM objects, plus a module-wide count of live
 * objects. CUnknown counts in its non-delegating methods, while m_pUnknown names the object whose
 * identity callers see: the outer unknown if one was passed, otherwise the object itself.
 * Construction and destruction of a CBaseObject move the shared counter.
 */
#include "kb/base/com_object.h"

#include <cwchar>

LONG CBaseObject::m_cObjects = 0;

CBaseObject::CBaseObject(LPCTSTR pName) {
  (void)pName;
  InterlockedIncrement(&m_cObjects);
}

CBaseObject::~CBaseObject() { InterlockedDecrement(&m_cObjects); }

// Exchanging 0 for 0 leaves the counter unchanged, so this is an atomic read.
LONG CBaseObject::ObjectsActive() { return InterlockedCompareExchange(&m_cObjects, 0, 0); }

// The count starts at 0, so the creator must take the first reference.
CUnknown::CUnknown(LPCTSTR pName, LPUNKNOWN pUnk)
    : CBaseObject(pName),
      m_cRef(0),
      // Not aggregated: our own non-delegating unknown is the outer unknown.
      m_pUnknown(pUnk != nullptr ? pUnk : reinterpret_cast<LPUNKNOWN>(static_cast<PNDUNKNOWN>(this))) {}

CUnknown::CUnknown(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr) : CUnknown(pName, pUnk) { (void)phr; }

STDMETHODIMP CUnknown::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  CheckPointer(ppv, E_POINTER);
  if (riid == IID_IUnknown) {
    // The inner unknown of an aggregate is the non-delegating one.
    return GetInterface(reinterpret_cast<LPUNKNOWN>(static_cast<PNDUNKNOWN>(this)), ppv);
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingAddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }

STDMETHODIMP_(ULONG) CUnknown::NonDelegatingRelease() {
  LONG lRef = InterlockedDecrement(&m_cRef);
  if (lRef == 0) {
    // Guard against a re-entrant release from inside the destructor.
    m_cRef = 1;
    // With the count at 1, an AddRef and Release during destruction go 1, 2, 1 and never reach 0
    // again.
    delete this;
    return 0;
  }
  return static_cast<ULONG>(lRef > 1 ? lRef : 1);
}

STDAPI GetInterface(LPUNKNOWN pUnk, void** ppv) {
  CheckPointer(ppv, E_POINTER);
  *ppv = pUnk;
  pUnk->AddRef();
  return S_OK;
}

// The copy includes the terminator and is the caller's to free with CoTaskMemFree.
STDAPI AMGetWideString(LPCWSTR psz, LPWSTR* ppszReturn) {
  CheckPointer(ppszReturn, E_POINTER);
  *ppszReturn = nullptr;
  CheckPointer(psz, E_POINTER);
  const size_t bytes = (wcslen(psz) + 1) * sizeof(WCHAR);
  *ppszReturn = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (*ppszReturn == nullptr) {
    return E_OUTOFMEMORY;
  }
  memcpy(*ppszReturn, psz, bytes);
  return S_OK;
}
