/*
 * Implements the filters that the graph tests connect and observe. A push source delivers samples
 * when a test calls PushSample, a sink proposes types of its own, and a renderer records what
 * reaches it. The source and renderer count or log the base class's calls before forwarding them,
 * and flags let a test make activation or connection fail at a chosen point. The renderer is
 * called from both the test's thread and a streaming thread, so its logs are guarded by one mutex,
 * and tests get copies of them. Filters are made through their Create functions, which return one
 * reference for the caller to release.
 */
#include "test_filters.h"

#include <chrono>
#include <cstring>
#include <new>

namespace kbtest {

namespace {

// A pin's list of two video types of one size, by position.
HRESULT OfferTwoTypes(int iPosition, CMediaType* pmt, const GUID& first, const GUID& second, LONG width,
                      LONG height) {
  CheckPointer(pmt, E_POINTER);
  // Positions 0 and 1 exist. A negative one is an error, while one past the end gives a success
  // code that ends the enumeration normally.
  if (iPosition < 0) {
    return E_INVALIDARG;
  }
  if (iPosition > 1) {
    return VFW_S_NO_MORE_ITEMS;
  }
  *pmt = MakeVideoType(iPosition == 0 ? first : second, width, height);
  return S_OK;
}

}  // namespace

// {8F0D6A21-3C5B-4E7A-9D1E-2B6C4A7F9E01}
const CLSID CLSID_TestPushSource = {0x8f0d6a21, 0x3c5b, 0x4e7a, {0x9d, 0x1e, 0x2b, 0x6c, 0x4a, 0x7f, 0x9e, 0x01}};
// {8F0D6A22-3C5B-4E7A-9D1E-2B6C4A7F9E02}
const CLSID CLSID_TestRenderer = {0x8f0d6a22, 0x3c5b, 0x4e7a, {0x9d, 0x1e, 0x2b, 0x6c, 0x4a, 0x7f, 0x9e, 0x02}};

// If the format block can't be allocated, the type is returned without one, and the CheckMediaType
// methods here then refuse it by its length.
CMediaType MakeVideoType(const GUID& subtype, LONG width, LONG height) {
  CMediaType mt(&MEDIATYPE_Video);
  mt.SetSubtype(&subtype);
  mt.SetFormatType(&FORMAT_VideoInfo);
  // Every subtype but RGB32 is taken as 16 bits a pixel, which fits YUY2 and UYVY. A 320 x 240
  // frame thus has 307200 bytes in RGB32 and 153600 in YUY2.
  const LONG bpp = subtype == MEDIASUBTYPE_RGB32 ? 32 : 16;
  mt.SetSampleSize(static_cast<ULONG>(width * height * bpp / 8));
  auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt.AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
  if (vih != nullptr) {
    memset(vih, 0, sizeof(*vih));
    vih->AvgTimePerFrame = 400000;
    vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    vih->bmiHeader.biWidth = width;
    vih->bmiHeader.biHeight = height;
    vih->bmiHeader.biPlanes = 1;
    vih->bmiHeader.biBitCount = static_cast<WORD>(bpp);
    // The GUID of a YUV subtype carries its FOURCC in Data1; RGB32 has none and uses BI_RGB.
    vih->bmiHeader.biCompression = subtype == MEDIASUBTYPE_RGB32 ? BI_RGB : subtype.Data1;
    vih->bmiHeader.biSizeImage = static_cast<DWORD>(width * height * bpp / 8);
  }
  return mt;
}

// ---- push source -----------------------------------------------------------------------------

TestPushPin::TestPushPin(TestPushSource* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR name)
    : CBaseOutputPin(L"Test push pin", pFilter, pLock, phr, name) {}

// Any frame size passes. The length test ensures that the format block is big enough to be read as
// a VIDEOINFOHEADER.
HRESULT TestPushPin::CheckMediaType(const CMediaType* pmt) {
  CheckPointer(pmt, E_POINTER);
  if (*pmt->Type() != MEDIATYPE_Video || *pmt->FormatType() != FORMAT_VideoInfo ||
      (*pmt->Subtype() != MEDIASUBTYPE_YUY2 && *pmt->Subtype() != MEDIASUBTYPE_RGB32) ||
      pmt->FormatLength() < sizeof(VIDEOINFOHEADER)) {
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  return S_OK;
}

HRESULT TestPushPin::GetMediaType(int iPosition, CMediaType* pmt) {
  return OfferTwoTypes(iPosition, pmt, MEDIASUBTYPE_RGB32, MEDIASUBTYPE_YUY2, 320, 240);
}

HRESULT TestPushPin::DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) {
  // The call is recorded before anything can fail, so a test sees the original request even when
  // the negotiation is refused.
  ++decideBufferSizeCalls;
  requested = *pRequest;
  // Shows whether the base class had already stored the allocator in m_pAllocator when it asked
  // for the buffer size.
  negotiatedIsCurrent = m_pAllocator == pAlloc;
  ALLOCATOR_PROPERTIES want = *pRequest;
  // The values are only ever raised, so a larger request from the input pin is kept.
  if (want.cBuffers < 2) {
    want.cBuffers = 2;
  }
  const LONG frame = static_cast<LONG>(m_mt.GetSampleSize());
  if (want.cbBuffer < frame) {
    want.cbBuffer = frame;
  }
  if (want.cbAlign <= 0) {
    want.cbAlign = 1;
  }
  HRESULT hr = pAlloc->SetProperties(&want, &actual);
  if (FAILED(hr)) {
    return hr;
  }
  // Compared with the frame and not with want.cbBuffer: an allocator that grants less than a large
  // request still passes if one frame fits.
  return actual.cbBuffer >= frame ? S_OK : E_FAIL;
}

HRESULT TestPushPin::InitAllocator(IMemAllocator** ppAlloc) {
  ++initAllocatorCalls;
  return CBaseOutputPin::InitAllocator(ppAlloc);
}

HRESULT TestPushPin::PushSample(const REFERENCE_TIME* start, const REFERENCE_TIME* stop, BYTE marker,
                                const AM_MEDIA_TYPE* attach) {
  IMediaSample* raw = nullptr;
  // This can block until the allocator has a free buffer, and fails when the allocator is
  // decommitted.
  HRESULT hr = GetDeliveryBuffer(&raw, nullptr, nullptr, 0);
  if (FAILED(hr)) {
    return hr;
  }
  // From here on each return gives the buffer back, including the early ones.
  ComPtr<IMediaSample> sample = Adopt(raw);
  BYTE* data = nullptr;
  hr = sample->GetPointer(&data);
  if (FAILED(hr)) {
    return hr;
  }
  const LONG size = sample->GetSize();
  if (size > 0) {
    // The marker fills the whole buffer, although the renderer reads only the first byte.
    memset(data, marker, static_cast<size_t>(size));
  }
  // SetTime takes pointers to non-const values, hence the local copies. A null start or stop is
  // passed on as null, so a sample without times can be sent.
  REFERENCE_TIME s = start != nullptr ? *start : 0;
  REFERENCE_TIME e = stop != nullptr ? *stop : 0;
  hr = sample->SetTime(start != nullptr ? &s : nullptr, stop != nullptr ? &e : nullptr);
  if (SUCCEEDED(hr)) {
    hr = sample->SetActualDataLength(size);
  }
  if (SUCCEEDED(hr) && attach != nullptr) {
    hr = sample->SetMediaType(const_cast<AM_MEDIA_TYPE*>(attach));
  }
  if (FAILED(hr)) {
    return hr;
  }
  return Deliver(sample.Get());
}

HRESULT TestPushPin::Active() {
  // Counted before the failure switch, so a refused activation counts too. With failActive set the
  // base class is not called at all.
  ++activeCalls;
  if (failActive) {
    return E_FAIL;
  }
  return CBaseOutputPin::Active();
}

HRESULT TestPushPin::Inactive() {
  ++inactiveCalls;
  return CBaseOutputPin::Inactive();
}

// Both pins are built whatever the count is; with one pin, GetPin just doesn't show the second.
// m_lock is declared ahead of the pins that receive its address.
TestPushSource::TestPushSource(LPUNKNOWN pOuter, HRESULT* phr, int pins)
    : CBaseFilter(L"Test push source", pOuter, &m_lock, CLSID_TestPushSource),
      m_pins(pins),
      m_pin(this, &m_lock, phr, L"Out"),
      m_second(this, &m_lock, phr, L"Out2") {}

HRESULT TestPushSource::Create(LPUNKNOWN pOuter, TestPushSource** ppSource, int pins) {
  CheckPointer(ppSource, E_POINTER);
  // Any count other than 2 becomes 1.
  return CreateHeld(ppSource,
                    [&](HRESULT* phr) { return new (std::nothrow) TestPushSource(pOuter, phr, pins == 2 ? 2 : 1); });
}

// ---- sink with types of its own --------------------------------------------------------------

TestSinkPin::TestSinkPin(TestSink* pFilter, CCritSec* pLock, HRESULT* phr)
    : CBaseInputPin(L"Test sink pin", pFilter, pLock, phr, L"In") {}

// The subtype is left open, so this pin accepts more types than the two it proposes.
HRESULT TestSinkPin::CheckMediaType(const CMediaType* pmt) {
  CheckPointer(pmt, E_POINTER);
  return *pmt->Type() == MEDIATYPE_Video && *pmt->FormatType() == FORMAT_VideoInfo &&
                 pmt->FormatLength() >= sizeof(VIDEOINFOHEADER)
             ? S_OK
             : VFW_E_TYPE_NOT_ACCEPTED;
}

// Of these two, TestPushPin accepts only the second, so a connection that uses this list has to
// get past a refused type.
HRESULT TestSinkPin::GetMediaType(int iPosition, CMediaType* pmt) {
  return OfferTwoTypes(iPosition, pmt, MEDIASUBTYPE_UYVY, MEDIASUBTYPE_YUY2, 160, 120);
}

TestSink::TestSink(HRESULT* phr)
    : CBaseFilter(L"Test sink", nullptr, &m_lock, CLSID_TestRenderer), m_pin(this, &m_lock, phr) {}

HRESULT TestSink::Create(TestSink** ppSink) {
  CheckPointer(ppSink, E_POINTER);
  return CreateHeld(ppSink, [](HRESULT* phr) { return new (std::nothrow) TestSink(phr); });
}

// ---- renderer --------------------------------------------------------------------------------

TestRenderer::TestRenderer(LPUNKNOWN pOuter, HRESULT* phr)
    : CBaseRenderer(CLSID_TestRenderer, L"Test renderer", pOuter, phr) {}

HRESULT TestRenderer::Create(LPUNKNOWN pOuter, TestRenderer** ppRenderer) {
  CheckPointer(ppRenderer, E_POINTER);
  return CreateHeld(ppRenderer, [&](HRESULT* phr) { return new (std::nothrow) TestRenderer(pOuter, phr); });
}

STDMETHODIMP TestRenderer::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  return CBaseRenderer::NonDelegatingQueryInterface(riid, ppv);
}

