/*
 * Plays the downstream end of a video stream for tests. Upstream takes buffers from the pin's
 * allocator, a wrapper around the system memory allocator that alters what is granted and puts
 * queued media types on samples in GetBuffer; the samples come back through the pin's Receive to
 * Render, which may hold them and then records them for Snapshot. Hold counters live under
 * holdLock_ and its condition variable, while records, queued types and the grant live under
 * dataLock_. A test that steps through samples calls HoldSamples first, then WaitHeld and
 * ReleaseHeld in turn.
 */
#include "type_switch_renderer.h"

#include <algorithm>
#include <chrono>

namespace {
// {6A3C2F1E-2B7D-4C55-9E61-3F0A4D5B7C21}
const CLSID CLSID_TypeSwitchRenderer = {0x6a3c2f1e, 0x2b7d, 0x4c55, {0x9e, 0x61, 0x3f, 0x0a, 0x4d, 0x5b, 0x7c, 0x21}};
}  // namespace

// Wine's memory allocator, handing out samples that carry the pending type.
class CTypeSwitchRenderer::Allocator final : public IMemAllocator {
 public:
  // owner_ is a plain pointer without a reference, so SetProperties and GetBuffer need the
  // renderer to be still alive; inner_ is counted.
  Allocator(CTypeSwitchRenderer* owner, IMemAllocator* inner) : owner_(owner), inner_(inner) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IMemAllocator) {
      *ppv = static_cast<IMemAllocator*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&ref_)); }
  STDMETHODIMP_(ULONG) Release() override {
    // The new count is kept in a local because ref_ is gone once delete this has run.
    const LONG n = InterlockedDecrement(&ref_);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
  }
  STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) override {
    CheckPointer(request, E_POINTER);
    // Noted before the grant is looked at, so LastRequest shows the untouched request even when it
    // is then refused.
    owner_->NoteRequest(*request);
    const AllocatorGrant grant = owner_->Grant();
    if (FAILED(grant.refuse)) return grant.refuse;
    ALLOCATOR_PROPERTIES r = *request;
    // The shortfall comes off after the maximum is taken: with 1000 bytes asked, bufferSize_ 4000
    // and shortBy 1, the inner allocator is asked for 3999.
    r.cbBuffer = std::max(r.cbBuffer, owner_->bufferSize_) - grant.shortBy;
    if (grant.maxBuffers > 0) r.cBuffers = std::min(r.cBuffers, grant.maxBuffers);
    return inner_->SetProperties(&r, actual);
  }
  STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES* props) override { return inner_->GetProperties(props); }
  STDMETHODIMP Commit() override { return inner_->Commit(); }
  STDMETHODIMP Decommit() override { return inner_->Decommit(); }
  STDMETHODIMP GetBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* stop, DWORD flags) override {
    const HRESULT hr = inner_->GetBuffer(sample, start, stop, flags);
    if (FAILED(hr)) return hr;
    // A type is taken from the queue after the inner call has succeeded, so a failed GetBuffer
    // does not use one up.
    CMediaType type;
    if (owner_->TakePendingType(type)) (*sample)->SetMediaType(&type);
    return hr;
  }
  STDMETHODIMP ReleaseBuffer(IMediaSample* sample) override { return inner_->ReleaseBuffer(sample); }

 private:
  // Starts at one for the creator, which GetAllocator gives back once its ComPtr holds a
  // reference.
  LONG ref_ = 1;
  CTypeSwitchRenderer* owner_;
  Microsoft::WRL::ComPtr<IMemAllocator> inner_;
};

