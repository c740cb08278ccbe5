// Graphs built from the registered module, as applications build them: the sink comes from COM
// and our push source feeds it in Wine's filter graph; in another process a reader endpoint, or
// the registered camera source in a graph of its own, receives the frame.
#include <windows.h>
#include <dshow.h>
#include <wrl/client.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <qedit.h>

#include <atomic>

#include "channel_codes.h"
#include "child_process.h"
#include "dshow_test_support.h"
#include "kb/base/video_format.h"
#include "kb/bridge/shared_memory.h"
#include "kb/control/kr_virtual_camera.h"
#include "registry_probe.h"
#include "test_push_source.h"

using Microsoft::WRL::ComPtr;
using namespace modtest;
using kb::test::FindPin;

namespace {

constexpr LONG kWidth = 64;
constexpr LONG kHeight = 48;
constexpr long kFrameBytes = kWidth * kHeight * 2;

CMediaType Yuy2Type() {
  CMediaType mt;
  EXPECT_EQ(kb::BuildVideoInfoType(mt, MEDIASUBTYPE_YUY2, kWidth, kHeight, 16, kb::FOURCC_YUY2, 333333), S_OK);
  return mt;
}

uint32_t Fnv1a(const BYTE* p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

// A private-use code no other test process holds at the same time.
WORD UniqueCode() { return kb::test::UniqueChannelCode(); }

using kb::control::BridgeName;

// Reader: opens the bridge of the code (args: code, expected hash), checks the published format
// and waits for a frame with the expected bytes. Exit 0: received; 2: no bridge; 3: wrong format;
// 4: no such frame.
KB_CHILD_ROLE("reader") {
  const WORD code = static_cast<WORD>(std::stoul(args.at(0)));
  const uint32_t expected = static_cast<uint32_t>(std::stoul(args.at(1)));
  const std::wstring name = BridgeName(code);
  CSharedMemory reader;
  HRESULT hr = E_FAIL;
  for (int i = 0; i < 500 && FAILED(hr = reader.OpenExisting(name.c_str())); ++i) Sleep(10);
  if (FAILED(hr)) return 2;
  BridgeMediaType* mt = nullptr;
  if (FAILED(reader.GetMediaType(&mt))) return 3;
  bool formatOk = mt->cbFormat >= sizeof(VIDEOINFOHEADER) && IsEqualGUID(mt->subtype, MEDIASUBTYPE_YUY2);
  if (formatOk) {
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
    formatOk = vih->bmiHeader.biWidth == kWidth && vih->bmiHeader.biHeight == kHeight;
  }
  BridgeDeleteMediaType(mt);
  if (!formatOk || reader.GetStreamCount() != 3 || reader.GetStreamSize() != kFrameBytes) return 3;
  for (int i = 0; i < 1000; ++i) {
    CSharedStream* stream = nullptr;
    if (SUCCEEDED(reader.AcquireReadStream(&stream, ACQUIRE_NOWAIT))) {
      BYTE* data = nullptr;
      const bool match = SUCCEEDED(stream->GetPointer(&data)) && stream->GetActualDataLength() == kFrameBytes &&
                         Fnv1a(data, kFrameBytes) == expected;
      stream->Release();
      if (match) return 0;
    }
    Sleep(10);
  }
  return 4;
}

// Keeps the first four bytes at the middle of each delivered YUY2 frame.
class MiddlePixel : public ISampleGrabberCB {
 public:
  explicit MiddlePixel(long offset) : offset_(offset) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_ISampleGrabberCB) {
      *ppv = static_cast<ISampleGrabberCB*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP SampleCB(double, IMediaSample* sample) override {
    BYTE* p = nullptr;
    if (SUCCEEDED(sample->GetPointer(&p)) && sample->GetActualDataLength() >= offset_ + 4) {
      uint32_t v = 0;
      memcpy(&v, p + offset_, 4);
      last.store(v);
      samples++;
    }
    return S_OK;
  }
  STDMETHODIMP BufferCB(double, BYTE*, long) override { return S_OK; }

  std::atomic<uint32_t> last{0};
  std::atomic<long> samples{0};

 private:
  const long offset_;
};

// Camera: the registered source in a graph with Wine's Sample Grabber and Null Renderer (args:
// code, expected middle pixel). Exit 0: the pixel arrived; 2: a filter could not be made; 3: the
// graph did not connect or run; 4: the pixel never came.
KB_CHILD_ROLE("camera") {
  const WORD code = static_cast<WORD>(std::stoul(args.at(0)));
  const uint32_t expected = static_cast<uint32_t>(std::stoul(args.at(1)));
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 2;
  int result = 4;
  {
    // The default output: YUY2 1024 x 768; the middle pixel pair of its middle row.
    MiddlePixel middle((384 * 1024 + 512) * 2);
    ComPtr<IGraphBuilder> graph;
    ComPtr<IBaseFilter> camera, grabber, null;
    ComPtr<IKRVirtualCamera> control;
    ComPtr<ISampleGrabber> sg;
    if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                reinterpret_cast<void**>(graph.GetAddressOf()))) ||
        FAILED(CoCreateInstance(CLSID_VCameraSource, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                reinterpret_cast<void**>(camera.GetAddressOf()))) ||
        FAILED(CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                reinterpret_cast<void**>(grabber.GetAddressOf()))) ||
        FAILED(CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                reinterpret_cast<void**>(null.GetAddressOf()))) ||
        FAILED(camera.As(&control)) || FAILED(grabber.As(&sg)))
      return 2;
    control->SetChannelCode(code);
    sg->SetCallback(&middle, 0);
    ComPtr<IMediaControl> run;
    if (FAILED(graph->AddFilter(camera.Get(), L"camera")) || FAILED(graph->AddFilter(grabber.Get(), L"grabber")) ||
        FAILED(graph->AddFilter(null.Get(), L"null")) ||
        FAILED(graph->ConnectDirect(FindPin(camera.Get(), PINDIR_OUTPUT).Get(), FindPin(grabber.Get(), PINDIR_INPUT).Get(),
                                    nullptr)) ||
        FAILED(graph->ConnectDirect(FindPin(grabber.Get(), PINDIR_OUTPUT).Get(), FindPin(null.Get(), PINDIR_INPUT).Get(),
                                    nullptr)) ||
        FAILED(graph.As(&run)) || FAILED(run->Run()))
      return 3;
    for (int i = 0; i < 1000; ++i) {
      if (middle.samples.load() > 0 && middle.last.load() == expected) {
        result = 0;
        break;
      }
      Sleep(10);
    }
    run->Stop();
    sg->SetCallback(nullptr, 0);
    graph->RemoveFilter(camera.Get());
    graph->RemoveFilter(grabber.Get());
    graph->RemoveFilter(null.Get());
  }
  CoUninitialize();
  return result;
}

