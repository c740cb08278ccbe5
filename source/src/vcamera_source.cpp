#include "kb/source/vcamera_source.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <new>

#include "kb/platform/event.h"
#include "kb/control/camera_entry.h"
#include "kb/source/vcamera_source_pin.h"
#include "kb/tovix/loader.h"
#include "video_header.h"

namespace {

// The endpoint takes DirectShow's media type as its own record.
static_assert(sizeof(AM_MEDIA_TYPE) == sizeof(BridgeMediaType), "media type record size");

constexpr DWORD kMinimumWaitMs = 5;
constexpr size_t kPoolSize = 4;

// Fills bytes with the black of the internal layout: the word 0x8000 for YUY2, zero for RGB32.
void FillBlack(uint8_t* data, size_t bytes, int yuv) {
  if (data == nullptr || bytes == 0) return;
  if (!yuv) {
    std::memset(data, 0, bytes);
    return;
  }
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    data[i] = 0x00;
    data[i + 1] = 0x80;
  }
  if (bytes % 2 != 0) data[bytes - 1] = 0x00;
}

struct BridgeTypeDeleter {
  void operator()(BridgeMediaType* mt) const { BridgeDeleteMediaType(mt); }
};

}  // namespace

CUnknown* WINAPI CVCameraSource::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
  return CreateGuarded(phr, [&] { return new (std::nothrow) CVCameraSource(pUnk, phr); });
}

CVCameraSource::CVCameraSource(LPUNKNOWN pUnk, HRESULT* phr)
    : CSource(kSourceFilterName, pUnk, CLSID_VCameraSource, phr), CAMThread(phr) {
  stopEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  frameEvent.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  freeBuffers.reserve(kPoolSize);
  readyBuffers.reserve(kPoolSize);
  outputPin.reset(new (std::nothrow) CVCameraSourcePin(phr, this));
  if (phr != nullptr) {
    if (!outputPin) {
      *phr = E_OUTOFMEMORY;
    } else if (stopEvent == nullptr || frameEvent == nullptr) {
      *phr = HRESULT_FROM_WIN32(GetLastError());
    } else {
      *phr = S_OK;
    }
  }
  if (stopEvent) ResetEvent(stopEvent.get());
  if (frameEvent) ResetEvent(frameEvent.get());
  std::memcpy(streamName, KR_STREAM_NAME, sizeof(KR_STREAM_NAME));
  HRESULT hrClock = S_OK;
  refClock = new (std::nothrow) CCAMClock(nullptr, GetOwner(), &hrClock);
  if (refClock != nullptr) {
    // Made with our outer unknown: its own count is only reached through the non-delegating calls.
    refClock->NonDelegatingAddRef();
    clockHold.reset(refClock);
  } else if (phr != nullptr && SUCCEEDED(*phr)) {
    *phr = E_OUTOFMEMORY;
  }
}

CVCameraSource::~CVCameraSource() {
  // A filter released while paused still has threads that use our members: end them first.
  Stop();
  outputPin.reset();
  bridge.Close();
}

STDMETHODIMP CVCameraSource::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  CheckPointer(ppv, E_POINTER);
  if (riid == IID_IAMFilterMiscFlags) return GetInterface(static_cast<IAMFilterMiscFlags*>(this), ppv);
  if (riid == IID_IKRVirtualCamera) return GetInterface(static_cast<IKRVirtualCamera*>(this), ppv);
  if (riid == IID_IPersistPropertyBag) return GetInterface(static_cast<IPersistPropertyBag*>(this), ppv);
  return CSource::NonDelegatingQueryInterface(riid, ppv);
}

STDMETHODIMP_(ULONG) CVCameraSource::GetMiscFlags() { return AM_FILTER_MISC_FLAGS_IS_SOURCE; }

STDMETHODIMP CVCameraSource::Reserved() { return S_OK; }

STDMETHODIMP CVCameraSource::SetChannelCode(WORD code) {
  channelCode.store(code, std::memory_order_relaxed);
  return S_OK;
}

STDMETHODIMP CVCameraSource::Load(IPropertyBag* pPropBag, IErrorLog* pErrorLog) {
  WORD code = 0;
  const HRESULT hr = KrReadCameraChannel(pPropBag, pErrorLog, &code);
  if (hr != S_OK) return FAILED(hr) ? hr : S_OK;  // no channel value: created as by CoCreateInstance
  return SetChannelCode(code);
}