class CTypeSwitchRenderer::Pin : public CBaseInputPin {
 public:
  Pin(CTypeSwitchRenderer* owner, HRESULT* phr)
      : CBaseInputPin(L"type switch pin", owner, &owner->lock_, phr, L"In"), owner_(owner) {}
  HRESULT CheckMediaType(const CMediaType* pmt) override {
    if (pmt->majortype != MEDIATYPE_Video) return VFW_E_TYPE_NOT_ACCEPTED;
    // While refused_ is still GUID_NULL, this turns away just the types whose subtype is
    // GUID_NULL.
    return pmt->subtype == owner_->Refused() ? VFW_E_TYPE_NOT_ACCEPTED : S_OK;
  }
  STDMETHODIMP GetAllocator(IMemAllocator** out) override {
    CheckPointer(out, E_POINTER);
    // Made on the first request and reused after that, so OwnAllocator returns null until upstream
    // has asked for it.
    if (!allocator_) {
      Microsoft::WRL::ComPtr<IMemAllocator> inner;
      HRESULT hr = CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&inner));
      if (FAILED(hr)) return hr;
      auto* allocator = new Allocator(owner_, inner.Get());
      allocator_ = allocator;  // takes its own reference
      allocator->Release();
    }
    *out = allocator_.Get();
    (*out)->AddRef();
    return S_OK;
  }
  STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES* props) override {
    CheckPointer(props, E_POINTER);
    // A count of 3 asks for three buffers with cbBuffer 0, cbAlign 1 and cbPrefix 0; the size is
    // left to SetProperties, which raises it to bufferSize_.
    const long count = owner_->RequiredBuffers();
    if (count <= 0) return E_NOTIMPL;
    *props = ALLOCATOR_PROPERTIES{count, 0, 1, 0};
    return S_OK;
  }
  STDMETHODIMP NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) override {
    const HRESULT hr = CBaseInputPin::NotifyAllocator(allocator, readOnly);
    if (SUCCEEDED(hr)) owner_->NoteNotified(allocator);
    return hr;
  }
  STDMETHODIMP Receive(IMediaSample* sample) override {
    const HRESULT hr = CBaseInputPin::Receive(sample);
    // The base class returns S_FALSE, a success code, while the pin is flushing, so the test is
    // against S_OK: such samples must not be recorded.
    if (hr != S_OK) return hr;
    owner_->Render(sample);
    return S_OK;
  }
  STDMETHODIMP EndOfStream() override {
    owner_->NoteEndOfStream();
    return S_OK;
  }
  Microsoft::WRL::ComPtr<IMemAllocator> Own() { return allocator_; }

 private:
  CTypeSwitchRenderer* owner_;
  Microsoft::WRL::ComPtr<IMemAllocator> allocator_;
};

HRESULT CTypeSwitchRenderer::Create(long bufferSize, IBaseFilter** out, CTypeSwitchRenderer** renderer) {
  HRESULT hr = S_OK;
  auto* r = new CTypeSwitchRenderer(&hr);
  // The object still has a reference count of zero here, so it is deleted directly and not
  // released.
  if (FAILED(hr)) {
    delete r;
    return hr;
  }
  r->bufferSize_ = bufferSize;
  // This query takes the first reference, the one *out owns. *renderer is a plain pointer, valid
  // as long as the filter is referenced.
  hr = r->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(out));
  if (FAILED(hr)) {
    delete r;
    return hr;
  }
  *renderer = r;
  return S_OK;
}

CTypeSwitchRenderer::CTypeSwitchRenderer(HRESULT* phr)
    : CBaseFilter(L"type switch renderer", nullptr, &lock_, CLSID_TypeSwitchRenderer) {
  // Created in the body, when lock_ has been constructed and can be given to the pin as its lock.
  pin_ = std::make_unique<Pin>(this, phr);
}

// Defined here because destroying the unique_ptr needs the complete Pin, which the header just
// declares.
CTypeSwitchRenderer::~CTypeSwitchRenderer() = default;

CBasePin* CTypeSwitchRenderer::GetPin(int n) { return n == 0 ? pin_.get() : nullptr; }
IPin* CTypeSwitchRenderer::InputPin() { return pin_.get(); }

void CTypeSwitchRenderer::AttachType(const AM_MEDIA_TYPE& type) {
  std::lock_guard<std::mutex> guard(dataLock_);
  pendingType_ = type;
  pending_ = true;
}

void CTypeSwitchRenderer::AlternateTypes(const AM_MEDIA_TYPE& a, const AM_MEDIA_TYPE& b) {
  std::lock_guard<std::mutex> guard(dataLock_);
  alternate_[0] = a;
  alternate_[1] = b;
  nextAlternate_ = 0;
  alternating_ = true;
}

void CTypeSwitchRenderer::KeepBytes(bool keep) {
  std::lock_guard<std::mutex> guard(dataLock_);
  keepBytes_ = keep;
}

bool CTypeSwitchRenderer::TakePendingType(CMediaType& type) {
  std::lock_guard<std::mutex> guard(dataLock_);
  // Alternation goes first and nothing in the class turns it off, so once it is on, a type queued
  // by AttachType stays in the queue.
  if (alternating_) {
    type = alternate_[nextAlternate_];
    nextAlternate_ ^= 1;
    return true;
  }
  if (!pending_) return false;
  type = pendingType_;
  pending_ = false;
  return true;
}

REFERENCE_TIME CTypeSwitchRenderer::Stamp() {
  REFERENCE_TIME t = 0;
  if (stampClock_ != nullptr) stampClock_->GetTime(&t);
  return t;
}

