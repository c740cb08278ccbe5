/*
 * Hands out a fixed pool of media samples and takes them back, blocking a caller when none is
 * free. The base class keeps the protocol: properties are set while decommitted, Commit calls the
 * virtual Alloc, GetBuffer and ReleaseBuffer move samples off and onto m_lFree, and Free is called
 * once a decommitted pool is complete again. CMemAllocator supplies the memory, one block cut into
 * equal slices, and keeps it across commits until the properties change. The lock m_cs guards the
 * lists, the flags and m_lWaiting, the number of threads the semaphore m_hSem still owes a
 * wake-up.
 */
#include <algorithm>
#include <exception>

#include "kb/base/allocator.h"

void CBaseAllocator::CSampleList::Add(CMediaSample* pSample) {
  pSample->m_pNext = m_List;
  m_List = pSample;
  ++m_nOnList;
}

CMediaSample* CBaseAllocator::CSampleList::RemoveHead() {
  CMediaSample* pSample = m_List;
  if (pSample != nullptr) {
    m_List = pSample->m_pNext;
    pSample->m_pNext = nullptr;
    --m_nOnList;
  }
  return pSample;
}

void CBaseAllocator::CSampleList::Remove(CMediaSample* pSample) {
  // pp points at the link that leads to the current sample, so taking out the head needs no
  // special case; a sample that is not on the list changes nothing.
  for (CMediaSample** pp = &m_List; *pp != nullptr; pp = &(*pp)->m_pNext) {
    if (*pp == pSample) {
      *pp = pSample->m_pNext;
      pSample->m_pNext = nullptr;
      --m_nOnList;
      return;
    }
  }
}

CBaseAllocator::CBaseAllocator(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr, BOOL bEvent,
                               BOOL fEnableReleaseCallback)
    : CUnknown(pName, pUnk), m_fEnableReleaseCallback(fEnableReleaseCallback) {
  if (bEvent) {
    m_hSem = CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr);
    if (m_hSem == nullptr && phr != nullptr) {
      *phr = E_OUTOFMEMORY;
    }
  }
}

CBaseAllocator::~CBaseAllocator() {
  if (m_pNotify != nullptr) {
    m_pNotify->Release();
  }
  if (m_hSem != nullptr) {
    CloseHandle(m_hSem);
  }
}

STDMETHODIMP CBaseAllocator::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  CheckPointer(ppv, E_POINTER);
  if (riid == IID_IMemAllocator || (m_fEnableReleaseCallback && riid == IID_IMemAllocatorCallbackTemp)) {
    return GetInterface(static_cast<IMemAllocatorCallbackTemp*>(this), ppv);
  }
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) {
  CheckPointer(pRequest, E_POINTER);
  CheckPointer(pActual, E_POINTER);
  CAutoLock lock(&m_cs);
  if (m_bCommitted) {
    return VFW_E_ALREADY_COMMITTED;
  }
  // A sample still out belongs to the present pool, so the sizes may not change until the free
  // list holds all m_lAllocated samples.
  if (m_lAllocated != m_lFree.GetCount()) {
    return VFW_E_BUFFERS_OUTSTANDING;
  }
  *pActual = *pRequest;
  m_lSize = pRequest->cbBuffer;
  m_lCount = pRequest->cBuffers;
  m_lAlignment = pRequest->cbAlign;
  m_lPrefix = pRequest->cbPrefix;
  m_bChanged = TRUE;
  return S_OK;
}

STDMETHODIMP CBaseAllocator::GetProperties(ALLOCATOR_PROPERTIES* pProps) {
  CheckPointer(pProps, E_POINTER);
  CAutoLock lock(&m_cs);
  pProps->cbBuffer = m_lSize;
  pProps->cBuffers = m_lCount;
  pProps->cbAlign = m_lAlignment;
  pProps->cbPrefix = m_lPrefix;
  return S_OK;
}