// The registered sink fed by our push source with one frame, again and again, until the child
// playing role (given the channel code and expected) ends; the child's exit code.
int PublishUntilChildEnds(const std::vector<BYTE>& frame, const std::string& role, const std::string& expected) {
  int childResult = -1;
  ComPtr<IGraphBuilder> graph;
  EXPECT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                             reinterpret_cast<void**>(graph.GetAddressOf())),
            S_OK);
  if (!graph) return childResult;
  ComPtr<IMediaFilter> mediaFilter;
  EXPECT_EQ(graph.As(&mediaFilter), S_OK);
  EXPECT_EQ(mediaFilter->SetSyncSource(nullptr), S_OK);  // render each sample as it comes
  ComPtr<IBaseFilter> sink;
  EXPECT_EQ(CoCreateInstance(CLSID_VCameraSink, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             reinterpret_cast<void**>(sink.GetAddressOf())),
            S_OK);
  if (!sink) return childResult;
  ComPtr<IKRVirtualCamera> camera;
  EXPECT_EQ(sink.As(&camera), S_OK);
  const WORD code = UniqueCode();
  EXPECT_EQ(camera->SetChannelCode(code), S_OK);
  ComPtr<IBaseFilter> sourceFilter;
  CTestPushSource* source = nullptr;
  EXPECT_EQ(CTestPushSource::Create(Yuy2Type(), kFrameBytes, &sourceFilter, &source), S_OK);
  if (source == nullptr) return childResult;
  EXPECT_EQ(graph->AddFilter(sourceFilter.Get(), L"source"), S_OK);
  EXPECT_EQ(graph->AddFilter(sink.Get(), L"bridge sink"), S_OK);
  ComPtr<IPin> in;
  EXPECT_EQ(sink->FindPin(L"In", in.GetAddressOf()), S_OK);
  EXPECT_EQ(graph->ConnectDirect(source->OutputPin(), in.Get(), nullptr), S_OK);
  ComPtr<IMediaControl> control;
  EXPECT_EQ(graph.As(&control), S_OK);
  EXPECT_TRUE(SUCCEEDED(control->Run()));

  auto child = kb::test::ChildProcess::Spawn(role, {std::to_string(code), expected});
  EXPECT_NE(child, nullptr);
  if (child != nullptr) {
    // It may attach after any frame.
    REFERENCE_TIME t = 0;
    for (int i = 0; i < 1500 && (childResult = child->Wait(0)) == -1; ++i) {
      PushedSample sample;
      sample.data = frame.data();
      sample.size = kFrameBytes;
      sample.start = t;
      sample.stop = t + 333333;
      t += 333333;
      EXPECT_EQ(source->Push(sample), S_OK);
      Sleep(10);
    }
    if (childResult == -1) child->Kill();
  }
  EXPECT_TRUE(SUCCEEDED(control->Stop()));
  graph->RemoveFilter(sourceFilter.Get());
  graph->RemoveFilter(sink.Get());
  return childResult;
}

