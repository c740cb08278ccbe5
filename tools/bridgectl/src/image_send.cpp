/*
 * Decodes a still picture into memory and sends it again and again at a steady 30 frames a second.
 * RunSendImage first has ReadPicture fill a Picture through WIC, inside a short COM scope, and
 * then opens the sender with that picture's size. The loop sends the same pixels each time and
 * waits on an event between frames. The console handler sets that event through g_imageStop, so
 * the pointer is set before the handler is installed and cleared after it is removed.
 */
#include "image_send.h"

#include <wincodec.h>
#include <wrl/client.h>

#include <cstdio>
#include <memory>

#include "channel.h"
#include "commands.h"
#include "kb/base/com_apartment.h"
#include "kb/base/unique_handle.h"
#include "kestrune/bridge_send.h"
#include "module_file.h"

using Microsoft::WRL::ComPtr;

namespace bridgectl {

namespace {

HANDLE g_imageStop = nullptr;

// Windows calls this on a thread of its own, so it leaves the sender alone and only sets the event
// that the send loop waits on. FALSE passes other events on to the next handler.
BOOL WINAPI OnImageConsoleControl(DWORD type) {
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT) {
    SetEvent(g_imageStop);
    return TRUE;
  }
  return FALSE;
}

// Lets unique_ptr close the sender on the early return after it is opened as well as at the end.
struct SenderFree {
  void operator()(kb_sender* s) const { kb_sender_free(s); }
};

// The bridge's frames are YUY2 pixel pairs: a picture larger than this is refused rather than
// taken apart.
constexpr UINT IMAGE_MAX_SIDE = 8192;

}  // namespace

// The result is built in a local Picture and moved out at the end, so the caller's picture is
// unchanged on failure.
HRESULT ReadPicture(const std::wstring& path, Picture* picture) {
  if (picture == nullptr) return E_POINTER;
  ComPtr<IWICImagingFactory> factory;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                reinterpret_cast<void**>(factory.GetAddressOf()));
  if (FAILED(hr)) return hr;
  ComPtr<IWICBitmapDecoder> decoder;
  if (FAILED(hr = factory->CreateDecoderFromFilename(path.c_str(), nullptr, GENERIC_READ, WICDecodeMetadataCacheOnDemand,
                                                     &decoder)))
    return hr;
  ComPtr<IWICBitmapFrameDecode> frame;
  if (FAILED(hr = decoder->GetFrame(0, &frame))) return hr;
  ComPtr<IWICBitmapSource> bgrx;
  if (FAILED(hr = WICConvertBitmapSource(GUID_WICPixelFormat32bppBGR, frame.Get(), &bgrx))) return hr;
  UINT width = 0, height = 0;
  if (FAILED(hr = bgrx->GetSize(&width, &height))) return hr;
  // The limit is even, so an odd width of 8191 still fits after rounding up, and the largest
  // buffer, 8192 * 8192 * 4 bytes, fits the UINT that CopyPixels takes.
  if (width == 0 || height == 0 || width > IMAGE_MAX_SIDE || height > IMAGE_MAX_SIDE) return WINCODEC_ERR_IMAGESIZEOUTOFRANGE;
  const UINT even = width + (width & 1);
  Picture out;
  out.width = even;
  out.height = height;
  out.bgrx.resize(static_cast<size_t>(even) * height * 4);
  // The stride is that of the even width, which leaves a free pixel at the end of each row when
  // the source width is odd.
  if (FAILED(hr = bgrx->CopyPixels(nullptr, even * 4, static_cast<UINT>(out.bgrx.size()), out.bgrx.data()))) return hr;
  if (even != width) {
    for (UINT y = 0; y < height; ++y) {
      BYTE* row = out.bgrx.data() + static_cast<size_t>(y) * even * 4;
      // With width 5 and even 6, bytes 16 to 19 of the row (pixel 4) are copied to bytes 20 to 23
      // (pixel 5).
      memcpy(row + static_cast<size_t>(width) * 4, row + static_cast<size_t>(width - 1) * 4, 4);
    }
  }
  *picture = std::move(out);
  return S_OK;
}

int RunSendImage(uint16_t code, unsigned seconds, const std::wstring& path) {
  Picture picture;
  {
    kb::ComApartment com;
    if (FAILED(com.Result())) {
      fprintf(stderr, "bridgectl: cannot initialise COM: %s\n", DescribeResult(com.Result()).c_str());
      return EXIT_FAILED;
    }
    const HRESULT hr = ReadPicture(path, &picture);
    if (FAILED(hr)) {
      fprintf(stderr, "bridgectl: cannot read the picture %s: %s\n", Narrow(path).c_str(), DescribeResult(hr).c_str());
      return EXIT_FAILED;
    }
  }
  kb_sender* opened = nullptr;
  const int r = kb_sender_open(code, static_cast<int32_t>(picture.width), static_cast<int32_t>(picture.height), 30, 1,
                               &opened);
  if (r != KB_SEND_OK) {
    fprintf(stderr, "bridgectl: channel %s: %s\n", DescribeCode(code).c_str(), kb_send_error_text(r));
    return EXIT_FAILED;
  }
  std::unique_ptr<kb_sender, SenderFree> sender(opened);
  // Manual reset: once set, the event stays set, so a stop that arrives during a send is still
  // seen at the next wait.
  kb::UniqueHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop) {
    fprintf(stderr, "bridgectl: cannot create an event\n");
    return EXIT_FAILED;
  }
  g_imageStop = stop.get();
  SetConsoleCtrlHandler(OnImageConsoleControl, TRUE);
  printf("sending %ux%u picture %s at 30 fps on channel %s (%s)", picture.width, picture.height,
         Narrow(path).c_str(), DescribeCode(code).c_str(), Narrow(BridgeName(code)).c_str());
  printf(seconds > 0 ? " for %u s\n" : " until Ctrl+C\n", seconds);
  fflush(stdout);

  int result = EXIT_OK;
  long sent = 0, dropped = 0;
  // All due times count from here, so rounding to whole milliseconds does not add up: the frames
  // after the first are due at 33, 66 and 100 ms.
  const ULONGLONG begin = GetTickCount64();
  for (ULONGLONG n = 0;; ++n) {
    const int s = kb_sender_send(sender.get(), picture.bgrx.data(), KB_SEND_BGRX,
                                 static_cast<int32_t>(picture.width * 4), KB_SEND_TIME_AUTO);
    if (s < 0) {
      fprintf(stderr, "bridgectl: %s\n", kb_send_error_text(s));
      result = EXIT_FAILED;
      break;
    }
    (s == KB_SEND_DROPPED ? dropped : sent) += 1;
    // Frame n + 1 is due at (n + 1) / 30 s from the start; a late frame goes at once.
    const ULONGLONG due = begin + (n + 1) * 1000 / 30;
    const ULONGLONG now = GetTickCount64();
    // Tested after the send, so at least one frame goes out however short the time.
    if (seconds > 0 && now - begin >= static_cast<ULONGLONG>(seconds) * 1000u) break;
    // A late frame waits 0 ms, which still checks the stop event.
    if (WaitForSingleObject(stop.get(), due > now ? static_cast<DWORD>(due - now) : 0) == WAIT_OBJECT_0) break;
  }
  SetConsoleCtrlHandler(OnImageConsoleControl, FALSE);
  g_imageStop = nullptr;
  sender.reset();  // the owner's close: readers see the channel stopped
  printf("sent %ld frames (%ld dropped)\n", sent, dropped);
  return result;
}

}  // namespace bridgectl
