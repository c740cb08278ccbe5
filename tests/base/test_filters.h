// Small filters of the tests, built on the base layer: a push source driven by the test and a
// renderer that records what reaches it.
#pragma once

#include <windows.h>
#include <dshow.h>
#include <wrl/client.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "dshow_test_support.h"
#include "kb/base/streams.h"

using Microsoft::WRL::ComPtr;

// Takes over a reference the caller owns (mingw-w64's ComPtr::Attach adds one of its own).
template <typename T>
ComPtr<T> Adopt(T* p) {
  ComPtr<T> c(p);
  if (p != nullptr) {
    p->Release();
  }
  return c;
}

namespace kbtest {

// Hands out a new object of the tests holding one reference; one whose constructor reported a
// failure through phr is deleted again. make(phr) allocates it without throwing.
template <typename T, typename Make>
HRESULT CreateHeld(T** pp, Make make) {
  HRESULT hr = S_OK;
  T* p = make(&hr);
  if (p == nullptr) {
    return E_OUTOFMEMORY;
  }
  p->NonDelegatingAddRef();
  if (FAILED(hr)) {
    p->NonDelegatingRelease();
    return hr;
  }
  *pp = p;
  return S_OK;
}

extern const CLSID CLSID_TestPushSource;
extern const CLSID CLSID_TestRenderer;

// A YUY2 VIDEOINFOHEADER type of the given size (frame duration 40 ms).
CMediaType MakeVideoType(const GUID& subtype, LONG width, LONG height);

class TestPushSource;

// Output pin that offers an RGB32 type first and YUY2 second, and delivers what the test pushes.
class TestPushPin : public CBaseOutputPin {
 public:
  TestPushPin(TestPushSource* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR name);

  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;
  HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) override;
  HRESULT InitAllocator(IMemAllocator** ppAlloc) override;
  HRESULT Active() override;
  HRESULT Inactive() override;
  bool failActive = false;
  int activeCalls = 0;
  int inactiveCalls = 0;

  // One sample with the given times (null: none), a marker in its first byte and an optional type.
  HRESULT PushSample(const REFERENCE_TIME* start, const REFERENCE_TIME* stop, BYTE marker,
                     const AM_MEDIA_TYPE* attach = nullptr);

  IMemAllocator* Allocator() const { return m_pAllocator; }
  int initAllocatorCalls = 0;
  int decideBufferSizeCalls = 0;
  bool negotiatedIsCurrent = false;  // m_pAllocator was the allocator under negotiation
  ALLOCATOR_PROPERTIES requested = {};
  ALLOCATOR_PROPERTIES actual = {};
};

class TestPushSource : public CBaseFilter {
 public:
  // A new source with one reference, and one output pin or two.
  static HRESULT Create(LPUNKNOWN pOuter, TestPushSource** ppSource, int pins = 1);

  int GetPinCount() override { return m_pins; }
  CBasePin* GetPin(int n) override { return n == 0 ? &m_pin : n == 1 && m_pins == 2 ? &m_second : nullptr; }
  TestPushPin* Pin(int n = 0) { return n == 0 ? &m_pin : &m_second; }

 private:
  TestPushSource(LPUNKNOWN pOuter, HRESULT* phr, int pins);
  CCritSec m_lock;
  int m_pins;
  TestPushPin m_pin;
  TestPushPin m_second;
};

struct RenderRecord {
  REFERENCE_TIME start = 0;
  REFERENCE_TIME stop = 0;
  HRESULT timeResult = S_OK;
  REFERENCE_TIME streamTime = 0;  // on the graph's clock when rendered
  HRESULT streamTimeResult = S_OK;
  FILTER_STATE state = State_Stopped;
  DWORD threadId = 0;
  BYTE marker = 0;
  LONG width = 0;  // of the pin's current type
};

// Renderer taking YUY2 video; logs its connection hooks and every rendered sample.
class TestRenderer : public CBaseRenderer {
 public:
  static HRESULT Create(LPUNKNOWN pOuter, TestRenderer** ppRenderer);

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT SetMediaType(const CMediaType* pmt) override;
  HRESULT CompleteConnect(IPin* pReceivePin) override;
  HRESULT BreakConnect() override;
  HRESULT DoRenderSample(IMediaSample* pSample) override;
  // Overridden as a derived renderer does, to see that state changes pass through them.
  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;

  std::vector<std::string> Hooks();
  std::vector<RenderRecord> Renders();
  // Waits until at least count samples were rendered; false after timeoutMs.
  bool WaitForRenders(size_t count, DWORD timeoutMs);
  IMemAllocator* InputAllocator() { return static_cast<CRendererInputPin*>(GetPin(0))->Allocator(); }
  CBasePin* InputPin() { return GetPin(0); }

  std::atomic<bool> failCompleteConnect{false};

 private:
  TestRenderer(LPUNKNOWN pOuter, HRESULT* phr);
  void Log(const char* hook);

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<std::string> m_hooks;
  std::vector<RenderRecord> m_renders;
};

class TestSink;

// Input pin that proposes types of its own: UYVY 160 x 120 first, then YUY2 160 x 120.
class TestSinkPin : public CBaseInputPin {
 public:
  TestSinkPin(TestSink* pFilter, CCritSec* pLock, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;
};

class TestSink : public CBaseFilter {
 public:
  static HRESULT Create(TestSink** ppSink);
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
  TestSinkPin* Pin() { return &m_pin; }

 private:
  explicit TestSink(HRESULT* phr);
  CCritSec m_lock;
  TestSinkPin m_pin;
};

using kb::test::ComScope;

}  // namespace kbtest
