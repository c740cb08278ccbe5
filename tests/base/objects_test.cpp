// COM objects, media types, samples and the memory allocator of the layer.
#include <windows.h>
#include <dshow.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <mutex>

#include "test_filters.h"

using namespace kbtest;
using kb::test::CountingUnknown;

namespace {

// Counts the task-memory blocks alive, so a leak of a format block or a type shows.
class CountingSpy : public IMallocSpy {
 public:
  // CoRegisterMallocSpy asks the object it is given for IMallocSpy, so registration depends on
  // this answer. No reference is taken, because AddRef counts nothing here.
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IMallocSpy) {
      *ppv = static_cast<IMallocSpy*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The spy lives on a test's stack, so its lifetime is the scope and not a count; the fixed
  // numbers just keep callers content. A test must therefore revoke the spy before the scope ends.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  // The size goes through unchanged, so no header is hidden in front of a block. That is why the
  // other hooks can hand every pointer and size back as they got it.
  STDMETHODIMP_(SIZE_T) PreAlloc(SIZE_T cb) override { return cb; }
  // A failed allocation arrives as null and must not count. The block is booked on the allocating
  // thread, so COM's work on other threads doesn't disturb a test's figures.
  STDMETHODIMP_(void*) PostAlloc(void* p) override {
    if (p != nullptr) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++live_[GetCurrentThreadId()];
    }
    return p;
  }
  // Blocks allocated before registration arrive with spyed false; counting them would push the
  // number below zero. The decrement goes to the freeing thread, so a block handed from one thread
  // to another leaves +1 on the first and -1 on the second.
  STDMETHODIMP_(void*) PreFree(void* p, BOOL spyed) override {
    if (p != nullptr && spyed) {
      std::lock_guard<std::mutex> lock(mutex_);
      --live_[GetCurrentThreadId()];
    }
    return p;
  }
  STDMETHODIMP_(void) PostFree(BOOL) override {}
  // Resizing an existing block leaves one block where there was one, so the live count stays as it
  // is.
  STDMETHODIMP_(SIZE_T) PreRealloc(void* p, SIZE_T cb, void** ppNew, BOOL) override {
    *ppNew = p;
    return cb;
  }
  STDMETHODIMP_(void*) PostRealloc(void* p, BOOL) override { return p; }
  STDMETHODIMP_(void*) PreGetSize(void* p, BOOL) override { return p; }
  STDMETHODIMP_(SIZE_T) PostGetSize(SIZE_T cb, BOOL) override { return cb; }
  STDMETHODIMP_(void*) PreDidAlloc(void* p, BOOL) override { return p; }
  STDMETHODIMP_(int) PostDidAlloc(void*, BOOL, int fActual) override { return fActual; }
  STDMETHODIMP_(void) PreHeapMinimize() override {}
  STDMETHODIMP_(void) PostHeapMinimize() override {}

  // Blocks allocated minus blocks freed on this thread since registration.
  long Live() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A thread not seen before gets a fresh entry of 0 from the map, so asking before any
    // allocation is fine.
    return live_[GetCurrentThreadId()];
  }

 private:
  // Task memory is used from any thread of the process, so the hooks can run at the same time and
  // live_ needs the lock.
  std::mutex mutex_;
  std::map<DWORD, long> live_;
};

// Wraps each test in a COM scope and a leak check on CBaseObject. Locals of the test body are
// destroyed before TearDown compares the counts, while com_ goes only after it, so objects are
// released and counted with COM still entered.
class ObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(com_.Result()));
    // The count covers the whole process, so tests compare against this starting value and not
    // against zero.
    objectsBefore_ = CBaseObject::ObjectsActive();
  }
  void TearDown() override { EXPECT_EQ(objectsBefore_, CBaseObject::ObjectsActive()); }
  ComScope com_;
  LONG objectsBefore_ = 0;
};

// ---- media types ----------------------------------------------------------------------------

