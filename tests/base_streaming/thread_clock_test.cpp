// CAMThread's request/reply channel and CBaseReferenceClock's time and advises.
#include <windows.h>
#include <dshow.h>
#include <mmsystem.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "kb/base/reference_clock.h"
#include "kb/base/streams.h"
#include "kb/base/unique_handle.h"

// While armed, every C++ allocation in this program fails as it does when a host runs out of memory.
std::atomic<bool> gFailAllocations{false};

// Replaces the global operator. The default array and nothrow forms call this one, so while the
// flag is armed new (std::nothrow) gives null instead of throwing.
void* operator new(std::size_t n) {
  if (gFailAllocations.load()) throw std::bad_alloc();
  // A zero-byte new must still give a non-null pointer, but malloc(0) may return null, so one byte
  // is asked for.
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
// Has to be free, because the replaced operator new takes its memory from malloc.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Arms the failure for one scope and disarms it however the scope is left. The flag covers all
// threads, the test's own included, so code inside the scope must not need memory itself. Scopes
// must not nest: the inner destructor would disarm the outer one.
struct FailingAllocations {
  FailingAllocations() { gFailAllocations.store(true); }
  ~FailingAllocations() { gFailAllocations.store(false); }
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
};

// Counts the semaphore's releases: waits up to timeoutMs for the first, then takes what is there.
long TakeReleases(HANDLE sem, DWORD timeoutMs) {
  if (WaitForSingleObject(sem, timeoutMs) != WAIT_OBJECT_0) return 0;
  // The wait above has already taken one release, so the count starts at 1 and the zero-timeout
  // waits drain the rest.
  long n = 1;
  while (WaitForSingleObject(sem, 0) == WAIT_OBJECT_0) ++n;
  return n;
}

// ---- CAMThread ----

// Answers request r with 2r; request 0 ends it. Counts what it answered.
class EchoThread : public CAMThread {
 public:
  std::atomic<long> answered{0};
  // Written by the worker without a lock, so the test reads it only after Close.
  HRESULT apartment = E_FAIL;

 protected:
  DWORD ThreadProc() override {
    apartment = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // S_FALSE is a success too, and each successful CoInitializeEx needs its own CoUninitialize.
    if (SUCCEEDED(apartment)) CoUninitialize();
    for (;;) {
      const DWORD r = GetRequest();
      answered++;
      // The reply comes before the exit test, so the caller that sends 0 still gets its answer, 0,
      // before the worker ends.
      Reply(r * 2);
      if (r == 0) return 0;
    }
  }
};

// Serves requests by peeking (CheckRequest) as a streaming loop does, answering each once.
class PeekingThread : public CAMThread {
 public:
  std::atomic<long> answered{0};

 protected:
  DWORD ThreadProc() override {
    for (;;) {
      DWORD r = 0;
      // CheckRequest does not block, so the loop sleeps 1 ms between looks instead of spinning.
      if (!CheckRequest(&r)) {
        Sleep(1);
        continue;
      }
      answered++;
      Reply(r + 1);
      if (r == 0) return 0;
    }
  }
};

// Ends at its first request without answering it.
class QuitterThread : public CAMThread {
 protected:
  // Takes the request and returns without Reply, which leaves the caller waiting on a worker that
  // no longer exists.
  DWORD ThreadProc() override {
    GetRequest();
    return 0;
  }
};

TEST(CAMThreadTest, RequestsGetTheirOwnRepliesFromConcurrentClients) {
  EchoThread t;
  EXPECT_EQ(t.CallWorker(7), static_cast<DWORD>(E_FAIL)) << "no worker yet";
  ASSERT_TRUE(t.Create());
  EXPECT_FALSE(t.Create()) << "a second worker";
  EXPECT_TRUE(t.ThreadExists());
  std::atomic<long> wrong{0};
  // The two clients send 1001 to 1200 and 5001 to 5200. The ranges do not overlap, so a reply
  // delivered to the wrong client shows as a wrong value, and neither holds 0, which would end the
  // worker early.
  auto client = [&](DWORD base) {
    for (DWORD i = 1; i <= 200; ++i) {
      if (t.CallWorker(base + i) != 2 * (base + i)) wrong++;
    }
  };
  std::thread a(client, 1000), b(client, 5000);
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
  // The worker's loop has no other way out than request 0, so this must come before Close.
  EXPECT_EQ(t.CallWorker(0), 0u);
  t.Close();
  EXPECT_FALSE(t.ThreadExists());
  // Two clients with 200 requests each, plus the closing 0. The call made before Create reached no
  // worker and is not counted.
  EXPECT_EQ(t.answered.load(), 401);
  // Streaming workers call other filters' pins without a message loop.
  EXPECT_EQ(t.apartment, S_FALSE) << "worker is not in the multithreaded apartment";
  // A closed worker can be started again.
  ASSERT_TRUE(t.Create());
  EXPECT_EQ(t.CallWorker(21), 42u);
  EXPECT_EQ(t.CallWorker(0), 0u);
  t.Close();
}

TEST(CAMThreadTest, APeekedRequestIsAnsweredOnce) {
  PeekingThread t;
  ASSERT_TRUE(t.Create());
  for (DWORD r : {5u, 9u, 1u}) {
    EXPECT_EQ(t.CallWorker(r), r + 1);
  }
  EXPECT_EQ(t.CallWorker(0), 1u);
  t.Close();
  // Three requests and the final 0. A request still visible to CheckRequest after its Reply would
  // be answered again and push the count past 4.
  EXPECT_EQ(t.answered.load(), 4);
}

TEST(CAMThreadTest, AWorkerThatEndsWithoutReplyingDoesNotHangTheCaller) {
  QuitterThread t;
  ASSERT_TRUE(t.Create());
  EXPECT_EQ(t.CallWorker(3), static_cast<DWORD>(E_FAIL));
  t.Close();
  // The same code comes back once the thread has been closed as when it ended in the middle of a
  // call.
  EXPECT_EQ(t.CallWorker(3), static_cast<DWORD>(E_FAIL));
}

// ---- CBaseReferenceClock ----

// A clock whose private time the test sets.
class FakeClock : public CBaseReferenceClock {
 public:
  FakeClock(LPUNKNOWN pUnk, HRESULT* phr) : CBaseReferenceClock(NAME("fake clock"), pUnk, phr) {}
  REFERENCE_TIME GetPrivateTime() override {
    // The advise thread reads the time while the test sets it, so both sides take the clock's
    // lock.
    CAutoLock lock(this);
    return m_fake;
  }
  void Set(REFERENCE_TIME t) {
    {
      CAutoLock lock(this);
      m_fake = t;
    }
    // Setting the time alone wakes nobody: the advise thread has to be told to look again. It is
    // triggered after the new time is stored and the lock released, so it finds the new value and
    // need not wait for this thread.
    TriggerThread();
  }

 private:
  REFERENCE_TIME m_fake = 0;
};

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HRESULT hr = S_OK;
    clock_ = new FakeClock(nullptr, &hr);
    ASSERT_EQ(hr, S_OK);
    // The fixture holds this one reference for the whole test; TearDown gives it back.
    clock_->NonDelegatingAddRef();
  }
  void TearDown() override {
    clock_->NonDelegatingRelease();
    // The count covers live base objects beyond this clock, so another one leaked by the test body
    // shows up here too.
    EXPECT_EQ(CBaseObject::ObjectsActive(), 0);
  }
  FakeClock* clock_ = nullptr;
  // Auto-reset: a successful wait also clears it, so a later wait sees only a new signal.
  kb::UniqueHandle event_{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  kb::UniqueHandle sem_{CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr)};
};

