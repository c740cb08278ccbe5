/*
 * A media sample: one buffer with its times, flags and an optional changed media type, lent out by
 * an allocator. Bits in m_dwFlags say which of the times and types are valid, so setters update
 * value and bit together and getters test the bit first. The last Release does not delete the
 * sample but clears its state and returns it to the allocator. GetProperties and SetProperties
 * carry much of the same state in one block whose size the caller gives.
 */
#include <cstddef>
#include <cstring>

#include "kb/base/allocator.h"
#include "kb/base/media_type.h"

// The sample points at the buffer without owning it, and the data length starts at the full size.
// A negative length is reported through phr alone, so a creator that passes none will not learn of
// it.
CMediaSample::CMediaSample(LPCTSTR pName, CBaseAllocator* pAllocator, HRESULT* phr, LPBYTE pBuffer, LONG length)
    : m_pBuffer(pBuffer), m_lActual(length), m_cbBuffer(length), m_pAllocator(pAllocator) {
  (void)pName;
  if (length < 0 && phr != nullptr) {
    *phr = VFW_E_BUFFER_OVERFLOW;
  }
}

CMediaSample::~CMediaSample() {
  if (m_pMediaType != nullptr) {
    DeleteMediaType(m_pMediaType);
  }
}

STDMETHODIMP CMediaSample::QueryInterface(REFIID riid, void** ppv) {
  CheckPointer(ppv, E_POINTER);
  if (riid == IID_IUnknown || riid == IID_IMediaSample || riid == IID_IMediaSample2) {
    *ppv = static_cast<IMediaSample2*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CMediaSample::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }

STDMETHODIMP_(ULONG) CMediaSample::Release() {
  LONG lRef = InterlockedDecrement(&m_cRef);
  if (lRef == 0) {
    // Reset has to come first: after ReleaseBuffer the sample may already be in use by someone
    // else.
    Reset();
    // The allocator owns the sample: it goes back to the free list (or is freed with the pool).
    m_pAllocator->ReleaseBuffer(this);
  }
  // The local value is returned because the members may no longer be ours to read.
  return static_cast<ULONG>(lRef);
}

// The times keep their old values, but with the flags at 0 the getters report them as not set.
// Buffer pointer and size stay, and the data length returns to the full buffer.
void CMediaSample::Reset() {
  if (m_pMediaType != nullptr) {
    DeleteMediaType(m_pMediaType);
    m_pMediaType = nullptr;
  }
  m_dwFlags = 0;
  m_dwTypeSpecificFlags = 0;
  m_dwStreamId = AM_STREAM_MEDIA;
  m_lActual = m_cbBuffer;
}

// Changes which memory the sample describes; the previous buffer is not freed here.
HRESULT CMediaSample::SetPointer(BYTE* ptr, LONG cBytes) {
  if (cBytes < 0) {
    return VFW_E_BUFFER_OVERFLOW;
  }
  m_pBuffer = ptr;
  m_cbBuffer = cBytes;
  m_lActual = cBytes;
  return S_OK;
}

STDMETHODIMP CMediaSample::GetPointer(BYTE** ppBuffer) {
  CheckPointer(ppBuffer, E_POINTER);
  *ppBuffer = m_pBuffer;
  return S_OK;
}

STDMETHODIMP_(LONG) CMediaSample::GetSize() { return m_cbBuffer; }

STDMETHODIMP CMediaSample::GetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) {
  CheckPointer(pTimeStart, E_POINTER);
  CheckPointer(pTimeEnd, E_POINTER);
  if ((m_dwFlags & Sample_TimeValid) == 0) {
    return VFW_E_SAMPLE_TIME_NOT_SET;
  }
  *pTimeStart = m_Start;
  // A start without a stop still yields a usable pair: a start of 100 gives 100 and 101, and the
  // return code tells the caller that the stop was made up.
  if ((m_dwFlags & Sample_StopValid) == 0) {
    *pTimeEnd = m_Start + 1;
    return VFW_S_NO_STOP_TIME;
  }
  *pTimeEnd = m_End;
  return S_OK;
}