TEST_F(ObjectsTest, MediaTypeFunctionsCopyDeeplyAndFreeEverything) {
  // The count of unk is followed by hand: it starts at 1, and every media type that holds it adds
  // one. The spy is registered before the first type is built and checked after the inner block
  // has destroyed them all.
  CountingSpy spy;
  ASSERT_EQ(S_OK, CoRegisterMallocSpy(&spy));
  CountingUnknown unk;
  {
    CMediaType src = MakeVideoType(MEDIASUBTYPE_YUY2, 64, 48);
    src.pUnk = &unk;
    // The raw assignment to pUnk takes no reference, but the destructor of src releases one, so it
    // is added here.
    unk.AddRef();

    AM_MEDIA_TYPE copy = {};
    ASSERT_EQ(S_OK, CopyMediaType(&copy, &src));
    EXPECT_NE(src.pbFormat, copy.pbFormat);
    ASSERT_EQ(src.cbFormat, copy.cbFormat);
    EXPECT_EQ(0, memcmp(src.pbFormat, copy.pbFormat, src.cbFormat));
    // Three holders: the test's own reference, src and copy.
    EXPECT_EQ(3, unk.refs);
    FreeMediaType(copy);
    EXPECT_EQ(nullptr, copy.pbFormat);
    EXPECT_EQ(0u, copy.cbFormat);
    EXPECT_EQ(nullptr, copy.pUnk);
    EXPECT_EQ(2, unk.refs);

    const long live = spy.Live();
    AM_MEDIA_TYPE* created = CreateMediaType(&src);
    ASSERT_NE(nullptr, created);
    // Compared with a value read just before, since src already owns a format block of its own.
    EXPECT_EQ(live + 2, spy.Live());  // the type and its format block: the spy sees them
    EXPECT_NE(src.pbFormat, created->pbFormat);
    EXPECT_EQ(3, unk.refs);
    DeleteMediaType(created);
    EXPECT_EQ(2, unk.refs);
    // Deleting a null type must be harmless.
    DeleteMediaType(nullptr);

    CMediaType a(src);
    CMediaType b;
    b = a;
    b = b;  // self-assignment keeps the block
    EXPECT_TRUE(a == src);
    EXPECT_TRUE(b == src);
    // Now the test, src, a and b each hold one. An assignment to itself that released first or
    // added twice would show here.
    EXPECT_EQ(4, unk.refs);
    // Set replaces the old block and reference.
    CMediaType other = MakeVideoType(MEDIASUBTYPE_RGB32, 8, 8);
    b = other;
    EXPECT_EQ(3, unk.refs);
    EXPECT_TRUE(b == other);
    EXPECT_FALSE(b == src);
    EXPECT_TRUE(b.SetFormat(nullptr, 0));
    EXPECT_EQ(nullptr, b.Format());
    // A length without data to copy is refused, whereas null with length 0 above is the way to
    // clear the format.
    EXPECT_FALSE(b.SetFormat(nullptr, 4));
    BYTE block[3] = {1, 2, 3};
    ASSERT_TRUE(b.SetFormat(block, 3));
    EXPECT_EQ(0, memcmp(block, b.Format(), 3));
    // Growing from 3 to 6 bytes must carry the first three over; the content of the new three is
    // left open.
    ASSERT_NE(nullptr, b.ReallocFormatBuffer(6));
    EXPECT_EQ(0, memcmp(block, b.Format(), 3));
    EXPECT_EQ(6u, b.FormatLength());
    // A size without a block is copied as an empty format.
    AM_MEDIA_TYPE broken = {};
    broken.cbFormat = 100;
    AM_MEDIA_TYPE fixed = {};
    ASSERT_EQ(S_OK, CopyMediaType(&fixed, &broken));
    EXPECT_EQ(0u, fixed.cbFormat);
    EXPECT_EQ(nullptr, fixed.pbFormat);
    EXPECT_EQ(E_POINTER, CopyMediaType(nullptr, &broken));
  }
  EXPECT_EQ(1, unk.refs);
  EXPECT_EQ(0, spy.Live());
  // Revoking gives S_OK only when every block allocated under the spy has been freed, on any
  // thread, so this goes further than the per-thread count above.
  EXPECT_EQ(S_OK, CoRevokeMallocSpy());
}

