// Base renderer: one input pin "In", samples rendered at their start time on the graph's clock.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <memory>

#include "kb/base/filters_and_pins.h"

class CBaseRenderer;

// The renderer's input pin; it hands the connection and streaming calls to its renderer.
class CRendererInputPin : public CBaseInputPin {
 public:
  CRendererInputPin(CBaseRenderer* pRenderer, HRESULT* phr, LPCWSTR Name);

  STDMETHODIMP EndOfStream() override;
  STDMETHODIMP BeginFlush() override;
  STDMETHODIMP EndFlush() override;
  STDMETHODIMP Receive(IMediaSample* pMediaSample) override;

  HRESULT BreakConnect() override;
  HRESULT CompleteConnect(IPin* pReceivePin) override;
  HRESULT SetMediaType(const CMediaType* pmt) override;
  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT CheckConnect(IPin* pPin) override;
  HRESULT Active() override;
  HRESULT Inactive() override;

  IMemAllocator* Allocator() const { return m_pAllocator; }

 protected:
  CBaseRenderer* m_pRenderer;
};

// Says IAMFilterMiscFlags that it is a renderer, so that a graph counts it for EC_COMPLETE.
class CBaseRenderer : public CBaseFilter, public IAMFilterMiscFlags {
 public:
  CBaseRenderer(REFCLSID RenderClass, LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr);
  ~CBaseRenderer() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) GetMiscFlags() override { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }

  // IMediaFilter / IBaseFilter
  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;
  STDMETHODIMP Run(REFERENCE_TIME StartTime) override;
  STDMETHODIMP GetState(DWORD dwMSecs, FILTER_STATE* State) override;
  STDMETHODIMP FindPin(LPCWSTR Id, IPin** ppPin) override;

  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override;

  // Connection hooks, called by the input pin in the order CheckMediaType, SetMediaType,
  // CompleteConnect; BreakConnect when a connection fails or ends.
  virtual HRESULT CheckMediaType(const CMediaType* pmt) = 0;
  virtual HRESULT SetMediaType(const CMediaType* pmt);
  virtual HRESULT CompleteConnect(IPin* pReceivePin);
  virtual HRESULT BreakConnect();
  virtual HRESULT CheckConnect(IPin* pPin) { (void)pPin; return S_OK; }

  // Rendering of one sample, on the upstream streaming thread with the renderer lock held.
  virtual HRESULT DoRenderSample(IMediaSample* pMediaSample) = 0;

  // Streaming entry points of the input pin.
  virtual HRESULT Receive(IMediaSample* pMediaSample);
  virtual HRESULT EndOfStream();
  virtual HRESULT BeginFlush();
  virtual HRESULT EndFlush();
  virtual HRESULT Active();
  virtual HRESULT Inactive();

  // Hooks around streaming, waiting and rendering; the defaults do nothing.
  virtual HRESULT OnStartStreaming() { return S_OK; }
  virtual HRESULT OnStopStreaming() { return S_OK; }
  virtual void OnWaitStart() {}
  virtual void OnWaitEnd() {}
  virtual void OnRenderStart(IMediaSample* pMediaSample) { (void)pMediaSample; }
  virtual void OnRenderEnd(IMediaSample* pMediaSample) { (void)pMediaSample; }
  virtual HRESULT OnReceiveFirstSample(IMediaSample* pMediaSample) { (void)pMediaSample; return S_OK; }
  virtual void PrepareRender() {}

  // S_OK: render at once; S_FALSE: wait for the clock; a failure: drop the sample.
  virtual HRESULT ShouldDrawSampleNow(IMediaSample* pMediaSample, REFERENCE_TIME* ptrStart,
                                      REFERENCE_TIME* ptrEnd);
  // Times of a sample, with the same meaning of the result as ShouldDrawSampleNow.
  virtual HRESULT GetSampleTimes(IMediaSample* pMediaSample, REFERENCE_TIME* pStartTime,
                                 REFERENCE_TIME* pEndTime);
  // Arranges for the render event to fire at the sample's start time (at once when due now).
  virtual HRESULT ScheduleSample(IMediaSample* pMediaSample);
  virtual HRESULT PrepareReceive(IMediaSample* pMediaSample);
  virtual HRESULT WaitForRenderTime();
  virtual HRESULT Render(IMediaSample* pMediaSample);
  virtual HRESULT SendEndOfStream();
  virtual HRESULT CancelNotification();
  virtual HRESULT ClearPendingSample();

  void Ready() { m_evComplete.Set(); }
  void NotReady() { m_evComplete.Reset(); }
  BOOL CheckReady() { return WaitForSingleObject(m_evComplete, 0) == WAIT_OBJECT_0; }
  BOOL IsEndOfStream() const { return m_bEOS; }
  BOOL IsEndOfStreamDelivered() const { return m_bEOSDelivered; }
  BOOL IsStreaming() const { return m_bStreaming; }
  BOOL HaveCurrentSample();
  // The sample waiting to be rendered, with a reference added (null when none).
  IMediaSample* GetCurrentSample();
  CCritSec* GetRendererLock() { return &m_RendererLock; }
  CCritSec* GetInterfaceLock() { return &m_InterfaceLock; }

 protected:
  CCritSec m_InterfaceLock;  // the filter lock: state changes and connections
  CCritSec m_RendererLock;   // the streaming state and the waiting sample
  std::unique_ptr<CRendererInputPin> m_pInputPin;

  CAMEvent m_RenderEvent;             // fired by the clock (or at once) when a sample is due
  CAMEvent m_ThreadSignal{TRUE};      // releases a waiting sample on stop and flush
  CAMEvent m_evComplete{TRUE};        // the pause has completed (a sample or end of stream came)
  CAMEvent m_evNotInReceive{TRUE};    // no Receive in progress
  IMediaSample* m_pMediaSample = nullptr;  // referenced while waiting or rendering
  DWORD_PTR m_dwAdvise = 0;
  BOOL m_bAbort = FALSE;
  BOOL m_bStreaming = FALSE;
  BOOL m_bEOS = FALSE;
  BOOL m_bEOSDelivered = FALSE;
  BOOL m_bInReceive = FALSE;

 private:
  void EnterReceive();
  void LeaveReceive();
};