TEST_F(ClockTest, GetTimeNeverGoesBack) {
  // Each step sets the private time and checks what GetTime makes of it. Setting 50 after 100
  // still reports 100 with S_FALSE, the code for a time that has not moved on; 250 then reports
  // S_OK.
  const struct {
    REFERENCE_TIME privateTime;
    HRESULT hr;
    REFERENCE_TIME reported;
  } steps[] = {{100, S_OK, 100}, {100, S_FALSE, 100}, {50, S_FALSE, 100}, {250, S_OK, 250}, {0, S_FALSE, 250}};
  for (auto& s : steps) {
    SCOPED_TRACE(s.privateTime);
    clock_->Set(s.privateTime);
    REFERENCE_TIME t = -1;
    EXPECT_EQ(clock_->GetTime(&t), s.hr);
    EXPECT_EQ(t, s.reported);
  }
  EXPECT_EQ(clock_->GetTime(nullptr), E_POINTER);
}

TEST_F(ClockTest, AdviseTimeSetsTheEventWhenTheTimeComes) {
  clock_->Set(1000);
  DWORD_PTR cookie = 0;
  // Due at base plus stream time, 1000 + 500 = 1500, which is why 1499 must not fire and 1500
  // must.
  ASSERT_EQ(clock_->AdviseTime(1000, 500, reinterpret_cast<HEVENT>(event_.get()), &cookie), S_OK);
  EXPECT_NE(cookie, 0u);
  clock_->Set(1499);
  EXPECT_EQ(WaitForSingleObject(event_.get(), 50), static_cast<DWORD>(WAIT_TIMEOUT)) << "fired early";
  clock_->Set(1500);
  EXPECT_EQ(WaitForSingleObject(event_.get(), 5000), WAIT_OBJECT_0);
  // One-shot: gone once fired.
  EXPECT_EQ(clock_->Unadvise(cookie), S_FALSE);
}