STDMETHODIMP CVCameraSource::Save(IPropertyBag* pPropBag, BOOL, BOOL) {
  return KrWriteCameraChannel(pPropBag, channelCode.load(std::memory_order_relaxed));
}

REFERENCE_TIME CVCameraSource::FrameDuration() {
  CAutoLock lock(&formatLock);
  return frameDuration;
}

CVCameraSource::OutputFormat CVCameraSource::GetOutputFormat() {
  CAutoLock lock(&formatLock);
  return {frameDuration, outputWidth, outputHeight, rowPixels, rowBytes, topDown, yuvOutput, converter};
}

CVCameraSource::Margins CVCameraSource::GetMargins() {
  CAutoLock lock(&frameLock);
  return {marginX, marginY, inputWidth, inputHeight};
}

DWORD CVCameraSource::PollInterval(REFERENCE_TIME duration) {
  if (duration <= 0) return 0;
  return static_cast<DWORD>(10000000 / duration);  // the frame rate, used as milliseconds
}

void CVCameraSource::ComputeMargins(int inW, int inH, int outW, int outH, int* mx, int* my) {
  *mx = 0;
  *my = 0;
  if (inW <= 0 || inH <= 0) return;
  const double aspect = static_cast<double>(inW) / static_cast<double>(inH);
  int scaledWidth = 0;
  int scaledHeight = 0;
  if (outW > outH * aspect) {
    scaledWidth = static_cast<int>(outH * aspect);
    scaledHeight = outH;
  } else {
    scaledWidth = outW;
    scaledHeight = static_cast<int>(outW / aspect);
  }
  *mx = (outW - scaledWidth) / 2;
  *my = (outH - scaledHeight) / 2;
}

STDMETHODIMP CVCameraSource::Pause() {
  CAutoLock lock(pStateLock());
  const bool wasStopped = m_State == State_Stopped;
  {
    if (m_State == State_Stopped && outputPin && outputPin->IsConnected() && stopEvent && frameEvent) {
      ResetEvent(stopEvent.get());
      ResetEvent(frameEvent.get());
      int width = 0;
      int height = 0;
      {
        CAutoLock format(&formatLock);
        width = outputWidth;
        height = outputHeight;
      }
      const uint64_t bytes = static_cast<uint64_t>(std::max(width, 0)) * static_cast<uint64_t>(std::max(height, 0)) * 4;
      const uint32_t capacity = bytes <= UINT32_MAX - 1 ? static_cast<uint32_t>(bytes) : 0;
      {
        CAutoLock format(&formatLock);
        for (size_t i = 0; i < kPoolSize; ++i) {
          std::unique_ptr<CBuffer> buffer(new (std::nothrow) CBuffer(capacity));
          if (buffer && buffer->size == capacity) freeBuffers.push_back(std::move(buffer));
        }
        if (!freeBuffers.empty()) {
          currentBuffer = std::move(freeBuffers.front());
          freeBuffers.erase(freeBuffers.begin());
        }
      }
      ClearCurrentBuffer();
      scalerThread.reset(CreateThread(nullptr, 0, &CVCameraSource::ScalerThreadProc, this, 0, nullptr));
      Create();
    }
  }
  const int previous = filterState.exchange(State_Paused);
  const HRESULT hr = CBaseFilter::Pause();
  if (FAILED(hr)) {
    filterState.store(previous);
    if (wasStopped) Stop();  // no thread or buffer outlives a refused start
  }
  return hr;
}

STDMETHODIMP CVCameraSource::Run(REFERENCE_TIME tStart) {
  CAutoLock lock(pStateLock());
  const HRESULT hr = CBaseFilter::Run(tStart);
  if (SUCCEEDED(hr)) filterState.store(State_Running);
  return hr;
}

STDMETHODIMP CVCameraSource::Stop() {
  // Held throughout, as Pause holds it: a Pause from another thread must not start new threads
  // and a new pool while this one is still taking the old ones down.
  CAutoLock lock(pStateLock());
  if (stopEvent) SetEvent(stopEvent.get());
  CAMThread::Close();
  const HRESULT hr = CBaseFilter::Stop();
  filterState.store(State_Stopped);
  bridge.Close();
  if (scalerThread) {
    WaitForSingleObject(scalerThread.get(), INFINITE);
    scalerThread.reset();
  }
  DeletePool();
  return hr;
}

