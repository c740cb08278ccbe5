// The bridge between real processes: a writer and readers in separate processes, readers that
// fall behind, owners that go and come back, and processes killed while they hold a block or a
// mutex.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge_test_util.h"
#include "kb/platform/event.h"

using namespace kb::bridgetest;
using kb::platform::SleepMs;
using kb::platform::TickCount;
using kb::test::ChildProcess;
using kb::test::UniqueName;

namespace {

constexpr int64_t kFullFrame = 640 * 480 * 2;

uint32_t Arg(const std::vector<std::string>& args, size_t i) {
  return static_cast<uint32_t>(std::strtoul(args.at(i).c_str(), nullptr, 0));
}

// Byte 2 of the flags counts the readers whose first look has started their cursor: a writer
// that waits for it knows they take every frame it publishes next.
constexpr size_t kLookedFlag = 2;
bool SayLooked(const std::wstring& name) {
  Flags flags;
  if (!flags.Open(name)) return false;
  __atomic_add_fetch(static_cast<uint8_t*>(flags.section.Data()) + kLookedFlag, 1, __ATOMIC_SEQ_CST);
  return true;
}

int FindBlockInState(const RawSection& raw, int32_t state) {
  for (int i = 0; i < raw.Header().streamCount; ++i)
    if (raw.Block(i).streamState == state) return i;
  return -1;
}

// Publishes frames until one is committed, within timeoutMs; the number it carries, 0 for none.
uint32_t PublishWithin(CSharedMemory& writer, std::vector<uint8_t>& frame, uint32_t& n, uint32_t timeoutMs) {
  uint32_t committed = 0;
  WaitUntil(
      [&] {
        const uint32_t m = n++;
        if (SUCCEEDED(PublishFrame(writer, frame, m))) committed = m;
        return committed != 0;
      },
      timeoutMs);
  return committed;
}

// The flags, a multi-reader writer of three 4096-byte blocks and a raw view of its section.
// Use under ASSERT_NO_FATAL_FAILURE.
void OpenThreeBlockWriter(const std::wstring& name, Flags& flags, CSharedMemory& writer, RawSection& raw) {
  ASSERT_TRUE(flags.Create(name));
  ASSERT_EQ(writer.Open(name.c_str(), 4096, 3, 0x43), S_OK);
  ASSERT_EQ(writer.SetMultiReader(TRUE), S_OK);
  ASSERT_TRUE(raw.Open(name));
}

// A reader child takes frame n as the writer publishes it and is killed while it holds it.
// Use under ASSERT_NO_FATAL_FAILURE.
void KillAReaderHoldingFrame(const std::wstring& name, Flags& flags, CSharedMemory& writer, std::vector<uint8_t>& frame,
                             uint32_t n) {
  flags[0] = flags[1] = 0;
  auto holder = ChildProcess::Spawn("reader-hold", {Narrow(name)});
  ASSERT_TRUE(holder);
  ASSERT_TRUE(WaitUntil([&] { return flags[1] == 1; }));  // its cursor has started
  ASSERT_EQ(PublishFrame(writer, frame, n), S_OK);
  ASSERT_TRUE(WaitUntil([&] { return flags[0] == 1; }));
  holder->Kill();
  holder->Wait(kChildTimeoutMs);
}

// A dead peer holds block `dead`. The reader (live, in this process) keeps every other block, so
// the writer finds none it may take at once; once the dead hold has lasted the grace, the third
// pass takes it back and its frame reaches the reader whole. Use under ASSERT_NO_FATAL_FAILURE.
void ExpectTakenBack(CSharedMemory& writer, CSharedMemory& reader, const RawSection& raw, int dead, uint32_t& n) {
  std::vector<uint8_t> frame(4096);
  std::vector<CSharedStream*> kept;
  for (int i = 1; i < raw.Header().streamCount; ++i) {
    const uint32_t m = n++;
    ASSERT_EQ(PublishFrame(writer, frame, m), S_OK) << m;
    CSharedStream* s = nullptr;
    ASSERT_EQ(reader.AcquireReadStream(&s, ACQUIRE_NOWAIT), S_OK) << m;
    kept.push_back(s);
    ASSERT_NE(s->Index(), dead);
  }
  const uint32_t taken = PublishWithin(writer, frame, n, BRIDGE_STALE_HOLD_GRACE_MS + 7000);
  for (CSharedStream* s : kept) s->Release();
  ASSERT_NE(taken, 0u) << "the dead peer's block was never taken back";
  EXPECT_EQ(raw.Block(dead).streamState, STREAM_IDLE);
  EXPECT_EQ(FrameNumber(raw.Data(dead), 4096), taken);
  EXPECT_EQ(TakeFrame(reader), taken);
  // And the bridge goes on.
  for (int k = 0; k < 5; ++k) {
    const uint32_t m = n++;
    ASSERT_EQ(PublishFrame(writer, frame, m), S_OK) << m;
    EXPECT_EQ(TakeFrame(reader), m);
  }
}

}  // namespace