TEST_F(ClockTest, AdvisePeriodicReleasesOncePerPeriodUntilUnadvised) {
  clock_->Set(900);
  DWORD_PTR cookie = 0;
  // Due at 1000, 1100, 1200 and so on, with the first period still ahead of the clock at 900.
  ASSERT_EQ(clock_->AdvisePeriodic(1000, 100, reinterpret_cast<HSEMAPHORE>(sem_.get()), &cookie), S_OK);
  EXPECT_EQ(TakeReleases(sem_.get(), 50), 0);
  clock_->Set(1000);
  EXPECT_EQ(TakeReleases(sem_.get(), 5000), 1);
  clock_->Set(1099);
  EXPECT_EQ(TakeReleases(sem_.get(), 50), 0);
  // Three periods passed at once: three releases, none lost, none extra.
  clock_->Set(1350);
  // Moving from 1099 to 1350 passes 1100, 1200 and 1300. The next one due is 1400, not 1450: the
  // schedule keeps to its start and does not drift with late wake-ups.
  EXPECT_EQ(TakeReleases(sem_.get(), 5000), 3);
  clock_->Set(1400);
  EXPECT_EQ(TakeReleases(sem_.get(), 5000), 1);
  EXPECT_EQ(clock_->Unadvise(cookie), S_OK);
  EXPECT_EQ(clock_->Unadvise(cookie), S_FALSE);
  // Passes several periods that would have been due, to show that the cancelled request is gone.
  clock_->Set(2000);
  EXPECT_EQ(TakeReleases(sem_.get(), 50), 0);
}