void CTypeSwitchRenderer::Render(IMediaSample* sample) {
  RenderedSample r;
  r.clockIn = Stamp();
  {
    std::unique_lock<std::mutex> hold(holdLock_);
    // Counts samples from 0 in order of arrival, held or not; WaitHeld reports this number.
    const size_t index = received_++;
    if (holdsLeft_ > 0) {
      --holdsLeft_;
      // Holds are numbered from 1. After HoldSamples(2) the first sample waits for letGoUpTo_ to
      // reach 1 and the second for 2, so letting the first go does not free the second.
      const size_t ticket = ++holdsBegun_;
      heldIndex_ = index;
      holdChanged_.notify_all();
      // A test that never lets go must not hang the graph's stop for ever.
      holdChanged_.wait_for(hold, std::chrono::seconds(30), [&] { return letGoAll_ || letGoUpTo_ >= ticket; });
      // Wakes ReleaseHeld before the record is added below, so a test may still have to wait for
      // Count to rise after ReleaseHeld returns.
      ++holdsEnded_;
      holdChanged_.notify_all();
    }
  }
  r.clockOut = Stamp();
  r.length = sample->GetActualDataLength();
  sample->GetTime(&r.start, &r.stop);
  AM_MEDIA_TYPE* mt = nullptr;
  if (sample->GetMediaType(&mt) == S_OK && mt != nullptr) {
    r.typeAttached = true;
    DeleteMediaType(mt);
  }
  // Taken after the hold has ended, so Snapshot, AttachType and the other calls under dataLock_ go
  // on working while a sample waits.
  std::lock_guard<std::mutex> guard(dataLock_);
  BYTE* data = nullptr;
  if (keepBytes_ && SUCCEEDED(sample->GetPointer(&data)) && data != nullptr && r.length > 0) {
    r.bytes.assign(data, data + r.length);
  }
  samples_.push_back(std::move(r));
}

std::vector<RenderedSample> CTypeSwitchRenderer::Snapshot() {
  std::lock_guard<std::mutex> guard(dataLock_);
  return samples_;
}

void CTypeSwitchRenderer::HoldSamples(size_t count) {
  std::lock_guard<std::mutex> guard(holdLock_);
  holdsLeft_ = count;
  letGoAll_ = false;
}

bool CTypeSwitchRenderer::WaitHeld(size_t* index, DWORD timeoutMs) {
  std::unique_lock<std::mutex> hold(holdLock_);
  // Compares tickets: after one hold and its release both numbers are 1 and the wait goes on until
  // a second hold makes it 2 > 1. On a timeout *index is left as it was.
  const bool held = holdChanged_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                                          [this] { return holdsBegun_ > letGoUpTo_; });
  if (held && index != nullptr) *index = heldIndex_;
  return held;
}

void CTypeSwitchRenderer::ReleaseHeld() {
  std::unique_lock<std::mutex> hold(holdLock_);
  // With nothing held, holdsEnded_ has already reached this ticket and the wait below ends at
  // once.
  const size_t ticket = holdsBegun_;
  letGoUpTo_ = ticket;
  holdChanged_.notify_all();
  // Back only once the sample has left, so that the next WaitHeld sees the next one.
  holdChanged_.wait_for(hold, std::chrono::seconds(30), [&] { return holdsEnded_ >= ticket; });
}

void CTypeSwitchRenderer::ReleaseAll() {
  std::lock_guard<std::mutex> guard(holdLock_);
  // Both settings are needed: zero stops later samples from being held, and letGoAll_ frees one
  // that is waiting now.
  holdsLeft_ = 0;
  letGoAll_ = true;
  holdChanged_.notify_all();
}

void CTypeSwitchRenderer::SetGrant(const AllocatorGrant& grant) {
  std::lock_guard<std::mutex> guard(dataLock_);
  grant_ = grant;
}

AllocatorGrant CTypeSwitchRenderer::Grant() {
  std::lock_guard<std::mutex> guard(dataLock_);
  return grant_;
}

Microsoft::WRL::ComPtr<IMemAllocator> CTypeSwitchRenderer::OwnAllocator() { return pin_->Own(); }

Microsoft::WRL::ComPtr<IMemAllocator> CTypeSwitchRenderer::NotifiedAllocator() {
  std::lock_guard<std::mutex> guard(dataLock_);
  return notified_;
}

ALLOCATOR_PROPERTIES CTypeSwitchRenderer::LastRequest() {
  std::lock_guard<std::mutex> guard(dataLock_);
  return lastRequest_;
}

void CTypeSwitchRenderer::NoteRequest(const ALLOCATOR_PROPERTIES& request) {
  std::lock_guard<std::mutex> guard(dataLock_);
  lastRequest_ = request;
}

void CTypeSwitchRenderer::NoteNotified(IMemAllocator* allocator) {
  std::lock_guard<std::mutex> guard(dataLock_);
  // The ComPtr takes a reference, which keeps the allocator alive until another is notified or the
  // renderer goes.
  notified_ = allocator;
}

void CTypeSwitchRenderer::NoteEndOfStream() {
  std::lock_guard<std::mutex> guard(dataLock_);
  ++endOfStreams_;
}

size_t CTypeSwitchRenderer::EndOfStreamCount() {
  std::lock_guard<std::mutex> guard(dataLock_);
  return endOfStreams_;
}

size_t CTypeSwitchRenderer::Count() {
  std::lock_guard<std::mutex> guard(dataLock_);
  return samples_.size();
}
