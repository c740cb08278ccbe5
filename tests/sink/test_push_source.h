// A YUY2 push source for graph tests: one output pin "Out" that offers one type and delivers, on
// the calling thread, exactly the samples a test describes (bytes, times, flags, a new type).
#pragma once

#include <windows.h>
#include <dshow.h>

#include <memory>

#include "kb/base/streams.h"

// The times a pushed sample carries.
enum class SampleTimes { Both, StartOnly, None };

struct PushedSample {
  const BYTE* data = nullptr;
  long size = 0;            // bytes copied into the sample buffer (cut to the buffer)
  long actualLength = -1;   // SetActualDataLength; -1 = size
  SampleTimes times = SampleTimes::Both;
  REFERENCE_TIME start = 0;
  REFERENCE_TIME stop = 0;
  bool syncPoint = false;
  bool preroll = false;
  bool discontinuity = false;
  const AM_MEDIA_TYPE* newType = nullptr;  // attached to the sample when set
};

class CTestPushPin;

class CTestPushSource : public CBaseFilter {
 public:
  // A new source holding one reference, offering type with samples of bufferSize bytes.
  static HRESULT Create(const CMediaType& type, long bufferSize, IBaseFilter** out,
                        CTestPushSource** source);
  ~CTestPushSource() override;

  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override;

  // The type and buffer size offered at the next connection.
  void SetOffer(const CMediaType& type, long bufferSize);
  // Fills one sample from the allocator and delivers it downstream; the result of Receive.
  HRESULT Push(const PushedSample& sample);
  IPin* OutputPin();

 private:
  CTestPushSource(HRESULT* phr);

  CCritSec lock_;
  std::unique_ptr<CTestPushPin> pin_;
};
