// bridgectl send --image as a user runs it: a PNG and a BMP of pixel pairs of one colour come back
// through the camera (bridgectl capture in another process) within 2 levels a channel; an odd
// width is made even by its last column; a JPEG is published at its size; a live writer keeps
// its channel and a file that is no picture is refused.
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

// Rows are packed without padding, so a row is exactly width * 3 bytes. WriteImage adds the
// padding a file row needs, and ReadImage asks WIC for this packed stride. At does no range check:
// x must stay below width and y below height.
struct Image {
  UINT width = 0, height = 0;
  std::vector<BYTE> bgr;  // top row first, 3 bytes a pixel
  const BYTE* At(UINT x, UINT y) const { return bgr.data() + (static_cast<size_t>(y) * width + x) * 3; }
};

// Drops the HRESULT and returns an empty pointer on failure, for instance when COM is not
// initialized on this thread. Both callers test the pointer before using it.
ComPtr<IWICImagingFactory> Factory() {
  ComPtr<IWICImagingFactory> f;
  CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                   reinterpret_cast<void**>(f.GetAddressOf()));
  return f;
}

// Builds the WIC chain from file stream to encoder to a single frame. The size and pixel format
// have to be set before the pixels are written, and the first failing HRESULT is returned.
HRESULT WriteImage(const std::wstring& path, const GUID& container, const Image& image) {
  ComPtr<IWICImagingFactory> factory = Factory();
  if (!factory) return E_FAIL;
  ComPtr<IWICStream> stream;
  HRESULT hr;
  if (FAILED(hr = factory->CreateStream(&stream)) || FAILED(hr = stream->InitializeFromFilename(path.c_str(), GENERIC_WRITE)))
    return hr;
  ComPtr<IWICBitmapEncoder> encoder;
  if (FAILED(hr = factory->CreateEncoder(container, nullptr, &encoder)) ||
      FAILED(hr = encoder->Initialize(stream.Get(), WICBitmapEncoderNoCache)))
    return hr;
  ComPtr<IWICBitmapFrameEncode> frame;
  if (FAILED(hr = encoder->CreateNewFrame(&frame, nullptr)) || FAILED(hr = frame->Initialize(nullptr)) ||
      FAILED(hr = frame->SetSize(image.width, image.height)))
    return hr;
  // SetPixelFormat takes this as a request and writes back the format the encoder will really use.
  // Without the comparison below, an encoder that chose another layout would read the BGR bytes
  // wrongly.
  WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
  if (FAILED(hr = frame->SetPixelFormat(&format))) return hr;
  if (!IsEqualGUID(format, GUID_WICPixelFormat24bppBGR)) return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
  // WIC rows of 24-bit pixels are padded to 4 bytes.
  const UINT stride = (image.width * 3 + 3) & ~3u;
  // A row of 159 pixels has 477 bytes and a stride of 480. The vector starts zeroed, so the 3
  // padding bytes are defined.
  std::vector<BYTE> rows(static_cast<size_t>(stride) * image.height);
  for (UINT y = 0; y < image.height; ++y) memcpy(&rows[static_cast<size_t>(y) * stride], image.At(0, y), image.width * 3);
  if (FAILED(hr = frame->WritePixels(image.height, stride, static_cast<UINT>(rows.size()), rows.data())) ||
      FAILED(hr = frame->Commit()))
    return hr;
  // The frame is committed first, then the encoder. The file is complete only after both.
  return encoder->Commit();
}