STDMETHODIMP CBaseAllocator::Commit() {
  CAutoLock lock(&m_cs);
  if (m_bCommitted) {
    return S_OK;
  }
  if (m_lCount <= 0 || m_lSize < 0) {
    return VFW_E_SIZENOTSET;
  }
  if (m_bDecommitInProgress) {
    // Samples are still out from the last run: keep them and go on.
    m_bDecommitInProgress = FALSE;
    m_bCommitted = TRUE;
    return S_OK;
  }
  HRESULT hr = Alloc();
  if (FAILED(hr)) {
    return hr;
  }
  m_bCommitted = TRUE;
  return S_OK;
}

STDMETHODIMP CBaseAllocator::Decommit() {
  CAutoLock lock(&m_cs);
  if (!m_bCommitted) {
    return S_OK;
  }
  m_bCommitted = FALSE;
  // With 4 samples allocated and 3 free, the pool must outlive this call; ReleaseBuffer calls Free
  // when the fourth comes back.
  if (m_lFree.GetCount() < m_lAllocated) {
    m_bDecommitInProgress = TRUE;
  } else {
    Free();
  }
  // Wake every GetBuffer waiting: they now fail with VFW_E_NOT_COMMITTED.
  if (m_lWaiting > 0 && m_hSem != nullptr) {
    ReleaseSemaphore(m_hSem, m_lWaiting, nullptr);
    // The semaphore has now been raised for all these waiters; a count left here would make later
    // ReleaseBuffer calls signal for threads that no longer wait.
    m_lWaiting = 0;
  }
  return S_OK;
}

HRESULT CBaseAllocator::Alloc() {
  // The derived allocator makes the samples; here only the sizes are checked.
  return (m_lCount > 0 && m_lSize >= 0) ? S_OK : VFW_E_SIZENOTSET;
}

STDMETHODIMP CBaseAllocator::GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME* pStartTime,
                                       REFERENCE_TIME* pEndTime, DWORD dwFlags) {
  (void)pStartTime;
  (void)pEndTime;
  CheckPointer(ppBuffer, E_POINTER);
  *ppBuffer = nullptr;
  CMediaSample* pSample = nullptr;
  // A wake-up is only a hint: another thread may have taken the sample first, or Decommit may have
  // run, so each pass checks the commit flag and the list afresh.
  for (;;) {
    {
      CAutoLock lock(&m_cs);
      if (!m_bCommitted) {
        return VFW_E_NOT_COMMITTED;
      }
      pSample = m_lFree.RemoveHead();
      if (pSample != nullptr) {
        break;
      }
      if ((dwFlags & AM_GBF_NOWAIT) != 0 || m_hSem == nullptr) {
        return VFW_E_TIMEOUT;
      }
      // Counted under the same lock that found the list empty. A sample returned between the
      // unlock and the wait raises the semaphore, which keeps its count, so the wake-up is not
      // lost.
      ++m_lWaiting;
    }
    WaitForSingleObject(m_hSem, INFINITE);
  }
  // Each sample out holds the allocator alive until it comes back.
  AddRef();
  pSample->m_cRef = 1;
  *ppBuffer = pSample;
  return S_OK;
}

STDMETHODIMP CBaseAllocator::ReleaseBuffer(IMediaSample* pBuffer) {
  CheckPointer(pBuffer, E_POINTER);
  {
    CAutoLock lock(&m_cs);
    auto it = std::find_if(m_lAll.begin(), m_lAll.end(),
                           [pBuffer](CMediaSample* s) { return static_cast<IMediaSample*>(s) == pBuffer; });
    // Neither a foreign sample nor one returned twice reaches the Release at the end, so the
    // allocator's reference count falls once per GetBuffer.
    if (it == m_lAll.end()) {
      return E_INVALIDARG;
    }
    CMediaSample* pSample = *it;
    for (CMediaSample* p = m_lFree.Head(); p != nullptr; p = p->m_pNext) {
      if (p == pSample) {
        return E_UNEXPECTED;  // already back
      }
    }
    m_lFree.Add(pSample);
    if (m_lWaiting > 0 && m_hSem != nullptr) {
      --m_lWaiting;
      ReleaseSemaphore(m_hSem, 1, nullptr);
    }
    NotifySample();
    if (m_bDecommitInProgress && m_lFree.GetCount() == m_lAllocated) {
      m_bDecommitInProgress = FALSE;
      Free();
    }
  }
  // Gives back the reference GetBuffer took. It may be the last one and destroy this object, m_cs
  // included, so the lock has to be left before.
  Release();
  return S_OK;
}

