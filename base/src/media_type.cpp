/*
 * Manages what an AM_MEDIA_TYPE owns: a format block from the COM task allocator and a reference
 * on pUnk. The free functions copy and release these parts, and CMediaType builds its
 * constructors, Set and destructor on them. After a successful copy, cbFormat and pbFormat are
 * either both set or both empty. If a copy into a CMediaType fails, the object falls back to the
 * empty type made by ZeroType.
 */
#include "kb/base/media_type.h"

#include <cstring>

namespace {

// The empty type has GUID_NULL in all its identifiers and a fixed sample size of 1.
void ZeroType(AM_MEDIA_TYPE& mt) {
  memset(&mt, 0, sizeof(mt));
  mt.bFixedSizeSamples = TRUE;
  mt.lSampleSize = 1;
}

}  // namespace

// Null comes back for a null source as well as for lack of memory. Pass the result to
// DeleteMediaType, which frees both contents and structure.
AM_MEDIA_TYPE* WINAPI CreateMediaType(const AM_MEDIA_TYPE* pSrc) {
  if (pSrc == nullptr) {
    return nullptr;
  }
  auto* pmt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (pmt == nullptr) {
    return nullptr;
  }
  if (FAILED(CopyMediaType(pmt, pSrc))) {
    CoTaskMemFree(pmt);
    return nullptr;
  }
  return pmt;
}

// Frees the contents but not the structure, and clears the members so that a second call does
// nothing.
void WINAPI FreeMediaType(AM_MEDIA_TYPE& mt) {
  if (mt.cbFormat != 0 || mt.pbFormat != nullptr) {
    CoTaskMemFree(mt.pbFormat);
    mt.cbFormat = 0;
    mt.pbFormat = nullptr;
  }
  if (mt.pUnk != nullptr) {
    mt.pUnk->Release();
    mt.pUnk = nullptr;
  }
}

void WINAPI DeleteMediaType(AM_MEDIA_TYPE* pmt) {
  if (pmt == nullptr) {
    return;
  }
  FreeMediaType(*pmt);
  CoTaskMemFree(pmt);
}

// The target's old contents are overwritten without being freed, so a caller reusing a type must
// free them first, as Set does.
HRESULT WINAPI CopyMediaType(AM_MEDIA_TYPE* pmtTarget, const AM_MEDIA_TYPE* pmtSource) {
  if (pmtTarget == nullptr || pmtSource == nullptr) {
    return E_POINTER;
  }
  if (pmtTarget == pmtSource) {
    return S_OK;
  }
  *pmtTarget = *pmtSource;
  // A format size without a block (or the reverse) is a broken type: copy it as empty.
  if (pmtSource->cbFormat != 0 && pmtSource->pbFormat != nullptr) {
    pmtTarget->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(pmtSource->cbFormat));
    if (pmtTarget->pbFormat == nullptr) {
      pmtTarget->cbFormat = 0;
      // The assignment above copied this pointer without a reference; left in place, a later free
      // would release one we never took.
      pmtTarget->pUnk = nullptr;
      return E_OUTOFMEMORY;
    }
    memcpy(pmtTarget->pbFormat, pmtSource->pbFormat, pmtSource->cbFormat);
  } else {
    pmtTarget->cbFormat = 0;
    pmtTarget->pbFormat = nullptr;
  }
  if (pmtTarget->pUnk != nullptr) {
    // The target now takes its own reference, which FreeMediaType gives back.
    pmtTarget->pUnk->AddRef();
  }
  return S_OK;
}

CMediaType::CMediaType() { InitMediaType(); }

CMediaType::CMediaType(const GUID* type) {
  InitMediaType();
  majortype = *type;
}

CMediaType::CMediaType(const AM_MEDIA_TYPE& mt, HRESULT* phr) {
  InitMediaType();
  HRESULT hr = CopyMediaType(this, &mt);
  if (FAILED(hr)) {
    InitMediaType();
    if (phr != nullptr) {
      *phr = hr;
    }
  }
}

CMediaType::CMediaType(const CMediaType& mt, HRESULT* phr) : CMediaType(static_cast<const AM_MEDIA_TYPE&>(mt), phr) {}

CMediaType::~CMediaType() { FreeMediaType(*this); }

// The result of Set is dropped here: after a failed copy the object is the empty type. Call Set
// directly where failure matters.
CMediaType& CMediaType::operator=(const CMediaType& mt) {
  Set(mt);
  return *this;
}

CMediaType& CMediaType::operator=(const AM_MEDIA_TYPE& mt) {
  Set(mt);
  return *this;
}

