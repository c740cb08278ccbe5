// Helpers of the source tests: the filter made as its class factory makes it, video types, a
// graph of the source, Wine's Sample Grabber and Null Renderer that records every sample, and a
// graph of the source feeding our test renderer.
#pragma once

#include <windows.h>
#include <dshow.h>
#include <qedit.h>
#include <wrl/client.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "kb/base/video_format.h"
#include "kb/source/vcamera_source.h"
#include "kb/source/vcamera_source_pin.h"
#include "type_switch_renderer.h"

using Microsoft::WRL::ComPtr;

namespace sourcetest {

constexpr DWORD kFourccYUY2 = kb::FOURCC_YUY2;
constexpr DWORD kFourccYV12 = kb::FOURCC_YV12;

// The source holding one reference through its IBaseFilter.
HRESULT CreateSource(ComPtr<IBaseFilter>& filter, CVCameraSource** source);
IPin* OutputPin(IBaseFilter* filter);

// A video type with a VIDEOINFOHEADER; height as biHeight (negative: top-down).
CMediaType VideoType(const GUID& subtype, LONG width, LONG height, WORD bitCount, DWORD compression,
                     REFERENCE_TIME avgTimePerFrame = 333333);

struct Received {
  REFERENCE_TIME start = 0, stop = 0;
  HRESULT timeResult = E_FAIL;
  // With Recorder::streamTimeOf: that filter's stream time on the graph's clock at arrival.
  REFERENCE_TIME arrival = 0;
  HRESULT arrivalResult = E_FAIL;
  long length = 0;
  BOOL sync = FALSE;
  std::vector<BYTE> bytes;
  int matched = -1;  // with Recorder::CompareWith: the frame the bytes equal, -1 for none
};

class Recorder : public ISampleGrabberCB {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP SampleCB(double, IMediaSample* sample) override;
  STDMETHODIMP BufferCB(double, BYTE*, long) override { return E_NOTIMPL; }

  size_t Count();
  // A copy of sample i; false when it has not come within timeoutMs.
  bool WaitFor(size_t i, Received& out, DWORD timeoutMs = 10000);
  std::vector<Received> Snapshot();
  bool keepBytes = true;
  // When set, each sample notes this filter's stream time at its arrival.
  CBaseFilter* streamTimeOf = nullptr;
  // From now on each sample's bytes are compared with these frames instead of kept (long runs).
  void CompareWith(std::vector<std::vector<BYTE>> frames);

 private:
  std::mutex lock_;
  std::vector<std::vector<BYTE>> frames_;
  std::vector<Received> samples_;
};

// source -> Sample Grabber -> Null Renderer in Wine's filter graph manager.
struct GrabberGraph {
  ComPtr<IGraphBuilder> graph;
  ComPtr<IMediaControl> control;
  ComPtr<IMediaEvent> events;
  ComPtr<IBaseFilter> source;
  CVCameraSource* camera = nullptr;
  ComPtr<IBaseFilter> grabber;
  ComPtr<IBaseFilter> null;
  Recorder recorder;

  // Builds the graph with the source; connects it when connect is set.
  HRESULT Build(WORD code, bool connect = true);
  HRESULT Connect();
  // The graph runs without a reference clock: the stamps are the pacing clock's alone.
  HRESULT WithoutGraphClock();
  IPin* SourcePin() { return OutputPin(source.Get()); }
  IAMStreamConfig* Config();
  // The event codes the graph reported so far.
  std::vector<long> DrainEvents();
  ~GrabberGraph();

 private:
  ComPtr<IAMStreamConfig> config_;
};

// source -> our type-switching renderer in Wine's filter graph manager, the source on a channel
// of its own (code).
struct RendererGraph {
  ComPtr<IGraphBuilder> graph;
  ComPtr<IMediaControl> control;
  ComPtr<IMediaEvent> events;
  ComPtr<IBaseFilter> source;
  CVCameraSource* camera = nullptr;
  ComPtr<IBaseFilter> rendererFilter;
  CTypeSwitchRenderer* renderer = nullptr;
  ComPtr<IAMStreamConfig> config;
  WORD code = 0;

  // Both filters in the graph, not connected; bufferSize as CTypeSwitchRenderer::Create takes it.
  void Build(long bufferSize);
  // Sets the format, then connects the pins directly.
  void Connect(CMediaType mt);
  // The graph runs without a reference clock: the stamps are the pacing clock's alone.
  void WithoutGraphClock();
  // Whether the graph reports EC_ERRORABORT for this reason within 200 waits for an event.
  bool WaitForAbort(HRESULT reason);
  // Waits until the renderer has been given n samples (false after about 10 s).
  bool WaitForCount(size_t n);
  // Lets every held sample go, so that the graph can stop.
  ~RendererGraph();
};

}  // namespace sourcetest
