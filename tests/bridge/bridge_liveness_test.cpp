// Writers and readers of ours that die are known as dead between real processes, and our writers
// wake our readers at each commit. Figures (how long the others took to see it) are printed, not
// asserted; the assertions are on what happened.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge_test_util.h"

using namespace kb::bridgetest;
using kb::platform::SleepMs;
using kb::test::ChildProcess;
using kb::test::UniqueName;

namespace {

constexpr int64_t kFrameBytes = 4096;
using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// name first: owns the section in multi-reader mode and publishes frames first, first+1, ... every
// few milliseconds until killed. flags[0]: 1 once it owns the section, 2 when it could not claim it.
KB_CHILD_ROLE("live-writer") {
  const std::wstring name = Widen(args.at(0));
  uint32_t n = static_cast<uint32_t>(std::stoul(args.at(1)));
  Flags flags;
  if (!flags.Open(name)) return 80;
  CSharedMemory writer;
  if (FAILED(writer.Open(name.c_str(), kFrameBytes, 3, 0x43))) return 81;
  if (!writer.IsCreator()) {
    flags[0] = 2;
    return 82;
  }
  writer.SetMultiReader(TRUE);
  writer.ClearStop();
  flags[0] = 1;
  std::vector<uint8_t> frame(kFrameBytes);
  for (;;) {
    (void)PublishFrame(writer, frame, n++);
    SleepMs(5);
  }
}

// name slot: a reader that stays attached, reading whatever comes, until killed. flags[8 + slot] = 1
// once attached.
KB_CHILD_ROLE("live-reader") {
  const std::wstring name = Widen(args.at(0));
  const size_t slot = std::stoul(args.at(1));
  Flags flags;
  if (!flags.Open(name)) return 90;
  CSharedMemory reader;
  if (!OpenReaderWithin(reader, name)) return 91;
  flags[8 + slot] = 1;
  for (;;) {
    (void)reader.WaitForCommit(50);
    while (TakeFrame(reader) >= 0) {
    }
  }
}

// name: owns the section; each time the parent raises flags[0] it publishes that frame number, and
// it ends when flags[0] is 255.
KB_CHILD_ROLE("commit-writer") {
  const std::wstring name = Widen(args.at(0));
  Flags flags;
  if (!flags.Open(name)) return 100;
  CSharedMemory writer;
  if (FAILED(writer.Open(name.c_str(), kFrameBytes, 3, 0x43))) return 101;
  writer.SetMultiReader(TRUE);
  writer.ClearStop();
  flags[1] = 1;
  std::vector<uint8_t> frame(kFrameBytes);
  uint8_t last = 0;
  for (;;) {
    if (!WaitUntil([&] { return flags[0] != last; })) return 102;
    last = flags[0];
    if (last == 255) return 0;
    if (FAILED(PublishFrame(writer, frame, last))) return 103;
  }
}

// A reader as the camera runs one: it opens when a writer is there, reads, and when the writer has
// stopped and gone it closes (the camera then shows black) and opens again later.
struct CameraLikeReader {
  CSharedMemory ep;
  int64_t last = -2;
  bool writerGone = false;
  // One poll; true when it took a frame.
  bool Poll(const std::wstring& name) {
    if (!ep.IsOpen()) {
      if (FAILED(ep.OpenExisting(name.c_str()))) return false;
      writerGone = false;
    }
    const int64_t n = TakeFrame(ep);
    if (n >= 0) {
      last = n;
      return true;
    }
    if (ep.IsStopped() && !ep.IsOwnerPresent()) {
      writerGone = true;
      ep.Close();
    }
    return false;
  }
};

TEST(BridgeLiveness, AKilledWriterIsSeenGoneAndTheNextWriterTakesTheChannelOver) {
  const std::wstring name = UniqueName(L"livewriter");
  Flags flags;
  ASSERT_TRUE(flags.Create(name));
  constexpr int kKills = 50;
  CameraLikeReader readers[3];
  double worstGone = 0, worstBack = 0, sumGone = 0, sumBack = 0;
  int taken = 0;
  for (int round = 0; round < kKills; ++round) {
    flags[0] = 0;
    const uint32_t first = static_cast<uint32_t>(round) * 1000000u + 1;
    const Clock::time_point started = Clock::now();
    auto writer = ChildProcess::Spawn("live-writer", {Narrow(name), std::to_string(first)});
    ASSERT_TRUE(writer);
    ASSERT_TRUE(WaitUntil([&] { return flags[0] != 0; })) << round;
    ASSERT_EQ(flags[0], 1) << "round " << round << ": the new writer could not take the channel over";
    ++taken;
    // Every reader gets this writer's frames.
    for (CameraLikeReader& r : readers) {
      ASSERT_TRUE(WaitUntil([&] { return r.Poll(name) && r.last >= first; })) << round;
    }
    const double back = MsSince(started);
    worstBack = std::max(worstBack, back);
    sumBack += back;
    writer->Kill();
    const Clock::time_point killed = Clock::now();
    writer->Wait(kChildTimeoutMs);
    // Every reader sees the writer stop and leave, as after a clean exit.
    for (CameraLikeReader& r : readers) {
      ASSERT_TRUE(WaitUntil([&] {
        r.Poll(name);
        return r.writerGone;
      })) << round;
    }
    const double gone = MsSince(killed);
    worstGone = std::max(worstGone, gone);
    sumGone += gone;
  }
  EXPECT_EQ(taken, kKills);
  std::printf("figure: %d writer kills with 3 readers: gone seen after %.0f ms on average (worst %.0f ms); "
              "next writer's frames after %.0f ms from its start (worst %.0f ms)\n",
              kKills, sumGone / kKills, worstGone, sumBack / kKills, worstBack);
}

TEST(BridgeLiveness, KilledReadersStopBeingCountedAndTheWriterKeepsFreeBlocks) {
  const std::wstring name = UniqueName(L"livereader");
  Flags flags;
  ASSERT_TRUE(flags.Create(name));
  CSharedMemory writer;
  ASSERT_EQ(writer.Open(name.c_str(), kFrameBytes, 3, 0x43), S_OK);
  ASSERT_EQ(writer.SetMultiReader(TRUE), S_OK);
  ASSERT_EQ(writer.ClearStop(), S_OK);
  RawSection raw;
  ASSERT_TRUE(raw.Open(name));
  std::vector<uint8_t> frame(kFrameBytes);
  uint32_t n = 1;
  // Three readers that stay.
  std::vector<std::unique_ptr<ChildProcess>> live;
  for (size_t i = 0; i < 3; ++i) {
    live.push_back(ChildProcess::Spawn("live-reader", {Narrow(name), std::to_string(i)}));
    ASSERT_TRUE(live.back());
    ASSERT_TRUE(WaitUntil([&] { return flags[8 + i] == 1; }));
  }
  constexpr int kKills = 100;
  double worst = 0, sum = 0;
  for (int k = 0; k < kKills; ++k) {
    flags[8 + 3] = 0;
    auto doomed = ChildProcess::Spawn("live-reader", {Narrow(name), "3"});
    ASSERT_TRUE(doomed);
    ASSERT_TRUE(WaitUntil([&] { return flags[8 + 3] == 1; })) << k;
    ASSERT_TRUE(WaitUntil([&] {
      (void)PublishFrame(writer, frame, n++);
      return writer.GetReaderCount() == 4;
    })) << k;
    doomed->Kill();
    const Clock::time_point killed = Clock::now();
    doomed->Wait(kChildTimeoutMs);
    ASSERT_TRUE(WaitUntil([&] {
      (void)PublishFrame(writer, frame, n++);
      SleepMs(2);
      return writer.GetReaderCount() == 3;
    })) << "kill " << k << ": the count stays at " << writer.GetReaderCount();
    const double ms = MsSince(killed);
    worst = std::max(worst, ms);
    sum += ms;
  }
  EXPECT_EQ(writer.GetReaderCount(), 3);
  // Readers killed mid-copy leave blocks held that only a writer with no other block takes back:
  // two of them leave the writer one block, which the three live readers race for at each commit.
  // Made so here whatever the kills left.
  int held = 0;
  for (int i = 0; i < 3; ++i) held += raw.Block(i).streamState == STREAM_READING ? 1 : 0;
  for (int i = 0; i < 3 && held < 2; ++i) {
    SharedStreamHeader b = raw.Block(i);
    if (b.streamState != STREAM_IDLE) continue;
    b.streamState = STREAM_READING;
    b.dataLength = static_cast<int64_t>(kFrameBytes);
    b.pendingReads = 0;
    raw.SetBlock(i, b);
    ++held;
  }
  // The live readers keep up (the ones that lose the race take the frame as soon as the winner
  // lets it go, not at the next commit), so the writer finds a free block again.
  EXPECT_TRUE(WaitUntil([&] {
    (void)PublishFrame(writer, frame, n++);
    SleepMs(10);
    return writer.HasFreeStream() != FALSE;
  })) << [&] {
    std::string blocks;
    for (int i = 0; i < 3; ++i) {
      const SharedStreamHeader b = raw.Block(i);
      blocks += " [state " + std::to_string(b.streamState) + " length " + std::to_string(b.dataLength) + " owed " +
                std::to_string(b.pendingReads) + " tick " + std::to_string(b.tickCount) + "]";
    }
    return "readers " + std::to_string(writer.GetReaderCount()) + ", blocks" + blocks;
  }();
  std::printf("figure: %d reader kills: the writer counted the dead reader out after %.0f ms on average "
              "(worst %.0f ms)\n", kKills, sum / kKills, worst);
  for (auto& c : live) c->Kill();
}

TEST(BridgeLiveness, OurWriterWakesOurReaderAtEachCommit) {
  const std::wstring name = UniqueName(L"wake");
  Flags flags;
  ASSERT_TRUE(flags.Create(name));
  auto writer = ChildProcess::Spawn("commit-writer", {Narrow(name)});
  ASSERT_TRUE(writer);
  ASSERT_TRUE(WaitUntil([&] { return flags[1] == 1; }));
  CSharedMemory reader;
  ASSERT_EQ(reader.OpenExisting(name.c_str()), S_OK);
  ASSERT_TRUE(reader.ReceivesCommitSignals());
  EXPECT_EQ(TakeFrame(reader), -2);  // starts the reader's cursor
  EXPECT_EQ(reader.WaitForCommit(20), S_FALSE) << "no commit, no wake";
  // The writer takes up a new reader within its next refresh: wait for the first signal.
  flags[0] = 1;
  ASSERT_TRUE(WaitUntil([&] { return TakeFrame(reader) == 1; }));
  for (uint8_t f = 2; f <= 20; ++f) {
    while (reader.WaitForCommit(0) == S_OK) {
    }  // signals of earlier frames
    flags[0] = f;
    // A wait far longer than any test: S_OK only from the writer's signal.
    ASSERT_EQ(reader.WaitForCommit(60000), S_OK) << f;
    EXPECT_EQ(TakeFrame(reader), f);
  }
  flags[0] = 255;
  EXPECT_EQ(writer->Wait(kChildTimeoutMs), 0);
}

// A reader that gives its frame's block back in the call that waits for the next commit: the
// block is free for the writer at once (not after the wait), the wait ends at the commit, and a
// Close meanwhile neither hangs nor leaves the block held.
TEST(BridgeLiveness, AReleaseInTheCommitWaitGivesTheBlockBackAtOnce) {
  const std::wstring name = UniqueName(L"relwait");
  Flags flags;
  ASSERT_TRUE(flags.Create(name));
  auto writer = ChildProcess::Spawn("commit-writer", {Narrow(name)});
  ASSERT_TRUE(writer);
  ASSERT_TRUE(WaitUntil([&] { return flags[1] == 1; }));
  RawSection raw;
  ASSERT_TRUE(raw.Open(name));
  CSharedMemory reader;
  ASSERT_EQ(reader.OpenExisting(name.c_str()), S_OK);
  EXPECT_EQ(TakeFrame(reader), -2);  // starts the cursor
  EXPECT_EQ(reader.WaitForCommit(20), S_FALSE);  // makes the wake event
  flags[0] = 1;
  ASSERT_TRUE(WaitUntil([&] { return TakeFrame(reader) == 1; }));
  auto readingBlocks = [&] {
    int n = 0;
    for (int i = 0; i < 3; ++i) n += raw.Block(i).streamState == STREAM_READING ? 1 : 0;
    return n;
  };
  for (uint8_t f = 2; f <= 6; ++f) {
    HeldStream held;
    while (reader.AcquireReadStream(held, ACQUIRE_NOWAIT) == S_OK) {
    }  // the frame that ended the last wait
    while (reader.WaitForCommit(0) == S_OK) {
    }
    flags[0] = f;
    ASSERT_EQ(reader.WaitForCommit(60000), S_OK) << f;
    ASSERT_EQ(reader.AcquireReadStream(held, ACQUIRE_NOWAIT), S_OK) << f;
    ASSERT_EQ(readingBlocks(), 1);
    {
      // Asked of a locked pass: the look without locks answers "maybe" whenever a reap of dead
      // peers is due, which a slow host makes the case within one pass of this loop.
      HeldStream newer;
      EXPECT_NE(reader.AcquireReadStream(newer, ACQUIRE_NOWAIT), S_OK) << "frame " << int{f} << " is the newest";
    }
    std::atomic<HRESULT> result{E_FAIL};
    std::thread waiter([&] { result = reader.ReleaseAndWaitForCommit(held, 60000); });
    // The block is back while the wait goes on.
    EXPECT_TRUE(WaitUntil([&] { return readingBlocks() == 0; })) << f;
    EXPECT_EQ(result.load(), E_FAIL) << "no commit yet: still waiting";
    flags[0] = static_cast<uint8_t>(f + 100);  // not a frame number the loop takes: only a commit
    waiter.join();
    EXPECT_EQ(result.load(), S_OK) << f;
    EXPECT_FALSE(held);
    // A wake may come without its frame (the wait's contract): the next frame is asked for only
    // once this one is in, or a slow writer could commit both after the next wait began.
    EXPECT_TRUE(WaitUntil([&] { return TakeFrame(reader) == f + 100; })) << f;
  }
  HeldStream held;
  while (reader.AcquireReadStream(held, ACQUIRE_NOWAIT) == S_OK) {
  }
  flags[0] = 7;
  ASSERT_EQ(reader.WaitForCommit(60000), S_OK);
  ASSERT_EQ(reader.AcquireReadStream(held, ACQUIRE_NOWAIT), S_OK);
  std::atomic<HRESULT> result{E_FAIL};
  std::thread closing([&] { result = reader.ReleaseAndWaitForCommit(held, 60000); });
  EXPECT_TRUE(WaitUntil([&] { return readingBlocks() == 0; }));
  EXPECT_EQ(reader.Close(), S_OK);  // ends the wait; returns once the waiter has left
  closing.join();
  EXPECT_TRUE(result.load() == E_PENDING || result.load() == S_OK) << std::hex << result.load();
  EXPECT_EQ(reader.ReleaseAndWaitForCommit(held, 0), E_UNEXPECTED);
  flags[0] = 255;
  EXPECT_EQ(writer->Wait(kChildTimeoutMs), 0);
}

TEST(BridgeLiveness, ACommitWaitEndsForAWakeAndForClose) {
  const std::wstring name = UniqueName(L"wakeend");
  CSharedMemory writer, reader;
  ASSERT_EQ(writer.Open(name.c_str(), kFrameBytes, 3, 0x43), S_OK);
  ASSERT_EQ(writer.SetMultiReader(TRUE), S_OK);
  EXPECT_EQ(reader.WaitForCommit(0), E_UNEXPECTED);
  ASSERT_EQ(reader.OpenExisting(name.c_str()), S_OK);
  std::atomic<HRESULT> result{E_FAIL};
  std::thread waiter([&] { result = reader.WaitForCommit(60000); });
  while (result.load() == E_FAIL) {
    reader.WakeCommitWaiter();
    SleepMs(1);
  }
  waiter.join();
  EXPECT_EQ(result.load(), S_OK);
  while (reader.WaitForCommit(0) == S_OK) {
  }  // wakes sent before the waiter was there
  result = E_FAIL;
  std::thread closed([&] { result = reader.WaitForCommit(60000); });
  SleepMs(20);
  EXPECT_EQ(reader.Close(), S_OK);  // returns once the waiter has left
  closed.join();
  EXPECT_TRUE(result.load() == E_PENDING || result.load() == E_UNEXPECTED) << std::hex << result.load();
}

}  // namespace