// GUID_NULL in a field acts as a wildcard. Each row gives the three GUIDs of a pattern, whether it
// counts as partial, and whether the full YUY2 type fits it. The last row shows that an open
// subtype alone already makes a type partial.
TEST_F(ObjectsTest, PartialTypeMatching) {
  CMediaType full = MakeVideoType(MEDIASUBTYPE_YUY2, 64, 48);
  struct Case {
    const GUID* major;
    const GUID* sub;
    const GUID* format;
    bool partial;
    bool matches;
  } cases[] = {
      {&GUID_NULL, &GUID_NULL, &GUID_NULL, true, true},
      {&MEDIATYPE_Video, &GUID_NULL, &GUID_NULL, true, true},
      {&MEDIATYPE_Audio, &GUID_NULL, &GUID_NULL, true, false},
      {&GUID_NULL, &MEDIASUBTYPE_YUY2, &GUID_NULL, true, true},
      {&MEDIATYPE_Video, &MEDIASUBTYPE_RGB24, &GUID_NULL, true, false},
      {&MEDIATYPE_Video, &MEDIASUBTYPE_YUY2, &FORMAT_VideoInfo2, false, false},
      {&GUID_NULL, &GUID_NULL, &FORMAT_VideoInfo, true, true},  // any block of that format type
      {&MEDIATYPE_Video, &GUID_NULL, &FORMAT_VideoInfo2, true, false},
  };
  for (const Case& c : cases) {
    // A new pattern for each row, so no format block is ever attached and only the GUIDs decide.
    CMediaType p;
    p.majortype = *c.major;
    p.subtype = *c.sub;
    p.formattype = *c.format;
    // Comparing with FALSE turns the BOOL into a bool, so any nonzero value counts as true.
    EXPECT_EQ(c.partial, p.IsPartiallySpecified() != FALSE);
    EXPECT_EQ(c.matches, full.MatchesPartial(&p) != FALSE);
  }
  // A format type with its block must match the block too.
  CMediaType other = MakeVideoType(MEDIASUBTYPE_YUY2, 32, 48);
  EXPECT_TRUE(full.MatchesPartial(&full));
  // Subtype and height agree; only the width, 32 against 64, tells the two format blocks apart.
  EXPECT_FALSE(full.MatchesPartial(&other));
}

// ---- samples and the memory allocator -------------------------------------------------------

ComPtr<IMemAllocator> NewAllocator() {
  // CreateInstance hands back an object with no reference yet. The helper takes one, queries the
  // interface, which adds a second, and drops the first, so the returned pointer is the sole
  // owner. On failure the result is empty, and callers assert on it.
  HRESULT hr = S_OK;
  CUnknown* unk = CMemAllocator::CreateInstance(nullptr, &hr);
  // EXPECT and not ASSERT, because a fatal gtest assertion can only stand in a function returning
  // void.
  EXPECT_EQ(S_OK, hr);
  ComPtr<IMemAllocator> alloc;
  if (unk != nullptr) {
    // Without this temporary reference, a release during the query could bring the count to zero
    // and destroy the object early.
    unk->NonDelegatingAddRef();
    EXPECT_EQ(S_OK, unk->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(alloc.GetAddressOf())));
    unk->NonDelegatingRelease();
  }
  return alloc;
}

