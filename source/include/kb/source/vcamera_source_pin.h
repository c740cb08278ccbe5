// CVCameraSourcePin: the source's output pin "Capture". A live capture pin: the formats of the
// filter (IAMStreamConfig), paced delivery on the filter's private clock with stream times,
// stream offset and stream control, capture category, latency and buffer negotiation.
#pragma once

#include <windows.h>
#include <dshow.h>
#include <wrl/client.h>

#include <memory>

#include "kb/base/streams.h"
#include "kb/base/unique_handle.h"

class CVCameraSource;

class CVCameraSourcePin : public CSourceStream,
                          public IAMStreamControl,
                          public IKsPropertySet,
                          public IAMPushSource,
                          public IAMStreamConfig,
                          public IAMBufferNegotiation {
 public:
  CVCameraSourcePin(HRESULT* phr, CVCameraSource* filter);
  ~CVCameraSourcePin() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // Formats
  HRESULT CheckMediaType(const CMediaType* pmt) override;
  HRESULT SetMediaType(const CMediaType* pmt) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;

  // Streaming
  HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) override;
  HRESULT Active() override;
  HRESULT Inactive() override;

  // IAMStreamControl
  STDMETHODIMP StartAt(const REFERENCE_TIME* ptStart, DWORD dwCookie) override;
  STDMETHODIMP StopAt(const REFERENCE_TIME* ptStop, BOOL bSendExtra, DWORD dwCookie) override;
  STDMETHODIMP GetInfo(AM_STREAM_INFO* pInfo) override;

  // IKsPropertySet
  STDMETHODIMP Set(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData,
                   LPVOID pPropData, DWORD cbPropData) override;
  STDMETHODIMP Get(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData, DWORD cbInstanceData,
                   LPVOID pPropData, DWORD cbPropData, DWORD* pcbReturned) override;
  STDMETHODIMP QuerySupported(REFGUID guidPropSet, DWORD dwPropID, DWORD* pTypeSupport) override;

  // IAMLatency / IAMPushSource
  STDMETHODIMP GetLatency(REFERENCE_TIME* prtLatency) override;
  STDMETHODIMP GetPushSourceFlags(ULONG* pFlags) override;
  STDMETHODIMP SetPushSourceFlags(ULONG Flags) override;
  STDMETHODIMP SetStreamOffset(REFERENCE_TIME rtOffset) override;
  STDMETHODIMP GetStreamOffset(REFERENCE_TIME* prtOffset) override;
  STDMETHODIMP GetMaxStreamOffset(REFERENCE_TIME* prtMaxOffset) override;
  STDMETHODIMP SetMaxStreamOffset(REFERENCE_TIME rtMaxOffset) override;

  // IAMStreamConfig
  STDMETHODIMP SetFormat(AM_MEDIA_TYPE* pmt) override;
  STDMETHODIMP GetFormat(AM_MEDIA_TYPE** ppmt) override;
  STDMETHODIMP GetNumberOfCapabilities(int* piCount, int* piSize) override;
  STDMETHODIMP GetStreamCaps(int iIndex, AM_MEDIA_TYPE** ppmt, BYTE* pSCC) override;

  // IAMBufferNegotiation
  STDMETHODIMP SuggestAllocatorProperties(const ALLOCATOR_PROPERTIES* pprop) override;
  STDMETHODIMP GetAllocatorProperties(ALLOCATOR_PROPERTIES* pprop) override;

  // A copy of the current type. The streaming thread replaces it on a type change from
  // downstream, so it is only ever read as a copy taken under the type lock.
  HRESULT CopyPinType(CMediaType* out);
  bool HoldsVideoType();
  IMemAllocator* Allocator() const { return m_pAllocator; }

 protected:
  HRESULT FillBuffer(IMediaSample* pSample) override;

 private:
  // It hands out m_mt by reference, which no thread but the writer may hold.
  using CBasePin::CurrentMediaType;

  // A fresh pin adopts the default type on the first stream-configuration call.
  HRESULT AdoptDefaultType();
  HRESULT Reconnect(const CMediaType& type);
  // Waits for the next release of the frame semaphore, answering the worker's requests that
  // come meanwhile. S_FALSE when a stop or exit is asked for first.
  HRESULT WaitForFrameTime();
  // Waits, at most FIRST_FRAME_WAIT_MS, until the writer's first frame is in the pool or none is to
  // be waited for, answering the worker's requests; S_FALSE when a stop or exit comes first.
  HRESULT WaitForFirstFrame();
  static constexpr DWORD FIRST_FRAME_WAIT_MS = 250;
  // After a release, waits up to half a period for a frame that is due; S_FALSE when a stop comes.
  HRESULT WaitForDueFrame(REFERENCE_TIME period);
  // Sets up the periodic advise with its releases just after the writer's frames become ready.
  HRESULT AdviseAligned(REFERENCE_TIME now, REFERENCE_TIME period);
  // Sets it up again when the frames' phase has moved away from the releases.
  void FollowFramePhase(REFERENCE_TIME period);
  // How long after a frame becomes ready the release comes: room for the reader's and the
  // scaler's jitter.
  REFERENCE_TIME PhaseMargin(REFERENCE_TIME period) const;
  // Fresh samples over which the frames' mean wait is taken, and clean ones after which a widened
  // margin narrows by a step.
  static constexpr int PHASE_SAMPLES = 16;
  static constexpr int CLEAN_SAMPLES = 60;

  struct TaskMemFree {
    void operator()(void* p) const { CoTaskMemFree(p); }
  };

  // Stream times, offset and stream control: one record under controlLock, which the interface
  // methods and the streaming thread take only to copy or change it, never while raising events.
  struct StreamControl {
    REFERENCE_TIME streamTime = 0;  // where delivery has come to, before the offset
    REFERENCE_TIME lastStart = 0;   // the last stamped sample's start, before the offset
    REFERENCE_TIME streamOffset = 0;
    REFERENCE_TIME maxStreamOffset = -1;
    REFERENCE_TIME startAt = -1;
    REFERENCE_TIME stopAt = -1;
    DWORD stopCookie = 0;
    DWORD startCookie = 0;
    int sendExtra = 0;
    int startNotified = 0;
    int stopNotified = 0;
  };
  // What stream control makes of a sample with these times, and the events it owes: decided
  // under controlLock, carried out after it.
  struct ControlStep {
    enum Verdict { kWithhold, kDeliver, kEnd } verdict = kDeliver;
    DWORD startedCookie = 0;  // EC_STREAM_CONTROL_STARTED to raise, when not 0
    DWORD stoppedCookie = 0;  // EC_STREAM_CONTROL_STOPPED to raise, when not 0
  };
  StreamControl ControlSnapshot();
  // Stamps the next sample of the given duration: its times after the offset, and the step.
  // latest: while the graph runs under a clock, the latest start the sample may have (a moment
  // before its stream time on that clock); -1 for none.
  ControlStep AdvanceStream(REFERENCE_TIME duration, REFERENCE_TIME latest, REFERENCE_TIME* start,
                            REFERENCE_TIME* stop);
  // How far before the graph's stream time a sample brought back to it starts: the pacing clock
  // counts whole milliseconds, and a sum that starts a millisecond early does not run ahead of
  // the graph again on their rounding.
  static constexpr REFERENCE_TIME CAPTURE_MARGIN = 10000;

  CVCameraSource* filter;
  CCritSec controlLock;
  StreamControl control;  // under controlLock
  std::unique_ptr<ALLOCATOR_PROPERTIES, TaskMemFree> suggestedProps;
  // The members the caller's suggestions named (-1: left to us); suggestedProps fills the rest
  // from the type current at the time, which need not be the type connected.
  ALLOCATOR_PROPERTIES namedProps = {-1, -1, -1, -1};
  Microsoft::WRL::ComPtr<IReferenceClock> paceClock;
  DWORD_PTR adviseCookie = 0;
  kb::UniqueHandle frameSemaphore;
  // The pacing clock's readings, the streaming thread's own.
  REFERENCE_TIME lastClockTime = 0;
  REFERENCE_TIME clockTime = 0;
  bool startWaited = false;
  REFERENCE_TIME marginExtra = 0;  // the streaming thread's, as the three below
  int cleanSamples = 0;
  REFERENCE_TIME phaseWaitSum = 0;
  int phaseWaitCount = 0;
};