// Decodes the first frame and converts it to 24-bit BGR whatever the file stores, so callers can
// compare bytes directly with an Image made by PairsPicture.
HRESULT ReadImage(const std::wstring& path, Image* image) {
  ComPtr<IWICImagingFactory> factory = Factory();
  if (!factory) return E_FAIL;
  ComPtr<IWICBitmapDecoder> decoder;
  HRESULT hr;
  if (FAILED(hr = factory->CreateDecoderFromFilename(path.c_str(), nullptr, GENERIC_READ, WICDecodeMetadataCacheOnDemand,
                                                     &decoder)))
    return hr;
  ComPtr<IWICBitmapFrameDecode> frame;
  if (FAILED(hr = decoder->GetFrame(0, &frame))) return hr;
  ComPtr<IWICBitmapSource> bgr;
  if (FAILED(hr = WICConvertBitmapSource(GUID_WICPixelFormat24bppBGR, frame.Get(), &bgr))) return hr;
  if (FAILED(hr = bgr->GetSize(&image->width, &image->height))) return hr;
  image->bgr.resize(static_cast<size_t>(image->width) * image->height * 3);
  // The null rectangle means the whole picture, and the stride of width * 3 gives the packed rows
  // that Image::At expects.
  return bgr->CopyPixels(nullptr, image->width * 3, static_cast<UINT>(image->bgr.size()), image->bgr.data());
}

// Pixel pairs of one colour, from a small generator; an odd width ends with a lone pixel.
Image PairsPicture(UINT width, UINT height, uint32_t seed) {
  Image im;
  im.width = width, im.height = height;
  im.bgr.resize(static_cast<size_t>(width) * height * 3);
  // One generator state runs through the whole picture, so the same size and seed give the same
  // bytes and a failure can be repeated.
  uint32_t x = seed * 2654435761u + 1;
  for (UINT y = 0; y < height; ++y) {
    // YUY2 stores one chroma pair for every two pixels. Giving both pixels of a pair one colour
    // means no chroma is averaged away, which is what makes a tight comparison possible.
    for (UINT c = 0; c < width; c += 2) {
      BYTE px[3];
      // The top byte is used because the low bits of a generator modulo 2^32 repeat after short
      // periods.
      for (BYTE& b : px) b = static_cast<BYTE>((x = x * 1103515245u + 12345u) >> 24);
      // With width 159 the last pair starts at column 158, and the second condition keeps column
      // 159 from spilling into the next row.
      for (UINT k = c; k < c + 2 && k < width; ++k) memcpy(&im.bgr[(static_cast<size_t>(y) * width + k) * 3], px, 3);
    }
  }
  return im;
}

// Only makes up a name and creates no file. GetTempPathW ends its result with a backslash, so the
// name can follow directly.
std::wstring TempFile(const wchar_t* ext) {
  wchar_t dir[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, dir);
  return std::wstring(dir) + kb::test::UniqueName(L"image") + ext;
}

// Cuts each wide character to one char, so it suits plain ASCII paths.
std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// Holds COM open for the WIC helpers and deletes the files passed to Keep, also when an ASSERT has
// left the test early.
class SendImageTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
  void TearDown() override {
    for (const auto& f : files_) DeleteFileW(f.c_str());
    CoUninitialize();
  }
  // Returns the path so that it can wrap TempFile. The path is noted before the file exists;
  // deleting one that was never written merely fails, and that result is ignored.
  std::wstring Keep(std::wstring f) {
    files_.push_back(f);
    return f;
  }
  std::vector<std::wstring> files_;
};