STDMETHODIMP CMediaSample::SetTime(REFERENCE_TIME* pTimeStart, REFERENCE_TIME* pTimeEnd) {
  // No start means no times at all, so pTimeEnd is ignored and both bits are cleared.
  if (pTimeStart == nullptr) {
    m_dwFlags &= ~(Sample_TimeValid | Sample_StopValid);
    return S_OK;
  }
  m_Start = *pTimeStart;
  m_dwFlags |= Sample_TimeValid;
  if (pTimeEnd == nullptr) {
    m_dwFlags &= ~Sample_StopValid;
  } else {
    m_End = *pTimeEnd;
    m_dwFlags |= Sample_StopValid;
  }
  return S_OK;
}

STDMETHODIMP CMediaSample::IsSyncPoint() { return (m_dwFlags & Sample_SyncPoint) ? S_OK : S_FALSE; }

STDMETHODIMP CMediaSample::SetSyncPoint(BOOL b) {
  m_dwFlags = b ? (m_dwFlags | Sample_SyncPoint) : (m_dwFlags & ~Sample_SyncPoint);
  return S_OK;
}

STDMETHODIMP CMediaSample::IsPreroll() { return (m_dwFlags & Sample_Preroll) ? S_OK : S_FALSE; }

STDMETHODIMP CMediaSample::SetPreroll(BOOL b) {
  m_dwFlags = b ? (m_dwFlags | Sample_Preroll) : (m_dwFlags & ~Sample_Preroll);
  return S_OK;
}

STDMETHODIMP CMediaSample::IsDiscontinuity() { return (m_dwFlags & Sample_Discontinuity) ? S_OK : S_FALSE; }

STDMETHODIMP CMediaSample::SetDiscontinuity(BOOL b) {
  m_dwFlags = b ? (m_dwFlags | Sample_Discontinuity) : (m_dwFlags & ~Sample_Discontinuity);
  return S_OK;
}

STDMETHODIMP_(LONG) CMediaSample::GetActualDataLength() { return m_lActual; }

STDMETHODIMP CMediaSample::SetActualDataLength(LONG lActual) {
  // The limit is inclusive: a buffer of 4096 bytes accepts 0 to 4096 and refuses 4097.
  if (lActual < 0 || lActual > m_cbBuffer) {
    return VFW_E_BUFFER_OVERFLOW;
  }
  m_lActual = lActual;
  return S_OK;
}

STDMETHODIMP CMediaSample::GetMediaType(AM_MEDIA_TYPE** ppMediaType) {
  CheckPointer(ppMediaType, E_POINTER);
  *ppMediaType = nullptr;
  // S_FALSE with a null pointer means that the type has not changed, which is not an error.
  if ((m_dwFlags & Sample_TypeChanged) == 0 || m_pMediaType == nullptr) {
    return S_FALSE;
  }
  *ppMediaType = CreateMediaType(m_pMediaType);
  // The caller gets a copy of its own and frees it with DeleteMediaType.
  return *ppMediaType != nullptr ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CMediaSample::SetMediaType(AM_MEDIA_TYPE* pMediaType) {
  AM_MEDIA_TYPE* pCopy = nullptr;
  if (pMediaType != nullptr) {
    // The copy is made before the old type is freed, so running out of memory leaves the sample as
    // it was, and the sample's own type may be passed in.
    pCopy = CreateMediaType(pMediaType);
    if (pCopy == nullptr) {
      return E_OUTOFMEMORY;
    }
  }
  if (m_pMediaType != nullptr) {
    DeleteMediaType(m_pMediaType);
  }
  m_pMediaType = pCopy;
  m_dwFlags = pCopy != nullptr ? (m_dwFlags | Sample_TypeChanged) : (m_dwFlags & ~Sample_TypeChanged);
  return S_OK;
}

STDMETHODIMP CMediaSample::GetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) {
  CheckPointer(pTimeStart, E_POINTER);
  CheckPointer(pTimeEnd, E_POINTER);
  if ((m_dwFlags & Sample_MediaTimeValid) == 0) {
    return VFW_E_MEDIA_TIME_NOT_SET;
  }
  *pTimeStart = m_MediaStart;
  *pTimeEnd = m_MediaEnd;
  return S_OK;
}