void CBaseAllocator::NotifySample() {
  if (m_pNotify != nullptr) {
    m_pNotify->NotifyRelease();
  }
}

STDMETHODIMP CBaseAllocator::SetNotify(IMemAllocatorNotifyCallbackTemp* pNotify) {
  CAutoLock lock(&m_cs);
  // The new callback is referenced before the old one is released, so setting the same pointer
  // again cannot destroy it in between. Null just clears it.
  if (pNotify != nullptr) {
    pNotify->AddRef();
  }
  if (m_pNotify != nullptr) {
    m_pNotify->Release();
  }
  m_pNotify = pNotify;
  return S_OK;
}

STDMETHODIMP CBaseAllocator::GetFreeCount(LONG* plBuffersFree) {
  CheckPointer(plBuffersFree, E_POINTER);
  CAutoLock lock(&m_cs);
  *plBuffersFree = m_lFree.GetCount();
  return S_OK;
}

CMemAllocator::CMemAllocator(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr)
    : CBaseAllocator(pName, pUnk, phr, TRUE, FALSE) {}

CMemAllocator::~CMemAllocator() {
  // The samples and their memory belong to this class, so they must go before the base destructor
  // runs.
  Decommit();
  ReallyFree();
}

CUnknown* WINAPI CMemAllocator::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  HRESULT hr = S_OK;
  auto* p = new (std::nothrow) CMemAllocator(L"CMemAllocator", pUnk, &hr);
  if (p == nullptr) {
    hr = E_OUTOFMEMORY;
  }
  if (phr != nullptr) {
    *phr = hr;
  }
  return p;
}

HRESULT CMemAllocator::CreateAllocator(IMemAllocator** ppAlloc) {
  CheckPointer(ppAlloc, E_POINTER);
  *ppAlloc = nullptr;
  HRESULT hr = S_OK;
  CUnknown* pUnk = CreateInstance(nullptr, &hr);
  if (pUnk == nullptr) {
    return FAILED(hr) ? hr : E_OUTOFMEMORY;
  }
  // A temporary reference held across the query. On success the caller's interface reference
  // remains after the release; on failure the release drops the last one and the object goes.
  pUnk->NonDelegatingAddRef();
  if (SUCCEEDED(hr)) {
    hr = pUnk->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(ppAlloc));
  }
  pUnk->NonDelegatingRelease();
  if (FAILED(hr)) {
    *ppAlloc = nullptr;
  }
  return hr;
}

STDMETHODIMP CMemAllocator::SetProperties(ALLOCATOR_PROPERTIES* pRequest, ALLOCATOR_PROPERTIES* pActual) {
  CheckPointer(pRequest, E_POINTER);
  CheckPointer(pActual, E_POINTER);
  const LONG align = pRequest->cbAlign;
  // A power of two shares no bit with the number below it: 16 & 15 is 0, while 24 & 23 is 16 and
  // is refused.
  if (align <= 0 || (align & (align - 1)) != 0 || align > 4096) {
    return VFW_E_BADALIGN;
  }
  if (pRequest->cBuffers < 0 || pRequest->cbBuffer < 0 || pRequest->cbPrefix < 0) {
    return E_INVALIDARG;
  }
  // The prefix and the buffer are each rounded up to the alignment, so that the buffer after its
  // prefix is aligned; the whole pool must stay addressable with 32-bit sizes.
  const LONGLONG mask = ~static_cast<LONGLONG>(align - 1);
  // With alignment 16, a prefix of 10 becomes 16 and a buffer of 100 becomes 112, so 128 bytes per
  // sample. The sums are 64-bit, so adding align - 1 cannot overflow.
  const LONGLONG prefix = (static_cast<LONGLONG>(pRequest->cbPrefix) + align - 1) & mask;
  const LONGLONG size = (static_cast<LONGLONG>(pRequest->cbBuffer) + align - 1) & mask;
  const LONGLONG perBuffer = prefix + size;
  if (perBuffer > 0x7FFFFFFF || perBuffer * pRequest->cBuffers > 0x7FFFFFFF) {
    return E_OUTOFMEMORY;
  }
  CAutoLock lock(&m_cs);
  if (m_bCommitted) {
    return VFW_E_ALREADY_COMMITTED;
  }
  if (m_lAllocated != m_lFree.GetCount()) {
    return VFW_E_BUFFERS_OUTSTANDING;
  }
  pActual->cbBuffer = m_lSize = static_cast<LONG>(size);
  pActual->cBuffers = m_lCount = pRequest->cBuffers;
  pActual->cbAlign = m_lAlignment = align;
  pActual->cbPrefix = m_lPrefix = pRequest->cbPrefix;
  m_bChanged = TRUE;
  return S_OK;
}

