// Named sections, mutexes and events between real processes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "child_process.h"
#include "kb/platform/event.h"
#include "kb/platform/mutex.h"
#include "kb/platform/names.h"
#include "kb/platform/section.h"

#ifndef _WIN32
#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#endif

using namespace kb::platform;
using kb::test::ChildProcess;

namespace {

constexpr uint64_t kSize = 4096;
constexpr uint32_t kChildTimeoutMs = 20000;

std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }
std::string Narrow(const std::wstring& s) { return std::string(s.begin(), s.end()); }

volatile uint8_t* Bytes(NamedSection& s) { return static_cast<volatile uint8_t*>(s.Data()); }

bool WaitForByte(NamedSection& s, size_t offset, uint8_t value, uint32_t timeoutMs = kChildTimeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Bytes(s)[offset] != value) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    SleepMs(1);
  }
  return true;
}

struct Shared {
  std::wstring name;
  NamedSection section;
  explicit Shared(const wchar_t* stem) : name(kb::test::UniqueName(stem)) {
    bool existed = true;
    EXPECT_EQ(section.CreateOrOpen(name.c_str(), kSize, existed), ERROR_SUCCESS);
    EXPECT_FALSE(existed);
    EXPECT_EQ(section.Map(), ERROR_SUCCESS);
  }
};

#ifndef _WIN32
// Entries of ours in /dev/shm whose name mentions `needle`.
int ShmEntriesWith(const std::string& needle) {
  int count = 0;
  DIR* d = opendir("/dev/shm");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, "kb", 2) == 0 && std::strstr(e->d_name, needle.c_str())) ++count;
  }
  closedir(d);
  return count;
}
#endif

}  // namespace

// --- child roles -----------------------------------------------------------------------------

// Opens an existing section by create-or-open, reports whether it existed, writes a pattern.
KB_CHILD_ROLE("section-write") {
  NamedSection s;
  bool existed = false;
  if (s.CreateOrOpen(Widen(args.at(0)).c_str(), kSize, existed) != ERROR_SUCCESS) return 3;
  if (s.Map() != ERROR_SUCCESS) return 4;
  for (int i = 0; i < 256; ++i) static_cast<uint8_t*>(s.Data())[100 + i] = static_cast<uint8_t>(255 - i);
  return existed ? 0 : 2;
}

// Looks at the mutex and reports in byte 3 what it found (1: held by another, 2: free), then
// takes it, marks byte 1 of the section and lets go.
KB_CHILD_ROLE("mutex-mark") {
  NamedSection s;
  NamedMutex m;
  if (s.OpenExisting(Widen(args.at(1)).c_str()) != ERROR_SUCCESS || s.Map() != ERROR_SUCCESS) return 3;
  if (m.CreateOrOpen(Widen(args.at(0)).c_str()) != ERROR_SUCCESS) return 4;
  const LockResult look = m.LockWithin(0);
  static_cast<volatile uint8_t*>(s.Data())[3] = look == LockResult::TimedOut ? 1 : 2;
  if (look != LockResult::Locked && m.Lock() != LockResult::Locked) return 5;
  static_cast<volatile uint8_t*>(s.Data())[1] = 1;
  m.Unlock();
  return 0;
}

// Takes the mutex, marks byte 2, then ends without unlocking ("exit") or waits to be killed.
KB_CHILD_ROLE("mutex-abandon") {
  NamedSection s;
  NamedMutex m;
  if (s.OpenExisting(Widen(args.at(1)).c_str()) != ERROR_SUCCESS || s.Map() != ERROR_SUCCESS) return 3;
  if (m.CreateOrOpen(Widen(args.at(0)).c_str()) != ERROR_SUCCESS) return 4;
  if (m.Lock() != LockResult::Locked) return 5;
  static_cast<volatile uint8_t*>(s.Data())[2] = 1;
  if (args.at(2) == "exit") {
    std::fflush(nullptr);
#ifdef _WIN32
    ExitProcess(0);
#else
    _exit(0);
#endif
  }
  for (;;) SleepMs(1000);
}

