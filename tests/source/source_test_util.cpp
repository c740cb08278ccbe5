/*
 * Builds the DirectShow graphs that the source tests run and collects what arrives in them.
 * GrabberGraph puts the filter from CreateSource in front of a Sample Grabber whose callback is
 * its Recorder; RendererGraph joins the same source to a test renderer. SampleCB appends to the
 * Recorder's list during delivery while the test polls the list through WaitFor, Count or
 * Snapshot, so one mutex guards both sides. Build has to succeed before the graph is connected,
 * configured or run, and both destructors stop the graph while its members still exist.
 */
#include "source_test_util.h"

#include <gtest/gtest.h>

#include <cstring>

#include "dshow_test_support.h"
#include "kb/base/video_format.h"
#include "sink_test_util.h"

namespace sourcetest {

// The multithreaded apartment every source test program runs in comes with the sink's test
// utilities, which each of them links.

HRESULT CreateSource(ComPtr<IBaseFilter>& filter, CVCameraSource** source) {
  HRESULT hr = S_OK;
  CUnknown* object = CVCameraSource::CreateInstance(nullptr, &hr);
  if (object == nullptr) return FAILED(hr) ? hr : E_FAIL;
  if (FAILED(hr)) {
    // A new CUnknown starts with a reference count of zero, so until the query below succeeds
    // there is no reference to release and the object is deleted directly.
    delete object;
    return hr;
  }
  hr = object->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(filter.ReleaseAndGetAddressOf()));
  if (FAILED(hr)) {
    delete object;
    return hr;
  }
  // This pointer carries no reference; it stays valid only while the caller's filter reference, or
  // another one, is held.
  if (source != nullptr) *source = static_cast<CVCameraSource*>(object);
  return S_OK;
}

// Takes the first pin enumerated without checking its direction. GrabberGraph::Connect relies on
// that to get the Null Renderer's input. The pointer returned is borrowed.
IPin* OutputPin(IBaseFilter* filter) {
  ComPtr<IEnumPins> pins;
  if (FAILED(filter->EnumPins(&pins))) return nullptr;
  IPin* pin = nullptr;
  ULONG n = 0;
  if (pins->Next(1, &pin, &n) != S_OK) return nullptr;
  pin->Release();  // the filter keeps its pin alive
  return pin;
}

CMediaType VideoType(const GUID& subtype, LONG width, LONG height, WORD bitCount, DWORD compression,
                     REFERENCE_TIME avgTimePerFrame) {
  CMediaType mt;
  EXPECT_EQ(kb::BuildVideoInfoType(mt, subtype, width, height, bitCount, compression, avgTimePerFrame), S_OK);
  return mt;
}

