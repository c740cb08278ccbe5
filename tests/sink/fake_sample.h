// An IMediaSample whose every answer a test sets: results that a real allocator's sample never
// gives (an actual length above the buffer size, a pointer that cannot be had) included.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <vector>

// Answers IMediaSample calls from public fields that a test fills in before handing the object to
// the code under test. The getters read those fields, while the setters refuse with E_NOTIMPL, so
// the rendering code cannot change what the test laid down. The reference count starts at 1 for
// the test and is a balance to be read through Refs(), not a lifetime.
class FakeSample : public IMediaSample {
 public:
  // Storage behind GetPointer. Resizing it can invalidate a pointer already handed out, and its
  // length is not tied to size or actual.
  std::vector<BYTE> buffer;
  long size = 0;          // GetSize
  long actual = 0;        // GetActualDataLength
  HRESULT timeResult = S_OK;  // GetTime: S_OK, VFW_S_NO_STOP_TIME or VFW_E_SAMPLE_TIME_NOT_SET
  REFERENCE_TIME start = 0;
  REFERENCE_TIME stop = 0;
  bool syncPoint = false;
  bool preroll = false;
  bool discontinuity = false;
  bool pointerFails = false;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IMediaSample) {
      *ppv = static_cast<IMediaSample*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // Lives on the test's stack.
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
  // Reaching zero deletes nothing, because the object ends with its scope.
  STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(InterlockedDecrement(&refs_)); }

  STDMETHODIMP GetPointer(BYTE** ppBuffer) override {
    if (ppBuffer == nullptr) return E_POINTER;
    if (pointerFails) {
      *ppBuffer = nullptr;
      return E_FAIL;
    }
    *ppBuffer = buffer.data();
    return S_OK;
  }
  STDMETHODIMP_(long) GetSize() override { return size; }
  STDMETHODIMP GetTime(REFERENCE_TIME* pStart, REFERENCE_TIME* pEnd) override {
    // S_OK fills both times and VFW_S_NO_STOP_TIME the start alone; with another result both
    // outputs stay as the caller had them.
    if (timeResult == S_OK || timeResult == VFW_S_NO_STOP_TIME) *pStart = start;
    if (timeResult == S_OK) *pEnd = stop;
    return timeResult;
  }
  STDMETHODIMP SetTime(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
  STDMETHODIMP IsSyncPoint() override { return syncPoint ? S_OK : S_FALSE; }
  STDMETHODIMP SetSyncPoint(BOOL) override { return E_NOTIMPL; }
  STDMETHODIMP IsPreroll() override { return preroll ? S_OK : S_FALSE; }
  STDMETHODIMP SetPreroll(BOOL) override { return E_NOTIMPL; }
  STDMETHODIMP_(long) GetActualDataLength() override { return actual; }
  STDMETHODIMP SetActualDataLength(long) override { return E_NOTIMPL; }
  // S_FALSE with a null type says that the sample brings no format change.
  STDMETHODIMP GetMediaType(AM_MEDIA_TYPE** ppMediaType) override {
    *ppMediaType = nullptr;
    return S_FALSE;
  }
  STDMETHODIMP SetMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  STDMETHODIMP IsDiscontinuity() override { return discontinuity ? S_OK : S_FALSE; }
  STDMETHODIMP SetDiscontinuity(BOOL) override { return E_NOTIMPL; }
  STDMETHODIMP GetMediaTime(LONGLONG*, LONGLONG*) override { return VFW_E_MEDIA_TIME_NOT_SET; }
  STDMETHODIMP SetMediaTime(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }

  LONG Refs() const { return refs_; }

 private:
  volatile LONG refs_ = 1;
};
