// bridgectl capture: the camera source in a graph of our own with Wine's Sample Grabber and Null
// Renderer; the first frame that is not black is written as PNG.
#include <windows.h>
#include <dshow.h>
#include <qedit.h>
#include <wrl/client.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "channel.h"
#include "commands.h"
#include "kb/base/com_apartment.h"
#include "kb/base/media_type.h"
#include "kb/base/unique_handle.h"
#include "kb/control/filter_ids.h"
#include "kb/control/kr_virtual_camera.h"
#include "module_file.h"
#include "png_file.h"

// In libstrmiids, but the headers do not declare them.
EXTERN_C const CLSID CLSID_SampleGrabber;
// RunCapture creates both helper filters by CLSID through COM, so they come from the system's
// registration and not from the module beside the tool.
EXTERN_C const CLSID CLSID_NullRenderer;

using Microsoft::WRL::ComPtr;

namespace bridgectl {

namespace {

// Bounds the wait for a picture, counted from the moment Run has returned. The failure message
// divides it by 1000 to print 10 s.
constexpr DWORD CAPTURE_TIMEOUT_MS = 10000;
// Black from the camera is 0 in every channel; a little headroom for rounding of the conversion.
constexpr BYTE CAPTURE_BLACK_LIMIT = 24;

// A media type that a COM call handed us, freed with the base layer's functions.
struct TaskMediaTypeDelete {
  // unique_ptr calls this only for a pointer that is not null, so a call that handed out no type
  // needs no test here.
  void operator()(AM_MEDIA_TYPE* mt) const { DeleteMediaType(mt); }
};
using TaskMediaType = std::unique_ptr<AM_MEDIA_TYPE, TaskMediaTypeDelete>;

// Prints the reason and returns the exit code, so a caller can report and leave in one statement;
// its locals then release what was built so far.
int Fail(const char* what, HRESULT hr) {
  fprintf(stderr, "bridgectl: %s: %s\n", what, DescribeResult(hr).c_str());
  return EXIT_FAILED;
}

// Counts the RGB32 frames the grabber passes and keeps the first one that is not black. Its
// lifetime is the function's, longer than the graph's use of it: no reference counting.
class FrameCatcher : public ISampleGrabberCB {
 public:
  // Width and height must be those of the agreed type, because SampleCB derives the size of a
  // whole frame from them. The event is borrowed: the caller keeps it open as long as callbacks
  // can come.
  FrameCatcher(UINT width, UINT height, HANDLE caught) : m_width(width), m_height(height), m_caught(caught) {}

  // Hands out the pointer without counting a reference, in keeping with the fixed AddRef and
  // Release below.
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ISampleGrabberCB)) {
      *ppv = static_cast<ISampleGrabberCB*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // Fixed counts that never reach 0, so no holder's Release can destroy an object that lives on
  // RunCapture's stack. In return the callback must be taken from the grabber before the catcher
  // goes out of scope.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }

  // The grabber calls this for each sample on the graph's streaming thread while RunCapture waits
  // on the event. Frames that are not kept also return S_OK, so that the stream runs on to the
  // next one.
  STDMETHODIMP SampleCB(double, IMediaSample* sample) override {
    if (sample == nullptr) return E_POINTER;
    // Counted before the tests below, so short, black and later frames are in the total as well.
    m_frames++;
    // After the catch, frames are only counted; the stored picture is not overwritten while the
    // graph is being stopped.
    if (m_done.load()) return S_OK;
    BYTE* p = nullptr;
    // Widened before multiplying. 640x480 gives 1,228,800 bytes, and the largest size RunCapture
    // admits gives 1 GiB.
    const size_t bytes = static_cast<size_t>(m_width) * m_height * 4;
    // The sign is tested before the cast: a negative length turned into size_t would be huge and
    // pass as a whole frame.
    if (FAILED(sample->GetPointer(&p)) || p == nullptr || sample->GetActualDataLength() < 0 ||
        static_cast<size_t>(sample->GetActualDataLength()) < bytes)
      return S_OK;  // not a whole frame of the agreed type: not one to keep
    if (!HasPicture(p, bytes)) return S_OK;
    std::lock_guard<std::mutex> lock(m_mutex);
    // A copy is needed because the buffer belongs to the sample and can be refilled once this call
    // returns.
    m_frame.assign(p, p + bytes);
    m_framesAtCatch = m_frames.load();
    // Flag and event come after the picture and its count are stored, so the thread that the event
    // wakes finds both complete.
    m_done = true;
    SetEvent(m_caught);
    return S_OK;
  }
  // Not used: the callback is registered with mode 0, which selects SampleCB. The interface still
  // demands a body.
  STDMETHODIMP BufferCB(double, BYTE*, long) override { return S_OK; }

  long Frames() const { return m_frames.load(); }
  long FramesAtCatch() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_framesAtCatch;
  }
  // Moves the picture out instead of copying it, so it can be taken only once.
  std::vector<BYTE> TakeFrame() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::move(m_frame);
  }

 private:
  // Looks at the three colour bytes of each pixel and skips the fourth, which holds no colour in
  // RGB32. One byte above the limit is enough: a pixel of 24, 24, 24 is still black, one of 25, 0,
  // 0 makes a picture.
  static bool HasPicture(const BYTE* p, size_t bytes) {
    for (size_t i = 0; i + 3 < bytes; i += 4) {
      if (p[i] > CAPTURE_BLACK_LIMIT || p[i + 1] > CAPTURE_BLACK_LIMIT || p[i + 2] > CAPTURE_BLACK_LIMIT) return true;
    }
    return false;
  }

  const UINT m_width;
  const UINT m_height;
  const HANDLE m_caught;
  // Atomic because the streaming thread raises it while the command's thread may read it for the
  // message.
  std::atomic<long> m_frames{0};
  std::atomic<bool> m_done{false};
  mutable std::mutex m_mutex;
  std::vector<BYTE> m_frame;
  // Guarded by m_mutex like the frame. It includes the caught frame: two black ones and then a
  // picture give 3.
  long m_framesAtCatch = 0;
};

