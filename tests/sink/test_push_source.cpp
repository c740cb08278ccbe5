/*
 * Feeds hand-made samples into a graph without a streaming thread. Create hands the offer to the
 * pin, connecting settles the type and the allocator from it, and each Push then fills one buffer
 * and returns what the downstream pin answered. Push needs a connected pin and a graph that is
 * paused or running, since the allocator hands out no buffers before that.
 */
#include "test_push_source.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <wrl/client.h>

// {5B3C7E21-0A4D-4C9E-9F1B-7D2E6A80C413}
static const CLSID CLSID_TestPushSource = {
    0x5b3c7e21, 0x0a4d, 0x4c9e, {0x9f, 0x1b, 0x7d, 0x2e, 0x6a, 0x80, 0xc4, 0x13}};

class CTestPushPin : public CBaseOutputPin {
 public:
  CTestPushPin(CBaseFilter* filter, CCritSec* lock, HRESULT* phr)
      : CBaseOutputPin(L"test push pin", filter, lock, phr, L"Out") {}

  void SetOffer(const CMediaType& type, long bufferSize) {
    offer_ = type;
    bufferSize_ = bufferSize;
  }

  HRESULT CheckMediaType(const CMediaType* pmt) override {
    CheckPointer(pmt, E_POINTER);
    // Equality covers the format block too, so a type that differs only in its frame duration is
    // refused.
    return *pmt == offer_ ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }

  HRESULT GetMediaType(int iPosition, CMediaType* pmt) override {
    CheckPointer(pmt, E_POINTER);
    if (iPosition < 0) return E_INVALIDARG;
    if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
    *pmt = offer_;
    return S_OK;
  }

  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* request) override {
    ALLOCATOR_PROPERTIES want = *request;
    // Downstream wishes are kept when larger. A request of zeros with a bufferSize_ of 2048
    // becomes 2 buffers of 2048 bytes.
    want.cBuffers = std::max<long>(want.cBuffers, 2);
    want.cbBuffer = std::max<long>(want.cbBuffer, bufferSize_);
    if (want.cbAlign <= 0) want.cbAlign = 1;
    ALLOCATOR_PROPERTIES actual = {};
    HRESULT hr = alloc->SetProperties(&want, &actual);
    if (FAILED(hr)) return hr;
    // An allocator may succeed and still grant less; only the size is checked, not the count.
    return actual.cbBuffer < bufferSize_ ? E_FAIL : S_OK;
  }

  HRESULT Push(const PushedSample& in) {
    // Not ComPtr::Attach: the mingw-w64 one adds a reference, and the sample never came back.
    Microsoft::WRL::ComPtr<IMediaSample> sample;
    // Waits while every buffer is in use downstream. The ComPtr gives the sample back on each
    // return path.
    HRESULT hr = GetDeliveryBuffer(sample.GetAddressOf(), nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    BYTE* data = nullptr;
    hr = sample->GetPointer(&data);
    if (FAILED(hr)) return hr;
    const long copied = std::min<long>(in.size, sample->GetSize());
    if (in.data != nullptr && copied > 0) std::memcpy(data, in.data, static_cast<size_t>(copied));
    // A negative actualLength means the bytes copied after the cut: 2048 bytes into a buffer of
    // 1024 give 1024. Other values pass unchanged, so a test can state a length unlike its data.
    hr = sample->SetActualDataLength(in.actualLength < 0 ? copied : in.actualLength);
    if (FAILED(hr)) return hr;
    REFERENCE_TIME start = in.start;
    REFERENCE_TIME stop = in.stop;
    switch (in.times) {
      case SampleTimes::Both: hr = sample->SetTime(&start, &stop); break;
      case SampleTimes::StartOnly: hr = sample->SetTime(&start, nullptr); break;
      case SampleTimes::None: hr = sample->SetTime(nullptr, nullptr); break;
    }
    if (FAILED(hr)) return hr;
    // Each flag is written either way, so nothing carries over from a recycled buffer.
    sample->SetSyncPoint(in.syncPoint ? TRUE : FALSE);
    sample->SetPreroll(in.preroll ? TRUE : FALSE);
    sample->SetDiscontinuity(in.discontinuity ? TRUE : FALSE);
    if (in.newType != nullptr) {
      hr = sample->SetMediaType(const_cast<AM_MEDIA_TYPE*>(in.newType));
      if (FAILED(hr)) return hr;
    }
    return Deliver(sample.Get());
  }

 private:
  CMediaType offer_;
  long bufferSize_ = 0;
};

HRESULT CTestPushSource::Create(const CMediaType& type, long bufferSize, IBaseFilter** out,
                                CTestPushSource** source) {
  CheckPointer(out, E_POINTER);
  *out = nullptr;
  HRESULT hr = S_OK;
  std::unique_ptr<CTestPushSource> filter(new (std::nothrow) CTestPushSource(&hr));
  if (!filter) return E_OUTOFMEMORY;
  if (FAILED(hr)) return hr;
  filter->SetOffer(type, bufferSize);
  // This takes the first reference. Until release below, the unique_ptr deletes the filter on
  // failure.
  hr = filter->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(out));
  if (FAILED(hr)) return hr;
  if (source != nullptr) *source = filter.get();
  filter.release();  // owned by its reference count now
  return S_OK;
}

CTestPushSource::CTestPushSource(HRESULT* phr)
    : CBaseFilter(L"test push source", nullptr, &lock_, CLSID_TestPushSource, phr) {
  pin_.reset(new (std::nothrow) CTestPushPin(this, &lock_, phr));
  if (!pin_ && phr != nullptr) *phr = E_OUTOFMEMORY;
}

// Defined here because unique_ptr needs the complete CTestPushPin to delete it.
CTestPushSource::~CTestPushSource() = default;

CBasePin* CTestPushSource::GetPin(int n) { return n == 0 ? pin_.get() : nullptr; }

void CTestPushSource::SetOffer(const CMediaType& type, long bufferSize) {
  CAutoLock lock(&lock_);
  pin_->SetOffer(type, bufferSize);
}

// Takes no lock: delivery can block, and holding lock_ meanwhile would stall a Stop.
HRESULT CTestPushSource::Push(const PushedSample& sample) { return pin_->Push(sample); }

// Adds no reference, so callers must not release the pin or use it after the filter is gone.
IPin* CTestPushSource::OutputPin() { return pin_.get(); }