// --- child roles -----------------------------------------------------------------------------

// Blocks the writer may take without overwriting an unread frame.
int WritableBlocks(const RawSection& raw) {
  int n = 0;
  for (int i = 0; i < raw.Header().streamCount; ++i) {
    const SharedStreamHeader b = raw.Block(i);
    n += b.streamState == STREAM_IDLE && !(b.dataLength > 0 && b.pendingReads > 0);
  }
  return n;
}

// name frames frameBytes intervalMs readers bias waitForWrap [keepUp]: opens as owner in
// multi-reader mode, waits for the readers, publishes frames 1..frames and closes. With keepUp
// it waits before each frame until a block is writable, so that a reader the machine stalls for a
// moment still counts as keeping up.
KB_CHILD_ROLE("writer") {
  const std::wstring name = Widen(args.at(0));
  const uint32_t frames = Arg(args, 1), bytes = Arg(args, 2), interval = Arg(args, 3), readers = Arg(args, 4);
  kb::platform::SetTickBiasForTesting(Arg(args, 5));
  Flags flags;
  if (!flags.Create(name)) return 17;
  CSharedMemory writer;
  if (FAILED(writer.Open(name.c_str(), bytes, 3, 0x43))) return 10;
  if (!writer.IsCreator()) return 13;
  writer.SetMultiReader(TRUE);
  writer.ClearStop();
  if (!WaitUntil([&] { return flags[kLookedFlag] >= readers; })) return 11;
  if (Arg(args, 6) != 0) {
    // Start shortly before the 32-bit wrap so that the run straddles it.
    if (!kb::bridge::TickAfter(0xFFFFFFFFu - 300, TickCount())) return 12;
    while (kb::bridge::TickAfter(0xFFFFFFFFu - 300, TickCount())) SleepMs(1);
  }
  const bool keepUp = args.size() > 7 && Arg(args, 7) != 0;
  RawSection raw;
  if (keepUp && !raw.Open(name)) return 15;
  std::vector<uint8_t> frame(bytes);
  for (uint32_t n = 1; n <= frames; ++n) {
    if (keepUp && !WaitUntil([&] { return WritableBlocks(raw) > 0; })) return 16;
    if (FAILED(PublishFrame(writer, frame, n))) return 14;
    if (interval != 0) SleepMs(interval);
  }
  SleepMs(50);
  writer.Close();
  return 0;
}

// name frames bias: reads until the owner has closed; 0 when it got exactly 1..frames in order.
KB_CHILD_ROLE("reader") {
  const std::wstring name = Widen(args.at(0));
  const int64_t frames = Arg(args, 1);
  kb::platform::SetTickBiasForTesting(Arg(args, 2));
  CSharedMemory reader;
  if (!OpenReaderWithin(reader, name)) return 20;
  if (TakeFrame(reader) != -2) return 21;
  if (!SayLooked(name)) return 25;
  int64_t last = 0;
  for (;;) {
    const int64_t n = TakeFrame(reader);
    if (n == -1) return 22;  // torn
    if (n >= 0) {
      if (n != last + 1) {
        std::fprintf(stderr, "reader: frame %lld after %lld\n", (long long)n, (long long)last);
        return 23;
      }
      last = n;
      continue;
    }
    if (reader.IsStopped() && !reader.IsOwnerPresent()) {
      if (TakeFrame(reader) != -2) continue;
      break;
    }
    SleepMs(1);
  }
  if (last != frames) std::fprintf(stderr, "reader: %lld of %lld frames\n", (long long)last, (long long)frames);
  return last == frames ? 0 : 24;
}

// name expectedHr: a reader's OpenExisting; 0 when it returned expectedHr.
KB_CHILD_ROLE("admission") {
  CSharedMemory reader;
  const HRESULT hr = reader.OpenExisting(Widen(args.at(0)).c_str());
  return hr == static_cast<HRESULT>(Arg(args, 1)) ? 0 : 30;
}

// name: takes one frame, keeps it, tells the parent and waits to be killed.
KB_CHILD_ROLE("reader-hold") {
  const std::wstring name = Widen(args.at(0));
  Flags flags;
  if (!flags.Open(name)) return 40;
  CSharedMemory reader;
  if (!OpenReaderWithin(reader, name)) return 41;
  // A first look starts its cursor, so the frame the parent publishes next is one it takes.
  CSharedStream* s = nullptr;
  if (reader.AcquireReadStream(&s, ACQUIRE_NOWAIT) != E_PENDING) return 43;
  flags[1] = 1;
  if (FAILED(reader.AcquireReadStream(&s, ACQUIRE_WAIT))) return 42;
  flags[0] = 1;
  for (;;) SleepMs(1000);
}