STDMETHODIMP CMediaSample::SetMediaTime(LONGLONG* pTimeStart, LONGLONG* pTimeEnd) {
  if (pTimeStart == nullptr) {
    m_dwFlags &= ~Sample_MediaTimeValid;
    return S_OK;
  }
  // Unlike SetTime, a start here requires an end as well.
  CheckPointer(pTimeEnd, E_POINTER);
  m_MediaStart = *pTimeStart;
  m_MediaEnd = *pTimeEnd;
  m_dwFlags |= Sample_MediaTimeValid;
  return S_OK;
}

STDMETHODIMP CMediaSample::GetProperties(DWORD cbProperties, BYTE* pbProperties) {
  if (cbProperties == 0) {
    return S_OK;
  }
  CheckPointer(pbProperties, E_POINTER);
  AM_SAMPLE2_PROPERTIES props = {};
  // A short block gets just the leading members: a caller with room for 16 bytes receives 16, and
  // cbData says 16.
  props.cbData = cbProperties < sizeof(props) ? cbProperties : static_cast<DWORD>(sizeof(props));
  props.dwTypeSpecificFlags = m_dwTypeSpecificFlags;
  // The structure has no members for media times, so that bit is kept inside the sample.
  props.dwSampleFlags = m_dwFlags & ~Sample_MediaTimeValid;
  props.lActual = m_lActual;
  props.tStart = m_Start;
  props.tStop = m_End;
  props.dwStreamId = m_dwStreamId;
  // The sample's own type, not a copy: valid while the caller holds the sample.
  props.pMediaType = (m_dwFlags & Sample_TypeChanged) ? m_pMediaType : nullptr;
  props.pbBuffer = m_pBuffer;
  props.cbBuffer = m_cbBuffer;
  memcpy(pbProperties, &props, props.cbData);
  return S_OK;
}

STDMETHODIMP CMediaSample::SetProperties(DWORD cbProperties, const BYTE* pbProperties) {
  CheckPointer(pbProperties, E_POINTER);
  // At least everything up to the times must be given.
  if (cbProperties < offsetof(AM_SAMPLE2_PROPERTIES, dwStreamId) || cbProperties > sizeof(AM_SAMPLE2_PROPERTIES)) {
    return E_INVALIDARG;
  }
  AM_SAMPLE2_PROPERTIES props = {};
  memcpy(&props, pbProperties, cbProperties);
  // Members past the given size stay zero in props, and the size stated inside the block must
  // agree with the argument.
  if (props.cbData != cbProperties) {
    return E_INVALIDARG;
  }
  if (props.lActual < 0 || props.lActual > m_cbBuffer) {
    return VFW_E_BUFFER_OVERFLOW;
  }
  // A member counts only if the given size covers it completely. The buffer cannot be exchanged
  // this way: a non-null pointer must be the one already held.
  if (cbProperties >= offsetof(AM_SAMPLE2_PROPERTIES, pbBuffer) + sizeof(BYTE*) && props.pbBuffer != nullptr &&
      props.pbBuffer != m_pBuffer) {
    return E_INVALIDARG;
  }
  if (cbProperties >= offsetof(AM_SAMPLE2_PROPERTIES, pMediaType) + sizeof(AM_MEDIA_TYPE*)) {
    // Without the change flag a given type is ignored and the present one is cleared. This is the
    // last step that can fail and it precedes the other assignments, so an error leaves the sample
    // unchanged.
    HRESULT hr = SetMediaType((props.dwSampleFlags & AM_SAMPLE_TYPECHANGED) ? props.pMediaType : nullptr);
    if (FAILED(hr)) {
      return hr;
    }
  }
  if (cbProperties >= offsetof(AM_SAMPLE2_PROPERTIES, dwStreamId) + sizeof(DWORD)) {
    m_dwStreamId = props.dwStreamId;
  }
  // Read after SetMediaType, which has just brought this bit into line with m_pMediaType. The
  // caller's own bits for type and media time are masked out, since they could claim a value the
  // sample does not hold.
  const DWORD typeFlag = m_dwFlags & Sample_TypeChanged;
  m_dwFlags = (props.dwSampleFlags & (Sample_ValidFlags & ~(Sample_TypeChanged | Sample_MediaTimeValid))) |
              typeFlag | (m_dwFlags & Sample_MediaTimeValid);
  m_dwTypeSpecificFlags = props.dwTypeSpecificFlags;
  m_lActual = props.lActual;
  m_Start = props.tStart;
  m_End = props.tStop;
  return S_OK;
}
