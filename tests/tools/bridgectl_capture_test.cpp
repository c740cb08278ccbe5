// bridgectl capture as a user runs it: the camera source in the tool's own graph picks up what
// `bridgectl send` publishes in another process and writes it as a PNG of the requested size.
#include <windows.h>
#include <wincodec.h>
#include <wrl/client.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tool_process.h"

using Microsoft::WRL::ComPtr;
using namespace tooltest;

namespace {

struct Image {
  UINT width = 0;
  UINT height = 0;
  std::vector<BYTE> bgr;  // top row first, 3 bytes a pixel, no padding
  const BYTE* At(UINT x, UINT y) const { return bgr.data() + (static_cast<size_t>(y) * width + x) * 3; }
};

// Decodes a PNG with WIC into 24-bit BGR.
HRESULT ReadPng(const std::wstring& path, Image* image) {
  ComPtr<IWICImagingFactory> factory;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                reinterpret_cast<void**>(factory.GetAddressOf()));
  if (FAILED(hr)) return hr;
  ComPtr<IWICBitmapDecoder> decoder;
  if (FAILED(hr = factory->CreateDecoderFromFilename(path.c_str(), nullptr, GENERIC_READ, WICDecodeMetadataCacheOnDemand,
                                                     &decoder)))
    return hr;
  GUID container = {};
  if (FAILED(hr = decoder->GetContainerFormat(&container))) return hr;
  if (!IsEqualGUID(container, GUID_ContainerFormatPng)) return E_FAIL;
  ComPtr<IWICBitmapFrameDecode> frame;
  if (FAILED(hr = decoder->GetFrame(0, &frame))) return hr;
  ComPtr<IWICBitmapSource> bgr;
  if (FAILED(hr = WICConvertBitmapSource(GUID_WICPixelFormat24bppBGR, frame.Get(), &bgr))) return hr;
  if (FAILED(hr = bgr->GetSize(&image->width, &image->height))) return hr;
  image->bgr.resize(static_cast<size_t>(image->width) * image->height * 3);
  return bgr->CopyPixels(nullptr, image->width * 3, static_cast<UINT>(image->bgr.size()), image->bgr.data());
}

std::wstring TempPng() {
  wchar_t dir[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, dir);
  // Wine gives process ids out again, so a file that an earlier failed run left behind may carry
  // this name: it goes first, or the "writes nothing" checks would find it.
  std::wstring path = std::wstring(dir) + kb::test::UniqueName(L"capture") + L".png";
  DeleteFileW(path.c_str());
  return path;
}

std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// The pattern's 75% bars as RGB32 (blue, green, red): white, yellow, cyan, green, magenta, red,
// blue, black, left to right over the top two thirds.
const BYTE kBarsBgr[8][3] = {{191, 191, 191}, {0, 191, 191}, {191, 191, 0}, {0, 191, 0},
                             {191, 0, 191},   {0, 0, 191},   {191, 0, 0},   {0, 0, 0}};

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
  void TearDown() override { CoUninitialize(); }
};

TEST_F(CaptureTest, WritesTheSentBarsAsPngOfTheRequestedSize) {
  const WORD code = UniqueCode();
  Tool send;
  ASSERT_TRUE(send.Start(ToolPath(), "send " + CodeArg(code) + " 20"));
  const struct {
    const char* size;
    UINT width, height;
  } cases[] = {{" 320 240", 320, 240}, {" 160 90", 160, 90}, {"", 1024, 768}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::wstring png = TempPng();
    std::string out;
    ASSERT_EQ(RunTool("capture " + CodeArg(code) + " \"" + Narrow(png) + "\"" + c.size, &out), 0) << out;
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    EXPECT_NE(out.find("captured " + size), std::string::npos) << out;
    const size_t at = out.find("; ");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_GE(strtol(out.c_str() + at + 2, nullptr, 10), 1) << out;

    Image image;
    ASSERT_EQ(ReadPng(png, &image), S_OK);
    DeleteFileW(png.c_str());
    ASSERT_EQ(image.width, c.width);
    ASSERT_EQ(image.height, c.height);
    // The middle of each bar, near the top and just above the bars' lower edge: upright, not
    // mirrored, the right colour within what scaling and conversion may shift.
    for (UINT y : {c.height / 10, c.height * 2 / 3 - c.height / 10}) {
      for (int bar = 0; bar < 8; ++bar) {
        const UINT x = (2 * bar + 1) * c.width / 16;
        const BYTE* px = image.At(x, y);
        for (int ch = 0; ch < 3; ++ch)
          EXPECT_NEAR(px[ch], kBarsBgr[bar][ch], 20) << "bar " << bar << " at " << x << "," << y << " channel " << ch;
      }
    }
    // Below the bars: black at both edges except where the moving block happens to be, never a bar colour.
    const BYTE* corner = image.At(c.width - 1, c.height - 1);
    const BYTE* left = image.At(0, c.height - 1);
    EXPECT_TRUE((corner[0] < 20 && corner[1] < 20 && corner[2] < 20) || (left[0] < 20 && left[1] < 20 && left[2] < 20));
  }
  // A picture that cannot be written is a failure with the reason, not a success.
  std::string out;
  EXPECT_EQ(RunTool("capture " + CodeArg(code) + " \"C:\\no such folder\\frame.png\" 320 240", &out), 1) << out;
  EXPECT_NE(out.find("cannot write"), std::string::npos) << out;
  send.Finish(0);
}

TEST_F(CaptureTest, WithoutAWriterGivesUpAfterTenSecondsAndWritesNothing) {
  const WORD code = UniqueCode();
  const std::wstring png = TempPng();
  std::string out;
  const ULONGLONG began = GetTickCount64();
  EXPECT_EQ(RunTool("capture " + CodeArg(code) + " \"" + Narrow(png) + "\" 320 240", &out), 1) << out;
  EXPECT_GE(GetTickCount64() - began, 9000u) << "it gave up before its time";
  EXPECT_NE(out.find("no picture"), std::string::npos) << out;
  EXPECT_NE(out.find("all black"), std::string::npos) << out;
  EXPECT_EQ(GetFileAttributesW(png.c_str()), INVALID_FILE_ATTRIBUTES) << "a file was written";
}

TEST_F(CaptureTest, RefusesASizeTheCameraCannotDeliver) {
  const WORD code = UniqueCode();
  const std::wstring png = TempPng();
  std::string out;
  // The camera takes widths in steps of four pixels only; its own check decides, not the tool.
  EXPECT_EQ(RunTool("capture " + CodeArg(code) + " \"" + Narrow(png) + "\" 322 240", &out), 1) << out;
  EXPECT_NE(out.find("does not offer RGB32 at 322x240"), std::string::npos) << out;
  EXPECT_EQ(GetFileAttributesW(png.c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