// Makes the owner of a section look like a writer that does not know our records (another program):
// none of ours names it, so nothing tells whether it is alive.
bool ForgetOwnerRecord(const std::wstring& name) {
  kb::platform::NamedSection peers;
  if (peers.OpenExisting((L"R64" + name + L"Peers").c_str()) != ERROR_SUCCESS || peers.Map() != ERROR_SUCCESS) {
    return false;
  }
  std::memset(static_cast<uint8_t*>(peers.Data()) + 8, 0, 8);  // the owner's record
  return true;
}

// name [peer]: publishes frame 1, then takes a second block, writes half of it, tells the parent
// and waits to be killed. With "peer" it looks like a writer that does not know our records.
KB_CHILD_ROLE("writer-hold") {
  const std::wstring name = Widen(args.at(0));
  Flags flags;
  if (!flags.Open(name)) return 50;
  CSharedMemory writer;
  if (FAILED(writer.Open(name.c_str(), 4096, 3, 0x43))) return 51;
  if (args.size() > 1 && args[1] == "peer" && !ForgetOwnerRecord(name)) return 55;
  writer.SetMultiReader(TRUE);
  if (!WaitUntil([&] { return flags[kLookedFlag] >= 1; })) return 52;
  std::vector<uint8_t> frame(4096);
  if (FAILED(PublishFrame(writer, frame, 1))) return 53;
  CSharedStream* s = nullptr;
  if (FAILED(writer.AcquireWriteStream(&s, ACQUIRE_OVERWRITE))) return 54;
  FillFrame(frame, 99);
  s->Write(frame.data(), 2048, nullptr);
  flags[0] = 1;
  for (;;) SleepMs(1000);
}

// name rounds: opens the name as a reader as often as it can while a writer creates and closes
// the section; every section it gets must be complete. 0 when all were, and at least one was seen.
KB_CHILD_ROLE("eager-reader") {
  const std::wstring name = Widen(args.at(0));
  Flags flags;
  if (!flags.Open(name)) return 70;
  flags[1] = 1;
  int seen = 0;
  while (flags[0] == 0) {
    CSharedMemory reader;
    const HRESULT hr = reader.OpenExisting(name.c_str());
    if (hr == BRIDGE_E_BAD_SECTION) return 74;  // it met the header before its creator wrote it
    if (FAILED(hr)) continue;
    ++seen;
    BridgeMediaType* mt = nullptr;
    if (reader.GetStreamCount() != 3 || reader.GetStreamSize() != 4096 || FAILED(reader.GetMediaType(&mt))) return 71;
    const bool whole = mt->cbFormat == 88 && mt->lSampleSize == 4096;
    BridgeDeleteMediaType(mt);
    if (!whole) return 72;
  }
  return seen > 0 ? 0 : 73;
}

// name: holds the section mutex and block 0's mutex until killed.
KB_CHILD_ROLE("mutex-hold") {
  const std::wstring name = Widen(args.at(0));
  Flags flags;
  if (!flags.Open(name)) return 60;
  CAMMutex section((L"R64" + name + L"Mutex").c_str());
  CAMMutex block((L"R64" + name + L"MutexStream0").c_str());
  if (!section.Lock() || !block.Lock()) return 61;
  flags[0] = 1;
  for (;;) SleepMs(1000);
}

// name suffix [count]: locks "R64<name><suffix>" (with count: "...<suffix>0" to "...<suffix><count-1>"),
// tells the parent and keeps them until killed.
KB_CHILD_ROLE("mutex-keep") {
  const std::wstring name = Widen(args.at(0));
  Flags flags;
  if (!flags.Open(name)) return 60;
  const std::wstring base = L"R64" + name + Widen(args.at(1));
  std::vector<std::unique_ptr<CAMMutex>> kept;
  if (args.size() > 2) {
    for (uint32_t i = 0; i < Arg(args, 2); ++i) {
      kept.push_back(std::make_unique<CAMMutex>((base + std::to_wstring(i)).c_str()));
    }
  } else {
    kept.push_back(std::make_unique<CAMMutex>(base.c_str()));
  }
  for (auto& m : kept) {
    if (!m->Lock()) return 61;
  }
  flags[0] = 1;
  for (;;) SleepMs(1000);
}

// name index: locks block index's mutex and ends without unlocking it (the mutex is abandoned).
KB_CHILD_ROLE("block-abandon") {
  const std::wstring name = Widen(args.at(0));
  CAMMutex m((L"R64" + name + L"MutexStream" + Widen(args.at(1))).c_str());
  if (!m.Lock()) return 61;
  std::fflush(nullptr);
  std::_Exit(0);
}

// --- tests -----------------------------------------------------------------------------------