// Holds a section (created or opened), marks byte 0, waits to be killed.
KB_CHILD_ROLE("section-hold") {
  NamedSection s;
  bool existed = false;
  if (s.CreateOrOpen(Widen(args.at(0)).c_str(), kSize, existed) != ERROR_SUCCESS || s.Map() != ERROR_SUCCESS)
    return 3;
  static_cast<volatile uint8_t*>(s.Data())[0] = 1;
  for (;;) SleepMs(1000);
}

// Create-or-open race: counts itself in at offset 0, waits until all `n` hold it, reports.
KB_CHILD_ROLE("section-race") {
  NamedSection s;
  bool existed = false;
  if (s.CreateOrOpen(Widen(args.at(0)).c_str(), kSize, existed) != ERROR_SUCCESS || s.Map() != ERROR_SUCCESS)
    return 3;
  auto* counter = static_cast<uint32_t*>(s.Data());
  const uint32_t n = static_cast<uint32_t>(std::stoul(args.at(1)));
  __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST);
  for (int i = 0; i < 20000 && __atomic_load_n(counter, __ATOMIC_SEQ_CST) < n; ++i) SleepMs(1);
  return existed ? 11 : 10;
}

// --- tests -----------------------------------------------------------------------------------

TEST(NamedSectionTest, SecondOpenerSeesExistingAndSharesBytes) {
  Shared sh(L"PlatSect");
  EXPECT_GE(sh.section.MappedSize(), kSize);
  auto child = ChildProcess::Spawn("section-write", {Narrow(sh.name)});
  ASSERT_TRUE(child);
  ASSERT_EQ(child->Wait(kChildTimeoutMs), 0) << "the child must see the section as already existing";
  for (int i = 0; i < 256; ++i) ASSERT_EQ(Bytes(sh.section)[100 + i], 255 - i);

  // A second handle in this process is the same object too.
  NamedSection again;
  bool existed = false;
  ASSERT_EQ(again.CreateOrOpen(sh.name.c_str(), 16, existed), ERROR_SUCCESS);
  EXPECT_TRUE(existed);
  ASSERT_EQ(again.Map(), ERROR_SUCCESS);
  EXPECT_GE(again.MappedSize(), kSize) << "an opener keeps the creator's size";
  EXPECT_EQ(static_cast<uint8_t*>(again.Data())[100], 255);
}

