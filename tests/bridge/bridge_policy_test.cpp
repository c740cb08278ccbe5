// The writer's block choice, the reader's cursor and the commit clock over plain header arrays, and
// the owning stream handle and the stream getters on a real endpoint.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "kb/bridge/commit_clock.h"
#include "kb/bridge/reader_cursor.h"
#include "kb/bridge/shared_memory.h"
#include "kb/bridge/writer_choice.h"

namespace {

using kb::bridge::BlockView;
using kb::bridge::CommitClock;
using kb::bridge::ReaderCursor;
using kb::bridge::WriterBlockChoice;
using Mode = WriterBlockChoice::Mode;

// Tests how a writer chooses a block to fill, how a reader chooses the next frame, and how commits
// are stamped. Choosing has two steps: Pick looks at a snapshot of the headers, then Take checks
// the real header again and changes it, refusing if the block has changed since. Both choosers
// remember what they saw in earlier calls, so the order of calls and the times passed in matter.
// Most of this runs on plain header arrays with made-up clocks; the last tests open a real
// endpoint to check the owning handle and what the getters do when a block's mutex is taken.
SharedStreamHeader Block(int32_t state, int64_t length, uint16_t pending, uint32_t tick) {
  SharedStreamHeader h = {};
  h.streamState = state;
  h.dataLength = length;
  h.pendingReads = pending;
  h.tickCount = tick;
  return h;
}
const SharedStreamHeader kFree = Block(STREAM_IDLE, 0, 0, 0);

// Takes a snapshot of the headers. A test that changes a header has to call this again before Pick
// can see the change, while Take reads the header itself.
std::vector<BlockView> Views(const std::vector<SharedStreamHeader>& headers) {
  std::vector<BlockView> v(headers.size());
  for (size_t i = 0; i < headers.size(); ++i) {
    v[i].readable = true;
    v[i].fields = kb::bridge::LoadBlockFields(reinterpret_cast<const BYTE*>(&headers[i]));
  }
  return v;
}

TEST(WriterBlockChoiceTest, PicksByClassAndAge) {
  struct Case {
    const char* what;
    std::vector<SharedStreamHeader> blocks;
    Mode mode;
    int expected;
  };
  // The order is free blocks first, then, in Overwrite mode, ready frames, with the oldest stamp
  // winning inside each class. A block is ready only when it has both data and reads owed; if
  // either is zero it counts as free. In the wrap row 0xFFFFFFF0 is the oldest, 21 ticks before 5
  // and 18 before 2.
  const std::vector<Case> cases = {
      {"a free block before any ready one", {Block(0, 10, 1, 5), kFree, Block(0, 10, 1, 3)}, Mode::Overwrite, 1},
      {"the free block with the oldest stamp",
       {Block(0, 0, 0, 90), Block(0, 0, 0, 70), Block(0, 0, 0, 80)}, Mode::FreeOnly, 1},
      {"a stale block (no read owed) counts as free", {Block(0, 10, 1, 5), Block(0, 10, 0, 9)}, Mode::FreeOnly, 1},
      {"an empty block owing reads counts as free", {Block(0, 10, 1, 5), Block(0, 0, 2, 9)}, Mode::FreeOnly, 1},
      {"every block ready: the oldest frame",
       {Block(0, 10, 1, 200), Block(0, 10, 1, 180), Block(0, 10, 2, 190)}, Mode::Overwrite, 1},
      {"oldest across the tick wrap",
       {Block(0, 10, 1, 5), Block(0, 10, 1, 0xFFFFFFF0u), Block(0, 10, 1, 2)}, Mode::Overwrite, 1},
      {"every block ready, free only: none", {Block(0, 10, 1, 1), Block(0, 10, 1, 2)}, Mode::FreeOnly, -1},
      {"held blocks are never taken before the third pass",
       {Block(STREAM_READING, 10, 1, 1), Block(STREAM_WRITING, 0, 1, 2)}, Mode::Overwrite, -1},
  };
  for (const Case& c : cases) {
    // A new chooser for each case, so that no hold remembered from one row can affect the next.
    WriterBlockChoice choice;
    choice.Reset(c.blocks.size());
    const std::vector<BlockView> v = Views(c.blocks);
    EXPECT_EQ(choice.Pick(v.data(), v.size(), c.mode, false, 1000), c.expected) << c.what;
  }
}

TEST(WriterBlockChoiceTest, UnreadableAndOwnBlocksArePassedOver) {
  std::vector<SharedStreamHeader> blocks = {kFree, kFree, Block(0, 10, 1, 4)};
  WriterBlockChoice choice;
  choice.Reset(blocks.size());
  std::vector<BlockView> v = Views(blocks);
  // Blocks 0 and 1 would both win as free blocks if these marks were ignored, since block 2 still
  // carries a frame that is owed a read.
  v[0].readable = false;
  v[1].heldHere = true;
  v[1].fields = kb::bridge::LoadBlockFields(reinterpret_cast<const BYTE*>(&blocks[1]));
  v[1].fields.state = STREAM_WRITING;
  // Even on the third pass a block held by this endpoint is not a candidate, so the ready block is
  // overwritten instead.
  EXPECT_EQ(choice.Pick(v.data(), v.size(), Mode::Overwrite, true, 1000), 2);
}

TEST(WriterBlockChoiceTest, AHoldUnchangedForTheGraceIsTakenOnTheThirdPassWithANewStamp) {
  std::vector<SharedStreamHeader> blocks = {Block(STREAM_READING, 10, 1, 500), Block(STREAM_READING, 10, 1, 600)};
  WriterBlockChoice choice;
  choice.Reset(blocks.size());
  CommitClock clock;
  clock.Seed(10000, nullptr, 0);
  const uint32_t t0 = 10000;
  std::vector<BlockView> v = Views(blocks);
  // The grace runs from the first time this chooser sees the hold, not from the block's stamp: the
  // stamp 500 is already 9500 ticks old here, yet the block is left alone.
  EXPECT_EQ(choice.Pick(v.data(), v.size(), Mode::Overwrite, true, t0), -1) << "first sighting";
  EXPECT_EQ(choice.Pick(v.data(), v.size(), Mode::Overwrite, true, t0 + kb::bridge::STALE_HOLD_GRACE_MS), -1)
      << "not longer than the grace yet";
  EXPECT_EQ(choice.Pick(v.data(), v.size(), Mode::Overwrite, false, t0 + kb::bridge::STALE_HOLD_GRACE_MS + 1), -1)
      << "only the third pass takes a held block";
  // Block 1 changes hands meanwhile: its grace starts again.
  blocks[1].tickCount = 601;
  v = Views(blocks);
  // Block 0 has now been seen unchanged for one tick more than the grace, so it is taken; block 1
  // was first seen with stamp 601 in this very call.
  EXPECT_EQ(choice.Pick(v.data(), v.size(), Mode::Overwrite, true, t0 + kb::bridge::STALE_HOLD_GRACE_MS + 1), 0);

  BYTE* header = reinterpret_cast<BYTE*>(&blocks[0]);
  uint32_t tick = 0;
  // Take turns the block into a fresh write: new stamp, no data, and the count passed in (3) as
  // the reads owed. The clock was seeded at 10000, so it can't hand out the old stamp 500 again.
  ASSERT_TRUE(choice.Take(header, 0, 3, clock, t0 + 4000, tick));
  EXPECT_NE(tick, 500u);
  EXPECT_EQ(blocks[0].tickCount, tick);
  EXPECT_EQ(blocks[0].streamState, STREAM_WRITING);
  EXPECT_EQ(blocks[0].dataLength, 0);
  EXPECT_EQ(blocks[0].pendingReads, 3);
  // The taken hold is forgotten: the same header seen again is a new hold.
  EXPECT_EQ(choice.Pick(v.data(), 1, Mode::Overwrite, true, t0 + 4001), -1);
}

TEST(WriterBlockChoiceTest, TakeRefusesABlockThatChangedHandsSinceThePick) {
  std::vector<SharedStreamHeader> blocks = {Block(0, 10, 1, 7)};
  WriterBlockChoice choice;
  choice.Reset(1);
  CommitClock clock;
  std::vector<BlockView> v = Views(blocks);
  ASSERT_EQ(choice.Pick(v.data(), 1, Mode::Overwrite, false, 100), 0);
  blocks[0].streamState = STREAM_READING;  // a reader got there first
  const SharedStreamHeader before = blocks[0];
  uint32_t tick = 0xdeadbeef;
  EXPECT_FALSE(choice.Take(reinterpret_cast<BYTE*>(&blocks[0]), 0, 1, clock, 100, tick));
  // A refused Take must leave every byte of the header alone, because the block now belongs to the
  // reader, and must not touch the caller's tick either.
  EXPECT_EQ(std::memcmp(&before, &blocks[0], sizeof before), 0);
  EXPECT_EQ(tick, 0xdeadbeefu);
}

// Starts a cursor at `start` (the first pass, with no frame) so that it has seen everything before.
ReaderCursor CursorStartedAt(uint32_t start) {
  // The first Pick only fixes the starting point. Without it, the first Pick of a test would start
  // the cursor instead of returning a frame.
  ReaderCursor c;
  EXPECT_EQ(c.Pick(nullptr, 0, start).index, -1);
  return c;
}

// Reads until the cursor finds nothing more and returns the stamps in the order taken. Each block
// goes back to idle with its data in place, so the loop ends only because the cursor remembers
// which frames it has had.
std::vector<uint32_t> ReadAll(ReaderCursor& c, std::vector<SharedStreamHeader>& blocks, uint32_t now) {
  std::vector<uint32_t> ticks;
  for (;;) {
    const std::vector<BlockView> v = Views(blocks);
    const ReaderCursor::Choice choice = c.Pick(v.data(), v.size(), now);
    if (choice.index < 0) return ticks;
    uint32_t tick = 0;
    EXPECT_TRUE(c.Take(reinterpret_cast<BYTE*>(&blocks[static_cast<size_t>(choice.index)]), choice, now, tick));
    EXPECT_EQ(blocks[static_cast<size_t>(choice.index)].streamState, STREAM_READING);
    blocks[static_cast<size_t>(choice.index)].streamState = STREAM_IDLE;  // read and let go, still owed
    ticks.push_back(tick);
  }
}

TEST(ReaderCursorTest, TakesNewerFramesOldestFirstWhateverTheBlockOrder) {
  struct Case {
    const char* what;
    uint32_t start;
    std::vector<uint32_t> stamps;
    uint32_t now;
    std::vector<uint32_t> expected;
  };
  // The start is inclusive: with a start of 151, a frame stamped 151 is delivered and one stamped
  // 100 is not. In the wrap row the stamps lie 8, 16 and 19 ticks after the start, which gives the
  // expected order. In the last row the stamp 200151 is far ahead of the clock at 200 and must not
  // drag the cursor forward past 170.
  const std::vector<Case> cases = {
      {"180 before 200", 151, {200, 180}, 210, {180, 200}},
      {"a frame from before the first pass is passed over", 151, {100, 200}, 210, {200}},
      {"a frame in the first pass's millisecond arrives", 151, {151, 152}, 160, {151, 152}},
      {"across the 32-bit wrap", 0xFFFFFFF0u, {3, 0xFFFFFFF8u, 0}, 10, {0xFFFFFFF8u, 0, 3}},
      {"a stamp far ahead of the clock is noise", 151, {151 + 200000, 170}, 200, {170}},
  };
  for (const Case& c : cases) {
    ReaderCursor cursor = CursorStartedAt(c.start);
    std::vector<SharedStreamHeader> blocks;
    for (uint32_t t : c.stamps) blocks.push_back(Block(STREAM_IDLE, 10, 2, t));
    EXPECT_EQ(ReadAll(cursor, blocks, c.now), c.expected) << c.what;
    EXPECT_TRUE(ReadAll(cursor, blocks, c.now + 1).empty()) << c.what << ": each frame once";
  }
}

TEST(ReaderCursorTest, WaitsForAnOlderFrameAnotherReaderIsCopyingForTheGraceOnly) {
  ReaderCursor cursor = CursorStartedAt(100);
  std::vector<SharedStreamHeader> blocks = {Block(STREAM_READING, 10, 2, 110), Block(STREAM_IDLE, 10, 2, 120)};
  std::vector<BlockView> v = Views(blocks);
  // Taking 120 now would move the cursor past 110, and that frame would then be lost to this
  // reader.
  const ReaderCursor::Choice held = cursor.Pick(v.data(), v.size(), 130);
  EXPECT_EQ(held.index, -1) << "the newer frame would skip the older one";
  EXPECT_TRUE(held.peerCopying) << "the reader is told the frame is on its way";
  blocks[1].streamState = STREAM_READING;  // both unseen frames held: still on their way
  v = Views(blocks);
  EXPECT_TRUE(cursor.Pick(v.data(), v.size(), 130).peerCopying);
  blocks[1].streamState = STREAM_IDLE;
  v = Views(blocks);
  // This grace runs from the frame's stamp, not from the first sighting at 130, and is over as
  // soon as it is reached. The writer's grace for a stale hold differs on both points.
  const ReaderCursor::Choice late = cursor.Pick(v.data(), v.size(), 110 + kb::bridge::HELD_FRAME_GRACE_MS);
  EXPECT_EQ(late.index, 1) << "a copy that takes longer than the grace no longer holds this reader up";
  EXPECT_FALSE(late.peerCopying);
  // Taken by someone else between the pick and the take: refused, the cursor stays.
  blocks[1].streamState = STREAM_READING;
  uint32_t tick = 0;
  EXPECT_FALSE(cursor.Take(reinterpret_cast<BYTE*>(&blocks[1]), late, 1200, tick));
  blocks[0].streamState = STREAM_IDLE;
  blocks[1].streamState = STREAM_IDLE;
  // The refused Take left the cursor before 110, so both frames still arrive, oldest first, once
  // their blocks are idle again.
  EXPECT_EQ(ReadAll(cursor, blocks, 1300), (std::vector<uint32_t>{110, 120}));
}

TEST(ReaderCursorTest, TakeRefusesABlockWhoseFrameChangedAfterThePick) {
  // The pick may come from headers read without the blocks' mutexes.
  struct Case {
    const char* what;
    SharedStreamHeader atTake;
  };
  // Each row changes the header between Pick and Take, after frame 120 was chosen. The third and
  // fifth rows keep the stamp at 120, so comparing stamps alone would not be enough to refuse
  // them.
  const std::vector<Case> cases = {
      {"a newer frame took its place", Block(STREAM_IDLE, 10, 2, 130)},
      {"its last reader emptied it", Block(STREAM_IDLE, 0, 0, 125)},
      {"no read is owed on it any more", Block(STREAM_IDLE, 10, 0, 120)},
      {"the writer is filling it", Block(STREAM_WRITING, 0, 2, 120)},
      {"another reader holds it", Block(STREAM_READING, 10, 1, 120)},
  };
  for (const Case& c : cases) {
    ReaderCursor cursor = CursorStartedAt(100);
    std::vector<SharedStreamHeader> blocks = {Block(STREAM_IDLE, 10, 2, 120)};
    const std::vector<BlockView> v = Views(blocks);
    const ReaderCursor::Choice choice = cursor.Pick(v.data(), v.size(), 140);
    ASSERT_EQ(choice.index, 0) << c.what;
    blocks[0] = c.atTake;
    uint32_t tick = 0;
    EXPECT_FALSE(cursor.Take(reinterpret_cast<BYTE*>(&blocks[0]), choice, 140, tick)) << c.what;
    EXPECT_EQ(blocks[0].streamState, c.atTake.streamState) << c.what << ": the block is left as it is";
  }
  // Still the chosen frame: taken.
  ReaderCursor cursor = CursorStartedAt(100);
  std::vector<SharedStreamHeader> blocks = {Block(STREAM_IDLE, 10, 2, 120)};
  const std::vector<BlockView> v = Views(blocks);
  uint32_t tick = 0;
  // The same frame with nothing changed in between is taken, which shows that the refusals above
  // come from the changed headers.
  EXPECT_TRUE(cursor.Take(reinterpret_cast<BYTE*>(&blocks[0]), cursor.Pick(v.data(), v.size(), 140), 140, tick));
  EXPECT_EQ(tick, 120u);
}

TEST(CommitClockTest, StampsStrictlyIncreaseAndContinueAfterTheSection) {
  CommitClock clock;
  const uint32_t stamps[] = {5000, 5100, 900000, 4000};  // 900000: far ahead, a peer's noise
  // The clock continues from the newest believable stamp, 5100. The time 5050 is behind that, so
  // the next stamps are 5101 and 5102; at 6000 the time has overtaken them and is used as it is.
  clock.Seed(5050, stamps, 4);
  EXPECT_EQ(clock.Next(5050), 5101u);
  EXPECT_EQ(clock.Next(5050), 5102u);
  EXPECT_EQ(clock.Next(6000), 6000u);
  clock.Seed(0, nullptr, 0);  // just before 0: the next stamp would be 0, which marks "never"
  EXPECT_EQ(clock.Next(0), 1u);
  EXPECT_EQ(clock.Next(0xFFFFFFFFu), 2u) << "a clock behind the last stamp continues from the stamp";
}

// --- on a real endpoint -------------------------------------------------------------------------

TEST(HeldStreamTest, ReleaseGivesTheBlockBackOnceAndMovesWithTheHandle) {
  const std::wstring name = kb::test::UniqueName(L"held");
  // The endpoints are declared before the handles and so are destroyed after them, which lets
  // every handle give its block back while its endpoint still exists.
  CSharedMemory writer, reader;
  ASSERT_EQ(writer.Open(name.c_str(), 64, 2, 0x43), S_OK);
  ASSERT_EQ(reader.OpenExisting(name.c_str()), S_OK);
  HeldStream none;
  EXPECT_EQ(reader.AcquireReadStream(none, ACQUIRE_NOWAIT), E_PENDING);  // starts the cursor
  EXPECT_FALSE(none);
  {
    HeldStream w;
    ASSERT_EQ(writer.AcquireWriteStream(w, ACQUIRE_NOWAIT), S_OK);
    const BYTE bytes[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(w->Write(bytes, 5, nullptr), S_OK);
    // Only the new owner may give the block back. If both handles did, the frame would be released
    // twice at the end of this scope.
    HeldStream moved(std::move(w));
    EXPECT_FALSE(w);
    EXPECT_EQ(moved->RefCount(), 1);
  }  // committed here, once
  HeldStream r;
  ASSERT_EQ(reader.AcquireReadStream(r, ACQUIRE_NOWAIT), S_OK);
  EXPECT_EQ(r->GetActualDataLength(), 5);
  // The plain pointer is kept to look at the count after the handle has let go; it doesn't hold
  // the block itself.
  CSharedStream* raw = r.Get();
  EXPECT_EQ(r.Release(), 0);
  EXPECT_EQ(raw->RefCount(), 0);
  EXPECT_EQ(r.Release(), 0) << "a second release gives nothing back";
  EXPECT_EQ(raw->RefCount(), 0);
  // An acquire into a handle that holds a block gives that block back first.
  HeldStream a, b;
  ASSERT_EQ(writer.AcquireWriteStream(a, ACQUIRE_NOWAIT), S_OK);
  ASSERT_EQ(writer.AcquireWriteStream(b, ACQUIRE_NOWAIT), S_OK);
  CSharedStream* first = a.Get();
  // With both blocks held, this can only succeed if the handle lets go of its own block before it
  // asks for a new one.
  ASSERT_EQ(writer.AcquireWriteStream(a, ACQUIRE_NOWAIT), S_OK);
  EXPECT_EQ(a.Get(), first) << "the block it gave back is the only free one";
  EXPECT_EQ(first->RefCount(), 1);
  HeldStream c;
  EXPECT_EQ(writer.AcquireWriteStream(c, ACQUIRE_NOWAIT), E_PENDING) << "both blocks are held";
  EXPECT_FALSE(c);
  b = HeldStream();  // moving an empty handle in gives b's block back
  EXPECT_EQ(writer.AcquireWriteStream(c, ACQUIRE_NOWAIT), S_OK);
}

// Keeps a block's mutex locked on a thread of its own until told to let go.
class BlockMutexKeeper {
 public:
  // The lock is taken on another thread because a Windows mutex lets the thread that owns it lock
  // it again, so a lock held by the test thread would not stop the getters. The constructor
  // returns only once the attempt is decided: state 1 for locked, 2 for failed.
  explicit BlockMutexKeeper(const std::wstring& mutexName)
      : thread_([this, mutexName] {
          CAMMutex m(mutexName.c_str());
          const bool locked = m.LockWithin(1000) != FALSE;
          std::unique_lock<std::mutex> lock(mu_);
          state_ = locked ? 1 : 2;
          cv_.notify_all();
          cv_.wait(lock, [this] { return release_; });
          // A Windows mutex has to be unlocked by the thread that locked it, so this can't move to
          // the destructor.
          if (locked) m.Unlock();
        }) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return state_ != 0; });
  }
  // The flag is set under the lock so that the wake can't be missed, and the join means the
  // block's mutex is free again once the destructor returns.
  ~BlockMutexKeeper() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      release_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool Locked() const { return state_ == 1; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int state_ = 0;
  bool release_ = false;
  // Must stay the last member: members are constructed in the order they are declared, and the
  // thread uses all the others as soon as it starts.
  std::thread thread_;
};

