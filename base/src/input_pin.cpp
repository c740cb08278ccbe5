/*
 * Receiving end of a pin connection: it offers or accepts an allocator, vets incoming samples and
 * follows flushing and stopping. Receive asks CheckStreaming whether data may flow, fills
 * m_SampleProps through whichever sample interface it finds, then checks a changed media type. A
 * refused type sets m_bRunTimeError, which fails later calls until EndFlush or Inactive clears it.
 * The pin holds one reference on m_pAllocator, dropped on replacement, in BreakConnect or in the
 * destructor.
 */
#include <new>
#include <wrl/client.h>

#include "kb/base/filters_and_pins.h"

CBaseInputPin::CBaseInputPin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                             LPCWSTR pName)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_INPUT) {}

CBaseInputPin::~CBaseInputPin() {
  if (m_pAllocator != nullptr) {
    m_pAllocator->Release();
  }
}

STDMETHODIMP CBaseInputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  CheckPointer(ppv, E_POINTER);
  if (riid == IID_IMemInputPin) {
    return GetInterface(static_cast<IMemInputPin*>(this), ppv);
  }
  return CBasePin::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP CBaseInputPin::GetAllocator(IMemAllocator** ppAllocator) {
  CheckPointer(ppAllocator, E_POINTER);
  CAutoLock lock(m_pLock);
  // The allocator is made on first request and kept, so repeated calls return the same one until
  // NotifyAllocator or BreakConnect changes it.
  if (m_pAllocator == nullptr) {
    const HRESULT hr = CMemAllocator::CreateAllocator(&m_pAllocator);
    if (FAILED(hr)) {
      *ppAllocator = nullptr;
      return hr;
    }
  }
  *ppAllocator = m_pAllocator;
  m_pAllocator->AddRef();
  return S_OK;
}

STDMETHODIMP CBaseInputPin::NotifyAllocator(IMemAllocator* pAllocator, BOOL bReadOnly) {
  CheckPointer(pAllocator, E_POINTER);
  CAutoLock lock(m_pLock);
  IMemAllocator* pOld = m_pAllocator;
  // The new reference is taken before the old one is dropped. If the same allocator is passed
  // again, the reverse order could destroy it in between.
  pAllocator->AddRef();
  m_pAllocator = pAllocator;
  if (pOld != nullptr) {
    pOld->Release();
  }
  m_bReadOnly = static_cast<BYTE>(bReadOnly ? TRUE : FALSE);
  return S_OK;
}

HRESULT CBaseInputPin::BreakConnect() {
  if (m_pAllocator != nullptr) {
    // Decommit is called explicitly because the release alone may not end the allocator: others
    // can still hold references.
    m_pAllocator->Decommit();
    m_pAllocator->Release();
    m_pAllocator = nullptr;
  }
  return S_OK;
}

// S_FALSE is a success code that still means the sample is refused, so callers must compare with
// S_OK and not use SUCCEEDED. Flushing is tested before the run-time error and hides it.
HRESULT CBaseInputPin::CheckStreaming() {
  if (!IsConnected()) {
    return VFW_E_NOT_CONNECTED;
  }
  if (IsStopped()) {
    return VFW_E_WRONG_STATE;
  }
  if (m_bFlushing) {
    return S_FALSE;
  }
  if (m_bRunTimeError) {
    return VFW_E_RUNTIME_ERROR;
  }
  return S_OK;
}

