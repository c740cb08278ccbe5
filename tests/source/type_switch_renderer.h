// A test renderer whose input pin hands out samples from an allocator of its own, and attaches a
// new media type to the next sample it hands out when a test asks: the way a downstream filter
// asks its upstream for another output format while streaming, or a new one on every sample. It can also hold samples in
// Receive until the test lets them go, stamp every sample with a clock's time on arrival and on
// leaving, make its allocator grant less than it is asked for, and count ends of stream.
#pragma once

#include <windows.h>
#include <dshow.h>
#include <wrl/client.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "kb/base/streams.h"

struct RenderedSample {
  long length = 0;
  REFERENCE_TIME start = 0, stop = 0;
  bool typeAttached = false;
  std::vector<BYTE> bytes;
  // The stamping clock's time when Receive began and after any hold (both 0 without a clock).
  REFERENCE_TIME clockIn = 0, clockOut = 0;
};

// What the renderer's allocator grants: shortBy bytes less than asked a buffer, at most
// maxBuffers buffers (0: as asked); a failure code in refuse refuses SetProperties with it.
struct AllocatorGrant {
  long shortBy = 0;
  long maxBuffers = 0;
  HRESULT refuse = S_OK;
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
  // From now on every sample handed out carries one of these two in turn, first a.
  void AlternateTypes(const AM_MEDIA_TYPE& a, const AM_MEDIA_TYPE& b);
  // Whether rendered samples keep a copy of their bytes (they do unless told).
  void KeepBytes(bool keep);
  std::vector<RenderedSample> Snapshot();
  size_t Count();
  IPin* InputPin();

  // The next count samples wait in Receive until ReleaseHeld lets each go.
  void HoldSamples(size_t count);
  // Whether a sample is held (its index into *index), within timeoutMs.
  bool WaitHeld(size_t* index, DWORD timeoutMs = 10000);
  // Lets the held sample go and returns once it has left.
  void ReleaseHeld();
  // Lets every sample go and holds no more.
  void ReleaseAll();
  // Samples are stamped with this clock's time (not referenced; it must outlive the stream).
  void StampWith(IReferenceClock* clock) { stampClock_ = clock; }

  // The allocator's grant, and what the upstream pin asked for and settled on.
  void SetGrant(const AllocatorGrant& grant);
  AllocatorGrant Grant();
  // GetAllocatorRequirements asks for this many buffers (0: no requirements, E_NOTIMPL).
  void RequireBuffers(long count) { requiredBuffers_ = count; }
  long RequiredBuffers() const { return requiredBuffers_; }
  Microsoft::WRL::ComPtr<IMemAllocator> OwnAllocator();
  Microsoft::WRL::ComPtr<IMemAllocator> NotifiedAllocator();
  ALLOCATOR_PROPERTIES LastRequest();
  size_t EndOfStreamCount();

  // For the pin and its allocator.
  void Render(IMediaSample* sample);
  bool TakePendingType(CMediaType& type);
  void NoteRequest(const ALLOCATOR_PROPERTIES& request);
  void NoteNotified(IMemAllocator* allocator);
  void NoteEndOfStream();

 private:
  explicit CTypeSwitchRenderer(HRESULT* phr);
  class Pin;
  class Allocator;
  REFERENCE_TIME Stamp();

  CCritSec lock_;
  std::mutex dataLock_;
  std::unique_ptr<Pin> pin_;
  std::vector<RenderedSample> samples_;
  bool pending_ = false;
  CMediaType pendingType_;
  bool alternating_ = false;
  CMediaType alternate_[2];
  size_t nextAlternate_ = 0;
  bool keepBytes_ = true;
  long bufferSize_ = 0;
  GUID refused_ = GUID_NULL;

  std::mutex holdLock_;
  std::condition_variable holdChanged_;
  size_t received_ = 0;
  size_t holdsLeft_ = 0;
  size_t holdsBegun_ = 0;
  size_t holdsEnded_ = 0;
  size_t letGoUpTo_ = 0;
  size_t heldIndex_ = 0;
  bool letGoAll_ = false;
  IReferenceClock* stampClock_ = nullptr;

  AllocatorGrant grant_;
  long requiredBuffers_ = 0;
  Microsoft::WRL::ComPtr<IMemAllocator> notified_;
  ALLOCATOR_PROPERTIES lastRequest_ = {};
  size_t endOfStreams_ = 0;
};