// Returns the first pin of the wanted direction, or null if there is none or the pins cannot be
// listed. The reference is kept in *holder, so the returned pointer is good only as long as the
// holder keeps it.
IPin* PinOf(IBaseFilter* filter, PIN_DIRECTION want, ComPtr<IPin>* holder) {
  ComPtr<IEnumPins> pins;
  if (FAILED(filter->EnumPins(&pins))) return nullptr;
  ComPtr<IPin> pin;
  // ReleaseAndGetAddressOf drops the previous pin before Next writes the new one; otherwise each
  // pin passed over would keep a reference.
  while (pins->Next(1, pin.ReleaseAndGetAddressOf(), nullptr) == S_OK) {
    PIN_DIRECTION dir;
    if (SUCCEEDED(pin->QueryDirection(&dir)) && dir == want) {
      *holder = pin;
      return pin.Get();
    }
  }
  return nullptr;
}

// The camera's output as RGB32: the sample grabber takes nothing else without a converter. The
// size is the requested one or, without one, the size the pin offers now.
HRESULT SetRgb32Output(IPin* pin, UINT width, UINT height) {
  ComPtr<IAMStreamConfig> config;
  HRESULT hr = pin->QueryInterface(IID_IAMStreamConfig, reinterpret_cast<void**>(config.GetAddressOf()));
  if (FAILED(hr)) return hr;
  AM_MEDIA_TYPE* raw = nullptr;
  if (FAILED(hr = config->GetFormat(&raw))) return hr;
  // Takes ownership at once, so every return below frees the type.
  TaskMediaType current(raw);
  if (current == nullptr || !IsEqualGUID(current->formattype, FORMAT_VideoInfo) || current->pbFormat == nullptr ||
      current->cbFormat < sizeof(VIDEOINFOHEADER))
    return VFW_E_INVALIDMEDIATYPE;
  VIDEOINFOHEADER vih;
  // Works on a copy of the header. Whatever followed it in the old format block is left out, as
  // cbFormat is set to the bare header below.
  memcpy(&vih, current->pbFormat, sizeof(vih));
  // A width of 0 means no size was asked for, and the offered one stays. A requested height is
  // stored as positive, which in a DIB means rows from the bottom up.
  if (width != 0) {
    vih.bmiHeader.biWidth = static_cast<LONG>(width);
    vih.bmiHeader.biHeight = static_cast<LONG>(height);
  }
  vih.bmiHeader.biCompression = BI_RGB;
  vih.bmiHeader.biBitCount = 32;
  vih.bmiHeader.biPlanes = 1;
  // A negative height marks rows stored from the top down; the image size needs its magnitude.
  const LONG h = vih.bmiHeader.biHeight < 0 ? -vih.bmiHeader.biHeight : vih.bmiHeader.biHeight;
  vih.bmiHeader.biSizeImage = static_cast<DWORD>(vih.bmiHeader.biWidth) * static_cast<DWORD>(h) * 4;
  // Empty rectangles stand for the whole image. The old ones could describe a size that no longer
  // applies.
  vih.rcSource = RECT{0, 0, 0, 0};
  vih.rcTarget = RECT{0, 0, 0, 0};
  // A shallow copy that at first shares the format block and the unknown with current. Both
  // pointers are replaced below and mt is never freed, so nothing is released twice; its block is
  // vih on the stack, valid until this function returns.
  AM_MEDIA_TYPE mt = *current;
  mt.pUnk = nullptr;
  mt.subtype = MEDIASUBTYPE_RGB32;
  mt.bFixedSizeSamples = TRUE;
  mt.bTemporalCompression = FALSE;
  mt.lSampleSize = vih.bmiHeader.biSizeImage;
  mt.cbFormat = sizeof(vih);
  mt.pbFormat = reinterpret_cast<BYTE*>(&vih);
  return config->SetFormat(&mt);
}

}  // namespace