STDMETHODIMP Recorder::QueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IUnknown || riid == IID_ISampleGrabberCB) {
    *ppv = static_cast<ISampleGrabberCB*>(this);
    // No AddRef is needed: the counts are constants, and the Recorder lives as long as the object
    // that contains it.
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP Recorder::SampleCB(double, IMediaSample* sample) {
  Received r;
  r.timeResult = sample->GetTime(&r.start, &r.stop);
  if (streamTimeOf != nullptr) {
    CRefTime t;
    // Read before the lock and the frame comparison, so that neither delays the noted arrival.
    r.arrivalResult = streamTimeOf->StreamTime(t);
    r.arrival = t;
  }
  r.length = sample->GetActualDataLength();
  r.sync = sample->IsSyncPoint() == S_OK;
  BYTE* data = nullptr;
  const bool readable = SUCCEEDED(sample->GetPointer(&data)) && data != nullptr && r.length > 0;
  std::lock_guard<std::mutex> guard(lock_);
  if (!frames_.empty()) {
    // Stops at the first equal frame, so of duplicate frames the lowest index is reported. A
    // sample of another length matches none.
    for (size_t i = 0; readable && r.matched < 0 && i < frames_.size(); ++i) {
      const std::vector<BYTE>& f = frames_[i];
      if (f.size() == static_cast<size_t>(r.length) && std::memcmp(f.data(), data, f.size()) == 0) {
        r.matched = static_cast<int>(i);
      }
    }
  } else if (keepBytes && readable) {
    // Copied because the sample's buffer can be reused once the callback has returned.
    r.bytes.assign(data, data + r.length);
  }
  samples_.push_back(std::move(r));
  return S_OK;
}

// An empty list switches SampleCB back to keeping bytes; samples already recorded stay as they
// are.
void Recorder::CompareWith(std::vector<std::vector<BYTE>> frames) {
  std::lock_guard<std::mutex> guard(lock_);
  frames_ = std::move(frames);
}

size_t Recorder::Count() {
  std::lock_guard<std::mutex> guard(lock_);
  return samples_.size();
}

// The index counts from zero, so WaitFor(Count(), s) waits for the next sample: with 5 recorded it
// waits for index 5, the sixth.
bool Recorder::WaitFor(size_t i, Received& out, DWORD timeoutMs) {
  const DWORD begin = GetTickCount();
  for (;;) {
    {
      // The lock ends with this block, before the sleep; held across it, it would stall SampleCB.
      std::lock_guard<std::mutex> guard(lock_);
      if (samples_.size() > i) {
        out = samples_[i];
        return true;
      }
    }
    // Unsigned subtraction survives the tick counter's wrap: from 0xFFFFFFF0 to 0x10 gives 0x20,
    // 32 ms.
    if (GetTickCount() - begin > timeoutMs) return false;
    Sleep(5);
  }
}

std::vector<Received> Recorder::Snapshot() {
  std::lock_guard<std::mutex> guard(lock_);
  return samples_;
}

HRESULT GrabberGraph::Build(WORD code, bool connect) {
  HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&graph));
  if (FAILED(hr)) return hr;
  graph.As(&control);
  graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(events.GetAddressOf()));
  hr = CreateSource(source, &camera);
  if (FAILED(hr)) return hr;
  ComPtr<IKRVirtualCamera> kr;
  hr = source.As(&kr);
  if (FAILED(hr)) return hr;
  kr->SetChannelCode(code);
  hr = graph->AddFilter(source.Get(), L"camera");
  if (FAILED(hr)) return hr;
  hr = CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&grabber));
  if (FAILED(hr)) return hr;
  ComPtr<ISampleGrabber> sg;
  hr = grabber.As(&sg);
  if (FAILED(hr)) return hr;
  // Method 0 selects SampleCB, which gets the sample itself with its times and sync flag.
  sg->SetCallback(&recorder, 0);
  hr = graph->AddFilter(grabber.Get(), L"grabber");
  if (FAILED(hr)) return hr;
  hr = CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&null));
  if (FAILED(hr)) return hr;
  hr = graph->AddFilter(null.Get(), L"null");
  if (FAILED(hr)) return hr;
  // With connect false a test can set a format through Config() before calling Connect itself.
  return connect ? Connect() : S_OK;
}

HRESULT GrabberGraph::WithoutGraphClock() {
  ComPtr<IMediaFilter> media;
  const HRESULT hr = graph.As(&media);
  // An explicit null keeps the graph from choosing a default clock when it runs.
  return FAILED(hr) ? hr : media->SetSyncSource(nullptr);
}

HRESULT GrabberGraph::Connect() {
  IPin* grabIn = nullptr;
  IPin* grabOut = nullptr;
  ComPtr<IEnumPins> pins;
  grabber->EnumPins(&pins);
  IPin* pin = nullptr;
  while (pins->Next(1, &pin, nullptr) == S_OK) {
    PIN_DIRECTION dir;
    pin->QueryDirection(&dir);
    (dir == PINDIR_INPUT ? grabIn : grabOut) = pin;
    // Both pointers remain usable after this because the grabber, held by the graph object, owns
    // its pins.
    pin->Release();
  }
  // ConnectDirect puts no filter in between, so the grabber sees exactly what the source delivers.
  HRESULT hr = graph->ConnectDirect(SourcePin(), grabIn, nullptr);
  if (FAILED(hr)) return hr;
  return graph->Connect(grabOut, OutputPin(null.Get()));
}