TEST(BridgeProcess, TwoReadersGetEveryFrameOnceAndInOrder) {
  struct Case {
    const char* what;
    bool acrossWrap;
  };
  const Case cases[] = {{"plain", false}, {"across the tick wrap", true}};
  for (const Case& c : cases) {
    const std::wstring name = UniqueName(L"multi");
    uint32_t bias = 0;
    if (c.acrossWrap) {
      // Every process uses the same bias: the clock reaches the wrap a few seconds from now.
      kb::platform::SetTickBiasForTesting(0);
      bias = 0u - (TickCount() + 4000);
    }
    const std::string b = std::to_string(bias);
    auto writer = ChildProcess::Spawn("writer", {Narrow(name), "150", std::to_string(kFullFrame), "5", "2", b,
                                                 c.acrossWrap ? "1" : "0", "1"});
    auto r1 = ChildProcess::Spawn("reader", {Narrow(name), "150", b});
    auto r2 = ChildProcess::Spawn("reader", {Narrow(name), "150", b});
    ASSERT_TRUE(writer && r1 && r2);
    EXPECT_EQ(writer->Wait(kChildTimeoutMs), 0) << c.what;
    EXPECT_EQ(r1->Wait(kChildTimeoutMs), 0) << c.what;
    EXPECT_EQ(r2->Wait(kChildTimeoutMs), 0) << c.what;
  }
}

TEST(BridgeProcess, ReaderThatFallsBehindGetsTheNewestFrames) {
  const std::wstring name = UniqueName(L"behind");
  auto writer = ChildProcess::Spawn("writer", {Narrow(name), "10", "4096", "0", "1", "0", "0"});
  ASSERT_TRUE(writer);
  CSharedMemory reader;
  ASSERT_TRUE(OpenReaderWithin(reader, name));
  EXPECT_EQ(TakeFrame(reader), -2);
  ASSERT_TRUE(SayLooked(name));
  ASSERT_EQ(writer->Wait(kChildTimeoutMs), 0);
  // The writer overwrote the oldest unread frame each time: the last three remain, in order.
  EXPECT_EQ(TakeFrame(reader), 8);
  EXPECT_EQ(TakeFrame(reader), 9);
  EXPECT_EQ(TakeFrame(reader), 10);
  EXPECT_EQ(TakeFrame(reader), -2);
  // The owner's Close: stopped, owner absent.
  EXPECT_TRUE(reader.IsStopped());
  EXPECT_FALSE(reader.IsOwnerPresent());
}

TEST(BridgeProcess, SecondReaderNeedsMultiReaderMode) {
  const std::wstring name = UniqueName(L"admit");
  CSharedMemory writer, first;
  ASSERT_EQ(writer.Open(name.c_str(), 4096, 3, 0x43), S_OK);
  ASSERT_EQ(first.OpenExisting(name.c_str()), S_OK);
  auto refused = ChildProcess::Spawn("admission", {Narrow(name), std::to_string(uint32_t(E_ACCESSDENIED))});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Wait(kChildTimeoutMs), 0);
  EXPECT_EQ(writer.GetReaderCount(), 1);
  ASSERT_EQ(writer.SetMultiReader(TRUE), S_OK);
  auto admitted = ChildProcess::Spawn("admission", {Narrow(name), "0"});
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->Wait(kChildTimeoutMs), 0);
  // The admitted reader ended: its count went with it.
  EXPECT_EQ(writer.GetReaderCount(), 1);
}

TEST(BridgeProcess, WriterReclaimsTheSectionAReaderStillHolds) {
  const std::wstring name = UniqueName(L"reclaim");
  CSharedMemory reader;
  std::vector<int64_t> got;
  auto drainWhile = [&](ChildProcess& child) {
    int rc = -1;
    for (;;) {
      const int64_t n = TakeFrame(reader);
      if (n != -2) {
        got.push_back(n);
        continue;
      }
      if (rc != -1) break;
      rc = child.Wait(0);
      if (rc == -1) SleepMs(1);
    }
    return rc;
  };
  auto first = ChildProcess::Spawn("writer", {Narrow(name), "5", "4096", "20", "1", "0", "0", "1"});
  ASSERT_TRUE(first);
  ASSERT_TRUE(OpenReaderWithin(reader, name));
  EXPECT_EQ(TakeFrame(reader), -2);
  ASSERT_TRUE(SayLooked(name));
  EXPECT_EQ(drainWhile(*first), 0);
  EXPECT_TRUE(reader.IsStopped());
  EXPECT_FALSE(reader.IsOwnerPresent());
  // The second writer asks for another geometry, claims the section and keeps its geometry.
  auto second = ChildProcess::Spawn("writer", {Narrow(name), "5", "2048", "20", "1", "0", "0", "1"});
  ASSERT_TRUE(second);
  ASSERT_TRUE(WaitUntil([&] { return reader.IsOwnerPresent() != FALSE; }));
  ASSERT_TRUE(SayLooked(name));
  EXPECT_EQ(drainWhile(*second), 0);
  EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 3, 4, 5, 1, 2, 3, 4, 5}));
  EXPECT_EQ(reader.GetStreamSize(), 4096);
}