void CVCameraSource::DeletePool() {
  CAutoLock lock(&formatLock);
  currentBuffer.reset();
  freeBuffers.clear();
  readyBuffers.clear();
}

void CVCameraSource::ClearCurrentBuffer() {
  CAutoLock lock(&formatLock);
  if (currentBuffer) FillBlack(currentBuffer->data, currentBuffer->size, yuvOutput);
}

void CVCameraSource::BlankPool() {
  CAutoLock lock(&formatLock);
  const uint64_t frameBytes = static_cast<uint64_t>(std::max(outputWidth, 0)) * std::max(outputHeight, 0) * 4;
  auto blank = [&](CBuffer* b) {
    if (b != nullptr) FillBlack(b->data, static_cast<size_t>(std::min<uint64_t>(frameBytes, b->size)), yuvOutput);
  };
  for (auto& b : readyBuffers) blank(b.get());
  for (auto& b : freeBuffers) blank(b.get());
  if (currentBuffer) FillBlack(currentBuffer->data, currentBuffer->size, yuvOutput);
  ++blankGeneration;
}

void CVCameraSource::BlankAfterWriter() {
  WaitForSingleObject(frameEvent.get(), 0);
  CAutoLock lock(&formatLock);
  // The current buffer alone would be replaced by the next waiting frame, and the last of those
  // would then stay: the last waiting one turns black too, so black is what stays.
  if (currentBuffer) FillBlack(currentBuffer->data, currentBuffer->size, yuvOutput);
  if (!readyBuffers.empty()) {
    CBuffer* last = readyBuffers.back().get();
    FillBlack(last->data, last->size, yuvOutput);
  }
  ++blankGeneration;
}

bool CVCameraSource::OpenBridge(DWORD* pollInterval) {
  if (FAILED(bridge.OpenExisting(streamName))) return false;
  BridgeMediaType* raw = nullptr;
  if (FAILED(bridge.GetMediaType(&raw)) || raw == nullptr) {
    bridge.Close();
    return false;
  }
  std::unique_ptr<BridgeMediaType, BridgeTypeDeleter> type(raw);
  VideoHeader v;
  // A type that gives no frame size, or a frame its own blocks cannot hold, is no bridge to read.
  const bool found = ReadVideoHeader(*reinterpret_cast<const AM_MEDIA_TYPE*>(type.get()), &v);
  const BITMAPINFOHEADER& bmi = v.bmi;
  const REFERENCE_TIME avg = v.avgTimePerFrame;
  if (!found || bmi.biWidth <= 0 || bmi.biHeight == 0 ||
      bmi.biHeight == INT_MIN) {
    bridge.Close();
    return false;
  }
  const int width = bmi.biWidth;
  const int height = bmi.biHeight < 0 ? -bmi.biHeight : bmi.biHeight;
  const uint64_t frameBytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 2;
  const int64_t blockSize = bridge.GetStreamSize();
  if (blockSize <= 0 || frameBytes > static_cast<uint64_t>(blockSize) || frameBytes * 2 > UINT32_MAX) {
    bridge.Close();
    return false;
  }
  *pollInterval = PollInterval(avg > 0 ? avg : FrameDuration());

  int outW = 0;
  int outH = 0;
  {
    CAutoLock lock(&formatLock);
    outW = outputWidth;
    outH = outputHeight;
  }
  int mx = 0;
  int my = 0;
  ComputeMargins(width, height, outW, outH, &mx, &my);
  bool stored = false;
  {
    CAutoLock lock(&frameLock);
    latestFrame.clear();
    latestFrame.shrink_to_fit();
    try {
      latestFrame.resize(static_cast<size_t>(frameBytes) * 2);
      stored = true;
    } catch (const std::exception&) {
      // No room for this writer's frames: an exception must not leave the reader thread.
    }
    if (stored) {
      inputWidth = width;
      inputHeight = height;
      inputFrameBytes = static_cast<size_t>(frameBytes);
      marginX = mx;
      marginY = my;
    }
  }
  if (!stored) {
    bridge.Close();  // tried again at a later poll
    return false;
  }
  if (mx != 0 || my != 0) {
    WaitForSingleObject(frameEvent.get(), 0);  // a frame of the old size is not scaled any more
    BlankPool();
  }
  return true;
}

