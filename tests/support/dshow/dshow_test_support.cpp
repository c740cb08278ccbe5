/*
 * Supplies DirectShow tests with an owner that counts the queries reaching it, a grabber callback
 * that records samples, and a pin lookup. The callback appends each record under a mutex and then
 * signals an event. The test thread waits on the count and reads copies, so its checks run without
 * the lock.
 */
#include "dshow_test_support.h"

#include "child_process.h"

namespace kb::test {

NamedEvent::NamedEvent(const wchar_t* stem)
    : m_name(UniqueName(stem)), m_handle(CreateEventW(nullptr, TRUE, FALSE, m_name.c_str())) {}

STDMETHODIMP CountingUnknown::QueryInterface(REFIID riid, void** ppv) {
  // Counted before the null check, so a rejected call counts too.
  InterlockedIncrement(&queries);
  if (ppv == nullptr) {
    return E_POINTER;
  }
  // An aggregate has one identity, its owner's, so this query must not reach inner.
  if (riid == IID_IUnknown) {
    *ppv = static_cast<IUnknown*>(this);
    AddRef();
    return S_OK;
  }
  if (inner != nullptr) {
    return inner->QueryInterface(riid, ppv);
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

SampleRecorder::SampleRecorder() : m_arrived(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

SampleRecorder::~SampleRecorder() {
  if (m_arrived != nullptr) {
    CloseHandle(m_arrived);
  }
}

STDMETHODIMP SampleRecorder::QueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IUnknown || riid == IID_ISampleGrabberCB) {
    *ppv = static_cast<ISampleGrabberCB*>(this);
    // No AddRef here: AddRef and Release return fixed numbers and keep no count.
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP SampleRecorder::SampleCB(double, IMediaSample* pSample) {
  RecordedSample s;
  // The result is kept because a sample with only a start time also succeeds, with a code other
  // than S_OK; Times() leaves it out.
  s.timeResult = pSample->GetTime(&s.start, &s.stop);
  BYTE* p = nullptr;
  s.length = pSample->GetActualDataLength();
  if (SUCCEEDED(pSample->GetPointer(&p)) && s.length > 0) {
    s.first = p[0];
    s.last = p[s.length - 1];
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  m_seen.push_back(s);
  SetEvent(m_arrived);
  return S_OK;
}

std::vector<RecordedSample> SampleRecorder::Samples() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_seen;
}

std::vector<std::pair<REFERENCE_TIME, REFERENCE_TIME>> SampleRecorder::Times() {
  std::vector<std::pair<REFERENCE_TIME, REFERENCE_TIME>> times;
  for (const RecordedSample& s : Samples()) {
    if (s.timeResult == S_OK) {
      times.emplace_back(s.start, s.stop);
    }
  }
  return times;
}

size_t SampleRecorder::Count() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_seen.size();
}

bool SampleRecorder::WaitFor(size_t n) {
  // The count decides, not the event: two samples before one wait leave a single signal.
  for (int i = 0; i < 1000 && Count() < n; ++i) {
    WaitForSingleObject(m_arrived, 10);
  }
  return Count() >= n;
}

Microsoft::WRL::ComPtr<IPin> FindPin(IBaseFilter* filter, PIN_DIRECTION want) {
  Microsoft::WRL::ComPtr<IEnumPins> e;
  if (filter == nullptr || FAILED(filter->EnumPins(&e))) {
    return nullptr;
  }
  Microsoft::WRL::ComPtr<IPin> pin;
  while (e->Next(1, pin.ReleaseAndGetAddressOf(), nullptr) == S_OK) {
    PIN_DIRECTION dir;
    if (SUCCEEDED(pin->QueryDirection(&dir)) && dir == want) {
      return pin;
    }
  }
  return nullptr;
}

}  // namespace kb::test