TEST(BridgeProcess, ReaderKilledWhileHoldingABlock) {
  const std::wstring name = UniqueName(L"deadreader");
  Flags flags;
  CSharedMemory writer;
  RawSection raw;
  ASSERT_NO_FATAL_FAILURE(OpenThreeBlockWriter(name, flags, writer, raw));
  std::vector<uint8_t> frame(4096);
  ASSERT_NO_FATAL_FAILURE(KillAReaderHoldingFrame(name, flags, writer, frame, 1));
  const int held = FindBlockInState(raw, STREAM_READING);
  ASSERT_GE(held, 0);

  CSharedMemory reader;
  ASSERT_EQ(reader.OpenExisting(name.c_str()), S_OK);
  EXPECT_EQ(TakeFrame(reader), -2);
  for (uint32_t n = 2; n <= 21; ++n) {
    ASSERT_EQ(PublishFrame(writer, frame, n), S_OK) << n;
    EXPECT_EQ(TakeFrame(reader), n);
  }
  // While the writer has other blocks the dead reader's block is left as it is ...
  EXPECT_EQ(raw.Block(held).streamState, STREAM_READING);
  EXPECT_EQ(FrameNumber(raw.Data(held), 4096), 1);
  // ... and when it needs it, it takes it back after the grace.
  uint32_t n = 22;
  ASSERT_NO_FATAL_FAILURE(ExpectTakenBack(writer, reader, raw, held, n));
}

TEST(BridgeProcess, BlocksOfReadersKilledMidCopyComeBack) {
  const std::wstring name = UniqueName(L"dead3");
  Flags flags;
  CSharedMemory writer;
  RawSection raw;
  ASSERT_NO_FATAL_FAILURE(OpenThreeBlockWriter(name, flags, writer, raw));
  std::vector<uint8_t> frame(4096);
  uint32_t n = 1;
  // Three readers, each killed while it holds the frame it took: every block is held by the dead.
  for (int k = 0; k < 3; ++k) ASSERT_NO_FATAL_FAILURE(KillAReaderHoldingFrame(name, flags, writer, frame, n++));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(raw.Block(i).streamState, STREAM_READING) << i;

  // A new reader: within a few seconds the writer publishes again, and the reader gets whole
  // frames in order.
  CSharedMemory reader;
  ASSERT_EQ(reader.OpenExisting(name.c_str()), S_OK);
  EXPECT_EQ(TakeFrame(reader), -2);
  const uint32_t first = PublishWithin(writer, frame, n, BRIDGE_STALE_HOLD_GRACE_MS + 7000);
  ASSERT_NE(first, 0u) << "the writer publishes nothing any more";
  EXPECT_EQ(TakeFrame(reader), first);
  for (int k = 0; k < 10; ++k) {
    const uint32_t m = n++;
    ASSERT_EQ(PublishFrame(writer, frame, m), S_OK) << m;
    EXPECT_EQ(TakeFrame(reader), m);
  }
}

TEST(BridgeProcess, WriterKilledWhileHoldingABlock) {
  const std::wstring name = UniqueName(L"deadwriter");
  Flags flags;
  ASSERT_TRUE(flags.Create(name));
  auto holder = ChildProcess::Spawn("writer-hold", {Narrow(name), "peer"});
  ASSERT_TRUE(holder);
  CSharedMemory reader;
  ASSERT_TRUE(OpenReaderWithin(reader, name));
  EXPECT_EQ(TakeFrame(reader), -2);
  flags[kLookedFlag] = 1;
  ASSERT_TRUE(WaitUntil([&] { return flags[0] == 1; }));
  holder->Kill();
  holder->Wait(kChildTimeoutMs);
  EXPECT_EQ(TakeFrame(reader), 1);
  EXPECT_EQ(TakeFrame(reader), -2);  // the half-written frame never shows
  // A writer that holds none of our liveness tokens: the owner looks present, and a new writer
  // attaches beside it and goes on.
  EXPECT_TRUE(reader.IsOwnerPresent());
  RawSection raw;
  ASSERT_TRUE(raw.Open(name));
  const int held = FindBlockInState(raw, STREAM_WRITING);
  ASSERT_GE(held, 0);
  CSharedMemory writer;
  ASSERT_EQ(writer.Open(name.c_str(), 4096, 3, 0x43), S_OK);
  EXPECT_FALSE(writer.IsCreator());
  std::vector<uint8_t> frame(4096);
  for (uint32_t n = 2; n <= 11; ++n) {
    ASSERT_EQ(PublishFrame(writer, frame, n), S_OK) << n;
    EXPECT_EQ(TakeFrame(reader), n);
  }
  EXPECT_EQ(raw.Block(held).streamState, STREAM_WRITING);
  EXPECT_EQ(writer.GetReaderCount(), 1);
  // The dead writer's block comes back after the grace, holding a whole frame of the new writer.
  uint32_t n = 12;
  ASSERT_NO_FATAL_FAILURE(ExpectTakenBack(writer, reader, raw, held, n));
}

