// AM_MEDIA_TYPE with an owned format block, and the task-memory media-type functions.
#pragma once

#include <windows.h>
#include <dshow.h>

class CMediaType : public AM_MEDIA_TYPE {
 public:
  CMediaType();
  explicit CMediaType(const GUID* majortype);
  CMediaType(const AM_MEDIA_TYPE& mt, HRESULT* phr = nullptr);
  CMediaType(const CMediaType& mt, HRESULT* phr = nullptr);
  ~CMediaType();

  CMediaType& operator=(const CMediaType& mt);
  CMediaType& operator=(const AM_MEDIA_TYPE& mt);
  bool operator==(const CMediaType& mt) const;
  bool operator!=(const CMediaType& mt) const { return !(*this == mt); }

  HRESULT Set(const CMediaType& mt);
  HRESULT Set(const AM_MEDIA_TYPE& mt);

  BOOL IsValid() const { return majortype != GUID_NULL; }

  const GUID* Type() const { return &majortype; }
  void SetType(const GUID* ptype) { majortype = *ptype; }
  const GUID* Subtype() const { return &subtype; }
  void SetSubtype(const GUID* ptype) { subtype = *ptype; }
  const GUID* FormatType() const { return &formattype; }
  void SetFormatType(const GUID* pformattype) { formattype = *pformattype; }

  BOOL IsFixedSize() const { return bFixedSizeSamples; }
  BOOL IsTemporalCompressed() const { return bTemporalCompression; }
  ULONG GetSampleSize() const { return IsFixedSize() ? lSampleSize : 0; }
  void SetSampleSize(ULONG sz);
  void SetVariableSize() { bFixedSizeSamples = FALSE; }
  void SetTemporalCompression(BOOL bCompressed) { bTemporalCompression = bCompressed; }

  ULONG FormatLength() const { return cbFormat; }
  BYTE* Format() const { return pbFormat; }
  // Replaces the format block with a copy of the given bytes.
  BOOL SetFormat(BYTE* pFormat, ULONG length);
  void ResetFormatBuffer();
  // A format block of the given size, reusing the current one when it is large enough.
  BYTE* AllocFormatBuffer(ULONG length);
  BYTE* ReallocFormatBuffer(ULONG length);

  // Back to an empty type: no format block, no pUnk, fixed-size samples of 1 byte.
  void InitMediaType();
  // A GUID_NULL major type, subtype or format type leaves that part open.
  BOOL IsPartiallySpecified() const;
  BOOL MatchesPartial(const CMediaType* ppartial) const;
};

// A new task-memory type with a deep copy of the source (null when out of memory).
AM_MEDIA_TYPE* WINAPI CreateMediaType(const AM_MEDIA_TYPE* pSrc);
// Frees the format block and pUnk of the type and then the type itself.
void WINAPI DeleteMediaType(AM_MEDIA_TYPE* pmt);
// Frees the format block and pUnk, leaving the type's fields otherwise as they were.
void WINAPI FreeMediaType(AM_MEDIA_TYPE& mt);
// Deep copy: a new format block and a reference on pUnk. E_OUTOFMEMORY leaves the target empty.
HRESULT WINAPI CopyMediaType(AM_MEDIA_TYPE* pmtTarget, const AM_MEDIA_TYPE* pmtSource);