TEST_F(ObjectsTest, AllocatorPropertiesAreCheckedAndAligned) {
  ComPtr<IMemAllocator> alloc = NewAllocator();
  ASSERT_TRUE(alloc);
  // Rows cover alignments that are no power of two (0 and 3), negative values, and sizes too
  // large: 0x10000 buffers of 0x10000 bytes make 2^32 in total, and 0x7FFFFFFF rounded up to a
  // multiple of 16 is 0x80000000, past the largest LONG.
  struct Case {
    LONG buffers, size, align, prefix;
    HRESULT expected;
  } cases[] = {
      {2, 1000, 0, 0, VFW_E_BADALIGN},   {2, 1000, 3, 0, VFW_E_BADALIGN},
      {-1, 1000, 1, 0, E_INVALIDARG},    {2, -5, 1, 0, E_INVALIDARG},
      {2, 1000, 1, -1, E_INVALIDARG},    {0x10000, 0x10000, 1, 0, E_OUTOFMEMORY},
      {2, 0x7FFFFFFF, 16, 0, E_OUTOFMEMORY},
  };
  for (const Case& c : cases) {
    ALLOCATOR_PROPERTIES req = {c.buffers, c.size, c.align, c.prefix};
    ALLOCATOR_PROPERTIES act = {};
    EXPECT_EQ(c.expected, alloc->SetProperties(&req, &act)) << c.buffers << " " << c.size << " " << c.align;
  }
  IMediaSample* raw = nullptr;
  // Every request so far was refused, so this also shows that a refused one leaves no size behind.
  EXPECT_EQ(VFW_E_SIZENOTSET, alloc->Commit());
  EXPECT_EQ(VFW_E_NOT_COMMITTED, alloc->GetBuffer(&raw, nullptr, nullptr, 0));

  // Neither 1001 nor the prefix of 10 is a multiple of 64, so aligned data pointers cannot come
  // about by chance.
  ALLOCATOR_PROPERTIES req = {3, 1001, 64, 10};
  ALLOCATOR_PROPERTIES act = {};
  ASSERT_EQ(S_OK, alloc->SetProperties(&req, &act));
  EXPECT_EQ(3, act.cBuffers);
  // The allocator may round the size up but never down, so later checks use act.cbBuffer and not
  // 1001.
  EXPECT_GE(act.cbBuffer, 1001);
  EXPECT_EQ(64, act.cbAlign);
  EXPECT_EQ(10, act.cbPrefix);
  ASSERT_EQ(S_OK, alloc->Commit());
  EXPECT_EQ(VFW_E_ALREADY_COMMITTED, alloc->SetProperties(&req, &act));
  ComPtr<IMediaSample> samples[3];
  for (auto& s : samples) {
    ASSERT_EQ(S_OK, alloc->GetBuffer(&s, nullptr, nullptr, 0));
    BYTE* p = nullptr;
    ASSERT_EQ(S_OK, s->GetPointer(&p));
    // The alignment applies to the data pointer itself; the prefix lies in the 10 bytes before it.
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 64);
    EXPECT_EQ(act.cbBuffer, s->GetSize());
    memset(p - 10, 0xAB, static_cast<size_t>(act.cbBuffer) + 10);  // prefix and buffer are ours
  }
  // All three samples are held by this thread, so without AM_GBF_NOWAIT the call would wait
  // forever.
  EXPECT_EQ(VFW_E_TIMEOUT, alloc->GetBuffer(&raw, nullptr, nullptr, AM_GBF_NOWAIT));
  EXPECT_EQ(S_OK, alloc->Decommit());
  // Outstanding samples keep the pool; properties cannot change under them.
  EXPECT_EQ(VFW_E_BUFFERS_OUTSTANDING, alloc->SetProperties(&req, &act));
  for (auto& s : samples) {
    s.Reset();
  }
  // With the last sample back and the allocator decommitted, the same request is accepted again.
  EXPECT_EQ(S_OK, alloc->SetProperties(&req, &act));
}

