// A test renderer whose input pin hands out samples from an allocator of its own, and attaches a
// new media type to the next sample it hands out when a test asks: the way a downstream filter
// asks its upstream for another output format while streaming.
#pragma once

#include <windows.h>
#include <dshow.h>
#include <wrl/client.h>

#include <memory>
#include <mutex>
#include <vector>

#include "kb/base/streams.h"

struct RenderedSample {
  long length = 0;
  REFERENCE_TIME start = 0, stop = 0;
  bool typeAttached = false;
  std::vector<BYTE> bytes;
};

class CTypeSwitchRenderer;

class CTypeSwitchRenderer : public CBaseFilter {
 public:
  // A new renderer holding one reference; its allocator's buffers hold bufferSize bytes.
  static HRESULT Create(long bufferSize, IBaseFilter** out, CTypeSwitchRenderer** renderer);
  ~CTypeSwitchRenderer() override;

  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override;

  // Connections with this subtype are refused (QueryAccept says S_FALSE, as the base pin does).
  void RefuseSubtype(const GUID& subtype) { refused_ = subtype; }
  const GUID& Refused() const { return refused_; }

  // The next sample handed out carries this type.
  void AttachType(const AM_MEDIA_TYPE& type);
  std::vector<RenderedSample> Snapshot();
  size_t Count();
  IPin* InputPin();

  // For the pin.
  void Record(IMediaSample* sample);
  bool TakePendingType(CMediaType& type);

 private:
  explicit CTypeSwitchRenderer(HRESULT* phr);
  class Pin;
  class Allocator;

  CCritSec lock_;
  std::mutex dataLock_;
  std::unique_ptr<Pin> pin_;
  std::vector<RenderedSample> samples_;
  bool pending_ = false;
  CMediaType pendingType_;
  long bufferSize_ = 0;
  GUID refused_ = GUID_NULL;
};
