// Pieces the Windows test programs share: the COM apartment of a test thread, a named event for a
// child process, the class ids of Wine's peer filters, a counting unknown for aggregation, a Sample
// Grabber callback that records what it is shown, and pin lookup.
#pragma once

#include <windows.h>
#include <dshow.h>
#include <qedit.h>
#include <wrl/client.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kb/base/com_apartment.h"
#include "kb/base/unique_handle.h"

// libstrmiids defines them, but mingw-w64's headers do not declare them.
EXTERN_C const CLSID CLSID_SampleGrabber;
EXTERN_C const CLSID CLSID_NullRenderer;

namespace kb::test {

// COM apartment of a test thread (the multithreaded one).
using ComScope = kb::ComApartment;

// A manual-reset event under a name of its own, which a child process opens by that name.
class NamedEvent {
 public:
  explicit NamedEvent(const wchar_t* stem);
  HANDLE Handle() const { return m_handle.get(); }
  void Set() const { SetEvent(m_handle.get()); }
  // The name as a child's argument.
  std::string Arg() const { return std::string(m_name.begin(), m_name.end()); }

 private:
  const std::wstring m_name;
  const kb::UniqueHandle m_handle;
};

// An unknown that counts its references and the queries that reach it, to watch how an object
// treats the pUnk it is given. As an aggregating owner it answers IUnknown itself and hands every
// other interface to inner, the inner object's non-delegating unknown. It lives on the test's
// stack: the count is watched, never used for its lifetime.
class CountingUnknown : public IUnknown {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs)); }
  STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(InterlockedDecrement(&refs)); }

  LONG refs = 1;
  LONG queries = 0;
  IUnknown* inner = nullptr;
};

// What the Sample Grabber showed of one sample.
struct RecordedSample {
  REFERENCE_TIME start = 0;
  REFERENCE_TIME stop = 0;
  HRESULT timeResult = E_FAIL;
  BYTE first = 0;
  BYTE last = 0;
  long length = 0;
};

// Sample Grabber callback (SampleCB) that records every sample it is shown. Lives on the test's
// stack and outlives the graph, so its reference count is not used for its lifetime.
class SampleRecorder : public ISampleGrabberCB {
 public:
  SampleRecorder();
  ~SampleRecorder();
  SampleRecorder(const SampleRecorder&) = delete;
  SampleRecorder& operator=(const SampleRecorder&) = delete;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP SampleCB(double, IMediaSample* pSample) override;
  STDMETHODIMP BufferCB(double, BYTE*, long) override { return E_NOTIMPL; }

  std::vector<RecordedSample> Samples();
  // The (start, stop) pairs of the samples that carried both times.
  std::vector<std::pair<REFERENCE_TIME, REFERENCE_TIME>> Times();
  size_t Count();
  // Waits until at least n samples have come (false after the safety timeout of about 10 s).
  bool WaitFor(size_t n);

 private:
  std::mutex m_mutex;
  std::vector<RecordedSample> m_seen;
  HANDLE m_arrived;
};

// The first pin of that direction, or null.
Microsoft::WRL::ComPtr<IPin> FindPin(IBaseFilter* filter, PIN_DIRECTION want);

}  // namespace kb::test