TEST_F(ObjectsTest, GetBufferWaitsUntilASampleReturnsOrTheAllocatorIsDecommitted) {
  ComPtr<IMemAllocator> alloc = NewAllocator();
  ASSERT_TRUE(alloc);
  ALLOCATOR_PROPERTIES req = {1, 100, 1, 0};
  ALLOCATOR_PROPERTIES act = {};
  ASSERT_EQ(S_OK, alloc->SetProperties(&req, &act));
  ASSERT_EQ(S_OK, alloc->Commit());
  ComPtr<IMediaSample> held;
  ASSERT_EQ(S_OK, alloc->GetBuffer(&held, nullptr, nullptr, 0));
  // Kept only to compare addresses later; it holds no reference, and held is emptied before the
  // comparison.
  IMediaSample* heldRaw = held.Get();

  // Runs on another thread, which needs its own COM scope. The sample comes back as a raw pointer
  // with its reference, so whoever takes the result must release it.
  auto waiter = [&alloc] {
    ComScope com;
    IMediaSample* s = nullptr;
    HRESULT hr = alloc->GetBuffer(&s, nullptr, nullptr, 0);
    return std::make_pair(hr, s);
  };
  // The async policy is spelled out because a deferred task would not start until asked for its
  // result, and would never be seen waiting.
  auto got = std::async(std::launch::async, waiter);
  EXPECT_NE(std::future_status::ready, got.wait_for(std::chrono::milliseconds(100)));
  held.Reset();  // the sample goes back and wakes the waiter
  ASSERT_EQ(std::future_status::ready, got.wait_for(std::chrono::seconds(10)));
  auto result = got.get();
  EXPECT_EQ(S_OK, result.first);
  // The pool has a single buffer, so the waiter must receive the very sample just returned.
  EXPECT_EQ(heldRaw, result.second);

  // The first waiter's sample is still held through result.second, so the pool is empty and this
  // call has to wait too.
  auto again = std::async(std::launch::async, waiter);
  EXPECT_NE(std::future_status::ready, again.wait_for(std::chrono::milliseconds(100)));
  EXPECT_EQ(S_OK, alloc->Decommit());
  ASSERT_EQ(std::future_status::ready, again.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(VFW_E_NOT_COMMITTED, again.get().first);
  // Only now does the sample go back, after Decommit; it must be released before the test ends or
  // TearDown would count live objects.
  result.second->Release();
}

TEST_F(ObjectsTest, SampleTimesFlagsLengthAndTypeAndTheirResetOnReturn) {
  ComPtr<IMemAllocator> alloc = NewAllocator();
  ASSERT_TRUE(alloc);
  ALLOCATOR_PROPERTIES req = {1, 256, 1, 0};
  ALLOCATOR_PROPERTIES act = {};
  ASSERT_EQ(S_OK, alloc->SetProperties(&req, &act));
  ASSERT_EQ(S_OK, alloc->Commit());
  // Registered after Commit, so the count covers only what the sample's use allocates from here
  // on.
  CountingSpy spy;
  ASSERT_EQ(S_OK, CoRegisterMallocSpy(&spy));
  {
    ComPtr<IMediaSample> s;
    ASSERT_EQ(S_OK, alloc->GetBuffer(&s, nullptr, nullptr, 0));
    REFERENCE_TIME a = 0;
    REFERENCE_TIME b = 0;
    EXPECT_EQ(VFW_E_SAMPLE_TIME_NOT_SET, s->GetTime(&a, &b));
    REFERENCE_TIME start = 100;
    REFERENCE_TIME stop = 200;
    EXPECT_EQ(S_OK, s->SetTime(&start, &stop));
    EXPECT_EQ(S_OK, s->GetTime(&a, &b));
    EXPECT_EQ(100, a);
    EXPECT_EQ(200, b);
    EXPECT_EQ(S_OK, s->SetTime(&start, nullptr));
    // A start without a stop is still a success code, and the start stays readable.
    EXPECT_EQ(VFW_S_NO_STOP_TIME, s->GetTime(&a, &b));
    EXPECT_EQ(100, a);
    EXPECT_EQ(S_OK, s->SetTime(nullptr, nullptr));
    EXPECT_EQ(VFW_E_SAMPLE_TIME_NOT_SET, s->GetTime(&a, &b));

    // Media times of any range, e.g. a byte position past 4 GB.
    LONGLONG mStart = 5;
    // The stop lies 2^40 past the start, so a duration kept in 32 bits would not survive the round
    // trip.
    LONGLONG mStop = (1LL << 40) + 5;
    LONGLONG gotStart = 0;
    LONGLONG gotStop = 0;
    EXPECT_EQ(VFW_E_MEDIA_TIME_NOT_SET, s->GetMediaTime(&gotStart, &gotStop));
    EXPECT_EQ(S_OK, s->SetMediaTime(&mStart, &mStop));
    EXPECT_EQ(S_OK, s->GetMediaTime(&gotStart, &gotStop));
    EXPECT_EQ(mStart, gotStart);
    EXPECT_EQ(mStop, gotStop);
    EXPECT_EQ(S_OK, s->SetMediaTime(nullptr, nullptr));
    EXPECT_EQ(VFW_E_MEDIA_TIME_NOT_SET, s->GetMediaTime(&gotStart, &gotStop));

    // Both answers are success codes, S_OK for yes and S_FALSE for no, so the exact value is
    // compared and not SUCCEEDED.
    EXPECT_EQ(S_FALSE, s->IsSyncPoint());
    EXPECT_EQ(S_OK, s->SetSyncPoint(TRUE));
    EXPECT_EQ(S_OK, s->SetPreroll(TRUE));
    EXPECT_EQ(S_OK, s->SetDiscontinuity(TRUE));
    EXPECT_EQ(S_OK, s->IsSyncPoint());
    EXPECT_EQ(S_OK, s->IsPreroll());
    EXPECT_EQ(S_OK, s->IsDiscontinuity());

    // A sample starts with its whole buffer of 256 bytes as the data length; 257 is the first
    // value refused.
    EXPECT_EQ(256, s->GetActualDataLength());
    EXPECT_EQ(VFW_E_BUFFER_OVERFLOW, s->SetActualDataLength(257));
    EXPECT_EQ(VFW_E_BUFFER_OVERFLOW, s->SetActualDataLength(-1));
    EXPECT_EQ(S_OK, s->SetActualDataLength(10));
    EXPECT_EQ(10, s->GetActualDataLength());

    AM_MEDIA_TYPE* got = nullptr;
    EXPECT_EQ(S_FALSE, s->GetMediaType(&got));
    CMediaType mt = MakeVideoType(MEDIASUBTYPE_YUY2, 16, 16);
    EXPECT_EQ(S_OK, s->SetMediaType(&mt));
    ASSERT_EQ(S_OK, s->GetMediaType(&got));
    EXPECT_TRUE(mt == *got);
    // GetMediaType gave out a copy that belongs to the caller. Left alone, its two blocks would
    // show in the spy's count.
    DeleteMediaType(got);

    ComPtr<IMediaSample2> s2;
    ASSERT_EQ(S_OK, s.As(&s2));
    AM_SAMPLE2_PROPERTIES props = {};
    ASSERT_EQ(S_OK, s2->GetProperties(sizeof(props), reinterpret_cast<BYTE*>(&props)));
    // An exact comparison: the time flags must be absent, since both kinds of times were cleared
    // above, and the type flag comes from SetMediaType.
    EXPECT_EQ(static_cast<DWORD>(AM_SAMPLE_SPLICEPOINT | AM_SAMPLE_PREROLL | AM_SAMPLE_DATADISCONTINUITY |
                                 AM_SAMPLE_TYPECHANGED),
              props.dwSampleFlags);
    EXPECT_EQ(10, props.lActual);
    ASSERT_NE(nullptr, props.pMediaType);
    // This pointer refers to the sample's own type and is not freed here, unlike the copy above.
    EXPECT_TRUE(mt == *props.pMediaType);
    props.lActual = 1000;
    EXPECT_EQ(VFW_E_BUFFER_OVERFLOW, s2->SetProperties(sizeof(props), reinterpret_cast<BYTE*>(&props)));
    props.lActual = 5;
    // Three bytes do not even cover the cbData field. With lActual back at a valid 5, the size is
    // what gets the call refused.
    props.cbData = 3;
    EXPECT_EQ(E_INVALIDARG, s2->SetProperties(sizeof(props), reinterpret_cast<BYTE*>(&props)));
  }
  // Back in the pool the sample lost its type (no task memory left) and its settings.
  EXPECT_EQ(0, spy.Live());
  EXPECT_EQ(S_OK, CoRevokeMallocSpy());
  ComPtr<IMediaSample> s;
  // A pool of one buffer hands out the same sample again, so leftovers from the first use would be
  // visible.
  ASSERT_EQ(S_OK, alloc->GetBuffer(&s, nullptr, nullptr, 0));
  REFERENCE_TIME a = 0;
  REFERENCE_TIME b = 0;
  EXPECT_EQ(VFW_E_SAMPLE_TIME_NOT_SET, s->GetTime(&a, &b));
  EXPECT_EQ(S_FALSE, s->IsSyncPoint());
  EXPECT_EQ(256, s->GetActualDataLength());
  AM_MEDIA_TYPE* got = nullptr;
  EXPECT_EQ(S_FALSE, s->GetMediaType(&got));
  // A sample of another pool is refused.
  ComPtr<IMemAllocator> foreign = NewAllocator();
  EXPECT_EQ(E_INVALIDARG, foreign->ReleaseBuffer(s.Get()));
}

TEST_F(ObjectsTest, ConnectingStreamingAndDisconnectingLeaveNoTaskMemoryBehind) {
  CountingSpy spy;
  ASSERT_EQ(S_OK, CoRegisterMallocSpy(&spy));
  {
    TestPushSource* s = nullptr;
    TestRenderer* r = nullptr;
    ASSERT_EQ(S_OK, TestPushSource::Create(nullptr, &s));
    ComPtr<TestPushSource> source = Adopt(s);
    ASSERT_EQ(S_OK, TestRenderer::Create(nullptr, &r));
    ComPtr<TestRenderer> renderer = Adopt(r);
    // Type agreement over both enumerators, with a partial type.
    CMediaType partial(&MEDIATYPE_Video);
    // Only the major type is given, so the pins have to settle the rest between them.
    ASSERT_EQ(S_OK, source->Pin()->Connect(renderer->InputPin(), &partial));
    EXPECT_LT(0, spy.Live());  // the connection type's format blocks
    // Outside a graph there is no clock: samples render at once while running.
    ASSERT_EQ(S_OK, renderer->Run(0));
    ASSERT_EQ(S_OK, source->Run(0));
    CMediaType smaller = MakeVideoType(MEDIASUBTYPE_YUY2, 160, 120);
    CMediaType refused = MakeVideoType(MEDIASUBTYPE_RGB32, 160, 120);
    // In units of 100 ns this is 100 seconds; a renderer waiting on a clock would hold the test up
    // for that long.
    REFERENCE_TIME start = 1000000000;
    REFERENCE_TIME stop = start + 1;
    EXPECT_EQ(S_OK, source->Pin()->PushSample(&start, &stop, 1));
    EXPECT_EQ(S_OK, source->Pin()->PushSample(nullptr, nullptr, 2, &smaller));
    EXPECT_TRUE(FAILED(source->Pin()->PushSample(nullptr, nullptr, 3, &refused)));
    // The sample with the refused type must not have been rendered; only the first two count.
    EXPECT_EQ(2u, renderer->Renders().size());
    AM_MEDIA_TYPE mt = {};
    ASSERT_EQ(S_OK, renderer->InputPin()->ConnectionMediaType(&mt));
    // The structure is on the stack, so only what it points to is freed, not the type itself as
    // DeleteMediaType would do.
    FreeMediaType(mt);
    LPWSTR id = nullptr;
    ASSERT_EQ(S_OK, renderer->InputPin()->QueryId(&id));
    CoTaskMemFree(id);
    EXPECT_EQ(S_OK, renderer->Stop());
    EXPECT_EQ(S_OK, source->Stop());
    // Disconnect acts on one pin only, so both ends are called, and only after both filters have
    // stopped.
    EXPECT_EQ(S_OK, source->Pin()->Disconnect());
    EXPECT_EQ(S_OK, renderer->InputPin()->Disconnect());
  }
  EXPECT_EQ(0, spy.Live());
  EXPECT_EQ(S_OK, CoRevokeMallocSpy());
}

// A source with two connected pins fails on the second while pausing. The first, already active,
// must be rolled back, and a later Pause without the fault must work.
TEST_F(ObjectsTest, AFailedPauseLeavesNoPinActive) {
  TestPushSource* s = nullptr;
  ASSERT_EQ(S_OK, TestPushSource::Create(nullptr, &s, 2));
  ComPtr<TestPushSource> source = Adopt(s);
  ComPtr<TestRenderer> renderers[2];
  for (int i = 0; i < 2; ++i) {
    TestRenderer* r = nullptr;
    ASSERT_EQ(S_OK, TestRenderer::Create(nullptr, &r));
    renderers[i] = Adopt(r);
    ASSERT_EQ(S_OK, source->Pin(i)->Connect(renderers[i]->InputPin(), nullptr));
  }
  source->Pin(1)->failActive = true;
  EXPECT_EQ(E_FAIL, source->Pause());
  // Preset to a wrong value, so a GetState that wrote nothing would be noticed.
  FILTER_STATE state = State_Running;
  EXPECT_EQ(S_OK, source->GetState(0, &state));
  EXPECT_EQ(State_Stopped, state);
  // The first pin was made active and then inactive again: its allocator is not committed.
  EXPECT_EQ(1, source->Pin(0)->activeCalls);
  EXPECT_EQ(1, source->Pin(0)->inactiveCalls);
  IMediaSample* sample = nullptr;
  EXPECT_EQ(VFW_E_NOT_COMMITTED, source->Pin(0)->Allocator()->GetBuffer(&sample, nullptr, nullptr, 0));
  source->Pin(1)->failActive = false;
  EXPECT_EQ(S_OK, source->Pause());
  EXPECT_EQ(S_OK, source->Stop());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(S_OK, source->Pin(i)->Disconnect());
    EXPECT_EQ(S_OK, renderers[i]->InputPin()->Disconnect());
  }
}