TEST(BridgeProcess, ReadersNeverSeeAHalfMadeSection) {
  const std::wstring name = UniqueName(L"halfmade");
  Flags flags;
  ASSERT_TRUE(flags.Create(name));
  auto reader = ChildProcess::Spawn("eager-reader", {Narrow(name)});
  ASSERT_TRUE(reader);
  BYTE format[88] = {};
  BridgeMediaType mt = {};
  mt.lSampleSize = 4096;
  mt.cbFormat = sizeof format;
  mt.pbFormat = format;
  CSharedMemory writer;
  ASSERT_EQ(writer.SetMediaType(&mt), S_OK);
  ASSERT_TRUE(WaitUntil([&] { return flags[1] == 1; }));
  for (int round = 0; round < 200; ++round) {
    ASSERT_EQ(writer.Open(name.c_str(), 4096, 3, 0x43), S_OK);
    writer.Close();
  }
  flags[0] = 1;
  EXPECT_EQ(reader->Wait(kChildTimeoutMs), 0);
}

TEST(BridgeProcess, MutexesOfAKilledHolderAreUsableAgain) {
  const std::wstring name = UniqueName(L"abandon");
  Flags flags;
  ASSERT_TRUE(flags.Create(name));
  CSharedMemory writer, reader;
  ASSERT_EQ(writer.Open(name.c_str(), 4096, 3, 0x43), S_OK);
  ASSERT_EQ(writer.SetMultiReader(TRUE), S_OK);
  ASSERT_EQ(reader.OpenExisting(name.c_str()), S_OK);
  EXPECT_EQ(TakeFrame(reader), -2);
  auto holder = ChildProcess::Spawn("mutex-hold", {Narrow(name)});
  ASSERT_TRUE(holder);
  ASSERT_TRUE(WaitUntil([&] { return flags[0] == 1; }));
  holder->Kill();
  holder->Wait(kChildTimeoutMs);
  // The first lock after the holder's death fails and leaves the mutex free; the next one works.
  CAMMutex section((L"R64" + name + L"Mutex").c_str());
  EXPECT_FALSE(section.Lock());
  ASSERT_TRUE(section.Lock());
  section.Unlock();
  // Block 0's mutex is still abandoned: the endpoints pass the block over once and go on.
  std::vector<uint8_t> frame(4096);
  for (uint32_t n = 1; n <= 5; ++n) {
    ASSERT_EQ(PublishFrame(writer, frame, n), S_OK) << n;
    EXPECT_EQ(TakeFrame(reader), n);
  }
  // A Close that meets the abandoned section mutex first still detaches.
  flags[0] = 0;
  auto second = ChildProcess::Spawn("mutex-hold", {Narrow(name)});
  ASSERT_TRUE(second);
  ASSERT_TRUE(WaitUntil([&] { return flags[0] == 1; }));
  second->Kill();
  second->Wait(kChildTimeoutMs);
  EXPECT_EQ(reader.Close(), S_OK);
  EXPECT_EQ(writer.GetReaderCount(), 0);
}