TEST(ModuleGraphTest, RegisteredSinkFeedsTheRegisteredCameraInAnotherProcess) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  const std::wstring path = ExeDir() + MODULE_FILE_NAME;
  ASSERT_EQ(RunProcess(L"regsvr32.exe /s \"" + path + L"\""), 0u);
  // One colour over the whole frame: scaled and mirrored it stays the same pixel pair, far from
  // the black the camera shows without a writer.
  std::vector<BYTE> frame(kFrameBytes);
  const BYTE pair[4] = {200, 90, 200, 160};
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = pair[i % 4];
  uint32_t expected = 0;
  memcpy(&expected, pair, 4);
  EXPECT_EQ(PublishUntilChildEnds(frame, "camera", std::to_string(expected)), 0)
      << "2: a filter could not be made, 3: the camera graph failed, 4: the frame never arrived";
  EXPECT_EQ(RunProcess(L"regsvr32.exe /u /s \"" + path + L"\""), 0u);
  CoUninitialize();
}

TEST(ModuleGraphTest, RegisteredSinkCarriesAFrameToAReaderInAnotherProcess) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  const std::wstring path = ExeDir() + MODULE_FILE_NAME;
  ASSERT_EQ(RunProcess(L"regsvr32.exe /s \"" + path + L"\""), 0u);
  std::vector<BYTE> frame(kFrameBytes);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<BYTE>(i * 7 + (i >> 8));
  EXPECT_EQ(PublishUntilChildEnds(frame, "reader", std::to_string(Fnv1a(frame.data(), frame.size()))), 0)
      << "2: no bridge, 3: wrong format, 4: frame never arrived";
  EXPECT_EQ(RunProcess(L"regsvr32.exe /u /s \"" + path + L"\""), 0u);
  CoUninitialize();
}

}  // namespace