TEST(NamedSectionTest, OpenExistingOfUnknownNameIsFileNotFound) {
  NamedSection s;
  EXPECT_EQ(s.OpenExisting(kb::test::UniqueName(L"PlatNone").c_str()), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(s.IsOpen());
  EXPECT_EQ(s.Map(), ERROR_INVALID_HANDLE);
}

TEST(NamedSectionTest, CreateOrOpenIsRaceFreeBetweenProcesses) {
  const std::wstring name = kb::test::UniqueName(L"PlatRace");
  constexpr int kChildren = 8;
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int i = 0; i < kChildren; ++i) {
    children.push_back(ChildProcess::Spawn("section-race", {Narrow(name), std::to_string(kChildren)}));
    ASSERT_TRUE(children.back());
  }
  int created = 0, opened = 0;
  for (auto& c : children) {
    const int rc = c->Wait(kChildTimeoutMs);
    if (rc == 10) ++created;
    if (rc == 11) ++opened;
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(opened, kChildren - 1);
  NamedSection after;
  EXPECT_EQ(after.OpenExisting(name.c_str()), ERROR_FILE_NOT_FOUND) << "gone with the last handle";
}

TEST(NamedSectionTest, NameIsFreedWhenTheLastHandleCloses) {
  // Case 1: we and a killed child held it; our close is the last.
  {
    Shared sh(L"PlatLife");
    auto child = ChildProcess::Spawn("section-hold", {Narrow(sh.name)});
    ASSERT_TRUE(child);
    ASSERT_TRUE(WaitForByte(sh.section, 0, 1));
    child->Kill();
    child->Wait(kChildTimeoutMs);
    NamedSection probe;
    ASSERT_EQ(probe.OpenExisting(sh.name.c_str()), ERROR_SUCCESS) << "still held by us";
    probe.Close();
    sh.section.Close();
    bool existed = true;
    NamedSection fresh;
    ASSERT_EQ(fresh.CreateOrOpen(sh.name.c_str(), kSize, existed), ERROR_SUCCESS);
    EXPECT_FALSE(existed);
    ASSERT_EQ(fresh.Map(), ERROR_SUCCESS);
    EXPECT_EQ(static_cast<uint8_t*>(fresh.Data())[0], 0) << "a fresh section is zero-filled";
  }
  // Case 2: a killed child was the only holder.
  const std::wstring name = kb::test::UniqueName(L"PlatSole");
  {
    auto child = ChildProcess::Spawn("section-hold", {Narrow(name)});
    ASSERT_TRUE(child);
    NamedSection watch;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (watch.OpenExisting(name.c_str()) != ERROR_SUCCESS && std::chrono::steady_clock::now() < deadline)
      SleepMs(2);
    ASSERT_EQ(watch.Map(), ERROR_SUCCESS);
    ASSERT_TRUE(WaitForByte(watch, 0, 1));
    watch.Close();
    child->Kill();
    child->Wait(kChildTimeoutMs);
  }
  NamedSection fresh;
  bool existed = true;
  ASSERT_EQ(fresh.CreateOrOpen(name.c_str(), kSize, existed), ERROR_SUCCESS);
  EXPECT_FALSE(existed) << "a dead holder's section must not block a new creator";
  fresh.Close();
#ifndef _WIN32
  EXPECT_EQ(ShmEntriesWith(Narrow(name)), 0);
  EXPECT_EQ(ShmEntriesWith("PlatLife"), 0);
#endif
}

TEST(NamedMutexTest, ExcludesAcrossProcesses) {
  Shared sh(L"PlatMxS");
  const std::wstring mname = kb::test::UniqueName(L"PlatMx");
  NamedMutex m;
  ASSERT_EQ(m.CreateOrOpen(mname.c_str()), ERROR_SUCCESS);
  ASSERT_EQ(m.Lock(), LockResult::Locked);
  auto child = ChildProcess::Spawn("mutex-mark", {Narrow(mname), Narrow(sh.name)});
  ASSERT_TRUE(child);
  // The child has reached the mutex once it says what its look found.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kChildTimeoutMs);
  while (Bytes(sh.section)[3] == 0 && std::chrono::steady_clock::now() < deadline) SleepMs(1);
  ASSERT_NE(Bytes(sh.section)[3], 0) << "the child never reached the mutex";
  EXPECT_EQ(Bytes(sh.section)[3], 1) << "the child found the mutex free while we held it";
  EXPECT_EQ(Bytes(sh.section)[1], 0) << "the child got in while we held the mutex";
  m.Unlock();
  ASSERT_EQ(child->Wait(kChildTimeoutMs), 0);
  EXPECT_EQ(Bytes(sh.section)[1], 1);
}

class AbandonedMutexTest : public ::testing::TestWithParam<const char*> {};

TEST_P(AbandonedMutexTest, ReportedOnceThenUsable) {
  Shared sh(L"PlatAbS");
  const std::wstring mname = kb::test::UniqueName(L"PlatAb");
  NamedMutex m;
  ASSERT_EQ(m.CreateOrOpen(mname.c_str()), ERROR_SUCCESS);
  auto child = ChildProcess::Spawn("mutex-abandon", {Narrow(mname), Narrow(sh.name), GetParam()});
  ASSERT_TRUE(child);
  ASSERT_TRUE(WaitForByte(sh.section, 2, 1));
  if (std::string(GetParam()) == "kill") child->Kill();
  child->Wait(kChildTimeoutMs);

  EXPECT_EQ(m.Lock(), LockResult::Abandoned);
  // Not left holding it: another process gets in at once.
  auto other = ChildProcess::Spawn("mutex-mark", {Narrow(mname), Narrow(sh.name)});
  ASSERT_TRUE(other);
  ASSERT_EQ(other->Wait(kChildTimeoutMs), 0);
  EXPECT_EQ(Bytes(sh.section)[1], 1);
  ASSERT_EQ(m.Lock(), LockResult::Locked) << "abandonment is reported once";
  m.Unlock();
}

INSTANTIATE_TEST_SUITE_P(HolderEnds, AbandonedMutexTest, ::testing::Values("exit", "kill"));

TEST(NamedMutexTest, TimedLockTellsHeldAbandonedAndFreeApart) {
  Shared sh(L"PlatTmS");
  const std::wstring mname = kb::test::UniqueName(L"PlatTm");
  NamedMutex m;
  ASSERT_EQ(m.CreateOrOpen(mname.c_str()), ERROR_SUCCESS);
  auto child = ChildProcess::Spawn("mutex-abandon", {Narrow(mname), Narrow(sh.name), "hold"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(WaitForByte(sh.section, 2, 1));

  // A live holder: the timed lock gives up and says so; the untimed one would wait for good.
  for (uint32_t ms : {0u, 100u}) {
    std::atomic<int> result{-1};
    std::thread t([&] { result = static_cast<int>(m.LockWithin(ms)); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (result.load() == -1 && std::chrono::steady_clock::now() < deadline) SleepMs(1);
    EXPECT_EQ(result.load(), static_cast<int>(LockResult::TimedOut)) << "wait of " << ms << " ms";
    if (result.load() == -1) child->Kill();  // lets a wait that never ends return, as abandoned
    t.join();
    if (result.load() != static_cast<int>(LockResult::TimedOut)) return;
  }
  child->Kill();
  child->Wait(kChildTimeoutMs);

  EXPECT_EQ(m.LockWithin(100), LockResult::Abandoned);
  auto other = ChildProcess::Spawn("mutex-mark", {Narrow(mname), Narrow(sh.name)});
  ASSERT_TRUE(other);
  ASSERT_EQ(other->Wait(kChildTimeoutMs), 0) << "a timed lock that reports abandonment leaves the mutex free";
  ASSERT_EQ(m.LockWithin(0), LockResult::Locked);
  // Held by this thread: taken again at once, as a Windows mutex is.
  ASSERT_EQ(m.LockWithin(0), LockResult::Locked);
  m.Unlock();
  m.Unlock();
  NamedMutex none;
  EXPECT_EQ(none.LockWithin(0), LockResult::Failed);
}

// What another thread finds when it tries the mutex at once (a Windows mutex is recursive for its
// holder, so only another thread can tell whether this one still holds it).
LockResult TryFromAnotherThread(NamedMutex& m) {
  LockResult r = LockResult::Failed;
  std::thread t([&] {
    r = m.LockWithin(0);
    if (r == LockResult::Locked) m.Unlock();
  });
  t.join();
  return r;
}

// Both or neither: a pair with one member held elsewhere leaves the other free, a dead holder
// of one is reported with both left free, and a pair taken is held whole.
TEST(NamedMutexTest, PairIsLockedWholeOrNotAtAll) {
  Shared sh(L"PlatPrS");
  const std::wstring heldName = kb::test::UniqueName(L"PlatPrH");
  const std::wstring freeName = kb::test::UniqueName(L"PlatPrF");
  NamedMutex held;
  NamedMutex free;
  ASSERT_EQ(held.CreateOrOpen(heldName.c_str()), ERROR_SUCCESS);
  ASSERT_EQ(free.CreateOrOpen(freeName.c_str()), ERROR_SUCCESS);
  auto child = ChildProcess::Spawn("mutex-abandon", {Narrow(heldName), Narrow(sh.name), "hold"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(WaitForByte(sh.section, 2, 1));
  for (const bool heldFirst : {true, false}) {
    NamedMutex& first = heldFirst ? held : free;
    NamedMutex& second = heldFirst ? free : held;
    EXPECT_EQ(NamedMutex::LockPair(first, second, 50), LockResult::TimedOut) << "held first: " << heldFirst;
    EXPECT_EQ(TryFromAnotherThread(free), LockResult::Locked) << "held first: " << heldFirst;
  }
  child->Kill();
  child->Wait(kChildTimeoutMs);
  EXPECT_EQ(NamedMutex::LockPair(free, held, 100), LockResult::Abandoned);
  EXPECT_EQ(TryFromAnotherThread(free), LockResult::Locked);
  EXPECT_EQ(TryFromAnotherThread(held), LockResult::Locked);

  ASSERT_EQ(NamedMutex::LockPair(held, free, 100), LockResult::Locked);
  EXPECT_EQ(TryFromAnotherThread(held), LockResult::TimedOut);
  EXPECT_EQ(TryFromAnotherThread(free), LockResult::TimedOut);
  held.Unlock();
  free.Unlock();
  EXPECT_EQ(TryFromAnotherThread(held), LockResult::Locked);
  NamedMutex none;
  EXPECT_EQ(NamedMutex::LockPair(none, free, 0), LockResult::Failed);
  EXPECT_EQ(TryFromAnotherThread(free), LockResult::Locked);
}

#ifndef _WIN32
// State letter of one of this process's threads ('S': asleep, here in the mutex's futex wait).
char ThreadState(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return 0;
  char line[512] = {};
  const size_t n = std::fread(line, 1, sizeof line - 1, f);
  std::fclose(f);
  const char* close = std::strrchr(line, ')');  // the name in parentheses may hold spaces
  return n > 0 && close != nullptr && close[1] == ' ' ? close[2] : 0;
}

// The holder dies while the timed lock waits for it (not before the lock's first try): the
// waiter is told, owns nothing afterwards, and the next lock is an ordinary one.
TEST(NamedMutexTest, HolderDyingDuringATimedWaitIsReportedAbandoned) {
  Shared sh(L"PlatTdS");
  const std::wstring mname = kb::test::UniqueName(L"PlatTd");
  NamedMutex m;
  ASSERT_EQ(m.CreateOrOpen(mname.c_str()), ERROR_SUCCESS);
  auto child = ChildProcess::Spawn("mutex-abandon", {Narrow(mname), Narrow(sh.name), "hold"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(WaitForByte(sh.section, 2, 1));
  std::atomic<pid_t> tid{0};
  std::atomic<int> result{-1};
  std::thread t([&] {
    tid = gettid();
    result = static_cast<int>(m.LockWithin(60000));
  });
  while (tid.load() == 0) std::this_thread::yield();
  // Asleep in the kernel: in the wait, past the first try (which would see a dead holder too).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ThreadState(tid.load()) != 'S' && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  child->Kill();
  child->Wait(kChildTimeoutMs);
  t.join();
  EXPECT_EQ(result.load(), static_cast<int>(LockResult::Abandoned));
  auto other = ChildProcess::Spawn("mutex-mark", {Narrow(mname), Narrow(sh.name)});
  ASSERT_TRUE(other);
  ASSERT_EQ(other->Wait(kChildTimeoutMs), 0) << "the waiter told of the abandonment does not hold the mutex";
  ASSERT_EQ(m.LockWithin(0), LockResult::Locked);
  m.Unlock();
}
#endif

TEST(NamedMutexTest, UnopenedMutexFailsToLock) {
  NamedMutex m;
  EXPECT_EQ(m.Lock(), LockResult::Failed);
  EXPECT_EQ(m.CreateOrOpen(L""), ERROR_INVALID_NAME);
  EXPECT_FALSE(m.IsOpen());
}

TEST(EventTest, TimedWaitsTimeOutAndWake) {
  for (auto mode : {Event::ResetMode::Manual, Event::ResetMode::Automatic}) {
    Event e(mode);
    ASSERT_TRUE(e.IsValid());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(e.Wait(50));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(40));

    std::thread setter([&] {
      SleepMs(20);
      e.Set();
    });
    EXPECT_TRUE(e.Wait(WAIT_INFINITE));
    setter.join();
    // Automatic reset consumes the signal; manual keeps it until Reset.
    EXPECT_EQ(e.Wait(0), mode == Event::ResetMode::Manual);
    e.Reset();
    EXPECT_FALSE(e.Wait(0));
  }
  Event initially(Event::ResetMode::Manual, true);
  EXPECT_TRUE(initially.Wait(0));
}

TEST(TickCountTest, MovesInMillisecondsAndTakesABias) {
  const uint32_t a = TickCount();
  SleepMs(60);
  const uint32_t b = TickCount();
  EXPECT_GE(static_cast<uint32_t>(b - a), 20u);
  EXPECT_LT(static_cast<uint32_t>(b - a), 10000u);
  SetTickBiasForTesting(0xFFFFFFFFu - 60000u - a);  // a minute before the wrap
  const uint32_t c = TickCount();
  SetTickBiasForTesting(0);
  EXPECT_GE(c, 0xFFFFFFFFu - 60000u);
  EXPECT_LT(c, 0xFFFFFFFFu - 50000u);
}

#ifdef _WIN32
// A section its creator made with SEC_RESERVE: only the committed pages may be counted, and a view
// whose start is not committed must not map at all (reading it would fault).
TEST(NamedSectionTest, OnlyCommittedPagesOfAReservedSectionAreMapped) {
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  const uint64_t page = si.dwPageSize;
  constexpr uint64_t kReserved = 1 << 20;
  struct Case {
    const char* what;
    DWORD secFlags;
    uint64_t committed;  // bytes from the start committed through the creator's view
    Win32Error mapResult;
    uint64_t mappedSize;
  };
  const Case cases[] = {
      {"reserved, nothing committed", SEC_RESERVE, 0, ERROR_INVALID_DATA, 0},
      {"reserved, first page committed", SEC_RESERVE, page, ERROR_SUCCESS, page},
      {"reserved, three pages committed", SEC_RESERVE, 3 * page, ERROR_SUCCESS, 3 * page},
      {"committed", SEC_COMMIT, 0, ERROR_SUCCESS, kReserved},
  };
  for (const Case& c : cases) {
    const std::wstring name = kb::test::UniqueName(L"PlatResv");
    HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | c.secFlags, 0,
                                  static_cast<DWORD>(kReserved), name.c_str());
    ASSERT_NE(h, nullptr) << c.what;
    void* view = MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0);
    ASSERT_NE(view, nullptr) << c.what;
    if (c.committed != 0) {
      ASSERT_NE(VirtualAlloc(view, static_cast<SIZE_T>(c.committed), MEM_COMMIT, PAGE_READWRITE), nullptr) << c.what;
      static_cast<uint8_t*>(view)[0] = 0x5A;
    }
    NamedSection s;
    ASSERT_EQ(s.OpenExisting(name.c_str()), ERROR_SUCCESS) << c.what;
    EXPECT_EQ(s.Map(), c.mapResult) << c.what;
    EXPECT_EQ(s.MappedSize(), c.mappedSize) << c.what;
    if (c.mapResult == ERROR_SUCCESS) {
      ASSERT_NE(s.Data(), nullptr) << c.what;
      EXPECT_EQ(static_cast<uint8_t*>(s.Data())[0], c.committed != 0 ? 0x5A : 0) << c.what;
    } else {
      EXPECT_EQ(s.Data(), nullptr) << c.what;
    }
    s.Close();
    UnmapViewOfFile(view);
    CloseHandle(h);
  }
}
#endif

#ifndef _WIN32
TEST(PosixNamesTest, MapsWithoutCollisionsAndRefusesWhatItCannotHold) {
  struct Case {
    const wchar_t* name;
    Win32Error err;
    const char* posix;
  };
  const Case cases[] = {
      {L"0ideoStream1", ERROR_SUCCESS, "/kbs.0ideoStream1"},
      {L"a_b", ERROR_SUCCESS, "/kbs.a_005fb"},
      {L"a.b", ERROR_SUCCESS, "/kbs.a_002eb"},
      {L"a/b", ERROR_SUCCESS, "/kbs.a_002fb"},
      {L"\x00e9t\x00e9", ERROR_SUCCESS, "/kbs._00e9t_00e9"},
      {L"", ERROR_INVALID_NAME, nullptr},
      {L"x\U0001F600", ERROR_INVALID_NAME, nullptr},
  };
  for (const Case& c : cases) {
    char out[300];
    EXPECT_EQ(PosixObjectName(ObjectKind::Section, c.name, out, sizeof out), c.err) << Narrow(c.name);
    if (c.posix) {
      EXPECT_STREQ(out, c.posix);
    }
  }
  char out[300];
  ASSERT_EQ(PosixObjectName(ObjectKind::Mutex, L"R640ideoStream1Mutex", out, sizeof out), ERROR_SUCCESS);
  EXPECT_STREQ(out, "/kbm.R640ideoStream1Mutex");
  const std::wstring longName(300, L'a');
  EXPECT_EQ(PosixObjectName(ObjectKind::Section, longName.c_str(), out, sizeof out), ERROR_FILENAME_EXCED_RANGE);
  NamedSection s;
  bool existed;
  EXPECT_EQ(s.CreateOrOpen(longName.c_str(), kSize, existed), ERROR_FILENAME_EXCED_RANGE);
}
#endif