TEST(BridgeProcess, CloseEndsWhileALivePeerKeepsAMutex) {
  enum class How { Close, OpenAnother, Destroy };
  struct Case {
    const char* what;
    const char* mutex;  // suffix of the prefixed name
    bool reader;        // whose endpoint closes: the reader's or the writer's
    How how;
    int blocks = 3;
    const char* kept = nullptr;  // with it: every block mutex "<mutex>0" to "<mutex><kept-1>"
  };
  const Case cases[] = {
      {"reader's Close, section mutex kept", "Mutex", true, How::Close},
      {"writer's Close, section mutex kept", "Mutex", false, How::Close},
      {"writer's destructor, section mutex kept", "Mutex", false, How::Destroy},
      {"reader's Close, block mutex kept", "MutexStream0", true, How::Close},
      {"reader's destructor, block mutex kept", "MutexStream1", true, How::Destroy},
      {"reader's Open of another name, block mutex kept", "MutexStream2", true, How::OpenAnother},
      // However many blocks the section holds, the tries share one budget.
      {"reader's Close, all of 64 block mutexes kept", "MutexStream", true, How::Close, 64, "64"},
  };
  for (const Case& c : cases) {
    const std::wstring name = UniqueName(L"keep");
    const std::wstring other = UniqueName(L"keepnone");
    Flags flags;
    ASSERT_TRUE(flags.Create(name));
    auto writer = std::make_unique<CSharedMemory>();
    auto reader = std::make_unique<CSharedMemory>();
    ASSERT_EQ(writer->Open(name.c_str(), 4096, c.blocks, 0x43), S_OK);
    ASSERT_EQ(writer->SetMultiReader(TRUE), S_OK);
    ASSERT_EQ(reader->OpenExisting(name.c_str()), S_OK);
    std::vector<std::string> keepArgs = {Narrow(name), c.mutex};
    if (c.kept != nullptr) keepArgs.push_back(c.kept);
    auto keeper = ChildProcess::Spawn("mutex-keep", keepArgs);
    ASSERT_TRUE(keeper);
    ASSERT_TRUE(WaitUntil([&] { return flags[0] == 1; })) << c.what;

    std::unique_ptr<CSharedMemory>& ep = c.reader ? reader : writer;
    std::atomic<bool> done{false};
    HRESULT hr = E_FAIL;
    std::thread closer([&] {
      switch (c.how) {
        case How::Close: hr = ep->Close(); break;
        case How::OpenAnother: hr = ep->OpenExisting(other.c_str()); break;
        case How::Destroy: ep.reset(); hr = S_OK; break;
      }
      done = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return done.load(); }, 5000)) << c.what << ": still waiting for the peer's mutex";
    const bool endedWhileHeld = done.load();
    keeper->Kill();  // a Close that waits for the mutex gets it now
    keeper->Wait(kChildTimeoutMs);
    closer.join();
    if (!endedWhileHeld) continue;
    EXPECT_EQ(hr, c.how == How::OpenAnother ? HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) : S_OK) << c.what;
    if (ep) {
      EXPECT_FALSE(ep->IsOpen()) << c.what;
    }
    if (c.reader && std::string(c.mutex) != "Mutex") {
      EXPECT_EQ(writer->GetReaderCount(), 0) << c.what;  // the detach needed only the section mutex
    }
    // Both endpoints gone: nothing of the section is left behind.
    reader.reset();
    writer.reset();
    CSharedMemory fresh;
    ASSERT_EQ(fresh.Open(name.c_str(), 4096, 3, 0x43), S_OK) << c.what;
    EXPECT_TRUE(fresh.IsCreator()) << c.what;
  }
}

TEST(BridgeProcess, ReleaseThatMeetsAnAbandonedBlockMutexStillActs) {
  enum class Holder { Writer, WriterStamping, Reader };
  struct Case {
    const char* what;
    Holder holder;
  };
  const Case cases[] = {
      {"writer's commit", Holder::Writer},
      {"writer's stamps and commit", Holder::WriterStamping},
      {"reader's finish", Holder::Reader},
  };
  for (const Case& c : cases) {
    const std::wstring name = UniqueName(L"abrel");
    CSharedMemory writer, reader;
    ASSERT_EQ(writer.Open(name.c_str(), 4096, 3, 0x43), S_OK);
    ASSERT_EQ(writer.SetMultiReader(TRUE), S_OK);
    ASSERT_EQ(reader.OpenExisting(name.c_str()), S_OK);
    EXPECT_EQ(TakeFrame(reader), -2);
    RawSection raw;
    ASSERT_TRUE(raw.Open(name));
    std::vector<uint8_t> frame(4096);
    CSharedStream* s = nullptr;
    if (c.holder == Holder::Reader) {
      ASSERT_EQ(PublishFrame(writer, frame, 7), S_OK);
      ASSERT_EQ(reader.AcquireReadStream(&s, ACQUIRE_NOWAIT), S_OK) << c.what;
    } else {
      ASSERT_EQ(writer.AcquireWriteStream(&s, ACQUIRE_OVERWRITE), S_OK) << c.what;
      FillFrame(frame, 7);
      ASSERT_EQ(s->Write(frame.data(), 4096, nullptr), S_OK);
    }
    const int i = s->Index();
    auto child = ChildProcess::Spawn("block-abandon", {Narrow(name), std::to_string(i)});
    ASSERT_TRUE(child);
    ASSERT_EQ(child->Wait(kChildTimeoutMs), 0) << c.what;
    if (c.holder == Holder::WriterStamping) {
      EXPECT_EQ(s->SetTime(70, 80), S_OK);
      EXPECT_EQ(s->SetSampleFlags(SAMPLE_SYNCPOINT | SAMPLE_DISCONTINUITY), S_OK);
    }
    EXPECT_EQ(s->Release(), 0);
    const SharedStreamHeader b = raw.Block(i);
    EXPECT_EQ(b.streamState, STREAM_IDLE) << c.what << ": the block stays held";
    if (c.holder == Holder::Reader) {
      EXPECT_EQ(b.dataLength, 0) << c.what;
      EXPECT_EQ(b.pendingReads, 0) << c.what;
    } else {
      EXPECT_EQ(b.dataLength, 4096) << c.what;
      if (c.holder == Holder::WriterStamping) {
        EXPECT_EQ(b.startTime, 70) << c.what;
        EXPECT_EQ(b.stopTime, 80) << c.what;
        EXPECT_EQ(b.sampleFlags, SAMPLE_SYNCPOINT | SAMPLE_DISCONTINUITY) << c.what;
      }
      EXPECT_EQ(TakeFrame(reader), 7) << c.what << ": the frame was lost";
      EXPECT_EQ(raw.Block(i).dataLength, 0) << c.what << ": the block was not freed after its read";
    }
    // The bridge goes on through every block.
    for (uint32_t n = 8; n <= 13; ++n) {
      ASSERT_EQ(PublishFrame(writer, frame, n), S_OK) << c.what << " " << n;
      EXPECT_EQ(TakeFrame(reader), n) << c.what;
    }
  }
}