// ---- COM objects and aggregation ------------------------------------------------------------

TEST_F(ObjectsTest, AggregatedFilterDelegatesItsInterfacesToTheOuterUnknown) {
  CountingUnknown outer;
  TestRenderer* renderer = nullptr;
  ASSERT_EQ(S_OK, TestRenderer::Create(&outer, &renderer));
  EXPECT_EQ(objectsBefore_ + 2, CBaseObject::ObjectsActive());  // the filter and its pin
  // The non-delegating unknown, as an aggregator holds it.
  IUnknown* inner = reinterpret_cast<IUnknown*>(static_cast<INonDelegatingUnknown*>(renderer));
  // Queries on the filter's interfaces go to the outer object, which needs this pointer to find
  // them in the filter.
  outer.inner = inner;
  // Creation must leave no reference on the outer object; the two would otherwise keep each other
  // alive.
  EXPECT_EQ(1, outer.refs);

  ComPtr<IBaseFilter> filter;
  ASSERT_EQ(S_OK, inner->QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(filter.GetAddressOf())));
  EXPECT_EQ(2, outer.refs);  // a reference on an added interface counts on the outer object
  ComPtr<IUnknown> viaFilter;
  ASSERT_EQ(S_OK, filter->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(viaFilter.GetAddressOf())));
  // COM identity: asking any interface of the aggregate for IUnknown must give the one outer
  // pointer.
  EXPECT_EQ(static_cast<IUnknown*>(&outer), viaFilter.Get());
  viaFilter.Reset();
  // The inner unknown answers IUnknown with itself.
  IUnknown* self = nullptr;
  ASSERT_EQ(S_OK, inner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&self)));
  EXPECT_EQ(inner, self);
  self->Release();
  ComPtr<IMediaFilter> mf;
  EXPECT_EQ(S_OK, filter.As(&mf));
  ComPtr<IPersist> persist;
  EXPECT_EQ(S_OK, filter.As(&persist));
  ComPtr<IPin> notHere;
  EXPECT_EQ(E_NOINTERFACE, filter.As(&notHere));
  // The pin's references count on the filter, and so on the outer object.
  const long before = outer.refs;
  IPin* pin = renderer->InputPin();
  pin->AddRef();
  EXPECT_EQ(before + 1, outer.refs);
  pin->Release();
  mf.Reset();
  persist.Reset();
  filter.Reset();
  EXPECT_EQ(1, outer.refs);
  // This drops the filter's own count and destroys it with its pin. The interfaces had to go
  // first, because their references count on the outer object and do not keep the filter alive.
  EXPECT_EQ(0u, inner->Release());
  EXPECT_EQ(objectsBefore_, CBaseObject::ObjectsActive());
}