// Sample size, the fixed size flag and pUnk play no part in equality.
bool CMediaType::operator==(const CMediaType& mt) const {
  return IsEqualGUID(majortype, mt.majortype) && IsEqualGUID(subtype, mt.subtype) &&
         IsEqualGUID(formattype, mt.formattype) && cbFormat == mt.cbFormat &&
         (cbFormat == 0 ||
          (pbFormat != nullptr && mt.pbFormat != nullptr && memcmp(pbFormat, mt.pbFormat, cbFormat) == 0));
}

HRESULT CMediaType::Set(const CMediaType& mt) { return Set(static_cast<const AM_MEDIA_TYPE&>(mt)); }

HRESULT CMediaType::Set(const AM_MEDIA_TYPE& mt) {
  // Without this test, freeing our contents would destroy the source before it is copied.
  if (&mt == static_cast<const AM_MEDIA_TYPE*>(this)) {
    return S_OK;
  }
  FreeMediaType(*this);
  HRESULT hr = CopyMediaType(this, &mt);
  if (FAILED(hr)) {
    InitMediaType();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void CMediaType::SetSampleSize(ULONG sz) {
  if (sz == 0) {
    SetVariableSize();
  } else {
    bFixedSizeSamples = TRUE;
    lSampleSize = sz;
  }
}

// On FALSE the old format is still in place, because AllocFormatBuffer gives up the old block only
// once it has a new one.
BOOL CMediaType::SetFormat(BYTE* pFormat, ULONG length) {
  if (length == 0) {
    ResetFormatBuffer();
    return TRUE;
  }
  if (pFormat == nullptr || AllocFormatBuffer(length) == nullptr) {
    return FALSE;
  }
  if (length != 0) {
    memcpy(pbFormat, pFormat, length);
  }
  return TRUE;
}

void CMediaType::ResetFormatBuffer() {
  if (pbFormat != nullptr) {
    CoTaskMemFree(pbFormat);
  }
  cbFormat = 0;
  pbFormat = nullptr;
}

BYTE* CMediaType::AllocFormatBuffer(ULONG length) {
  if (length == 0) {
    ResetFormatBuffer();
    return nullptr;
  }
  // A block of the right size is reused with its contents; a newly allocated one is not
  // initialised.
  if (pbFormat != nullptr && cbFormat == length) {
    return pbFormat;
  }
  BYTE* pNew = static_cast<BYTE*>(CoTaskMemAlloc(length));
  if (pNew == nullptr) {
    return nullptr;
  }
  ResetFormatBuffer();
  pbFormat = pNew;
  cbFormat = length;
  return pbFormat;
}

BYTE* CMediaType::ReallocFormatBuffer(ULONG length) {
  if (length == 0) {
    ResetFormatBuffer();
    return nullptr;
  }
  BYTE* pNew = static_cast<BYTE*>(CoTaskMemAlloc(length));
  if (pNew == nullptr) {
    return nullptr;
  }
  if (pbFormat != nullptr) {
    // Keeps as much as fits. Growing from 40 to 88 bytes copies 40 and leaves the last 48
    // undefined; shrinking from 88 to 40 keeps the first 40.
    memcpy(pNew, pbFormat, cbFormat < length ? cbFormat : length);
    CoTaskMemFree(pbFormat);
  }
  pbFormat = pNew;
  cbFormat = length;
  return pbFormat;
}

void CMediaType::InitMediaType() { ZeroType(*this); }

BOOL CMediaType::IsPartiallySpecified() const {
  return majortype == GUID_NULL || subtype == GUID_NULL || formattype == GUID_NULL;
}

// GUID_NULL in the partial type matches anything. Its format block is looked at only if its format
// type is given.
BOOL CMediaType::MatchesPartial(const CMediaType* ppartial) const {
  if (ppartial->majortype != GUID_NULL && majortype != ppartial->majortype) {
    return FALSE;
  }
  if (ppartial->subtype != GUID_NULL && subtype != ppartial->subtype) {
    return FALSE;
  }
  if (ppartial->formattype != GUID_NULL) {
    if (formattype != ppartial->formattype) {
      return FALSE;
    }
    // A format block in the partial type must match too; without one any block of that type does.
    if (ppartial->cbFormat != 0 && ppartial->pbFormat != nullptr &&
        (cbFormat != ppartial->cbFormat || pbFormat == nullptr ||
         memcmp(pbFormat, ppartial->pbFormat, cbFormat) != 0)) {
      return FALSE;
    }
  }
  return TRUE;
}