void CVCameraSource::ReadFrame() {
  HeldStream stream;  // gives the block back on every path
  if (FAILED(bridge.AcquireReadStream(stream, ACQUIRE_NOWAIT)) || !stream) {
    if (bridge.IsStopped() && !bridge.IsOwnerPresent()) {
      // The writer has stopped and gone.
      BlankAfterWriter();
      bridge.Close();
    }
    return;
  }
  const uint32_t length = static_cast<uint32_t>(stream->GetActualDataLength() & 0xFFFFFFFF);
  BYTE* data = nullptr;
  if (FAILED(stream->GetPointer(&data)) || data == nullptr) return;
  int yuv = 0;
  {
    CAutoLock lock(&formatLock);
    yuv = yuvOutput;
  }
  {
    CAutoLock lock(&frameLock);
    if (yuv) {
      // The writer's length is only a claim: never past our store or the block we mapped.
      const size_t blockSize = static_cast<size_t>(bridge.GetStreamSize());
      const size_t n = std::min({static_cast<size_t>(length), latestFrame.size(), blockSize});
      std::memcpy(latestFrame.data(), data, n);
    } else {
      // The conversion reads whole pixel pairs, 2 bytes a row more than the writer's rows when
      // its width is odd: only the rows whose pairs lie inside the mapped block are converted,
      // the rest stay black.
      const uint64_t rowRead = (static_cast<uint64_t>(inputWidth) + 1) / 2 * 4;
      const uint64_t blockSize = static_cast<uint64_t>(std::max<int64_t>(bridge.GetStreamSize(), 0));
      const int rows = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(inputHeight), blockSize / rowRead));
      kb::convert::ConvertYUY2ToRGB32(data, latestFrame.data(), inputWidth, rows, inputWidth);
      const size_t rowBytes = static_cast<size_t>(inputWidth) * 4;
      std::memset(latestFrame.data() + rows * rowBytes, 0, (inputHeight - rows) * rowBytes);
    }
  }
  SetEvent(frameEvent.get());
}

DWORD CVCameraSource::ThreadProc() {
  DWORD pollInterval = PollInterval(FrameDuration());
  kb::control::WriteChannelCode(streamName, channelCode.load(std::memory_order_relaxed));
  for (;;) {
    if (!bridge.IsOpen()) OpenBridge(&pollInterval);
    const uint32_t t0 = kb::platform::TickCount();
    if (bridge.IsOpen()) ReadFrame();
    const uint32_t elapsed = kb::platform::TickCount() - t0;
    const DWORD wait = pollInterval > elapsed ? pollInterval - elapsed : kMinimumWaitMs;
    if (WaitForSingleObject(stopEvent.get(), wait) == WAIT_OBJECT_0) break;
  }
  bridge.Close();
  CAutoLock lock(&frameLock);
  latestFrame.clear();
  latestFrame.shrink_to_fit();
  return 0;
}

DWORD WINAPI CVCameraSource::ScalerThreadProc(LPVOID param) {
  auto* self = static_cast<CVCameraSource*>(param);
  using CoInitializeExFn = HRESULT(WINAPI*)(LPVOID, DWORD);
  HRESULT hrCom = E_FAIL;
  if (HMODULE ole = GetModuleHandleW(L"ole32.dll")) {
    if (auto init = reinterpret_cast<CoInitializeExFn>(reinterpret_cast<void*>(GetProcAddress(ole, "CoInitializeEx")))) {
      hrCom = init(nullptr, COINIT_DISABLE_OLE1DDE);
    }
  }
  const HANDLE events[2] = {self->frameEvent.get(), self->stopEvent.get()};
  for (;;) {
    const DWORD r = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (r != WAIT_OBJECT_0) break;  // the stop event, or the wait itself failed
    self->ScaleLatestFrame();
  }
  if (SUCCEEDED(hrCom)) CoUninitialize();
  return 0;
}

