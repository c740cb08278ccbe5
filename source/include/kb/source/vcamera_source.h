// CVCameraSource: the reader side of the bridge. A live source whose one output pin "Capture"
// delivers the writer's frames, scaled and converted into the format negotiated on the pin, one
// sample per output frame period; black frames while there is no writer.
//
// The filter keeps the state machine and the output format; its frame reader (bridge, latest
// frame, reader thread) and its scaled-frame pool (buffers, scaler thread) do the frame work, and
// the pin's streaming thread takes the pool's frame into each sample (FillSample).
#pragma once

#include <windows.h>
#include <dshow.h>
#include <ocidl.h>
#include <wrl/client.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "kb/base/streams.h"
#include "kb/base/unique_handle.h"
#include "kb/convert/convert.h"
#include "kb/control/kr_virtual_camera.h"
#include "kb/source/buffer.h"
#include "kb/source/cam_clock.h"
#include "kb/source/frame_reader.h"
#include "kb/source/output_format.h"
#include "kb/source/scaled_frame_pool.h"

class CVCameraSourcePin;

class CVCameraSource : public CSource,
                       public IAMFilterMiscFlags,
                       public IKRVirtualCamera,
                       public IPersistPropertyBag {
 public:
  // The creation function of the source's factory template.
  static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);
  ~CVCameraSource() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IBaseFilter
  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;
  // The base Run; notes the state and the graph's clock and start time for the stamps.
  STDMETHODIMP Run(REFERENCE_TIME tStart) override;
  STDMETHODIMP SetSyncSource(IReferenceClock* pClock) override;

  // IAMFilterMiscFlags
  STDMETHODIMP_(ULONG) GetMiscFlags() override;

  // IKRVirtualCamera
  STDMETHODIMP Reserved() override;
  STDMETHODIMP SetChannelCode(WORD code) override;

  // IPersistPropertyBag: a camera entry's bag gives the channel, as SetChannelCode sets it. A bag
  // without a channel value changes nothing; a broken one is refused and the channel stays.
  STDMETHODIMP GetClassID(CLSID* pClsID) override { return CSource::GetClassID(pClsID); }
  STDMETHODIMP InitNew() override { return S_OK; }
  STDMETHODIMP Load(IPropertyBag* pPropBag, IErrorLog* pErrorLog) override;
  STDMETHODIMP Save(IPropertyBag* pPropBag, BOOL fClearDirty, BOOL fSaveAllProperties) override;

  // Output format, behind the pin.
  HRESULT CheckVideoType(const AM_MEDIA_TYPE* pmt);
  HRESULT ApplyOutputType(const AM_MEDIA_TYPE* pmt);
  HRESULT GetPinMediaType(int position, CMediaType* pmt);
  HRESULT GetMediaTypeAt(int position, CMediaType* pmt);
  HRESULT BuildVideoType(CMediaType* pmt, int width, int height, WORD bitCount, DWORD fourcc);
  // Fills block; without one, allocates 128 zeroed bytes of task memory into *allocated.
  HRESULT FillStreamCaps(int k, BYTE* block, BYTE** allocated = nullptr);
  HRESULT CountCapabilities(int* piCount, int* piSize);
  HRESULT GetStreamCapsAt(int index, AM_MEDIA_TYPE** ppmt, BYTE* pSCC);

  // Buffer sizing, behind the pin.
  HRESULT SizeBuffers(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest);
  HRESULT CheckSuggestedProperties(const ALLOCATOR_PROPERTIES* s);
  HRESULT GetPreferredProperties(ALLOCATOR_PROPERTIES* props);

  // The delivery step: the newest scaled frame into the sample, in the output layout. A sample
  // lent (LendSample) that already holds that frame is sent as it stands.
  HRESULT FillSample(IMediaSample* sample);
  // Lends the sample that FillSample fills next to the reader while the streaming thread waits
  // for its release; the loan ends in FillSample or when the returned guard goes.
  class SampleLoan {
   public:
    explicit SampleLoan(CScaledFramePool* pool) : pool(pool) {}
    ~SampleLoan() {
      if (pool != nullptr) pool->EndLoan();
    }
    SampleLoan(const SampleLoan&) = delete;
    SampleLoan& operator=(const SampleLoan&) = delete;

   private:
    CScaledFramePool* pool;
  };
  SampleLoan LendSample(IMediaSample* sample);

  REFERENCE_TIME FrameDuration();
  bool FormatFixed() const { return formatFixed.load(); }
  void SetFormatFixed(bool value) { formatFixed.store(value ? 1 : 0); }
  // Paused or running. Kept beside the filter state so that the streaming thread can read it
  // without the filter lock, which Inactive holds while it waits for that thread.
  bool FilterActive() const { return filterState.load() != State_Stopped; }
  bool FilterPaused() const { return filterState.load() == State_Paused; }
  CCAMClock* Clock() const { return refClock; }
  // The graph's stream time now (its clock less the start time of the run), while the filter runs
  // under a graph clock; false otherwise. Read without the filter lock, like the state above.
  bool GraphStreamTime(REFERENCE_TIME* now);
  // The pacing clock's time; -1 without one.
  int64_t ClockTime() const;
  // What the last FillSample sent: whether its frame was new, and when that frame became ready
  // on the pacing clock (-1 for none). The streaming thread's own.
  struct FrameTiming {
    bool fresh = false;
    int64_t readyTime = -1;
    int overtaken = 0;  // older ready frames it overtook
  };
  // The open bridge's writer frame period (100-ns units); 0 while none is known.
  REFERENCE_TIME WriterPeriod() const { return reader.WriterPeriod(); }
  FrameTiming LastDelivery() const { return lastDelivery; }
  // How many samples FillSample has been asked to fill since creation (held-back ones included):
  // lets a caller see that the streaming thread is going round.
  uint64_t SamplesFilled() const { return samplesFilled.load(std::memory_order_relaxed); }
  // How many of them the reader had written while they were lent.
  uint64_t SamplesWrittenAtRead() const { return samplesWrittenAtRead.load(std::memory_order_relaxed); }
  // Frames that stayed in the writer's block and were copied into the pool later, for a repeat.
  uint64_t FramesBroughtInFromBlocks() const { return pool.FramesBroughtIn(); }
  // Set when the first frame since the start is in the pool, or none is to be waited for.
  void StartEvents(HANDLE out[2]) const {
    out[0] = pool.ReadyEvent();
    out[1] = reader.SettledEvent();
  }
  // Set (automatic reset) when a frame is queued as ready after ArmFrameQueued.
  HANDLE FrameQueuedEvent() const { return pool.QueuedEvent(); }
  void ArmFrameQueued() { pool.ArmQueuedEvent(); }
  void DisarmFrameQueued() { pool.DisarmQueuedEvent(); }
  bool HasReadyFrame() { return pool.HasReady(); }
  // When the newest scaled frame became ready (-1 for none).
  int64_t LatestFrameTime() { return pool.LatestReadyTime(); }

  using OutputFormat = kb::source::OutputFormat;
  OutputFormat GetOutputFormat();
  using Margins = CFrameReader::Margins;
  Margins GetMargins() { return reader.GetMargins(); }
  CFrameReader& Reader() { return reader; }
  // The reader's poll interval for a frame duration (milliseconds).
  static DWORD PollInterval(REFERENCE_TIME duration) { return kb::source::PollInterval(duration); }
  // Letterbox margins of an input frame in an output frame.
  static void ComputeMargins(int inputWidth, int inputHeight, int outputWidth, int outputHeight, int* marginX,
                             int* marginY) {
    kb::source::ComputeMargins(inputWidth, inputHeight, outputWidth, outputHeight, marginX, marginY);
  }

 private:
  CVCameraSource(LPUNKNOWN pUnk, HRESULT* phr);
  // A frame of the pool into a sample along the path's step.
  HRESULT WriteFrame(const CBuffer& frame, const kb::source::OutputPath& path, const OutputFormat& f, BYTE* out);

  struct ClockReleaser {
    void operator()(CCAMClock* c) const { c->NonDelegatingRelease(); }
  };

  std::unique_ptr<CVCameraSourcePin> outputPin;
  kb::UniqueHandle stopEvent;  // ends the scaler thread; Stop sets it and wakes the reader
  CCritSec formatLock;
  OutputFormat format;  // under formatLock
  std::atomic<int> formatFixed{0};
  CCAMClock* refClock = nullptr;  // one non-delegating reference held
  std::unique_ptr<CCAMClock, ClockReleaser> clockHold;
  CScaledFramePool pool;
  CFrameReader reader;
  std::atomic<uint16_t> channelCode{KR_DEFAULT_CHANNEL_CODE};
  std::atomic<int> filterState{State_Stopped};
  // The graph's clock and start time of the current run: none unless running under a clock.
  CCritSec runLock;
  Microsoft::WRL::ComPtr<IReferenceClock> runClock;  // under runLock
  REFERENCE_TIME runStart = 0;                       // under runLock
  void NoteRunClock(bool running);  // with the state lock held
  FrameTiming lastDelivery;
  std::atomic<uint64_t> samplesFilled{0};
  std::atomic<uint64_t> samplesWrittenAtRead{0};
};