// A live peer that keeps a bridge mutex locked costs frames, never a thread: every per-frame
// operation, query and signal returns (the acquires and queries with their "nothing" answers), and
// once the peer is gone frames flow again.
TEST(BridgeProcess, FramesQueriesAndSignalsReturnWhileALivePeerKeepsAMutex) {
  struct Case {
    const char* what;
    const char* mutex;
    const char* kept;  // with it: every block mutex "<mutex>0" to "<mutex><kept-1>"
    bool committed;    // the frame written meanwhile is committed (its Release needs only its block)
  };
  const Case cases[] = {
      {"section mutex kept", "Mutex", nullptr, true},
      {"every block mutex kept", "MutexStream", "3", false},
  };
  for (const Case& c : cases) {
    const std::wstring name = UniqueName(L"keepframe");
    Flags flags;
    ASSERT_TRUE(flags.Create(name));
    CSharedMemory writer, reader;
    ASSERT_EQ(writer.Open(name.c_str(), 4096, 3, 0x43), S_OK);
    ASSERT_EQ(writer.SetMultiReader(TRUE), S_OK);
    ASSERT_EQ(reader.OpenExisting(name.c_str()), S_OK);
    EXPECT_EQ(TakeFrame(reader), -2);
    std::vector<uint8_t> frame(4096);
    ASSERT_EQ(PublishFrame(writer, frame, 1), S_OK);
    CSharedStream* reading = nullptr;
    ASSERT_EQ(reader.AcquireReadStream(&reading, ACQUIRE_NOWAIT), S_OK);
    CSharedStream* writing = nullptr;
    ASSERT_EQ(writer.AcquireWriteStream(&writing, ACQUIRE_OVERWRITE), S_OK);
    std::vector<std::string> keepArgs = {Narrow(name), c.mutex};
    if (c.kept != nullptr) keepArgs.push_back(c.kept);
    auto keeper = ChildProcess::Spawn("mutex-keep", keepArgs);
    ASSERT_TRUE(keeper);
    ASSERT_TRUE(WaitUntil([&] { return flags[0] == 1; })) << c.what;

    std::atomic<bool> done{false};
    HRESULT writeHr = S_OK, readHr = S_OK;
    std::thread calls([&] {
      FillFrame(frame, 2);
      (void)writing->Write(frame.data(), 4096, nullptr);
      (void)writing->SetTime(20, 30);
      (void)writing->SetSampleFlags(SAMPLE_SYNCPOINT);
      (void)writing->GetActualDataLength();
      writing->Release();
      (void)reading->GetActualDataLength();
      reading->Release();
      CSharedStream* s = nullptr;
      writeHr = writer.AcquireWriteStream(&s, ACQUIRE_OVERWRITE);
      if (SUCCEEDED(writeHr)) s->Release();
      readHr = reader.AcquireReadStream(&s, ACQUIRE_NOWAIT);
      if (SUCCEEDED(readHr)) s->Release();
      (void)reader.IsStopped();
      (void)reader.IsOwnerPresent();
      (void)reader.HasReadableStream();
      (void)writer.HasFreeStream();
      (void)writer.GetReaderCount();
      (void)writer.GetMultiReader();
      (void)writer.SignalStop();
      (void)writer.ClearStop();
      (void)writer.SetMultiReader(TRUE);
      (void)writer.DiscardUnread();
      done = true;
    });
    const bool returned = WaitUntil([&] { return done.load(); }, 5000);
    EXPECT_TRUE(returned) << c.what << ": a call waits for the peer's mutex";
    keeper->Kill();
    keeper->Wait(kChildTimeoutMs);
    calls.join();
    if (!returned) continue;
    EXPECT_EQ(writeHr, E_PENDING) << c.what << ": the frame is dropped";
    EXPECT_EQ(readHr, E_PENDING) << c.what;
    EXPECT_EQ(TakeFrame(reader), c.committed ? 2 : -2) << c.what;
    // The peer is gone: frames flow again.
    for (uint32_t n = 10; n <= 15; ++n) {
      ASSERT_EQ(PublishFrame(writer, frame, n), S_OK) << c.what << " " << n;
      EXPECT_EQ(TakeFrame(reader), n) << c.what;
    }
  }
}