HRESULT CMemAllocator::Alloc() {
  HRESULT hr = CBaseAllocator::Alloc();
  if (FAILED(hr)) {
    return hr;
  }
  // Commit gets here only when no sample is out, so the kept samples are all on m_lFree already.
  // Commit tests with FAILED, so S_FALSE counts as success.
  if (!m_bChanged && m_pBuffer != nullptr) {
    return S_FALSE;  // the pool of the last commit still fits
  }
  ReallyFree();
  const SIZE_T align = static_cast<SIZE_T>(m_lAlignment > 0 ? m_lAlignment : 1);
  const SIZE_T prefix = (static_cast<SIZE_T>(m_lPrefix) + align - 1) & ~(align - 1);
  const SIZE_T perBuffer = static_cast<SIZE_T>(m_lSize) + prefix;
  m_cbBlock = perBuffer * static_cast<SIZE_T>(m_lCount);
  // Page-aligned memory satisfies every alignment SetProperties accepts.
  m_pBuffer = static_cast<LPBYTE>(VirtualAlloc(nullptr, m_cbBlock > 0 ? m_cbBlock : 1, MEM_COMMIT, PAGE_READWRITE));
  if (m_pBuffer == nullptr) {
    m_cbBlock = 0;
    return E_OUTOFMEMORY;
  }
  // Room for every sample's entry first, so that no list grows (and throws) below.
  try {
    m_samples.reserve(static_cast<size_t>(m_lCount));
    m_lAll.reserve(static_cast<size_t>(m_lCount));
  } catch (const std::exception&) {
    ReallyFree();
    return E_OUTOFMEMORY;
  }
  for (LONG i = 0; i < m_lCount; ++i) {
    HRESULT hrSample = S_OK;
    // Sample i starts after its own prefix: with 128-byte slices and a 16-byte prefix, sample 2
    // begins at offset 272. The unique_ptr owns the sample until m_samples takes it over, while
    // m_lFree and m_lAll hold plain pointers.
    std::unique_ptr<CMediaSample> sample(new (std::nothrow) CMediaSample(
        L"CMemAllocator sample", this, &hrSample, m_pBuffer + i * perBuffer + prefix, m_lSize));
    if (!sample || FAILED(hrSample)) {
      ReallyFree();
      return E_OUTOFMEMORY;
    }
    m_lFree.Add(sample.get());
    m_lAll.push_back(sample.get());
    m_samples.push_back(std::move(sample));
  }
  m_lAllocated = m_lCount;
  m_bChanged = FALSE;
  return S_OK;
}

void CMemAllocator::Free() {
  // Memory stays for the next commit; ReallyFree gives it back.
}

// The lists are emptied before m_samples destroys the objects they point to, and the memory goes
// last. No sample may be out at this point. It also works on a half-built pool, which is how Alloc
// undoes a failure.
void CMemAllocator::ReallyFree() {
  while (m_lFree.RemoveHead() != nullptr) {
  }
  m_lAll.clear();
  m_samples.clear();
  m_lAllocated = 0;
  if (m_pBuffer != nullptr) {
    VirtualFree(m_pBuffer, 0, MEM_RELEASE);
    m_pBuffer = nullptr;
    m_cbBlock = 0;
  }
}