void CVCameraSource::ScaleLatestFrame() {
  std::unique_ptr<CBuffer> buffer;
  int outW = 0;
  int outH = 0;
  int yuv = 0;
  uint32_t generation = 0;
  {
    CAutoLock lock(&formatLock);
    if (freeBuffers.empty()) return;  // this frame is skipped; a newer one comes
    generation = blankGeneration;
    buffer = std::move(freeBuffers.front());
    freeBuffers.erase(freeBuffers.begin());
    outW = outputWidth;
    outH = outputHeight;
    yuv = yuvOutput;
  }
  const uint64_t outBytes = static_cast<uint64_t>(std::max(outW, 0)) * std::max(outH, 0) * (yuv ? 2 : 4);
  if (outBytes <= buffer->size) {
    CAutoLock lock(&frameLock);
    const uint64_t inBytes = static_cast<uint64_t>(inputWidth) * inputHeight * (yuv ? 2 : 4);
    if (latestFrame.empty() || inBytes > latestFrame.size()) {
      // Nothing stored at this size (the reader has just ended or reopened): nothing to scale.
    } else if (inputWidth == outW && inputHeight == outH) {
      std::memcpy(buffer->data, latestFrame.data(), static_cast<size_t>(inBytes));
    } else if (yuv) {
      kb::convert::ScaleYUY2(latestFrame.data(), buffer->data, inputWidth, inputHeight, outW, outH, marginX, marginY);
    } else {
      kb::convert::ScaleRGB32(latestFrame.data(), buffer->data, inputWidth, inputHeight, outW, outH);
    }
  }
  CAutoLock lock(&formatLock);
  if (generation != blankGeneration) {
    // Scaled from a frame the black fill replaced, and missed by that fill: its bars must be
    // black when it is used again.
    FillBlack(buffer->data, buffer->size, yuvOutput);
    freeBuffers.push_back(std::move(buffer));
  } else {
    readyBuffers.push_back(std::move(buffer));
  }
}

HRESULT CVCameraSource::FillSample(IMediaSample* sample) {
  CheckPointer(sample, E_POINTER);
  BYTE* out = nullptr;
  HRESULT hr = sample->GetPointer(&out);
  if (FAILED(hr)) return hr;
  if (out == nullptr) return E_POINTER;
  const long sampleSize = sample->GetSize();
  OutputFormat f;
  const CBuffer* frame = nullptr;
  {
    CAutoLock lock(&formatLock);
    f = {frameDuration, outputWidth, outputHeight, rowPixels, rowBytes, topDown, yuvOutput, converter};
    if (!readyBuffers.empty()) {
      std::unique_ptr<CBuffer> next = std::move(readyBuffers.front());
      readyBuffers.erase(readyBuffers.begin());
      if (currentBuffer) freeBuffers.push_back(std::move(currentBuffer));
      currentBuffer = std::move(next);
    }
    frame = currentBuffer.get();
  }
  const int64_t length = static_cast<int64_t>(f.rowBytes) * f.outputHeight;
  if (frame == nullptr || frame->data == nullptr || length < 0) return E_UNEXPECTED;

  // What the chosen path reads from the frame and writes into the sample, checked against both.
  const int64_t w = f.outputWidth;
  const int64_t h = f.outputHeight;
  const int64_t pitch = f.rowPixels;
  int64_t reads = 0;
  int64_t writes = 0;
  const FlipHorizontalYUY2ExFn flip = kb::tovix::ResolvedFlip();
  enum class Path { kConverter, kFlip, kCopy } path = Path::kCopy;
  if (f.converter != nullptr) {
    path = Path::kConverter;
    if (f.converter == &kb::convert::ConvertRGB32ToRGB24) {
      reads = w * h * 4;
      writes = pitch * 3 * h;
    } else if (f.converter == &kb::convert::CopyRGB32Rows) {
      reads = w * h * 4;
      writes = pitch * 4 * h;
    } else if (f.converter == &kb::convert::ConvertToYV12) {
      reads = w * h * 2;
      writes = pitch * h + 2 * ((pitch / 2) * (h / 2));
    } else {
      reads = w * h * 2;
      writes = pitch * 2 * h;
    }
  } else if (f.topDown && f.yuvOutput) {
    path = Path::kFlip;
    reads = w * h * 2;
    writes = w * h * 2;
  } else {
    reads = length;
    writes = length;
  }
  writes = std::max(writes, length);
  if (reads > static_cast<int64_t>(frame->size)) return E_UNEXPECTED;  // a format the pool was not made for
  if (writes > sampleSize) return VFW_E_BUFFER_OVERFLOW;
  switch (path) {
    case Path::kConverter:
      f.converter(frame->data, out, f.outputWidth, f.outputHeight, f.rowPixels, f.topDown);
      break;
    case Path::kFlip:
      flip(frame->data, out, f.outputWidth, f.outputHeight);
      break;
    case Path::kCopy:
      std::memcpy(out, frame->data, static_cast<size_t>(length));
      break;
  }
  hr = sample->SetActualDataLength(static_cast<long>(length));
  if (FAILED(hr)) return hr;
  return sample->SetSyncPoint(TRUE);
}
