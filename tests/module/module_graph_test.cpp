// A graph built from the registered module, as an application builds one: the sink comes from
// COM, our push source feeds it in Wine's filter graph, and a reader endpoint in another process
// receives the frame.
#include <windows.h>
#include <dshow.h>
#include <wrl/client.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "child_process.h"
#include "kb/bridge/shared_memory.h"
#include "kb/module/kr_virtual_camera.h"
#include "registry_probe.h"
#include "test_push_source.h"

using Microsoft::WRL::ComPtr;
using namespace modtest;

namespace {

constexpr LONG kWidth = 64;
constexpr LONG kHeight = 48;
constexpr long kFrameBytes = kWidth * kHeight * 2;

CMediaType Yuy2Type() {
  CMediaType mt;
  mt.majortype = MEDIATYPE_Video;
  mt.subtype = MEDIASUBTYPE_YUY2;
  mt.formattype = FORMAT_VideoInfo;
  mt.bFixedSizeSamples = TRUE;
  mt.lSampleSize = kFrameBytes;
  VIDEOINFOHEADER vih = {};
  vih.AvgTimePerFrame = 333333;
  vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  vih.bmiHeader.biWidth = kWidth;
  vih.bmiHeader.biHeight = kHeight;
  vih.bmiHeader.biPlanes = 1;
  vih.bmiHeader.biBitCount = 16;
  vih.bmiHeader.biCompression = MAKEFOURCC('Y', 'U', 'Y', '2');
  vih.bmiHeader.biSizeImage = kFrameBytes;
  mt.SetFormat(reinterpret_cast<BYTE*>(&vih), sizeof(vih));
  return mt;
}

uint32_t Fnv1a(const BYTE* p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

// A private-use code no other test process picks at the same time.
WORD UniqueCode() {
  const std::wstring name = kb::test::UniqueName(L"modgraph");
  uint32_t h = Fnv1a(reinterpret_cast<const BYTE*>(name.data()), name.size() * sizeof(wchar_t));
  return static_cast<WORD>(0xE000u + h % 0x1800u);
}

std::wstring BridgeName(WORD code) {
  std::wstring name(KR_STREAM_NAME);
  name[0] = static_cast<wchar_t>(code);
  return name;
}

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

TEST(ModuleGraphTest, RegisteredSinkCarriesAFrameToAReaderInAnotherProcess) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  const std::wstring path = ExeDir() + kModuleFile;
  ASSERT_EQ(RunProcess(L"regsvr32.exe /s \"" + path + L"\""), 0u);
  int childResult = -1;
  {
    ComPtr<IGraphBuilder> graph;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                               reinterpret_cast<void**>(graph.GetAddressOf())),
              S_OK);
    ComPtr<IMediaFilter> mediaFilter;
    ASSERT_EQ(graph.As(&mediaFilter), S_OK);
    ASSERT_EQ(mediaFilter->SetSyncSource(nullptr), S_OK);  // render each sample as it comes
    ComPtr<IBaseFilter> sink;
    ASSERT_EQ(CoCreateInstance(CLSID_VCameraSink, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               reinterpret_cast<void**>(sink.GetAddressOf())),
              S_OK);
    ComPtr<IKRVirtualCamera> camera;
    ASSERT_EQ(sink.As(&camera), S_OK);
    const WORD code = UniqueCode();
    ASSERT_EQ(camera->SetChannelCode(code), S_OK);
    ComPtr<IBaseFilter> sourceFilter;
    CTestPushSource* source = nullptr;
    ASSERT_EQ(CTestPushSource::Create(Yuy2Type(), kFrameBytes, &sourceFilter, &source), S_OK);
    ASSERT_EQ(graph->AddFilter(sourceFilter.Get(), L"source"), S_OK);
    ASSERT_EQ(graph->AddFilter(sink.Get(), L"bridge sink"), S_OK);
    ComPtr<IPin> in;
    ASSERT_EQ(sink->FindPin(L"In", in.GetAddressOf()), S_OK);
    ASSERT_EQ(graph->ConnectDirect(source->OutputPin(), in.Get(), nullptr), S_OK);
    ComPtr<IMediaControl> control;
    ASSERT_EQ(graph.As(&control), S_OK);
    ASSERT_TRUE(SUCCEEDED(control->Run()));

    std::vector<BYTE> frame(kFrameBytes);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<BYTE>(i * 7 + (i >> 8));
    auto child = kb::test::ChildProcess::Spawn(
        "reader", {std::to_string(code), std::to_string(Fnv1a(frame.data(), frame.size()))});
    ASSERT_NE(child, nullptr);
    // Keep publishing until the reader has what it waits for: it may attach after any frame.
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
    EXPECT_TRUE(SUCCEEDED(control->Stop()));
    graph->RemoveFilter(sourceFilter.Get());
    graph->RemoveFilter(sink.Get());
  }
  EXPECT_EQ(childResult, 0) << "2: no bridge, 3: wrong format, 4: frame never arrived";
  EXPECT_EQ(RunProcess(L"regsvr32.exe /u /s \"" + path + L"\""), 0u);
  CoUninitialize();
}

}  // namespace
