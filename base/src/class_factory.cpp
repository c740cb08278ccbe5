#include "kb/base/com_server.h"

volatile LONG CClassFactory::m_cLocked = 0;

CClassFactory::CClassFactory(const CFactoryTemplate* pTemplate)
    : CBaseObject(NAME("Class Factory")), m_pTemplate(pTemplate) {}

STDMETHODIMP CClassFactory::QueryInterface(REFIID riid, void** ppv) {
  CheckPointer(ppv, E_POINTER);
  *ppv = nullptr;
  if (riid == IID_IUnknown || riid == IID_IClassFactory) {
    *ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CClassFactory::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }

STDMETHODIMP_(ULONG) CClassFactory::Release() {
  const LONG lRef = InterlockedDecrement(&m_cRef);
  if (lRef == 0) {
    delete this;
    return 0;
  }
  return static_cast<ULONG>(lRef);
}

STDMETHODIMP CClassFactory::CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid, void** pv) {
  CheckPointer(pv, E_POINTER);
  *pv = nullptr;
  // An aggregating owner must get our non-delegating unknown and nothing else.
  if (pUnkOuter != nullptr && !IsEqualIID(riid, IID_IUnknown)) {
    return E_NOINTERFACE;
  }
  if (m_pTemplate == nullptr || m_pTemplate->m_lpfnNew == nullptr) {
    return E_UNEXPECTED;
  }
  HRESULT hr = S_OK;
  CUnknown* pObj = m_pTemplate->CreateInstance(pUnkOuter, &hr);
  if (pObj == nullptr) {
    return FAILED(hr) ? hr : E_OUTOFMEMORY;
  }
  // One reference around the query: a failed query (or a failed construction) then ends the
  // object through its own release.
  pObj->NonDelegatingAddRef();
  if (SUCCEEDED(hr)) {
    hr = pObj->NonDelegatingQueryInterface(riid, pv);
  }
  pObj->NonDelegatingRelease();
  return hr;
}

STDMETHODIMP CClassFactory::LockServer(BOOL fLock) {
  if (fLock) {
    InterlockedIncrement(&m_cLocked);
    return S_OK;
  }
  // An unlock without a lock must not mask a later lock.
  LONG n = m_cLocked;
  while (n > 0) {
    const LONG seen = InterlockedCompareExchange(&m_cLocked, n - 1, n);
    if (seen == n) {
      break;
    }
    n = seen;
  }
  return S_OK;
}

BOOL CClassFactory::IsLocked() { return InterlockedCompareExchange(&m_cLocked, 0, 0) > 0; }