TEST_F(SendImageTest, LosslessPicturesComeBackThroughTheCamera) {
  const struct {
    const char* what;
    const GUID container;
    const wchar_t* ext;
    UINT width, height;
  } cases[] = {{"PNG", GUID_ContainerFormatPng, L".png", 160, 90}, {"BMP, odd width", GUID_ContainerFormatBmp, L".bmp", 159, 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Image sent = PairsPicture(c.width, c.height, c.width);
    const std::wstring file = Keep(TempFile(c.ext));
    ASSERT_EQ(WriteImage(file, c.container, sent), S_OK);
    const WORD code = UniqueCode();
    // 160 stays 160 and 159 becomes 160, since YUY2 needs an even width.
    const UINT published = c.width + (c.width & 1);
    Tool send;
    // The 20 seconds only have to outlast the capture below; the sender is ended at the bottom of
    // the loop.
    ASSERT_TRUE(send.Start(ToolPath(), "send " + CodeArg(code) + " 20 --image \"" + Narrow(file) + "\""));
    const std::wstring png = Keep(TempFile(L".png"));
    std::string out;
    ASSERT_EQ(RunTool("capture " + CodeArg(code) + " \"" + Narrow(png) + "\" " + std::to_string(published) + " " +
                          std::to_string(c.height),
                      &out),
              0)
        << out;
    Image got;
    ASSERT_EQ(ReadImage(png, &got), S_OK);
    ASSERT_EQ(got.width, published);
    ASSERT_EQ(got.height, c.height);
    // Largest difference over all pixels and channels. For the 159 wide picture, published column
    // 159 is compared with column 158 of the original, the one that was repeated.
    int worst = 0;
    for (UINT y = 0; y < c.height; ++y)
      for (UINT x = 0; x < published; ++x)
        for (int ch = 0; ch < 3; ++ch)
          worst = std::max(worst, std::abs(int(got.At(x, y)[ch]) - int(sent.At(x < c.width ? x : c.width - 1, y)[ch])));
    // The way to YUY2 and back rounds to 8 bits, so exact equality cannot be asked for.
    EXPECT_LE(worst, 2);
    EXPECT_EQ(send.Finish(0), -1);  // still sending: ended here
  }
}

TEST_F(SendImageTest, AJpegIsPublishedAtItsSizeAndALiveWriterKeepsItsChannel) {
  const std::wstring jpeg = Keep(TempFile(L".jpg"));
  ASSERT_EQ(WriteImage(jpeg, GUID_ContainerFormatJpeg, PairsPicture(96, 64, 3)), S_OK);
  const WORD code = UniqueCode();
  Tool send;
  // Long enough that the second sender below comes while it still sends, even on a slow host
  // where each start of the tool takes seconds.
  ASSERT_TRUE(send.Start(ToolPath(), "send " + CodeArg(code) + " 10 --image \"" + Narrow(jpeg) + "\""));
  // While it sends, a second sender on the channel is refused with the reason.
  std::string status;
  // Waits until the first sender's format shows on the channel. The exit code of status is not
  // checked here because early rounds may run before the bridge exists.
  for (int i = 0; i < 100 && status.find("96x64") == std::string::npos; ++i) {
    RunTool("status " + CodeArg(code), &status);
    if (status.find("96x64") == std::string::npos) Sleep(50);
  }
  EXPECT_NE(status.find("YUY2 96x64, 30.00 fps"), std::string::npos) << status;
  std::string out;
  EXPECT_EQ(RunTool("send " + CodeArg(code) + " 1 --image \"" + Narrow(jpeg) + "\"", &out), 1) << out;
  EXPECT_NE(out.find("a live writer owns this channel"), std::string::npos) << out;
  // The first sender must still run out its time and exit with 0, which shows that the refused one
  // did not disturb it.
  EXPECT_EQ(send.Finish(30000), 0) << send.Output();
  EXPECT_NE(send.Output().find("sending 96x64 picture"), std::string::npos) << send.Output();
  EXPECT_NE(send.Output().find("sent "), std::string::npos) << send.Output();
}

TEST_F(SendImageTest, AFileThatIsNoPictureIsRefused) {
  const std::wstring text = Keep(TempFile(L".png"));
  HANDLE h = CreateFileW(text.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  // 13 is the length of the text without its terminator. The .png name alone must not make the
  // tool accept it.
  WriteFile(h, "not a picture", 13, &n, nullptr);
  CloseHandle(h);
  std::string out;
  EXPECT_EQ(RunTool("send " + CodeArg(UniqueCode()) + " 1 --image \"" + Narrow(text) + "\"", &out), 1) << out;
  EXPECT_NE(out.find("cannot read the picture"), std::string::npos) << out;
  // A path that cannot be opened must give the same exit code as a file that cannot be decoded.
  EXPECT_EQ(RunTool("send " + CodeArg(UniqueCode()) + " 1 --image \"C:\\no such folder\\x.png\"", &out), 1) << out;
}

}  // namespace