TEST_F(ObjectsTest, LiveObjectCountFollowsFiltersEnumeratorsAndAllocators) {
  TestRenderer* renderer = nullptr;
  ASSERT_EQ(S_OK, TestRenderer::Create(nullptr, &renderer));
  ComPtr<IBaseFilter> filter = Adopt<IBaseFilter>(renderer);
  // Two after one AddRef proves that Adopt took over the reference from Create without adding
  // another.
  EXPECT_EQ(2u, filter->AddRef());
  EXPECT_EQ(1u, filter->Release());
  ComPtr<IEnumPins> pins;
  ASSERT_EQ(S_OK, filter->EnumPins(&pins));
  ComPtr<IEnumPins> clone;
  ASSERT_EQ(S_OK, pins->Clone(&clone));
  ComPtr<IEnumMediaTypes> types;
  ASSERT_EQ(S_OK, renderer->InputPin()->EnumMediaTypes(&types));
  ComPtr<IMemAllocator> alloc = NewAllocator();
  // Six objects: the filter, its pin, two pin enumerators, the type enumerator and the allocator.
  EXPECT_EQ(objectsBefore_ + 6, CBaseObject::ObjectsActive());
  // Reset returns the references left, so 0 shows that each enumerator had no other owner.
  EXPECT_EQ(0u, pins.Reset());
  EXPECT_EQ(0u, clone.Reset());
  EXPECT_EQ(0u, types.Reset());
  // The filter is back to a single reference, so the enumerators left none on it.
  EXPECT_EQ(2u, filter->AddRef());
  EXPECT_EQ(1u, filter->Release());
  alloc.Reset();
  EXPECT_EQ(objectsBefore_ + 2, CBaseObject::ObjectsActive());
  EXPECT_EQ(0u, filter.Reset());
  EXPECT_EQ(objectsBefore_, CBaseObject::ObjectsActive());
}

}  // namespace