// Re-queuing a periodic request every period must not need memory, and a request that finds
// none is refused with its code: nothing may throw out of the clock or its advise thread.
TEST_F(ClockTest, WithoutMemoryAPeriodicRequestGoesOnAndANewRequestIsRefused) {
  clock_->Set(900);
  DWORD_PTR cookie = 0;
  ASSERT_EQ(clock_->AdvisePeriodic(1000, 100, reinterpret_cast<HSEMAPHORE>(sem_.get()), &cookie), S_OK);
  // A plain array, and the handle below is made in advance, because nothing in the failing scope
  // may allocate. For the same reason the results are only stored there and checked after it, as a
  // failing expectation would itself need memory.
  long released[5] = {};
  HRESULT refused = S_OK;
  // Starts at 1 so that the 0 checked below proves the refused call cleared it.
  DWORD_PTR refusedCookie = 1;
  kb::UniqueHandle other(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  {
    FailingAllocations failing;
    for (int i = 0; i < 5; ++i) {
      clock_->Set(1000 + 100 * i);
      released[i] = TakeReleases(sem_.get(), 5000);
    }
    // The time itself, 2000 + 0, is valid and still ahead, so lack of memory is the only ground
    // for refusal.
    refused = clock_->AdviseTime(2000, 0, reinterpret_cast<HEVENT>(other.get()), &refusedCookie);
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(released[i], 1) << "period " << i;
  EXPECT_EQ(refused, E_OUTOFMEMORY);
  EXPECT_EQ(refusedCookie, 0u);
  // The periodic request is still there and still in its place.
  clock_->Set(1500);
  // The five periods above ended at 1400, so exactly the one at 1500 is due.
  EXPECT_EQ(TakeReleases(sem_.get(), 5000), 1);
  EXPECT_EQ(clock_->Unadvise(cookie), S_OK);
}

// The advise thread makes a periodic release in the call that starts its next wait; an Unadvise
// that meets such a release waits for it. Caught at every phase of the thread: once Unadvise has
// returned (and what came before it is taken), no release ever comes, and every period before
// brought exactly one.
TEST_F(ClockTest, NoReleaseComesAfterUnadviseReturns) {
  // Grows through all rounds, because the clock's reported time never goes back. A round that
  // starts at 1000 uses periods 1100 to 1400 and looks on to 1650; the next round starts at 1900.
  REFERENCE_TIME t = 1000;
  clock_->Set(t);
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    DWORD_PTR cookie = 0;
    ASSERT_EQ(clock_->AdvisePeriodic(t + 100, 100, reinterpret_cast<HSEMAPHORE>(sem_.get()), &cookie), S_OK);
    long released = 0;
    for (int p = 1; p <= 3; ++p) {
      clock_->Set(t + 100 * p);
      released += TakeReleases(sem_.get(), 5000);
    }
    EXPECT_EQ(released, 3);
    // One more period, and the Unadvise at once or a little later: the thread is then anywhere
    // between the wake-up and its next wait.
    t += 400;
    clock_->Set(t);
    // The rounds take turns: Unadvise at once, after giving up the time slice, or after about a
    // millisecond.
    if (round % 3 == 1) SleepEx(0, FALSE);
    if (round % 3 == 2) Sleep(1);
    ASSERT_EQ(clock_->Unadvise(cookie), S_OK);
    const long atUnadvise = TakeReleases(sem_.get(), 0);
    // The fourth period was due, but Unadvise may have come before its release, so both 0 and 1
    // are right.
    EXPECT_LE(atUnadvise, 1);
    // Passes two more periods of the cancelled request, t + 100 and t + 200; either would show as
    // a late release.
    clock_->Set(t + 250);
    EXPECT_EQ(TakeReleases(sem_.get(), 20), 0) << "a release after Unadvise returned";
    t += 500;
  }
}

// A periodic request on a handle that is not a semaphore gets nothing from the clock, however
// long it lasts: the release fails as it always did, and never turns into another signal.
TEST_F(ClockTest, APeriodicRequestOnAnEventNeverSetsIt) {
  clock_->Set(900);
  DWORD_PTR cookie = 0;
  // The cast hides that this is an event. ReleaseSemaphore fails on such a handle, so a signal
  // could only come from some other call made on it.
  ASSERT_EQ(clock_->AdvisePeriodic(1000, 100, reinterpret_cast<HSEMAPHORE>(event_.get()), &cookie), S_OK);
  for (int p = 0; p < 5; ++p) {
    clock_->Set(1000 + 100 * p);
    EXPECT_EQ(WaitForSingleObject(event_.get(), 30), static_cast<DWORD>(WAIT_TIMEOUT)) << "period " << p;
  }
  EXPECT_EQ(clock_->Unadvise(cookie), S_OK);
}

TEST_F(ClockTest, PeriodicStartInThePastCatchesUpAtOnce) {
  clock_->Set(1000);
  DWORD_PTR cookie = 0;
  // Both ends count: (1000 - 500) / 100 + 1 = 6 releases are due at once.
  ASSERT_EQ(clock_->AdvisePeriodic(500, 100, reinterpret_cast<HSEMAPHORE>(sem_.get()), &cookie), S_OK);
  EXPECT_EQ(TakeReleases(sem_.get(), 5000), 6);  // 500, 600, ..., 1000
  EXPECT_EQ(clock_->Unadvise(cookie), S_OK);
}

TEST_F(ClockTest, RequestsAreServedInTimeOrderWhateverTheOrderOfArrival) {
  clock_->Set(100);
  kb::UniqueHandle late(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  DWORD_PTR c1 = 0, c2 = 0;
  // The later request goes in first, so a queue served in order of arrival would hold up the one
  // due at 2000.
  ASSERT_EQ(clock_->AdviseTime(0, 3000, reinterpret_cast<HEVENT>(late.get()), &c1), S_OK);
  ASSERT_EQ(clock_->AdviseTime(0, 2000, reinterpret_cast<HEVENT>(event_.get()), &c2), S_OK);
  EXPECT_NE(c1, c2);
  clock_->Set(2000);
  EXPECT_EQ(WaitForSingleObject(event_.get(), 5000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(late.get(), 50), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(clock_->Unadvise(c1), S_OK);
  clock_->Set(4000);
  EXPECT_EQ(WaitForSingleObject(late.get(), 50), static_cast<DWORD>(WAIT_TIMEOUT)) << "fired after Unadvise";
}

TEST_F(ClockTest, BadAdviseArgumentsAreRefused) {
  const HEVENT ev = reinterpret_cast<HEVENT>(event_.get());
  const HSEMAPHORE sem = reinterpret_cast<HSEMAPHORE>(sem_.get());
  DWORD_PTR cookie = 0;
  // The calls run while the table is being built, in the order listed; the loop only compares
  // results. A one-shot request needs a sum of base and stream time above 0 and below MAX_TIME:
  // -100 + 10 is negative, and MAX_TIME + 10 does not fit in 64 bits.
  const struct {
    const char* what;
    HRESULT got, want;
  } cases[] = {
      {"time, null cookie", clock_->AdviseTime(0, 10, ev, nullptr), E_POINTER},
      {"time, null event", clock_->AdviseTime(0, 10, 0, &cookie), E_INVALIDARG},
      {"time, at zero", clock_->AdviseTime(0, 0, ev, &cookie), E_INVALIDARG},
      {"time, negative", clock_->AdviseTime(-100, 10, ev, &cookie), E_INVALIDARG},
      {"time, overflowing", clock_->AdviseTime(MAX_TIME, 10, ev, &cookie), E_INVALIDARG},
      {"time, never", clock_->AdviseTime(MAX_TIME, 0, ev, &cookie), E_INVALIDARG},
      {"periodic, null cookie", clock_->AdvisePeriodic(10, 10, sem, nullptr), E_POINTER},
      {"periodic, null semaphore", clock_->AdvisePeriodic(10, 10, 0, &cookie), E_INVALIDARG},
      {"periodic, zero period", clock_->AdvisePeriodic(10, 0, sem, &cookie), E_INVALIDARG},
      {"periodic, negative period", clock_->AdvisePeriodic(10, -5, sem, &cookie), E_INVALIDARG},
      {"periodic, zero start", clock_->AdvisePeriodic(0, 10, sem, &cookie), E_INVALIDARG},
      {"periodic, start never", clock_->AdvisePeriodic(MAX_TIME, 10, sem, &cookie), E_INVALIDARG},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.what;
  }
  // One cookie variable serves all the calls, so this shows that no refused request handed out a
  // cookie.
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(clock_->Unadvise(12345), S_FALSE);
}

TEST_F(ClockTest, DestroyedWithRequestsPendingWithoutHanging) {
  HRESULT hr = S_OK;
  FakeClock* other = new FakeClock(nullptr, &hr);
  other->NonDelegatingAddRef();
  DWORD_PTR cookie = 0;
  EXPECT_EQ(other->AdvisePeriodic(10, 10, reinterpret_cast<HSEMAPHORE>(sem_.get()), &cookie), S_OK);
  // This overwrites the first cookie, which does no harm as neither request is cancelled. The fake
  // time stays at 0, so both are still pending when the last reference goes.
  EXPECT_EQ(other->AdviseTime(0, 1000000, reinterpret_cast<HEVENT>(event_.get()), &cookie), S_OK);
  other->NonDelegatingRelease();
}

TEST_F(ClockTest, AnswersIReferenceClockAndNotOtherInterfaces) {
  // Not aggregated: QueryInterface gives the clock.
  IReferenceClock* rc = nullptr;
  ASSERT_EQ(clock_->NonDelegatingQueryInterface(IID_IReferenceClock, reinterpret_cast<void**>(&rc)), S_OK);
  EXPECT_EQ(rc, static_cast<IReferenceClock*>(clock_));
  IUnknown* unk = nullptr;
  EXPECT_EQ(rc->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
  unk->Release();
  IMediaFilter* mf = nullptr;
  EXPECT_EQ(rc->QueryInterface(IID_IMediaFilter, reinterpret_cast<void**>(&mf)), E_NOINTERFACE);
  EXPECT_EQ(mf, nullptr);
  rc->Release();
}

TEST(ScheduleTest, AClockServesACallersScheduleAndRefusesOneWithoutAnEvent) {
  kb::UniqueHandle wake(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  kb::UniqueHandle fired(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  {
    // Declared before the clock that uses it, and the clock is released before the block ends, so
    // the schedule outlives its user.
    CAMSchedule schedule(wake.get());
    HRESULT hr = S_OK;
    CBaseReferenceClock* clock = new CBaseReferenceClock(NAME("clock"), nullptr, &hr, &schedule);
    clock->NonDelegatingAddRef();
    EXPECT_EQ(clock->GetSchedule(), &schedule);
    REFERENCE_TIME now = 0;
    clock->GetTime(&now);
    DWORD_PTR cookie = 0;
    ASSERT_EQ(clock->AdviseTime(now, 10000, reinterpret_cast<HEVENT>(fired.get()), &cookie), S_OK);
    EXPECT_EQ(WaitForSingleObject(fired.get(), 5000), WAIT_OBJECT_0);
    // The event is already set here, so this also requires that a fired one-shot request has left
    // the schedule by the time its event is signalled.
    EXPECT_EQ(schedule.GetAdviseCount(), 0u);
    // 100 seconds ahead, so it stays queued while the count and the next time are checked.
    ASSERT_EQ(clock->AdviseTime(now, 1000000000, reinterpret_cast<HEVENT>(fired.get()), &cookie), S_OK);
    EXPECT_EQ(schedule.GetAdviseCount(), 1u);
    EXPECT_EQ(schedule.GetNextAdviseTime(), now + 1000000000);
    clock->NonDelegatingRelease();
  }
  {
    CAMSchedule noEvent(nullptr);
    HRESULT hr = S_OK;
    CBaseReferenceClock* clock = new CBaseReferenceClock(NAME("clock"), nullptr, &hr, &noEvent);
    clock->NonDelegatingAddRef();
    DWORD_PTR cookie = 0;
    EXPECT_EQ(clock->AdviseTime(0, 10000, reinterpret_cast<HEVENT>(fired.get()), &cookie), E_UNEXPECTED);
    // The refused request must not stay behind in the schedule.
    EXPECT_EQ(noEvent.GetAdviseCount(), 0u);
    clock->NonDelegatingRelease();
  }
  EXPECT_EQ(CBaseObject::ObjectsActive(), 0);
}

// The real clock: the millisecond timer in 100-ns units, and a periodic advise over a few periods.
TEST(RealClockTest, FollowsTheMillisecondTimerAndReleasesEachPeriodNotBefore) {
  HRESULT hr = S_OK;
  CBaseReferenceClock* clock = new CBaseReferenceClock(NAME("clock"), nullptr, &hr);
  ASSERT_EQ(hr, S_OK);
  clock->NonDelegatingAddRef();
  REFERENCE_TIME t0 = 0, t1 = 0;
  // Each GetTime is bracketed by two timer readings. With m0 = 100, m0b = 101, m1 = 131 and m1b =
  // 132, the clock must have moved by at least 30 ms and at most 32 ms, that is 300000 to 320000
  // units. The unsigned differences also hold across a wrap of the timer.
  const DWORD m0 = timeGetTime();
  clock->GetTime(&t0);
  const DWORD m0b = timeGetTime();
  Sleep(30);
  const DWORD m1 = timeGetTime();
  clock->GetTime(&t1);
  const DWORD m1b = timeGetTime();
  EXPECT_GE(t1 - t0, static_cast<REFERENCE_TIME>(m1 - m0b) * 10000);
  EXPECT_LE(t1 - t0, static_cast<REFERENCE_TIME>(m1b - m0) * 10000);

  kb::UniqueHandle sem(CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr));
  constexpr REFERENCE_TIME kPeriod = 200000;  // 20 ms
  REFERENCE_TIME start = 0;
  clock->GetTime(&start);
  start += kPeriod;
  DWORD_PTR cookie = 0;
  ASSERT_EQ(clock->AdvisePeriodic(start, kPeriod, reinterpret_cast<HSEMAPHORE>(sem.get()), &cookie), S_OK);
  for (int k = 0; k < 5; ++k) {
    SCOPED_TRACE(k);
    ASSERT_EQ(WaitForSingleObject(sem.get(), 5000), WAIT_OBJECT_0);
    REFERENCE_TIME now = 0;
    clock->GetTime(&now);
    // Only the early side is bounded, since a busy machine may wake this thread late. Release k =
    // 2 must not come before start + 400000.
    EXPECT_GE(now, start + k * kPeriod) << "released before its time";
  }
  EXPECT_EQ(clock->Unadvise(cookie), S_OK);
  clock->NonDelegatingRelease();
  EXPECT_EQ(CBaseObject::ObjectsActive(), 0);
}

TEST(RealClockTest, TimeDeltaMovesTheClockAndBringsRequestsDue) {
  HRESULT hr = S_OK;
  CBaseReferenceClock* clock = new CBaseReferenceClock(NAME("clock"), nullptr, &hr);
  clock->NonDelegatingAddRef();
  kb::UniqueHandle fired(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  REFERENCE_TIME t0 = 0;
  clock->GetTime(&t0);
  DWORD_PTR cookie = 0;
  ASSERT_EQ(clock->AdviseTime(t0, 50000000, reinterpret_cast<HEVENT>(fired.get()), &cookie), S_OK);  // in 5 s
  EXPECT_EQ(WaitForSingleObject(fired.get(), 20), static_cast<DWORD>(WAIT_TIMEOUT));
  // Puts the clock at least 10 s past t0, beyond the request due at 5 s. The wait below ends after
  // 2 s, so the shift and not the passing of time must fire it.
  EXPECT_EQ(clock->SetTimeDelta(100000000), S_OK);  // 10 s on
  EXPECT_EQ(WaitForSingleObject(fired.get(), 2000), WAIT_OBJECT_0) << "the advise thread did not look again";
  REFERENCE_TIME t1 = 0;
  clock->GetTime(&t1);
  EXPECT_GE(t1 - t0, 100000000);
  // The extra 100 s keep the target below zero even though the clock runs on after t1 was read.
  EXPECT_EQ(clock->SetTimeDelta(-(t1 + 1000000000)), E_INVALIDARG) << "before zero";
  EXPECT_EQ(clock->SetTimeDelta(MAX_TIME), E_INVALIDARG) << "past the end of time";
  REFERENCE_TIME t2 = 0;
  clock->GetTime(&t2);
  EXPECT_GE(t2, t1);
  clock->NonDelegatingRelease();
  EXPECT_EQ(CBaseObject::ObjectsActive(), 0);
}

}  // namespace