// The interface is queried once and cached; the caller gets a borrowed pointer.
IAMStreamConfig* GrabberGraph::Config() {
  if (!config_) SourcePin()->QueryInterface(IID_PPV_ARGS(&config_));
  return config_.Get();
}

std::vector<long> GrabberGraph::DrainEvents() {
  std::vector<long> codes;
  long code = 0;
  LONG_PTR p1 = 0, p2 = 0;
  // A timeout of 0 ends the loop as soon as the queue is empty.
  while (events && events->GetEvent(&code, &p1, &p2, 0) == S_OK) {
    codes.push_back(code);
    events->FreeEventParams(code, p1, p2);
  }
  return codes;
}

GrabberGraph::~GrabberGraph() {
  // Ends delivery before the recorder, which is destroyed ahead of the grabber and the graph, goes
  // away.
  if (control) control->Stop();
  config_.Reset();
}

// A failed ASSERT returns from this function only, so a caller that must not go on has to check
// for the fatal failure itself.
void RendererGraph::Build(long bufferSize) {
  ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&graph)), S_OK);
  ASSERT_EQ(graph.As(&control), S_OK);
  ASSERT_EQ(graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(events.GetAddressOf())), S_OK);
  ASSERT_EQ(CreateSource(source, &camera), S_OK);
  ComPtr<IKRVirtualCamera> kr;
  ASSERT_EQ(source->QueryInterface(IID_IKRVirtualCamera, reinterpret_cast<void**>(kr.GetAddressOf())), S_OK);
  code = sinktest::UniqueChannelCode();
  kr->SetChannelCode(code);
  ASSERT_EQ(CTypeSwitchRenderer::Create(bufferSize, &rendererFilter, &renderer), S_OK);
  ASSERT_EQ(graph->AddFilter(source.Get(), L"camera"), S_OK);
  ASSERT_EQ(graph->AddFilter(rendererFilter.Get(), L"renderer"), S_OK);
  ASSERT_EQ(OutputPin(source.Get())->QueryInterface(IID_PPV_ARGS(&config)), S_OK);
}

void RendererGraph::Connect(CMediaType mt) {
  ASSERT_EQ(config->SetFormat(&mt), S_OK);
  ASSERT_EQ(graph->ConnectDirect(OutputPin(source.Get()), renderer->InputPin(), nullptr), S_OK);
}

void RendererGraph::WithoutGraphClock() {
  ComPtr<IMediaFilter> media;
  ASSERT_EQ(graph.As(&media), S_OK);
  ASSERT_EQ(media->SetSyncSource(nullptr), S_OK);
}

bool RendererGraph::WaitForAbort(HRESULT reason) {
  bool aborted = false;
  for (int i = 0; i < 200 && !aborted; ++i) {
    long code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    // Other events are consumed and freed too, each using up one of the 200 tries; with no events
    // at all the wait lasts about 10 s.
    if (events->GetEvent(&code, &p1, &p2, 50) == S_OK) {
      aborted = code == EC_ERRORABORT && static_cast<HRESULT>(p1) == reason;
      events->FreeEventParams(code, p1, p2);
    }
  }
  return aborted;
}

bool RendererGraph::WaitForCount(size_t n) {
  for (int i = 0; i < 1000 && renderer->Count() < n; ++i) Sleep(10);
  return renderer->Count() >= n;
}

RendererGraph::~RendererGraph() {
  if (renderer != nullptr) renderer->ReleaseAll();
  if (control) control->Stop();
}

}  // namespace sourcetest