STDMETHODIMP CBaseInputPin::Receive(IMediaSample* pSample) {
  CheckPointer(pSample, E_POINTER);
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) {
    return hr;
  }
  // Cleared so that no flag or pointer of the previous sample survives.
  m_SampleProps = {};
  Microsoft::WRL::ComPtr<IMediaSample2> sample2;
  if (SUCCEEDED(pSample->QueryInterface(IID_IMediaSample2, reinterpret_cast<void**>(sample2.GetAddressOf()))) &&
      sample2) {
    hr = sample2->GetProperties(sizeof(m_SampleProps), reinterpret_cast<BYTE*>(&m_SampleProps));
    if (FAILED(hr)) {
      return hr;
    }
    if ((m_SampleProps.dwSampleFlags & AM_SAMPLE_TYPECHANGED) != 0 && m_SampleProps.pMediaType != nullptr) {
      // The sample's type is the upstream filter's: our hooks see a sound copy of it.
      hr = m_SampleType.Set(*m_SampleProps.pMediaType);
      if (FAILED(hr)) {
        return hr;
      }
      m_SampleProps.pMediaType = &m_SampleType;
    }
  } else {
    // A plain IMediaSample: gather the same properties through its methods.
    m_SampleProps.cbData = sizeof(m_SampleProps);
    hr = pSample->GetTime(&m_SampleProps.tStart, &m_SampleProps.tStop);
    if (SUCCEEDED(hr)) {
      m_SampleProps.dwSampleFlags |= AM_SAMPLE_TIMEVALID;
      // A success other than S_OK means there is a start but no stop. A CMediaSample with just a
      // start of 100 reports 100 and 101, and here gets the time flag without the stop flag.
      if (hr == S_OK) {
        m_SampleProps.dwSampleFlags |= AM_SAMPLE_STOPVALID;
      }
    }
    if (pSample->IsSyncPoint() == S_OK) {
      m_SampleProps.dwSampleFlags |= AM_SAMPLE_SPLICEPOINT;
    }
    if (pSample->IsPreroll() == S_OK) {
      m_SampleProps.dwSampleFlags |= AM_SAMPLE_PREROLL;
    }
    if (pSample->IsDiscontinuity() == S_OK) {
      m_SampleProps.dwSampleFlags |= AM_SAMPLE_DATADISCONTINUITY;
    }
    AM_MEDIA_TYPE* pmt = nullptr;
    if (pSample->GetMediaType(&pmt) == S_OK && pmt != nullptr) {
      hr = m_SampleType.Set(*pmt);
      // GetMediaType gave us our own copy, so it is freed before hr is tested and does not leak on
      // failure.
      DeleteMediaType(pmt);
      if (FAILED(hr)) {
        return hr;
      }
      m_SampleProps.pMediaType = &m_SampleType;
      m_SampleProps.dwSampleFlags |= AM_SAMPLE_TYPECHANGED;
    }
    m_SampleProps.lActual = pSample->GetActualDataLength();
    m_SampleProps.cbBuffer = pSample->GetSize();
    pSample->GetPointer(&m_SampleProps.pbBuffer);
    m_SampleProps.dwStreamId = AM_STREAM_MEDIA;
  }
  if ((m_SampleProps.dwSampleFlags & AM_SAMPLE_TYPECHANGED) != 0) {
    // Where a type exists, the pointer was set above to m_SampleType, so the cast back is valid. A
    // change flag without a type leaves it null and is refused.
    const CMediaType* pType = reinterpret_cast<const CMediaType*>(m_SampleProps.pMediaType);
    if (pType == nullptr || CheckMediaType(pType) != S_OK) {
      // A type we cannot take ends the stream with an error until the next stop.
      m_bRunTimeError = true;
      m_pFilter->NotifyEvent(EC_ERRORABORT, VFW_E_TYPE_NOT_ACCEPTED, 0);
      return VFW_E_INVALIDMEDIATYPE;
    }
  }
  return S_OK;
}

// Stops at the first sample that does not return S_OK and passes that code on. If the second of
// three is refused, the count is 1.
STDMETHODIMP CBaseInputPin::ReceiveMultiple(IMediaSample** pSamples, long nSamples, long* nSamplesProcessed) {
  CheckPointer(pSamples, E_POINTER);
  CheckPointer(nSamplesProcessed, E_POINTER);
  *nSamplesProcessed = 0;
  HRESULT hr = S_OK;
  for (long i = 0; i < nSamples; ++i) {
    hr = Receive(pSamples[i]);
    if (hr != S_OK) {
      break;
    }
    ++*nSamplesProcessed;
  }
  return hr;
}

STDMETHODIMP CBaseInputPin::ReceiveCanBlock() {
  // Blocks when any connected output pin of the filter leads to a pin that may block; a filter
  // without output pins (a renderer) may block itself.
  int outputs = 0;
  const int count = m_pFilter->GetPinCount();
  for (int i = 0; i < count; ++i) {
    CBasePin* pPin = m_pFilter->GetPin(i);
    PIN_DIRECTION dir = PINDIR_INPUT;
    if (pPin == nullptr || FAILED(pPin->QueryDirection(&dir)) || dir != PINDIR_OUTPUT) {
      continue;
    }
    ++outputs;
    IPin* pPeer = pPin->GetConnected();
    // An output pin without a peer gives the answer that Receive may block, and so does a peer
    // without IMemInputPin.
    if (pPeer == nullptr) {
      return S_OK;
    }
    Microsoft::WRL::ComPtr<IMemInputPin> input;
    if (SUCCEEDED(pPeer->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(input.GetAddressOf())))) {
      // Only a plain S_FALSE counts as not blocking; an error from the peer is taken as may block.
      if (input->ReceiveCanBlock() != S_FALSE) {
        return S_OK;
      }
    } else {
      return S_OK;
    }
  }
  return outputs == 0 ? S_OK : S_FALSE;
}

// The pin states no wishes of its own, and pProps is left untouched.
STDMETHODIMP CBaseInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* pProps) {
  (void)pProps;
  return E_NOTIMPL;
}

STDMETHODIMP CBaseInputPin::BeginFlush() {
  CAutoLock lock(m_pLock);
  // From here CheckStreaming turns samples away with S_FALSE until EndFlush or Inactive.
  m_bFlushing = TRUE;
  return S_OK;
}

STDMETHODIMP CBaseInputPin::EndFlush() {
  CAutoLock lock(m_pLock);
  m_bFlushing = FALSE;
  m_bRunTimeError = false;
  return S_OK;
}

// Both flags are reset so that the next start does not inherit a flush or an error from this run.
HRESULT CBaseInputPin::Inactive() {
  m_bRunTimeError = false;
  m_bFlushing = FALSE;
  // An upstream pin that never handed us an allocator has nothing for us to decommit.
  if (m_pAllocator == nullptr) {
    return S_OK;
  }
  return m_pAllocator->Decommit();
}
