// A small push source on our CSource / CSourceStream: YUY2 frames numbered from 0, each stamped
// with [n * period, (n + 1) * period) and filled with the byte n & 0xFF.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <atomic>

#include "kb/base/push_source.h"
#include "kb/base/streams.h"
#include "kb/base/video_format.h"

// {5A0C6E2B-3F4D-4B7E-9A61-1E2D3C4B5A01}
inline const CLSID CLSID_KbTestPushSource = {0x5a0c6e2b, 0x3f4d, 0x4b7e, {0x9a, 0x61, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x01}};

// The defaults describe an endless stream of 64 x 48 frames at 100 per second. Both frame limits
// are compared with the frame number for equality, and as that number counts up from 0, -1 matches
// no frame.
struct TestSourceConfig {
  int width = 64;
  int height = 48;
  REFERENCE_TIME period = 100000;  // 10 ms
  long frames = -1;                // FillBuffer gives S_FALSE at this frame; -1 never
  long failAt = -1;                // FillBuffer fails at this frame; -1 never
  HRESULT failWith = E_ACCESSDENIED;
  bool failThreadCreate = false;   // OnThreadCreate refuses
};

// What the streaming threads did, for the tests to check.
struct TestSourceCounters {
  std::atomic<long> threadsCreated{0};
  std::atomic<long> threadsDestroyed{0};
  std::atomic<long> filled{0};
};

class CTestPushStream : public CSourceStream {
 public:
  CTestPushStream(HRESULT* phr, CSource* pFilter, const TestSourceConfig& cfg, TestSourceCounters* counters,
                  LPCWSTR name = L"Out")
      : CSourceStream(NAME("test push stream"), phr, pFilter, name), m_cfg(cfg), m_counters(counters) {}

  long FramesMade() const { return m_next; }

 protected:
  HRESULT GetMediaType(CMediaType* pmt) override {
    CheckPointer(pmt, E_POINTER);
    pmt->InitMediaType();
    return kb::BuildVideoInfoType(*pmt, MEDIASUBTYPE_YUY2, m_cfg.width, m_cfg.height, 16, kb::FOURCC_YUY2,
                                  m_cfg.period);
  }

  HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) override {
    CheckPointer(pAlloc, E_POINTER);
    CheckPointer(pRequest, E_POINTER);
    // Only raises the request: a buffer count or size that is already larger stays as asked.
    if (pRequest->cBuffers < 2) {
      pRequest->cBuffers = 2;
    }
    if (pRequest->cbBuffer < static_cast<long>(FrameBytes())) {
      pRequest->cbBuffer = static_cast<long>(FrameBytes());
    }
    ALLOCATOR_PROPERTIES actual = {};
    HRESULT hr = pAlloc->SetProperties(pRequest, &actual);
    if (FAILED(hr)) {
      return hr;
    }
    // SetProperties can succeed yet grant other values than requested, so the granted size
    // decides. FillBuffer needs a whole frame to fit in one sample.
    return actual.cbBuffer < static_cast<long>(FrameBytes()) ? E_FAIL : S_OK;
  }

  HRESULT OnThreadCreate() override {
    // Counted before the refusal below, so a run with failThreadCreate set still adds one.
    m_counters->threadsCreated++;
    // Every new streaming thread starts again at frame 0, and so at time 0.
    m_next = 0;
    return m_cfg.failThreadCreate ? E_FAIL : S_OK;
  }
  HRESULT OnThreadDestroy() override {
    m_counters->threadsDestroyed++;
    return S_OK;
  }

  HRESULT FillBuffer(IMediaSample* pSample) override {
    const long n = m_next;
    // The end is tested before the failure: with frames and failAt equal, the stream ends with
    // S_FALSE. Neither exit moves m_next, so a repeated call gets the same answer.
    if (n == m_cfg.frames) {
      return S_FALSE;
    }
    if (n == m_cfg.failAt) {
      return m_cfg.failWith;
    }
    BYTE* p = nullptr;
    HRESULT hr = pSample->GetPointer(&p);
    if (FAILED(hr)) {
      return hr;
    }
    const long bytes = static_cast<long>(FrameBytes());
    if (pSample->GetSize() < bytes) {
      return E_UNEXPECTED;
    }
    // The fill byte wraps, so frames 0 and 256 look alike.
    FillMemory(p, bytes, static_cast<BYTE>(n & 0xFF));
    // At the default period frame 3 runs from 300000 to 400000; each stop is the next frame's
    // start, which leaves no gap.
    REFERENCE_TIME start = n * m_cfg.period;
    REFERENCE_TIME stop = start + m_cfg.period;
    pSample->SetTime(&start, &stop);
    pSample->SetActualDataLength(bytes);
    pSample->SetSyncPoint(TRUE);
    // Moves on only once the sample is complete; after an early error return the same frame number
    // comes again.
    m_next = n + 1;
    m_counters->filled++;
    return S_OK;
  }

 private:
  // YUY2 takes two bytes per pixel: 64 * 48 * 2 = 6144 with the defaults.
  DWORD FrameBytes() const { return static_cast<DWORD>(m_cfg.width * m_cfg.height * 2); }

  TestSourceConfig m_cfg;
  // Not owned and used without a null check, so it must outlive the stream.
  TestSourceCounters* m_counters;
  long m_next = 0;  // streaming thread only
};

class CTestPushSource : public CSource {
 public:
  CTestPushSource(LPUNKNOWN pUnk, HRESULT* phr, const TestSourceConfig& cfg = {}, TestSourceCounters* counters = nullptr,
                  REFCLSID clsid = CLSID_KbTestPushSource)
      : CSource(NAME("test push source"), pUnk, clsid, phr),
        m_counters(counters != nullptr ? counters : &m_ownCounters) {
    // Hands on m_counters rather than the counters argument, which may be null.
    m_pin = new (std::nothrow) CTestPushStream(phr, this, cfg, m_counters);  // owned by CSource
    if (m_pin == nullptr && phr != nullptr) {
      *phr = E_OUTOFMEMORY;
    }
  }

  static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
    CTestPushSource* p = new (std::nothrow) CTestPushSource(pUnk, phr);
    if (p == nullptr && phr != nullptr) {
      *phr = E_OUTOFMEMORY;
    }
    return p;
  }

  CTestPushStream* Pin() const { return m_pin; }

 private:
  TestSourceCounters m_ownCounters;
  TestSourceCounters* m_counters;
  CTestPushStream* m_pin = nullptr;
};