// Gets the camera, fixes channel and format, connects camera, grabber and null renderer, runs the
// graph until a picture or a failure, then tears it down and writes the PNG. EXIT_OK is returned
// only after the file is written.
int RunCapture(WORD code, const std::wstring& path, UINT width, UINT height) {
  // Locals are destroyed in reverse order, so this one outlasts the module and all interface
  // pointers below.
  kb::ComApartment com;
  if (FAILED(com.Result())) return Fail("cannot initialise COM", com.Result());
  // Declared first: every object of the module is released before it is unloaded.
  ModuleFile module;
  ComPtr<IBaseFilter> camera;
  HRESULT hr = module.Load();
  if (SUCCEEDED(hr)) {
    // The class object comes straight from the loaded module, so this path works without the
    // camera source being registered.
    auto getClassObject = module.ClassObjectEntry();
    if (getClassObject == nullptr) {
      fprintf(stderr, "bridgectl: %s has no DllGetClassObject\n", Narrow(module.Path()).c_str());
      return EXIT_FAILED;
    }
    ComPtr<IClassFactory> factory;
    if (FAILED(hr = getClassObject(CLSID_VCameraSource, IID_IClassFactory, reinterpret_cast<void**>(factory.GetAddressOf()))))
      return Fail("the module has no camera source", hr);
    if (FAILED(hr = factory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(camera.GetAddressOf()))))
      return Fail("cannot create the camera source", hr);
  } else {
    // No module beside the tool: the registered one, as any camera application finds it.
    const HRESULT loadError = hr;
    hr = CoCreateInstance(CLSID_VCameraSource, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                          reinterpret_cast<void**>(camera.GetAddressOf()));
    // hr now tells why the registered source failed, and loadError why the module did; the message
    // needs both.
    if (FAILED(hr)) {
      fprintf(stderr, "bridgectl: cannot load %s: %s; the camera source is not registered either: %s\n",
              Narrow(module.Path()).c_str(), DescribeResult(loadError).c_str(), DescribeResult(hr).c_str());
      return EXIT_FAILED;
    }
  }
  ComPtr<IKRVirtualCamera> control;
  if (FAILED(hr = camera.As(&control))) return Fail("the camera source has no control interface", hr);
  if (FAILED(hr = control->SetChannelCode(code))) return Fail("cannot set the channel", hr);
  ComPtr<IPin> cameraOut;
  if (FAILED(hr = camera->FindPin(L"Capture", cameraOut.GetAddressOf()))) return Fail("the camera has no Capture pin", hr);
  if (FAILED(hr = SetRgb32Output(cameraOut.Get(), width, height))) {
    if (width != 0) {
      fprintf(stderr, "bridgectl: the camera does not offer RGB32 at %ux%u: %s\n", width, height, DescribeResult(hr).c_str());
      return EXIT_FAILED;
    }
    return Fail("the camera does not offer RGB32", hr);
  }

  ComPtr<IGraphBuilder> graph;
  ComPtr<IBaseFilter> grabberFilter, null;
  ComPtr<ISampleGrabber> grabber;
  if (FAILED(hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                   reinterpret_cast<void**>(graph.GetAddressOf()))))
    return Fail("cannot create a filter graph", hr);
  if (FAILED(hr = CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   reinterpret_cast<void**>(grabberFilter.GetAddressOf()))) ||
      FAILED(hr = grabberFilter.As(&grabber)))
    return Fail("cannot create the sample grabber", hr);
  if (FAILED(hr = CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   reinterpret_cast<void**>(null.GetAddressOf()))))
    return Fail("cannot create the null renderer", hr);
  // Only the kind of data, the pixel format and the header type are demanded. The size stays open
  // here and is read back from the connection.
  AM_MEDIA_TYPE want = {};
  want.majortype = MEDIATYPE_Video;
  want.subtype = MEDIASUBTYPE_RGB32;
  want.formattype = FORMAT_VideoInfo;
  if (FAILED(hr = grabber->SetMediaType(&want))) return Fail("the sample grabber refuses RGB32", hr);
  // The chain stops at the first failure, so hr holds the reason of the call that failed.
  if (FAILED(hr = graph->AddFilter(camera.Get(), KR_SOURCE_FILTER_NAME)) ||
      FAILED(hr = graph->AddFilter(grabberFilter.Get(), L"Sample Grabber")) ||
      FAILED(hr = graph->AddFilter(null.Get(), L"Null Renderer")))
    return Fail("cannot add the filters to the graph", hr);
  ComPtr<IPin> grabberIn, grabberOut, nullIn;
  if (PinOf(grabberFilter.Get(), PINDIR_INPUT, &grabberIn) == nullptr ||
      PinOf(grabberFilter.Get(), PINDIR_OUTPUT, &grabberOut) == nullptr || PinOf(null.Get(), PINDIR_INPUT, &nullIn) == nullptr)
    return Fail("cannot find the pins", E_UNEXPECTED);
  // ConnectDirect puts no converter between the pins, so the frames arrive as the camera delivers
  // them, or the connection fails.
  if (FAILED(hr = graph->ConnectDirect(cameraOut.Get(), grabberIn.Get(), nullptr)))
    return Fail("cannot connect the camera to the sample grabber", hr);
  if (FAILED(hr = graph->ConnectDirect(grabberOut.Get(), nullIn.Get(), nullptr)))
    return Fail("cannot connect the null renderer", hr);

  CMediaType agreed;  // its format block and unknown are freed with it
  if (FAILED(hr = grabber->GetConnectedMediaType(&agreed))) return Fail("no agreed type", hr);
  // These tests must precede the cast below, which reads the format block as a VIDEOINFOHEADER.
  if (!IsEqualGUID(agreed.subtype, MEDIASUBTYPE_RGB32) || !IsEqualGUID(agreed.formattype, FORMAT_VideoInfo) ||
      agreed.pbFormat == nullptr || agreed.cbFormat < sizeof(VIDEOINFOHEADER))
    return Fail("the camera and the grabber agreed on a type that is not RGB32", VFW_E_INVALIDMEDIATYPE);
  const BITMAPINFOHEADER& bmi = reinterpret_cast<const VIDEOINFOHEADER*>(agreed.pbFormat)->bmiHeader;
  // With a positive height the first row in memory is the bottom one; the rows are swapped before
  // writing.
  const bool bottomUp = bmi.biHeight > 0;
  const UINT frameWidth = static_cast<UINT>(bmi.biWidth);
  // Negated in 64 bits, since the lowest LONG has no positive counterpart in 32. It becomes
  // 2147483648 here and is refused by the limit below.
  const UINT frameHeight = static_cast<UINT>(bottomUp ? bmi.biHeight : -static_cast<int64_t>(bmi.biHeight));
  if (bmi.biWidth <= 0 || frameHeight == 0 || frameWidth > 0x4000 || frameHeight > 0x4000)
    return Fail("the agreed size is unusable", VFW_E_INVALIDMEDIATYPE);

  // Manual reset and initially unset: once a frame is caught the event stays signalled.
  kb::UniqueHandle caught(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!caught) return Fail("cannot create an event", HRESULT_FROM_WIN32(GetLastError()));
  FrameCatcher catcher(frameWidth, frameHeight, caught.get());
  // One-shot is off because the first frames may be black and the stream has to go on past them.
  // Mode 0 passes samples to SampleCB.
  if (FAILED(hr = grabber->SetBufferSamples(FALSE)) || FAILED(hr = grabber->SetOneShot(FALSE)) ||
      FAILED(hr = grabber->SetCallback(&catcher, 0)))
    return Fail("cannot set up the sample grabber", hr);

  ComPtr<IMediaControl> run;
  ComPtr<IMediaEvent> events;
  if (FAILED(hr = graph.As(&run)) ||
      FAILED(hr = graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(events.GetAddressOf()))))
    return Fail("graph interfaces", hr);
  if (FAILED(hr = run->Run())) {
    // The catcher is about to go out of scope, so the grabber must let go of it on this path too.
    grabber->SetCallback(nullptr, 0);
    return Fail("cannot run the graph", hr);
  }
  const ULONGLONG end = GetTickCount64() + CAPTURE_TIMEOUT_MS;
  HRESULT streamError = S_OK;
  bool gotFrame = false;
  // Waits in steps of 50 ms so that graph events are seen soon as well. It ends with a caught
  // frame, a stream error or the timeout.
  while (!gotFrame && SUCCEEDED(streamError) && GetTickCount64() < end) {
    gotFrame = WaitForSingleObject(caught.get(), 50) == WAIT_OBJECT_0;
    long event = 0;
    LONG_PTR p1 = 0, p2 = 0;
    // With a timeout of 0 GetEvent returns at once, and an empty queue ends the loop. The
    // parameters are read before FreeEventParams releases them.
    while (events->GetEvent(&event, &p1, &p2, 0) == S_OK) {
      if (event == EC_ERRORABORT) streamError = static_cast<HRESULT>(p1);
      // An end without an error code is turned into a failure, which also ends the outer loop.
      if (event == EC_USERABORT || event == EC_COMPLETE) streamError = E_ABORT;
      events->FreeEventParams(event, p1, p2);
    }
  }
  // Stopping comes first so that no more samples are delivered, then the callback is removed while
  // the catcher still exists. The result is kept and judged only after the teardown.
  const HRESULT stopped = run->Stop();
  grabber->SetCallback(nullptr, 0);
  graph->RemoveFilter(camera.Get());
  graph->RemoveFilter(grabberFilter.Get());
  graph->RemoveFilter(null.Get());
  // Tested before the stream error: a picture caught in the same pass as an error is still
  // written.
  if (!gotFrame) {
    if (FAILED(streamError)) return Fail("the camera stream ended", streamError);
    fprintf(stderr,
            "bridgectl: no picture on channel %s within %lu s: %ld frames arrived, all black (is a writer sending "
            "on %s?)\n",
            DescribeCode(code).c_str(), static_cast<unsigned long>(CAPTURE_TIMEOUT_MS / 1000), catcher.Frames(),
            Narrow(BridgeName(code)).c_str());
    return EXIT_FAILED;
  }
  if (FAILED(stopped)) return Fail("cannot stop the graph", stopped);

  std::vector<BYTE> frame = catcher.TakeFrame();
  const UINT stride = frameWidth * 4;
  // WritePng is given the top row first. For 480 rows this swaps 0 with 479 and so on up to 239
  // with 240; the middle row of an odd height stays where it is.
  if (bottomUp) {
    std::vector<BYTE> row(stride);
    for (UINT top = 0, bottom = frameHeight - 1; top < bottom; ++top, --bottom) {
      BYTE* a = frame.data() + static_cast<size_t>(top) * stride;
      BYTE* b = frame.data() + static_cast<size_t>(bottom) * stride;
      memcpy(row.data(), a, stride);
      memcpy(a, b, stride);
      memcpy(b, row.data(), stride);
    }
  }
  if (FAILED(hr = WritePng(path, frame.data(), frameWidth, frameHeight, stride))) {
    fprintf(stderr, "bridgectl: cannot write %s: %s\n", Narrow(path).c_str(), DescribeResult(hr).c_str());
    return EXIT_FAILED;
  }
  // Prints the count at the catch, not the current one, which goes on rising until the graph has
  // stopped.
  printf("captured %ux%u RGB32 from channel %s into %s; %ld frames arrived\n", frameWidth, frameHeight,
         DescribeCode(code).c_str(), Narrow(path).c_str(), catcher.FramesAtCatch());
  return EXIT_OK;
}

}  // namespace bridgectl