// Hooks are logged from the thread that controls the graph and from the streaming thread, hence
// the lock.
void TestRenderer::Log(const char* hook) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_hooks.emplace_back(hook);
}

HRESULT TestRenderer::CheckMediaType(const CMediaType* pmt) {
  CheckPointer(pmt, E_POINTER);
  // Logged ahead of the verdict, so refused types leave an entry as well.
  Log("Check");
  if (*pmt->Type() != MEDIATYPE_Video || *pmt->Subtype() != MEDIASUBTYPE_YUY2 ||
      *pmt->FormatType() != FORMAT_VideoInfo || pmt->FormatLength() < sizeof(VIDEOINFOHEADER)) {
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  return S_OK;
}

HRESULT TestRenderer::SetMediaType(const CMediaType* pmt) {
  Log("Set");
  return CBaseRenderer::SetMediaType(pmt);
}

HRESULT TestRenderer::CompleteConnect(IPin* pReceivePin) {
  Log("Complete");
  HRESULT hr = CBaseRenderer::CompleteConnect(pReceivePin);
  if (FAILED(hr)) {
    return hr;
  }
  // The forced failure comes after the base class has completed its part, so the caller has a
  // finished connection to undo.
  return failCompleteConnect ? E_FAIL : S_OK;
}

HRESULT TestRenderer::BreakConnect() {
  Log("Break");
  return CBaseRenderer::BreakConnect();
}

STDMETHODIMP TestRenderer::Stop() {
  // Logged before the base class acts, so the entry precedes whatever the state change sets off.
  Log("Stop");
  return CBaseRenderer::Stop();
}

STDMETHODIMP TestRenderer::Pause() {
  Log("Pause");
  return CBaseRenderer::Pause();
}

HRESULT TestRenderer::DoRenderSample(IMediaSample* pSample) {
  RenderRecord r;
  // A sample without times leaves the zeros in place; timeResult tells that case from a real start
  // at zero.
  r.timeResult = pSample->GetTime(&r.start, &r.stop);
  CRefTime now;
  r.streamTimeResult = StreamTime(now);
  r.streamTime = now;
  r.state = m_State;
  r.threadId = GetCurrentThreadId();
  BYTE* data = nullptr;
  if (SUCCEEDED(pSample->GetPointer(&data)) && data != nullptr && pSample->GetActualDataLength() > 0) {
    // For an empty sample the marker stays 0.
    r.marker = data[0];
  }
  // Read for each sample, so a change of type while streaming shows up in the recorded width.
  const CMediaType& mt = InputPin()->CurrentMediaType();
  if (mt.FormatLength() >= sizeof(VIDEOINFOHEADER)) {
    r.width = reinterpret_cast<const VIDEOINFOHEADER*>(mt.Format())->bmiHeader.biWidth;
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The record and its hook are added under one lock, so no reader finds one without the other
    // between them.
    m_renders.push_back(r);
    m_hooks.emplace_back("Render");
  }
  m_cv.notify_all();
  return S_OK;
}

std::vector<std::string> TestRenderer::Hooks() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_hooks;
}

std::vector<RenderRecord> TestRenderer::Renders() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_renders;
}

// The count is a total since the renderer was created. The condition is tested before waiting, so
// a count already reached returns true at once.
bool TestRenderer::WaitForRenders(size_t count, DWORD timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_renders.size() >= count; });
}

}  // namespace kbtest