TEST(StreamGettersTest, ABlockMutexThatCannotBeHadIsAFailureWithOutputsUntouched) {
  const std::wstring name = kb::test::UniqueName(L"getters");
  CSharedMemory writer;
  ASSERT_EQ(writer.Open(name.c_str(), 64, 1, 0x43), S_OK);
  HeldStream s;
  ASSERT_EQ(writer.AcquireWriteStream(s, ACQUIRE_NOWAIT), S_OK);
  ASSERT_EQ(s->SetTime(111, 222), S_OK);
  ASSERT_EQ(s->SetSampleFlags(SAMPLE_SYNCPOINT), S_OK);
  {
    // This must be exactly the name the endpoint gives the mutex of its only block, or the keeper
    // would lock some other mutex and the getters would succeed.
    BlockMutexKeeper keeper(L"R64" + name + L"MutexStream0");
    ASSERT_TRUE(keeper.Locked());
    // Values that SetTime and SetSampleFlags did not store, so that any write to the outputs would
    // show.
    int64_t start = 0x0BADBEEF, stop = 0x0BADBEEF;
    uint16_t flags = 0xCCCC;
    EXPECT_EQ(s->GetTime(&start, &stop), HRESULT_FROM_WIN32(ERROR_TIMEOUT));
    EXPECT_EQ(s->GetTime(&start, nullptr), HRESULT_FROM_WIN32(ERROR_TIMEOUT));
    EXPECT_EQ(s->GetSampleFlags(&flags), HRESULT_FROM_WIN32(ERROR_TIMEOUT));
    EXPECT_EQ(start, 0x0BADBEEF);
    EXPECT_EQ(stop, 0x0BADBEEF);
    EXPECT_EQ(flags, 0xCCCC);
  }
  // The keeper has gone with its scope, so the same getters now succeed and return what was stored
  // before the mutex was blocked.
  int64_t start = 0, stop = 0;
  uint16_t flags = 0;
  EXPECT_EQ(s->GetTime(&start, &stop), S_OK);
  EXPECT_EQ(s->GetSampleFlags(&flags), S_OK);
  EXPECT_EQ(start, 111);
  EXPECT_EQ(stop, 222);
  EXPECT_EQ(flags, SAMPLE_SYNCPOINT);
}

}  // namespace
