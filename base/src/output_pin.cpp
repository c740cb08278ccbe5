/*
 * Implements the sending end of a pin connection, from agreeing on a transport to passing samples
 * downstream. CheckConnect stores the peer's IMemInputPin, and CompleteConnect needs it there to
 * settle on an allocator. While streaming, GetDeliveryBuffer takes samples from that allocator and
 * Deliver passes them to the stored interface, whereas end of stream, flushes and new segments go
 * to the connected IPin. Both stored interfaces are owned references, which BreakConnect or the
 * destructor gives up.
 */
#include <new>

#include "kb/base/filters_and_pins.h"

CBaseOutputPin::CBaseOutputPin(LPCTSTR pObjectName, CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr,
                               LPCWSTR pName)
    : CBasePin(pObjectName, pFilter, pLock, phr, pName, PINDIR_OUTPUT) {}

CBaseOutputPin::~CBaseOutputPin() {
  // Covers a pin destroyed while still connected; BreakConnect nulls both pointers, so nothing is
  // released twice.
  if (m_pAllocator != nullptr) {
    m_pAllocator->Decommit();
    m_pAllocator->Release();
  }
  if (m_pInputPin != nullptr) {
    m_pInputPin->Release();
  }
}

HRESULT CBaseOutputPin::CheckConnect(IPin* pPin) {
  HRESULT hr = CBasePin::CheckConnect(pPin);
  if (FAILED(hr)) {
    return hr;
  }
  IMemInputPin* pInput = nullptr;
  hr = pPin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&pInput));
  if (FAILED(hr) || pInput == nullptr) {
    return VFW_E_NO_TRANSPORT;
  }
  // A second check without BreakConnect in between still finds the earlier interface here, and its
  // reference must go before the pointer is overwritten.
  if (m_pInputPin != nullptr) {
    m_pInputPin->Release();
  }
  m_pInputPin = pInput;
  return S_OK;
}

HRESULT CBaseOutputPin::CompleteConnect(IPin* pReceivePin) {
  (void)pReceivePin;
  return DecideAllocator(m_pInputPin, &m_pAllocator);
}

HRESULT CBaseOutputPin::BreakConnect() {
  if (m_pAllocator != nullptr) {
    // Nothing may stay committed on a pool we no longer use.
    m_pAllocator->Decommit();
    m_pAllocator->Release();
    m_pAllocator = nullptr;
  }
  if (m_pInputPin != nullptr) {
    m_pInputPin->Release();
    m_pInputPin = nullptr;
  }
  return S_OK;
}

HRESULT CBaseOutputPin::InitAllocator(IMemAllocator** ppAlloc) { return CMemAllocator::CreateAllocator(ppAlloc); }

HRESULT CBaseOutputPin::DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc) {
  CheckPointer(pPin, E_POINTER);
  CheckPointer(ppAlloc, E_POINTER);
  // The old value is read before it is replaced, so the caller must pass in null or a reference it
  // owns, as CompleteConnect does with m_pAllocator.
  if (*ppAlloc != nullptr) {
    (*ppAlloc)->Release();
    *ppAlloc = nullptr;
  }
  auto requirements = [pPin]() {
    ALLOCATOR_PROPERTIES prop = {};
    pPin->GetAllocatorRequirements(&prop);  // E_NOTIMPL is common: no requirements then
    if (prop.cbAlign == 0) {
      prop.cbAlign = 1;
    }
    return prop;
  };

  // Sizes the allocator just obtained (hr: how obtaining it went) and hands it to the peer; one
  // that fails on the way is let go.
  auto settle = [&](ALLOCATOR_PROPERTIES prop, HRESULT hr) {
    // A success code without an allocator counts as a failure, so the steps below have a real
    // object to work on.
    if (SUCCEEDED(hr) && *ppAlloc == nullptr) {
      hr = VFW_E_NO_ALLOCATOR;
    }
    if (SUCCEEDED(hr)) {
      hr = DecideBufferSize(*ppAlloc, &prop);
    }
    if (SUCCEEDED(hr)) {
      // FALSE tells the peer that the samples are not read-only.
      hr = pPin->NotifyAllocator(*ppAlloc, FALSE);
    }
    // Any success code becomes S_OK, because the caller below compares with exactly that value.
    if (SUCCEEDED(hr)) {
      return S_OK;
    }
    if (*ppAlloc != nullptr) {
      (*ppAlloc)->Release();
      *ppAlloc = nullptr;
    }
    return hr;
  };

  // The downstream pin's allocator first, then our own. The requirements are asked before each.
  ALLOCATOR_PROPERTIES prop = requirements();
  if (settle(prop, pPin->GetAllocator(ppAlloc)) == S_OK) {
    return S_OK;
  }
  prop = requirements();
  // The first attempt's error is dropped: the caller sees only how our own allocator fared.
  return settle(prop, InitAllocator(ppAlloc));
}

HRESULT CBaseOutputPin::GetDeliveryBuffer(IMediaSample** ppSample, REFERENCE_TIME* pStartTime,
                                          REFERENCE_TIME* pEndTime, DWORD dwFlags) {
  CheckPointer(ppSample, E_POINTER);
  *ppSample = nullptr;
  if (m_pAllocator == nullptr) {
    return E_NOINTERFACE;
  }
  return m_pAllocator->GetBuffer(ppSample, pStartTime, pEndTime, dwFlags);
}

HRESULT CBaseOutputPin::Deliver(IMediaSample* pSample) {
  CheckPointer(pSample, E_POINTER);
  if (m_pInputPin == nullptr) {
    return VFW_E_NOT_CONNECTED;
  }
  return m_pInputPin->Receive(pSample);
}

HRESULT CBaseOutputPin::DeliverEndOfStream() {
  IPin* pPeer = m_Connected;
  return pPeer != nullptr ? pPeer->EndOfStream() : VFW_E_NOT_CONNECTED;
}

HRESULT CBaseOutputPin::DeliverBeginFlush() {
  IPin* pPeer = m_Connected;
  return pPeer != nullptr ? pPeer->BeginFlush() : VFW_E_NOT_CONNECTED;
}

HRESULT CBaseOutputPin::DeliverEndFlush() {
  IPin* pPeer = m_Connected;
  return pPeer != nullptr ? pPeer->EndFlush() : VFW_E_NOT_CONNECTED;
}

HRESULT CBaseOutputPin::DeliverNewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) {
  IPin* pPeer = m_Connected;
  return pPeer != nullptr ? pPeer->NewSegment(tStart, tStop, dRate) : VFW_E_NOT_CONNECTED;
}

HRESULT CBaseOutputPin::Active() {
  if (m_pAllocator == nullptr) {
    return VFW_E_NO_ALLOCATOR;
  }
  return m_pAllocator->Commit();
}

HRESULT CBaseOutputPin::Inactive() {
  // Cleared before the allocator check, so a pin without an allocator is reset as well.
  m_bRunTimeError = false;
  if (m_pAllocator == nullptr) {
    return VFW_E_NO_ALLOCATOR;
  }
  // Decommitting also makes a GetBuffer call that is waiting for a free sample return with an
  // error.
  return m_pAllocator->Decommit();
}
