// CVCameraSource: the reader side of the bridge. A live source whose one output pin "Capture"
// delivers the writer's frames, scaled and converted into the format negotiated on the pin, one
// sample per output frame period; black frames while there is no writer.
//
// Threads: the reader (this object's CAMThread) does all bridge work and fills the latest-frame
// store; the scaler brings each stored frame to the output size into the pool; the pin's
// streaming thread takes the newest scaled frame into each sample (FillSample).
#pragma once

#include <windows.h>
#include <dshow.h>
#include <ocidl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "kb/base/streams.h"
#include "kb/bridge/shared_memory.h"
#include "kb/convert/convert.h"
#include "kb/control/kr_virtual_camera.h"
#include "kb/source/buffer.h"
#include "kb/source/cam_clock.h"

class CVCameraSourcePin;

class CVCameraSource : public CSource,
                       public CAMThread,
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
  // The base Run; only notes the state.
  STDMETHODIMP Run(REFERENCE_TIME tStart) override;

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

  // The delivery step: the newest scaled frame into the sample, in the output layout.
  HRESULT FillSample(IMediaSample* sample);

  REFERENCE_TIME FrameDuration();
  bool FormatFixed() const { return formatFixed.load(); }
  void SetFormatFixed(bool value) { formatFixed.store(value ? 1 : 0); }
  // Paused or running. Kept beside the filter state so that the streaming thread can read it
  // without the filter lock, which Inactive holds while it waits for that thread.
  bool FilterActive() const { return filterState.load() != State_Stopped; }
  bool FilterPaused() const { return filterState.load() == State_Paused; }
  CCAMClock* Clock() const { return refClock; }

  // What the tests look at.
  struct OutputFormat {
    REFERENCE_TIME frameDuration;
    int outputWidth, outputHeight, rowPixels, rowBytes, topDown, yuvOutput;
    kb::convert::FrameConverter converter;
  };
  OutputFormat GetOutputFormat();
  struct Margins {
    int marginX, marginY, inputWidth, inputHeight;
  };
  Margins GetMargins();
  // The reader's poll interval for a frame duration (milliseconds).
  static DWORD PollInterval(REFERENCE_TIME duration);
  // Letterbox margins of an input frame in an output frame.
  static void ComputeMargins(int inputWidth, int inputHeight, int outputWidth, int outputHeight, int* marginX,
                             int* marginY);

 protected:
  DWORD ThreadProc() override;

 private:
  CVCameraSource(LPUNKNOWN pUnk, HRESULT* phr);

  struct HandleCloser {
    void operator()(HANDLE h) const { CloseHandle(h); }
  };
  using UniqueHandle = std::unique_ptr<void, HandleCloser>;
  struct ClockReleaser {
    void operator()(CCAMClock* c) const { c->NonDelegatingRelease(); }
  };
  using BufferList = std::vector<std::unique_ptr<CBuffer>>;

  static DWORD WINAPI ScalerThreadProc(LPVOID param);
  void ScaleLatestFrame();
  void ClearCurrentBuffer();
  void BlankPool();
  // The writer has stopped and left: black from the frames still waiting on.
  void BlankAfterWriter();
  // Opens the bridge and takes the writer's size; false when it is not there (or unusable).
  bool OpenBridge(DWORD* pollInterval);
  void ReadFrame();
  void DeletePool();

  std::unique_ptr<CVCameraSourcePin> outputPin;
  UniqueHandle stopEvent;
  UniqueHandle frameEvent;
  wchar_t streamName[KR_STREAM_NAME_UNITS] = {};
  CSharedMemory bridge;
  kb::convert::FrameConverter converter = nullptr;
  REFERENCE_TIME frameDuration = 500000;
  int yuvOutput = 0;
  std::atomic<int> formatFixed{0};
  CCAMClock* refClock = nullptr;  // one non-delegating reference held
  std::unique_ptr<CCAMClock, ClockReleaser> clockHold;
  int outputWidth = 0;
  int outputHeight = 0;
  int rowPixels = 0;
  int topDown = 1;
  CCritSec formatLock;
  CCritSec frameLock;
  std::unique_ptr<CBuffer> currentBuffer;
  BufferList freeBuffers;
  BufferList readyBuffers;
  // Counts the black fills (under formatLock): a frame the scaler began before one is not queued.
  uint32_t blankGeneration = 0;
  int marginX = 0;
  int marginY = 0;
  std::vector<uint8_t> latestFrame;
  int inputWidth = 0;
  int inputHeight = 0;
  int rowBytes = 0;
  UniqueHandle scalerThread;
  std::atomic<uint16_t> channelCode{KR_DEFAULT_CHANNEL_CODE};
  std::atomic<int> filterState{State_Stopped};
  // Bytes of one input frame in the bridge block (checked at open against the block size).
  size_t inputFrameBytes = 0;
};
