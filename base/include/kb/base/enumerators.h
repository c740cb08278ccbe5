// The enumerators of a filter's pins and of a pin's media types.
#pragma once

#include <windows.h>
#include <dshow.h>

#include "kb/base/base_pin.h"

// Walks a filter's pins and, in the second class, a pin's media types, as COM enumerators that
// each keep a position and a version number. A version that differs from the owner's current one
// means the list has changed.
class CEnumPins : public IEnumPins, public CBaseObject {
 public:
  CEnumPins(CBaseFilter* pFilter, CEnumPins* pEnumPins);
  ~CEnumPins() override;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  STDMETHODIMP Next(ULONG cPins, IPin** ppPins, ULONG* pcFetched) override;
  STDMETHODIMP Skip(ULONG cPins) override;
  STDMETHODIMP Reset() override;
  STDMETHODIMP Clone(IEnumPins** ppEnum) override;

 private:
  // Tests for inequality, not order: a stored 1 is out of sync once IncrementPinVersion has made
  // it 2.
  BOOL AreWeOutOfSync() const { return m_pFilter->GetPinVersion() != m_Version; }

  int m_Position;
  int m_PinCount;
  CBaseFilter* m_pFilter;  // referenced
  LONG m_Version;
  // Starts at 1, so the creator already holds a reference and must release it.
  volatile LONG m_cRef = 1;
};

class CEnumMediaTypes : public IEnumMediaTypes, public CBaseObject {
 public:
  CEnumMediaTypes(CBasePin* pPin, CEnumMediaTypes* pEnumMediaTypes);
  ~CEnumMediaTypes() override;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  STDMETHODIMP Next(ULONG cMediaTypes, AM_MEDIA_TYPE** ppMediaTypes, ULONG* pcFetched) override;
  STDMETHODIMP Skip(ULONG cMediaTypes) override;
  STDMETHODIMP Reset() override;
  STDMETHODIMP Clone(IEnumMediaTypes** ppEnum) override;

 private:
  BOOL AreWeOutOfSync() const;

  int m_Position;
  // A pin shares its filter's reference count, so this keeps the filter alive too.
  CBasePin* m_pPin;  // referenced
  LONG m_Version;
  volatile LONG m_cRef = 1;
};
