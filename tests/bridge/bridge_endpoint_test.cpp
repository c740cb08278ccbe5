// The endpoint and its streams within one process: open results, section state, block selection,
// read order, signals, media types and sections that lie about themselves.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "bridge_test_util.h"
#include "kb/platform/event.h"

using namespace kb::bridgetest;
using kb::test::UniqueName;

namespace {

constexpr HRESULT kNotFound = (HRESULT)0x80070002L;

// Until an acquire of `ep` on another thread has begun a wait since `before` (its count of waits
// begun); false after 20 s.
bool WaitsBeyond(const CSharedMemory& ep, uint32_t before) {
  for (int i = 0; i < 20000 && ep.GetWaitsBegun() == before; ++i) kb::platform::SleepMs(1);
  return ep.GetWaitsBegun() != before;
}
constexpr HRESULT kExists = (HRESULT)0x800700B7L;

// A YUY2 640 x 480 type as the sink publishes it: a 88-byte format block.
struct PublishedType {
  BYTE format[88] = {};
  BridgeMediaType mt = {};
  PublishedType() {
    mt.majortype.Data1 = 0x73646976;  // 'vids'
    mt.subtype.Data1 = 0x32595559;    // 'YUY2'
    mt.lSampleSize = 640 * 480 * 2;
    mt.formattype.Data1 = 0x05589f80;
    mt.cbFormat = sizeof format;
    mt.pbFormat = format;
    for (int i = 0; i < 88; ++i) format[i] = static_cast<BYTE>(i + 1);
  }
};

// A writer (owner) with `blocks` blocks of `size` bytes on a name of its own, in multi-reader mode
// when asked, and a raw view of its section.
struct Bridge {
  std::wstring name = UniqueName(L"ep");
  CSharedMemory writer;
  RawSection raw;
  explicit Bridge(int64_t size = 64, int32_t blocks = 3, bool multi = true) {
    EXPECT_EQ(writer.Open(name.c_str(), size, blocks, 0x43), S_OK);
    EXPECT_TRUE(raw.Open(name));
    if (multi) {
      EXPECT_EQ(writer.SetMultiReader(TRUE), S_OK);
    }
  }
  void SetReady(int i, uint32_t tick, uint16_t pending = 1, int64_t length = 8) {
    SharedStreamHeader b = raw.Block(i);
    b.streamState = STREAM_IDLE;
    b.dataLength = length;
    b.pendingReads = pending;
    b.tickCount = tick;
    raw.SetBlock(i, b);
  }
  void SetHeld(int i, int32_t state, uint32_t tick, uint16_t pending, int64_t length = 8) {
    SetReady(i, tick, pending, length);
    SetState(i, state);
  }
  void SetState(int i, int32_t state) {
    SharedStreamHeader b = raw.Block(i);
    b.streamState = state;
    raw.SetBlock(i, b);
  }
  // Attaches a reader and makes its first read, which finds nothing: only frames committed from
  // now on count for it. Use under ASSERT_NO_FATAL_FAILURE.
  void AttachReader(CSharedMemory& reader) {
    ASSERT_EQ(reader.OpenExisting(name.c_str()), S_OK);
    EXPECT_EQ(TakeFrame(reader), -2);
  }
};

// Moves this process's tick count to about `target` for the life of the object.
struct TickAt {
  uint32_t bias;
  explicit TickAt(uint32_t target) {
    kb::platform::SetTickBiasForTesting(0);
    bias = target - kb::platform::TickCount();
    kb::platform::SetTickBiasForTesting(bias);
  }
  void Advance(uint32_t ms) { kb::platform::SetTickBiasForTesting(bias += ms); }
  ~TickAt() { kb::platform::SetTickBiasForTesting(0); }
};

}  // namespace

// --- open and close --------------------------------------------------------------------------

TEST(BridgeOpen, ResultsOfTheOpenFlags) {
  const std::wstring name = UniqueName(L"flags");
  CSharedMemory ep;
  EXPECT_EQ(ep.Open(nullptr, 64, 3, 0x43), E_POINTER);
  EXPECT_EQ(ep.OpenExisting(name.c_str()), kNotFound);
  EXPECT_FALSE(ep.IsOpen());
  EXPECT_EQ(ep.Open(L"", 64, 3, 0x43), E_INVALIDARG);
  // Names whose mutex names would not fit 259 units: cut, they could meet another section's.
  const std::wstring longName(245, L'n');
  EXPECT_EQ(ep.Open(longName.c_str(), 64, 3, 0x43), BRIDGE_E_NAME_TOO_LONG);
  EXPECT_EQ(ep.Open(std::wstring(300, L'n').c_str(), 64, 3, 0x43), BRIDGE_E_NAME_TOO_LONG);
  EXPECT_FALSE(ep.IsOpen());
  EXPECT_EQ(ep.Open(name.c_str(), 64, 1025, 0x43), E_INVALIDARG);
  EXPECT_EQ(ep.Open(name.c_str(), INT64_MAX - 8, 3, 0x43), E_INVALIDARG);
  EXPECT_FALSE(ep.IsOpen());

  CSharedMemory owner;
  ASSERT_EQ(owner.Open(name.c_str(), 64, 3, BRIDGE_OPEN_CREATE), S_OK);
  EXPECT_TRUE(owner.IsCreator());
  struct Case {
    int64_t size;
    BYTE flags;
    HRESULT hr;
  };
  // On an existing section: create alone is refused, so is no flag at all.
  const Case cases[] = {{64, 0x01, kExists}, {0, 0x00, kExists}, {64, 0x00, kExists}, {0, 0x01, kExists}};
  for (const Case& c : cases) {
    EXPECT_EQ(ep.Open(name.c_str(), c.size, 3, c.flags), c.hr) << int(c.flags);
    EXPECT_FALSE(ep.IsOpen());
    EXPECT_EQ(ep.GetStreamCount(), 0);
  }
  EXPECT_EQ(owner.GetReaderCount(), 0);
  // A reader opening again first detaches.
  ASSERT_EQ(ep.OpenExisting(name.c_str()), S_OK);
  ASSERT_EQ(ep.OpenExisting(name.c_str()), S_OK);
  EXPECT_EQ(owner.GetReaderCount(), 1);
  EXPECT_EQ(ep.Close(), S_OK);
  EXPECT_EQ(owner.GetReaderCount(), 0);
  EXPECT_EQ(ep.Close(), S_OK);
}

TEST(BridgeOpen, FreshSectionLayout) {
  const std::wstring name = UniqueName(L"layout");
  PublishedType type;
  CSharedMemory writer;
  ASSERT_EQ(writer.SetMediaType(&type.mt), S_OK);
  ASSERT_EQ(writer.Open(name.c_str(), 640 * 480 * 2, 3, 0x43), S_OK);
  EXPECT_EQ(writer.GetStreamCount(), 3);
  EXPECT_EQ(writer.GetStreamSize(), 614400);
  RawSection raw;
  ASSERT_TRUE(raw.Open(name));
  EXPECT_GE(raw.Size(), 1843536u);
  const SharedSectionHeader h = raw.Header();
  EXPECT_EQ(h.streamCount, 3);
  EXPECT_EQ(h.streamSize, 614400);
  EXPECT_EQ(h.formatSize, 176);
  EXPECT_EQ(h.sectionFlags, SECTION_STOPPED);
  EXPECT_EQ(h.ownerPresent, 1);
  EXPECT_EQ(h.readerCount, 0);
  EXPECT_EQ(h.multiReader, 0);
  EXPECT_EQ(raw.BlockOffset(0), 216u);
  EXPECT_EQ(raw.Data(0) - raw.Bytes(), 256);
  EXPECT_EQ(raw.BlockOffset(1), 614656u);
  for (int i = 0; i < 3; ++i) {
    const SharedStreamHeader b = raw.Block(i);
    EXPECT_EQ(b.dataLength, 0);
    EXPECT_EQ(b.streamState, STREAM_IDLE);
    EXPECT_EQ(b.pendingReads, 0);
    EXPECT_EQ(b.tickCount, 0u);
  }
  // The blob: the record (its pointers are the writer's copy's), then the format block.
  BridgeMediaType record;
  std::memcpy(&record, raw.Bytes() + 40, 88);
  EXPECT_EQ(std::memcmp(&record, &type.mt, 64), 0);
  EXPECT_EQ(record.cbFormat, 88u);
  EXPECT_EQ(std::memcmp(raw.Bytes() + 128, type.format, 88), 0);
  // The end of the last block is the end of the section.
  EXPECT_EQ(raw.BlockOffset(3), 1843536u);
  writer.Close();
  // The held type survives Close, so the next Open publishes it again.
  ASSERT_EQ(writer.Open(name.c_str(), 16, 0, 0x43), S_OK);
  RawSection again;
  ASSERT_TRUE(again.Open(name));
  EXPECT_EQ(again.Header().formatSize, 176);
  EXPECT_EQ(again.Header().streamCount, 3);  // the raw view kept the old section alive
}

TEST(BridgeOpen, FormatSizesAndBlockCount) {
  struct Case {
    bool withType;
    uint32_t cbFormat;
    int32_t count;
    uint16_t formatSize;
    int32_t blocks;
  };
  const Case cases[] = {{false, 0, 3, 0, 3}, {true, 0, 2, 88, 2}, {true, 88, 0, 176, 1}, {false, 0, -4, 0, 1}};
  for (const Case& c : cases) {
    const std::wstring name = UniqueName(L"fmt");
    PublishedType type;
    type.mt.cbFormat = c.cbFormat;
    if (c.cbFormat == 0) type.mt.pbFormat = nullptr;
    CSharedMemory writer;
    ASSERT_EQ(writer.SetMediaType(c.withType ? &type.mt : nullptr), S_OK);
    ASSERT_EQ(writer.Open(name.c_str(), 32, c.count, 0x43), S_OK);
    RawSection raw;
    ASSERT_TRUE(raw.Open(name));
    EXPECT_EQ(raw.Header().formatSize, c.formatSize);
    EXPECT_EQ(raw.Header().streamCount, c.blocks);
    EXPECT_EQ(raw.BlockOffset(0), 40u + c.formatSize);
    EXPECT_EQ(writer.GetStreamCount(), c.blocks);
  }
}

TEST(BridgeOpen, ReaderAdmission) {
  Bridge b(64, 3, false);
  CSharedMemory r1, r2, r3;
  ASSERT_EQ(r1.OpenExisting(b.name.c_str()), S_OK);
  EXPECT_FALSE(r1.IsCreator());
  EXPECT_EQ(r1.GetStreamCount(), 3);
  EXPECT_EQ(r1.GetStreamSize(), 64);
  EXPECT_EQ(r2.OpenExisting(b.name.c_str()), E_ACCESSDENIED);
  EXPECT_FALSE(r2.IsOpen());
  EXPECT_EQ(b.writer.GetReaderCount(), 1);
  ASSERT_EQ(b.writer.SetMultiReader(TRUE), S_OK);
  EXPECT_TRUE(r1.GetMultiReader());
  ASSERT_EQ(r2.OpenExisting(b.name.c_str()), S_OK);
  ASSERT_EQ(r3.OpenExisting(b.name.c_str()), S_OK);
  EXPECT_EQ(b.writer.GetReaderCount(), 3);
  r2.Close();
  EXPECT_EQ(b.writer.GetReaderCount(), 2);
}

TEST(BridgeOpen, ClaimingWhileAnOwnerIsPresentCountsAsNothing) {
  Bridge b;
  CSharedMemory reader;
  ASSERT_EQ(reader.OpenExisting(b.name.c_str()), S_OK);
  CSharedMemory second;
  ASSERT_EQ(second.Open(b.name.c_str(), 64, 3, 0x43), S_OK);
  EXPECT_FALSE(second.IsCreator());
  EXPECT_EQ(b.writer.GetReaderCount(), 1);
  second.Close();
  EXPECT_EQ(b.writer.GetReaderCount(), 1);
  EXPECT_TRUE(reader.IsOwnerPresent());
  // Once the owner has gone the claim succeeds, keeping the section's geometry.
  b.writer.Close();
  EXPECT_FALSE(reader.IsOwnerPresent());
  ASSERT_EQ(second.Open(b.name.c_str(), 999, 7, 0x43), S_OK);
  EXPECT_TRUE(second.IsCreator());
  EXPECT_EQ(second.GetStreamCount(), 3);
  EXPECT_EQ(second.GetStreamSize(), 64);
  EXPECT_TRUE(reader.IsOwnerPresent());
  EXPECT_EQ(second.GetReaderCount(), 1);
  // Stream size 0 with 0x43 is OpenExisting plus the claim.
  second.Close();
  CSharedMemory third;
  ASSERT_EQ(third.Open(b.name.c_str(), 0, 0, 0x43), S_OK);
  EXPECT_TRUE(third.IsCreator());
  EXPECT_EQ(third.GetReaderCount(), 1);
}

TEST(BridgeOpen, ClosedEndpointAnswersQuietly) {
  CSharedMemory ep;
  CSharedStream* s = reinterpret_cast<CSharedStream*>(&ep);
  EXPECT_EQ(ep.AcquireReadStream(&s, ACQUIRE_WAIT), E_UNEXPECTED);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(ep.AcquireWriteStream(&s, ACQUIRE_OVERWRITE), E_UNEXPECTED);
  EXPECT_EQ(ep.AcquireReadStream(nullptr, ACQUIRE_NOWAIT), E_POINTER);
  EXPECT_EQ(ep.AcquireWriteStream(nullptr, ACQUIRE_NOWAIT), E_POINTER);
  EXPECT_EQ(ep.AcquireReadStream(&s, ACQUIRE_OVERWRITE), E_INVALIDARG);
  EXPECT_EQ(ep.AcquireWriteStream(&s, 7), E_INVALIDARG);
  EXPECT_FALSE(ep.HasReadableStream());
  EXPECT_FALSE(ep.HasFreeStream());
  EXPECT_FALSE(ep.IsStopped());
  EXPECT_FALSE(ep.IsOwnerPresent());
  EXPECT_FALSE(ep.GetMultiReader());
  EXPECT_EQ(ep.GetReaderCount(), 0);
  EXPECT_EQ(ep.SignalStop(), S_OK);
  EXPECT_EQ(ep.ClearStop(), S_OK);
  EXPECT_EQ(ep.SetMultiReader(TRUE), S_OK);
  EXPECT_EQ(ep.DiscardUnread(), S_OK);
}

// --- media types -----------------------------------------------------------------------------

TEST(BridgeMediaTypes, CarriedToReadersWithStorageOfTheirOwn) {
  const std::wstring name = UniqueName(L"type");
  PublishedType type;
  type.mt.pUnk = &type;  // a pointer of the writer's that means nothing to a reader
  CSharedMemory writer;
  BridgeMediaType* got = reinterpret_cast<BridgeMediaType*>(&type);
  EXPECT_EQ(writer.GetMediaType(&got), BRIDGE_E_NO_TYPES);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(writer.GetMediaType(nullptr), E_POINTER);
  BridgeMediaType huge = type.mt;
  huge.cbFormat = 65448;
  EXPECT_EQ(writer.SetMediaType(&huge), E_INVALIDARG);
  type.mt.pUnk = nullptr;  // natively pUnk is copied as it stands; keep it null for Windows
  ASSERT_EQ(writer.SetMediaType(&type.mt), S_OK);
  ASSERT_EQ(writer.Open(name.c_str(), 64, 3, 0x43), S_OK);
  EXPECT_EQ(writer.SetMediaType(&type.mt), BRIDGE_E_ALREADY_CONNECTED);
  EXPECT_EQ(writer.SetMediaType(nullptr), BRIDGE_E_ALREADY_CONNECTED);

  // The pointers as the writer's memory held them reach the blob; a reader ignores them.
  RawSection raw;
  ASSERT_TRUE(raw.Open(name));
  BridgeMediaType lie;
  std::memcpy(&lie, raw.Bytes() + 40, 88);
  lie.pUnk = &raw;
  std::memcpy(raw.Bytes() + 40, &lie, 88);

  CSharedMemory reader;
  ASSERT_EQ(reader.OpenExisting(name.c_str()), S_OK);
  ASSERT_EQ(reader.GetMediaType(&got), S_OK);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->subtype.Data1, 0x32595559u);
  EXPECT_EQ(got->lSampleSize, 614400u);
  EXPECT_EQ(got->pUnk, nullptr);
  ASSERT_EQ(got->cbFormat, 88u);
  EXPECT_NE(got->pbFormat, type.format);
  EXPECT_NE(got->pbFormat, raw.Bytes() + 128);
  EXPECT_EQ(std::memcmp(got->pbFormat, type.format, 88), 0);
  BridgeDeleteMediaType(got);
  // Closing keeps the type.
  reader.Close();
  ASSERT_EQ(reader.GetMediaType(&got), S_OK);
  BridgeDeleteMediaType(got);
}

TEST(BridgeMediaTypes, AClaimingWriterTakesOverTheSectionsType) {
  const std::wstring name = UniqueName(L"claimtype");
  PublishedType first;
  PublishedType second;
  second.mt.lSampleSize = 12345;
  CSharedMemory a, reader, b;
  ASSERT_EQ(a.SetMediaType(&first.mt), S_OK);
  ASSERT_EQ(a.Open(name.c_str(), 64, 3, 0x43), S_OK);
  ASSERT_EQ(reader.OpenExisting(name.c_str()), S_OK);
  a.Close();
  ASSERT_EQ(b.SetMediaType(&second.mt), S_OK);
  ASSERT_EQ(b.Open(name.c_str(), 64, 3, 0x43), S_OK);
  BridgeMediaType* got = nullptr;
  ASSERT_EQ(b.GetMediaType(&got), S_OK);
  EXPECT_EQ(got->lSampleSize, 614400u);
  BridgeDeleteMediaType(got);
}

// --- streams ---------------------------------------------------------------------------------

TEST(BridgeStream, WritesAreCutToTheRoomLeft) {
  const std::wstring name = UniqueName(L"cut");
  CSharedMemory writer;
  ASSERT_EQ(writer.Open(name.c_str(), 8, 1, BRIDGE_OPEN_CREATE), S_OK);
  RawSection raw;
  ASSERT_TRUE(raw.Open(name));
  CSharedStream* s = nullptr;
  ASSERT_EQ(writer.AcquireWriteStream(&s, ACQUIRE_NOWAIT), S_OK);
  EXPECT_EQ(raw.Block(0).streamState, STREAM_WRITING);
  const BYTE bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  uint32_t written = 0;
  EXPECT_EQ(s->Write(bytes, 10, &written), S_OK);
  EXPECT_EQ(written, 8u);
  EXPECT_EQ(s->Write(bytes, 1, &written), E_FAIL);
  EXPECT_EQ(written, 8u);
  EXPECT_EQ(s->GetActualDataLength(), 8);
  EXPECT_EQ(s->SetActualDataLength(9), E_INVALIDARG);
  EXPECT_EQ(s->SetActualDataLength(-1), E_INVALIDARG);
  EXPECT_EQ(s->Release(), 0);
  EXPECT_EQ(raw.Block(0).dataLength, 8);
  EXPECT_EQ(std::memcmp(raw.Data(0), bytes, 8), 0);
}

TEST(BridgeStream, CommitPublishesTheFurthestWrite) {
  Bridge b(128, 1, false);
  CSharedStream* s = nullptr;
  ASSERT_EQ(b.writer.AcquireWriteStream(&s, ACQUIRE_NOWAIT), S_OK);
  const BYTE bytes[4] = {9, 8, 7, 6};
  ASSERT_EQ(s->Write(bytes, 3, nullptr), S_OK);
  ASSERT_EQ(s->Write(bytes, 4, nullptr), S_OK);
  EXPECT_EQ(s->SetTime(111, 222), S_OK);
  EXPECT_EQ(s->SetSampleFlags(SAMPLE_SYNCPOINT | SAMPLE_DISCONTINUITY), S_OK);
  const uint32_t before = kb::platform::TickCount();
  EXPECT_EQ(s->Release(), 0);
  SharedStreamHeader h = b.raw.Block(0);
  EXPECT_EQ(h.dataLength, 7);
  EXPECT_EQ(h.streamState, STREAM_IDLE);
  EXPECT_FALSE(kb::bridge::TickAfter(before, h.tickCount));
  EXPECT_EQ(h.startTime, 111);
  EXPECT_EQ(h.stopTime, 222);
  EXPECT_EQ(h.sampleFlags, SAMPLE_SYNCPOINT | SAMPLE_DISCONTINUITY);
  EXPECT_EQ(h.pendingReads, 1);

  // The next acquire writes from offset 0; a length set by hand survives the commit.
  b.SetReady(0, h.tickCount, 0, 0);
  ASSERT_EQ(b.writer.AcquireWriteStream(&s, ACQUIRE_NOWAIT), S_OK);
  ASSERT_EQ(s->Write(bytes + 2, 2, nullptr), S_OK);
  EXPECT_EQ(b.raw.Data(0)[0], 7);
  ASSERT_EQ(s->Write(bytes, 4, nullptr), S_OK);
  ASSERT_EQ(s->SetActualDataLength(100), S_OK);
  EXPECT_EQ(s->GetActualDataLength(), 100);
  EXPECT_TRUE(s->HasData());
  int64_t start = 0, stop = 0;
  EXPECT_EQ(s->GetTime(nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(s->GetTime(&start, nullptr), S_OK);
  EXPECT_EQ(start, 111);
  EXPECT_EQ(s->GetTime(nullptr, &stop), S_OK);
  EXPECT_EQ(stop, 222);
  uint16_t flags = 0;
  EXPECT_EQ(s->GetSampleFlags(nullptr), E_INVALIDARG);
  EXPECT_EQ(s->GetSampleFlags(&flags), S_OK);
  EXPECT_EQ(flags, SAMPLE_SYNCPOINT | SAMPLE_DISCONTINUITY);
  BYTE* p = nullptr;
  EXPECT_EQ(s->GetPointer(nullptr), E_POINTER);
  EXPECT_EQ(s->GetPointer(&p), S_OK);
  p[1] = 0x5A;  // the data area itself, as a peer's view shows it
  EXPECT_EQ(b.raw.Data(0)[1], 0x5A);
  EXPECT_EQ(s->Release(), 0);
  EXPECT_EQ(b.raw.Block(0).dataLength, 100);
}

TEST(BridgeStream, ReaderReleaseCountsOwedReads) {
  struct Case {
    uint16_t pending;
    uint16_t pendingAfter;
    bool freed;
  };
  const Case cases[] = {{3, 2, false}, {2, 1, false}, {1, 0, true}};
  for (const Case& c : cases) {
    Bridge b(64, 1);
    CSharedMemory reader;
    ASSERT_EQ(reader.OpenExisting(b.name.c_str()), S_OK);
    CSharedStream* s = nullptr;
    EXPECT_EQ(reader.AcquireReadStream(&s, ACQUIRE_NOWAIT), E_PENDING);  // starts the reader's clock
    const uint32_t tick = kb::platform::TickCount() + 5;
    b.SetReady(0, tick, c.pending, 16);
    ASSERT_EQ(reader.AcquireReadStream(&s, ACQUIRE_NOWAIT), S_OK);
    EXPECT_EQ(b.raw.Block(0).streamState, STREAM_READING);
    EXPECT_EQ(s->GetActualDataLength(), 16);
    // What the frame owed at the take, this read included: 1 says no other reader waits for it.
    EXPECT_EQ(s->ReadsOwedAtTake(), c.pending);
    EXPECT_EQ(s->Release(), 0);
    EXPECT_EQ(s->ReadsOwedAtTake(), 0);
    const SharedStreamHeader h = b.raw.Block(0);
    EXPECT_EQ(h.streamState, STREAM_IDLE);
    EXPECT_EQ(h.pendingReads, c.pendingAfter);
    EXPECT_EQ(h.dataLength, c.freed ? 0 : 16);
    if (!c.freed) {
      EXPECT_EQ(h.tickCount, tick);
    }
    // Each reader takes a frame once.
    EXPECT_EQ(reader.AcquireReadStream(&s, ACQUIRE_NOWAIT), E_PENDING);
  }
}

TEST(BridgeStream, ReaderNeverCommitsABlockAWriterTookOver) {
  // A peer writer that follows the written third-pass rule may take a block a reader holds.
  Bridge b(64, 1);
  CSharedMemory reader;
  ASSERT_NO_FATAL_FAILURE(b.AttachReader(reader));
  std::vector<uint8_t> frame(64);
  ASSERT_EQ(PublishFrame(b.writer, frame, 1), S_OK);
  CSharedStream* s = nullptr;
  ASSERT_EQ(reader.AcquireReadStream(&s, ACQUIRE_NOWAIT), S_OK);
  SharedStreamHeader h = b.raw.Block(0);
  h.streamState = STREAM_WRITING;
  h.pendingReads = 1;
  b.raw.SetBlock(0, h);
  EXPECT_EQ(s->Release(), 0);
  const SharedStreamHeader after = b.raw.Block(0);
  EXPECT_EQ(after.streamState, STREAM_WRITING);
  EXPECT_EQ(after.dataLength, h.dataLength);
  EXPECT_EQ(after.tickCount, h.tickCount);
  EXPECT_EQ(after.pendingReads, 1);
}

TEST(BridgeStream, ReleaseWithReferencesOutstanding) {
  Bridge b(64, 1, false);
  CSharedStream* s = nullptr;
  ASSERT_EQ(b.writer.AcquireWriteStream(&s, ACQUIRE_NOWAIT), S_OK);
  s->AddRef();
  EXPECT_EQ(s->Release(), 1);
  EXPECT_EQ(b.raw.Block(0).streamState, STREAM_WRITING);
  EXPECT_EQ(s->Release(), 0);
  EXPECT_EQ(b.raw.Block(0).streamState, STREAM_IDLE);
  EXPECT_EQ(s->Release(), -1);
  EXPECT_EQ(b.raw.Block(0).streamState, STREAM_IDLE);
  s->AddRef();  // back to 0 so that Close does not wait
}

TEST(BridgeStream, LengthsALiarWroteStayInsideTheBlock) {
  Bridge b(64, 1);
  CSharedMemory reader;
  ASSERT_EQ(reader.OpenExisting(b.name.c_str()), S_OK);
  CSharedStream* s = nullptr;
  EXPECT_EQ(reader.AcquireReadStream(&s, ACQUIRE_NOWAIT), E_PENDING);
  const int64_t lies[] = {INT64_MAX, 65, int64_t(1) << 40};
  uint32_t tick = kb::platform::TickCount();
  for (int64_t lie : lies) {
    b.SetReady(0, ++tick, 1, lie);
    ASSERT_EQ(reader.AcquireReadStream(&s, ACQUIRE_NOWAIT), S_OK) << lie;
    EXPECT_EQ(s->GetActualDataLength(), 64);
    s->Release();
  }
  // A negative length holds no frame at all.
  b.SetReady(0, ++tick, 1, -5);
  EXPECT_EQ(reader.AcquireReadStream(&s, ACQUIRE_NOWAIT), E_PENDING);
  EXPECT_FALSE(reader.HasReadableStream());
}

// --- block selection -------------------------------------------------------------------------

TEST(BridgeSelect, WriterOverwritesTheOldestUnreadFrame) {
  Bridge b;
  CSharedMemory reader;
  ASSERT_EQ(reader.OpenExisting(b.name.c_str()), S_OK);
  b.SetReady(0, 300, 1);
  b.SetReady(1, 200, 1);
  b.SetReady(2, 250, 1);
  CSharedStream* s = nullptr;
  EXPECT_EQ(b.writer.AcquireWriteStream(&s, ACQUIRE_NOWAIT), E_PENDING);
  EXPECT_FALSE(b.writer.HasFreeStream());
  EXPECT_TRUE(b.writer.HasReadableStream());
  ASSERT_EQ(b.writer.AcquireWriteStream(&s, ACQUIRE_OVERWRITE), S_OK);
  EXPECT_EQ(s->Index(), 1);
  EXPECT_EQ(b.raw.Block(1).streamState, STREAM_WRITING);
  EXPECT_EQ(b.raw.Block(1).pendingReads, 1);  // readerCount
  s->Release();
}

TEST(BridgeSelect, WriterNeverTakesAHeldBlock) {
  Bridge b;
  CSharedMemory reader;
  ASSERT_EQ(reader.OpenExisting(b.name.c_str()), S_OK);
  b.SetState(0, STREAM_READING);
  b.SetState(1, STREAM_WRITING);
  b.SetState(2, STREAM_READING);
  CSharedStream* s = nullptr;
  EXPECT_EQ(b.writer.AcquireWriteStream(&s, ACQUIRE_OVERWRITE), E_PENDING);
  EXPECT_EQ(s, nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_NE(b.raw.Block(i).streamState, STREAM_IDLE);
  // One block handed back: that is the one taken.
  b.SetState(2, STREAM_IDLE);
  ASSERT_EQ(b.writer.AcquireWriteStream(&s, ACQUIRE_OVERWRITE), S_OK);
  EXPECT_EQ(s->Index(), 2);
  s->Release();
}

// A block someone else holds may be in the middle of a copy: the writer leaves it alone until it
// has seen it held, with the same header, for longer than the grace; then the third pass takes it
// back. A hold that changes starts its grace again; a block the writer holds itself is never taken.
TEST(BridgeSelect, AHoldUnchangedForTheGraceIsTakenBackOnTheThirdPass) {
  TickAt at(100000);
  Bridge b;
  CSharedMemory reader;
  ASSERT_NO_FATAL_FAILURE(b.AttachReader(reader));
  CSharedStream* own = nullptr;
  CSharedStream* s = nullptr;
  CSharedStream* t = nullptr;
  ReleaseAtExit release{&own, &s, &t};
  ASSERT_EQ(b.writer.AcquireWriteStream(&own, ACQUIRE_NOWAIT), S_OK);
  const int first = (own->Index() + 1) % 3;
  const int second = (own->Index() + 2) % 3;
  b.SetHeld(first, STREAM_READING, 500, 2);
  b.SetHeld(second, STREAM_WRITING, 400, 1);
  EXPECT_EQ(b.writer.AcquireWriteStream(&s, ACQUIRE_OVERWRITE), E_PENDING);
  at.Advance(BRIDGE_STALE_HOLD_GRACE_MS - 200);
  EXPECT_EQ(b.writer.AcquireWriteStream(&s, ACQUIRE_OVERWRITE), E_PENDING) << "taken within the grace";
  // The second block changes hands (a reader holds it now): its grace starts again.
  b.SetHeld(second, STREAM_READING, 400, 1);
  at.Advance(400);
  EXPECT_EQ(b.writer.AcquireWriteStream(&s, ACQUIRE_NOWAIT), E_PENDING) << "only the third pass takes a hold";
  ASSERT_EQ(b.writer.AcquireWriteStream(&s, ACQUIRE_OVERWRITE), S_OK);
  EXPECT_EQ(s->Index(), first);
  const SharedStreamHeader taken = b.raw.Block(first);
  EXPECT_EQ(taken.streamState, STREAM_WRITING);
  EXPECT_EQ(taken.dataLength, 0);
  EXPECT_EQ(taken.pendingReads, 1);
  EXPECT_NE(taken.tickCount, 500u) << "the block changed hands without a new stamp";
  // The writer now holds two blocks itself: only the other holder's block can come back.
  EXPECT_EQ(b.writer.AcquireWriteStream(&t, ACQUIRE_OVERWRITE), E_PENDING);
  at.Advance(BRIDGE_STALE_HOLD_GRACE_MS + 1);
  ASSERT_EQ(b.writer.AcquireWriteStream(&t, ACQUIRE_OVERWRITE), S_OK);
  EXPECT_EQ(t->Index(), second);
  for (CSharedStream* held : {own, s, t}) {
    EXPECT_EQ(held->Release(), 0);
    EXPECT_EQ(b.raw.Block(held->Index()).streamState, STREAM_IDLE);
  }
}

// The holder a block was taken from may still wake up and Release it: that never commits or frees
// the block while its new holder has it.
TEST(BridgeStream, AHolderWhoseBlockWasTakenBackNeverUndoesItsSuccessor) {
  struct Case {
    const char* what;
    bool oldHolderReads;  // else it is a second writer attached beside the owner
  };
  const Case cases[] = {{"a reader that hung mid-copy", true}, {"a writer that hung mid-write", false}};
  for (const Case& c : cases) {
    TickAt at(100000);
    Bridge b(64, 1);
    CSharedMemory r1, r2, beside;
    ASSERT_NO_FATAL_FAILURE(b.AttachReader(r1));
    ASSERT_NO_FATAL_FAILURE(b.AttachReader(r2));
    std::vector<uint8_t> frame(64);
    CSharedStream* old = nullptr;
    CSharedStream* s = nullptr;
    CSharedStream* next = nullptr;
    ReleaseAtExit release{&old, &s, &next};
    if (c.oldHolderReads) {
      ASSERT_EQ(PublishFrame(b.writer, frame, 1), S_OK);
      ASSERT_EQ(r1.AcquireReadStream(&old, ACQUIRE_NOWAIT), S_OK) << c.what;
    } else {
      ASSERT_EQ(beside.Open(b.name.c_str(), 64, 1, 0x43), S_OK);
      ASSERT_EQ(beside.AcquireWriteStream(&old, ACQUIRE_NOWAIT), S_OK) << c.what;
      FillFrame(frame, 9);
      ASSERT_EQ(old->Write(frame.data(), 64, nullptr), S_OK);
    }
    EXPECT_EQ(PublishFrame(b.writer, frame, 2), E_PENDING) << c.what;
    at.Advance(BRIDGE_STALE_HOLD_GRACE_MS + 1);
    ASSERT_EQ(b.writer.AcquireWriteStream(&s, ACQUIRE_OVERWRITE), S_OK) << c.what;
    ASSERT_EQ(s->SetTime(20, 30), S_OK);
    ASSERT_EQ(s->SetSampleFlags(SAMPLE_SYNCPOINT), S_OK);
    if (!c.oldHolderReads) {
      EXPECT_EQ(old->SetTime(90, 100), S_OK);
      EXPECT_EQ(old->SetSampleFlags(SAMPLE_DISCONTINUITY), S_OK);
      EXPECT_EQ(old->SetActualDataLength(64), S_OK);
      EXPECT_EQ(old->Release(), 0);
      const SharedStreamHeader h = b.raw.Block(0);
      EXPECT_EQ(h.streamState, STREAM_WRITING) << c.what << ": the old writer committed the new one's block";
      EXPECT_EQ(h.dataLength, 0) << c.what;
      EXPECT_EQ(h.startTime, 20) << c.what << ": the old writer stamped the new one's block";
      EXPECT_EQ(h.sampleFlags, SAMPLE_SYNCPOINT) << c.what;
    }
    FillFrame(frame, 2);
    ASSERT_EQ(s->Write(frame.data(), 64, nullptr), S_OK);
    EXPECT_EQ(s->Release(), 0);
    ASSERT_EQ(r2.AcquireReadStream(&next, ACQUIRE_NOWAIT), S_OK) << c.what;
    if (c.oldHolderReads) {
      EXPECT_EQ(old->Release(), 0);
      const SharedStreamHeader h = b.raw.Block(0);
      EXPECT_EQ(h.streamState, STREAM_READING) << c.what << ": the old reader freed the new one's block";
      EXPECT_EQ(h.pendingReads, 2) << c.what;
    }
    BYTE* p = nullptr;
    ASSERT_EQ(next->GetPointer(&p), S_OK);
    EXPECT_EQ(FrameNumber(p, static_cast<size_t>(next->GetActualDataLength())), 2) << c.what;
    int64_t start = 0;
    ASSERT_EQ(next->GetTime(&start, nullptr), S_OK);
    EXPECT_EQ(start, 20) << c.what;
    EXPECT_EQ(next->Release(), 0);
    // Each reader still gets the frame once.
    EXPECT_EQ(TakeFrame(r1), 2) << c.what;
    EXPECT_EQ(TakeFrame(r2), -2) << c.what;
  }
}

TEST(BridgeSelect, BlocksOwingNoReadAreFreeForTheWriter) {
  // Right after SetMultiReader every empty block owes a read; with no reader a committed frame
  // owes none. Neither may hold the writer up or keep it on one block.
  Bridge b;
  std::vector<uint8_t> frame(64);
  for (uint32_t n = 1; n <= 6; ++n) ASSERT_EQ(PublishFrame(b.writer, frame, n, ACQUIRE_NOWAIT), S_OK) << n;
  EXPECT_TRUE(b.writer.HasFreeStream() || !b.writer.HasReadableStream());

  // With one reader attached and not reading, the writer fills all three blocks before it
  // overwrites one.
  CSharedMemory reader;
  ASSERT_NO_FATAL_FAILURE(b.AttachReader(reader));
  for (uint32_t n = 10; n < 13; ++n) ASSERT_EQ(PublishFrame(b.writer, frame, n, ACQUIRE_NOWAIT), S_OK) << n;
  EXPECT_EQ(PublishFrame(b.writer, frame, 13, ACQUIRE_NOWAIT), E_PENDING);
  for (int64_t n = 10; n < 13; ++n) EXPECT_EQ(TakeFrame(reader), n);
  EXPECT_EQ(TakeFrame(reader), -2);
}

TEST(BridgeSelect, ATakenBlockNoLongerHoldsItsOldFrame) {
  Bridge b(64, 1);
  CSharedMemory reader;
  ASSERT_NO_FATAL_FAILURE(b.AttachReader(reader));
  // A frame on which no read is owed: free for the writer, which takes it and writes nothing.
  b.SetReady(0, kb::platform::TickCount() - 5, 0, 64);
  CSharedStream* s = nullptr;
  ASSERT_EQ(b.writer.AcquireWriteStream(&s, ACQUIRE_NOWAIT), S_OK);
  EXPECT_EQ(s->GetActualDataLength(), 0);
  EXPECT_EQ(s->Release(), 0);
  EXPECT_EQ(b.raw.Block(0).dataLength, 0);
  EXPECT_FALSE(reader.HasReadableStream());
  EXPECT_EQ(TakeFrame(reader), -2);
}

TEST(BridgeSelect, WaitingWriterTakesTheBlockAReaderFrees) {
  Bridge b(64, 1);
  CSharedMemory reader;
  ASSERT_NO_FATAL_FAILURE(b.AttachReader(reader));
  std::vector<uint8_t> frame(64);
  ASSERT_EQ(PublishFrame(b.writer, frame, 1), S_OK);
  std::atomic<HRESULT> result{E_FAIL};
  const uint32_t waits = b.writer.GetWaitsBegun();
  std::thread writer([&] {
    std::vector<uint8_t> f(64);
    result = PublishFrame(b.writer, f, 2, ACQUIRE_WAIT);
  });
  EXPECT_TRUE(WaitsBeyond(b.writer, waits)) << "the writer never waited";
  EXPECT_EQ(TakeFrame(reader), 1);
  writer.join();
  EXPECT_EQ(result.load(), S_OK);
  EXPECT_EQ(TakeFrame(reader, ACQUIRE_WAIT), 2);
}

// --- read order ------------------------------------------------------------------------------

TEST(BridgeRead, OldestNewerFrameFirstWhateverTheBlockOrder) {
  struct Case {
    uint32_t ticks[3];
    std::vector<int> expected;  // block indices in the order handed out
  };
  const Case cases[] = {
      {{200, 180, 0}, {1, 0}},
      {{180, 0, 200}, {0, 2}},
      {{100, 200, 0}, {1}},
      {{160, 160, 0}, {0}},
  };
  for (const Case& c : cases) {
    Bridge b;
    CSharedMemory reader;
    ASSERT_EQ(reader.OpenExisting(b.name.c_str()), S_OK);
    {
      TickAt at(150);
      CSharedStream* s = nullptr;
      ASSERT_EQ(reader.AcquireReadStream(&s, ACQUIRE_NOWAIT), E_PENDING);
      for (int i = 0; i < 3; ++i) {
        if (c.ticks[i] != 0) b.SetReady(i, c.ticks[i], 2);
      }
      std::vector<int> got;
      while (SUCCEEDED(reader.AcquireReadStream(&s, ACQUIRE_NOWAIT))) {
        got.push_back(s->Index());
        s->Release();
      }
      EXPECT_EQ(got, c.expected) << c.ticks[0] << " " << c.ticks[1] << " " << c.ticks[2];
    }
  }
}

TEST(BridgeRead, FramesBeforeTheFirstCallAreNotHandedOut) {
  TickAt at(1000000);
  Bridge b;
  CSharedMemory reader;
  ASSERT_EQ(reader.OpenExisting(b.name.c_str()), S_OK);
  std::vector<uint8_t> frame(64);
  ASSERT_EQ(PublishFrame(b.writer, frame, 1), S_OK);
  EXPECT_TRUE(reader.HasReadableStream());
  at.Advance(100);
  EXPECT_EQ(TakeFrame(reader), -2);
  ASSERT_EQ(PublishFrame(b.writer, frame, 2), S_OK);
  EXPECT_EQ(TakeFrame(reader), 2);
}

TEST(BridgeRead, FramesWithinOneTickAllArriveInOrder) {
  Bridge b;
  CSharedMemory reader;
  ASSERT_NO_FATAL_FAILURE(b.AttachReader(reader));
  std::vector<uint8_t> frame(64);
  // Back-to-back commits land within one millisecond: they still get distinct, rising stamps.
  for (uint32_t n = 1; n <= 3; ++n) ASSERT_EQ(PublishFrame(b.writer, frame, n), S_OK);
  std::vector<uint32_t> ticks;
  for (int i = 0; i < 3; ++i) ticks.push_back(b.raw.Block(i).tickCount);
  EXPECT_TRUE(kb::bridge::TickAfter(ticks[1], ticks[0]));
  EXPECT_TRUE(kb::bridge::TickAfter(ticks[2], ticks[1]));
  for (int64_t n = 1; n <= 3; ++n) EXPECT_EQ(TakeFrame(reader), n);
}

TEST(BridgeRead, FramesOfAWriterBesideThePresentOwnerArrive) {
  TickAt at(0x90000000u);  // past half the range: a stamp counted up from 0 would look ancient
  Bridge b;
  CSharedMemory reader;
  ASSERT_NO_FATAL_FAILURE(b.AttachReader(reader));
  std::vector<uint8_t> frame(64);
  ASSERT_EQ(PublishFrame(b.writer, frame, 1), S_OK);
  CSharedMemory second;
  ASSERT_EQ(second.Open(b.name.c_str(), 64, 3, 0x43), S_OK);
  ASSERT_FALSE(second.IsCreator());
  ASSERT_EQ(PublishFrame(second, frame, 2), S_OK);
  EXPECT_EQ(TakeFrame(reader), 1);
  EXPECT_EQ(TakeFrame(reader), 2);
}

TEST(BridgeRead, TwoReadersEachTakeEveryFrameOnce) {
  Bridge b;
  CSharedMemory r1, r2;
  ASSERT_EQ(r1.OpenExisting(b.name.c_str()), S_OK);
  ASSERT_EQ(r2.OpenExisting(b.name.c_str()), S_OK);
  EXPECT_EQ(TakeFrame(r1), -2);
  EXPECT_EQ(TakeFrame(r2), -2);
  std::vector<uint8_t> frame(64);
  ASSERT_EQ(PublishFrame(b.writer, frame, 7), S_OK);
  const int block = [&] {
    for (int i = 0; i < 3; ++i)
      if (b.raw.Block(i).dataLength > 0) return i;
    return -1;
  }();
  ASSERT_GE(block, 0);
  EXPECT_EQ(b.raw.Block(block).pendingReads, 2);
  EXPECT_EQ(TakeFrame(r1), 7);
  EXPECT_EQ(TakeFrame(r1), -2);
  EXPECT_EQ(b.raw.Block(block).pendingReads, 1);
  EXPECT_EQ(b.raw.Block(block).dataLength, 64);
  EXPECT_EQ(TakeFrame(r2), 7);
  EXPECT_EQ(b.raw.Block(block).dataLength, 0);
  EXPECT_EQ(b.raw.Block(block).pendingReads, 0);
  // A reader's Close leaves no read owed anywhere.
  ASSERT_EQ(PublishFrame(b.writer, frame, 8), S_OK);
  r2.Close();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(b.raw.Block(i).pendingReads, 0);
  EXPECT_EQ(b.writer.GetReaderCount(), 1);
}

// While one reader copies the oldest frame, the other does not jump past it to a newer one (it
// would never get the older frame after that), unless the copy takes far longer than a frame.
TEST(BridgeRead, AReaderWaitsForAnOlderFrameAnotherReaderIsCopying) {
  for (const bool stuck : {false, true}) {
    TickAt at(5000);
    Bridge b;
    CSharedMemory r1, r2;
    ASSERT_NO_FATAL_FAILURE(b.AttachReader(r1));
    ASSERT_NO_FATAL_FAILURE(b.AttachReader(r2));
    std::vector<uint8_t> frame(64);
    ASSERT_EQ(PublishFrame(b.writer, frame, 1), S_OK);
    ASSERT_EQ(PublishFrame(b.writer, frame, 2), S_OK);
    CSharedStream* held = nullptr;
    ASSERT_EQ(r1.AcquireReadStream(&held, ACQUIRE_NOWAIT), S_OK);
    if (!stuck) {
      EXPECT_EQ(TakeFrame(r2), -2);
      held->Release();
      EXPECT_EQ(TakeFrame(r2), 1);
      EXPECT_EQ(TakeFrame(r2), 2);
    } else {
      at.Advance(2000);  // the first reader has held frame 1 for two seconds: go on without it
      EXPECT_EQ(TakeFrame(r2), 2);
      held->Release();
      EXPECT_EQ(TakeFrame(r2), -2);
    }
    EXPECT_EQ(TakeFrame(r1), 2);
  }
}

TEST(BridgeRead, KeepsReceivingAcrossTheTickWrap) {
  TickAt at(0xFFFFFFFFu - 40);
  // Below half the range: past the wrap, however long a loaded machine keeps this test from running.
  constexpr uint32_t kPastTheWrap = 0x80000000u;
  Bridge b;
  CSharedMemory reader;
  ASSERT_NO_FATAL_FAILURE(b.AttachReader(reader));
  std::vector<uint8_t> frame(64);
  std::vector<int64_t> got;
  bool wrappedStamp = false;
  for (uint32_t n = 1; n <= 40; ++n) {
    ASSERT_EQ(PublishFrame(b.writer, frame, n), S_OK);
    for (int i = 0; i < 3; ++i) wrappedStamp |= b.raw.Block(i).tickCount < kPastTheWrap;
    if (n % 2 == 0) {
      for (int64_t f; (f = TakeFrame(reader)) != -2;) got.push_back(f);
    }
    kb::platform::SleepMs(3);
  }
  for (int64_t f; (f = TakeFrame(reader)) != -2;) got.push_back(f);
  ASSERT_EQ(got.size(), 40u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], static_cast<int64_t>(i + 1));
  // Stamps after the wrap are the clock's small numbers again, as peers that compare plainly expect.
  EXPECT_TRUE(wrappedStamp);
  EXPECT_LT(kb::platform::TickCount(), kPastTheWrap);
}

TEST(BridgeRead, DiscardUnreadEmptiesReadyBlocks) {
  Bridge b;
  CSharedMemory reader;
  ASSERT_NO_FATAL_FAILURE(b.AttachReader(reader));
  std::vector<uint8_t> frame(64);
  ASSERT_EQ(PublishFrame(b.writer, frame, 1), S_OK);
  ASSERT_EQ(PublishFrame(b.writer, frame, 2), S_OK);
  EXPECT_EQ(reader.DiscardUnread(), S_OK);
  EXPECT_FALSE(reader.HasReadableStream());
  int owing = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(b.raw.Block(i).dataLength, 0);
    owing += b.raw.Block(i).pendingReads;
  }
  EXPECT_EQ(owing, 2 + 1);  // the two discarded frames and the block SetMultiReader left owing
  EXPECT_EQ(TakeFrame(reader), -2);
}

// --- signals ---------------------------------------------------------------------------------

TEST(BridgeSignals, StopMarkAndOwnerAcrossOneRun) {
  Bridge b;
  CSharedMemory reader;
  ASSERT_EQ(reader.OpenExisting(b.name.c_str()), S_OK);
  EXPECT_TRUE(reader.IsStopped());
  EXPECT_TRUE(reader.IsOwnerPresent());
  EXPECT_TRUE(b.writer.IsOwnerPresent());
  ASSERT_EQ(b.writer.ClearStop(), S_OK);
  EXPECT_FALSE(reader.IsStopped());
  ASSERT_EQ(b.writer.SignalStop(), S_OK);
  EXPECT_TRUE(reader.IsStopped());
  std::vector<uint8_t> frame(64);
  ASSERT_EQ(PublishFrame(b.writer, frame, 1), S_OK);
  EXPECT_FALSE(reader.IsStopped());
  EXPECT_EQ(b.raw.Header().sectionFlags, 0);
  b.writer.Close();
  EXPECT_TRUE(reader.IsStopped());
  EXPECT_FALSE(reader.IsOwnerPresent());
  EXPECT_EQ(b.raw.Header().sectionFlags, SECTION_STOPPED);
  EXPECT_EQ(b.raw.Header().readerCount, 1);
}

TEST(BridgeSignals, StopEndsAWaitingWriter) {
  Bridge b(64, 1);
  CSharedMemory reader;
  ASSERT_EQ(reader.OpenExisting(b.name.c_str()), S_OK);
  b.SetState(0, STREAM_READING);
  std::atomic<HRESULT> result{S_OK};
  uint32_t waits = b.writer.GetWaitsBegun();
  std::thread writer([&] {
    CSharedStream* s = nullptr;
    result = b.writer.AcquireWriteStream(&s, ACQUIRE_WAIT);
  });
  EXPECT_TRUE(WaitsBeyond(b.writer, waits)) << "the writer never waited";
  ASSERT_EQ(b.writer.SignalStop(), S_OK);
  writer.join();
  EXPECT_EQ(result.load(), E_PENDING);
  // The wait it ended reset the event: the next wait waits again, until a block frees.
  std::atomic<bool> done{false};
  CSharedStream* s = nullptr;
  waits = b.writer.GetWaitsBegun();
  std::thread again([&] {
    result = b.writer.AcquireWriteStream(&s, ACQUIRE_WAIT);
    done = true;
  });
  EXPECT_TRUE(WaitsBeyond(b.writer, waits)) << "the second acquire never waited";
  EXPECT_FALSE(done.load());
  b.SetReady(0, 1, 0, 0);
  again.join();
  ASSERT_EQ(result.load(), S_OK);
  s->Release();
}

TEST(BridgeSignals, CloseEndsAWaitingReader) {
  Bridge b;
  CSharedMemory reader;
  ASSERT_EQ(reader.OpenExisting(b.name.c_str()), S_OK);
  std::atomic<HRESULT> result{S_OK};
  const uint32_t waits = reader.GetWaitsBegun();
  std::thread t([&] {
    CSharedStream* s = nullptr;
    result = reader.AcquireReadStream(&s, ACQUIRE_WAIT);
  });
  EXPECT_TRUE(WaitsBeyond(reader, waits)) << "the reader never waited";
  EXPECT_EQ(reader.Close(), S_OK);
  t.join();
  EXPECT_EQ(result.load(), E_PENDING) << "a wait that Close ends reports E_PENDING";
  EXPECT_EQ(b.writer.GetReaderCount(), 0);
}

TEST(BridgeSignals, CloseWaitsForAStreamHeldInAnotherThread) {
  Bridge b;
  CSharedStream* s = nullptr;
  ASSERT_EQ(b.writer.AcquireWriteStream(&s, ACQUIRE_OVERWRITE), S_OK);
  std::atomic<bool> released{false};
  std::thread holder([&] {
    // Close has begun once the section says its owner left; it must wait for this release.
    for (int i = 0; i < 20000 && b.raw.Header().ownerPresent != 0; ++i) kb::platform::SleepMs(1);
    const BYTE byte = 5;
    s->Write(&byte, 1, nullptr);
    released = true;
    s->Release();
  });
  b.writer.Close();
  EXPECT_TRUE(released.load());
  holder.join();
  EXPECT_EQ(b.raw.Header().ownerPresent, 0);
}

// --- sections that lie -----------------------------------------------------------------------

TEST(BridgeHostile, SectionsThatDoNotFitTheirMappingAreRefused) {
  struct Case {
    const char* what;
    uint64_t mappingSize;
    int32_t streamCount;
    int64_t streamSize;
    uint16_t formatSize;
  };
  const Case cases[] = {
      {"no block", 4096, 0, 100, 0},
      {"negative count", 4096, -3, 100, 0},
      {"absurd count", 1 << 20, 100000, 1, 0},
      {"empty blocks", 4096, 3, 0, 0},
      {"negative size", 4096, 3, -100, 0},
      {"huge size", 4096, 3, INT64_MAX - 10, 0},
      {"blocks past the end", 4096, 3, 2000, 0},
      {"blob past the end", 4096, 1, 100, 0xFFFF},
      {"product overflows", 4096, 1024, int64_t(1) << 54, 0},
  };
  for (const Case& c : cases) {
    const std::wstring name = UniqueName(L"liar");
    kb::platform::NamedSection section;
    bool existed = true;
    ASSERT_EQ(section.CreateOrOpen(name.c_str(), c.mappingSize, existed), ERROR_SUCCESS);
    ASSERT_EQ(section.Map(), ERROR_SUCCESS);
    SharedSectionHeader h = {};
    h.streamCount = c.streamCount;
    h.streamSize = c.streamSize;
    h.formatSize = c.formatSize;
    h.ownerPresent = 1;
    h.multiReader = 1;
    std::memcpy(section.Data(), &h, sizeof h);
    CSharedMemory reader;
    EXPECT_EQ(reader.OpenExisting(name.c_str()), BRIDGE_E_BAD_SECTION) << c.what;
    EXPECT_FALSE(reader.IsOpen()) << c.what;
    EXPECT_EQ(reader.GetStreamCount(), 0) << c.what;
    CSharedMemory claimer;
    EXPECT_EQ(claimer.Open(name.c_str(), 64, 3, 0x43), BRIDGE_E_BAD_SECTION) << c.what;
    std::memcpy(&h, section.Data(), sizeof h);
    EXPECT_EQ(h.readerCount, 0) << c.what;
  }
}

#ifdef _WIN32
// A section made under our name with SEC_RESERVE: the endpoint counts only its committed pages,
// so headers that describe reserved pages are refused instead of read.
TEST(BridgeHostile, AReservedSectionCountsOnlyItsCommittedPages) {
  struct Case {
    const char* what;
    bool commitFirstPage;
    int64_t streamSize;  // the header the creator writes into its first page
    HRESULT expected;
  };
  const Case cases[] = {
      {"nothing committed", false, 0, BRIDGE_E_BAD_SECTION},
      {"header claims reserved pages", true, 100000, BRIDGE_E_BAD_SECTION},
      {"header within the committed page", true, 1000, S_OK},
  };
  for (const Case& c : cases) {
    const std::wstring name = UniqueName(L"resv");
    HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_RESERVE, 0, 1 << 20, name.c_str());
    ASSERT_NE(h, nullptr) << c.what;
    void* view = MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0);
    ASSERT_NE(view, nullptr) << c.what;
    if (c.commitFirstPage) {
      ASSERT_NE(VirtualAlloc(view, 4096, MEM_COMMIT, PAGE_READWRITE), nullptr) << c.what;
      SharedSectionHeader hd = {};
      hd.streamCount = 3;
      hd.streamSize = c.streamSize;
      hd.ownerPresent = 1;
      hd.multiReader = 1;
      std::memcpy(view, &hd, sizeof hd);
    }
    CSharedMemory reader;
    EXPECT_EQ(reader.OpenExisting(name.c_str()), c.expected) << c.what;
    EXPECT_EQ(reader.IsOpen(), c.expected == S_OK ? TRUE : FALSE) << c.what;
    if (c.expected == S_OK) {
      EXPECT_EQ(reader.GetStreamCount(), 3) << c.what;
      EXPECT_EQ(TakeFrame(reader), -2) << c.what;
      reader.Close();
    }
    CSharedMemory claimer;
    EXPECT_EQ(claimer.Open(name.c_str(), 64, 3, 0x43), c.expected) << c.what;
    claimer.Close();
    if (c.commitFirstPage) {
      SharedSectionHeader after;
      std::memcpy(&after, view, sizeof after);
      EXPECT_EQ(after.readerCount, 0) << c.what;
    }
    UnmapViewOfFile(view);
    CloseHandle(h);
  }
}
#endif

TEST(BridgeHostile, ASectionThatFitsExactlyIsAccepted) {
  // Odd sizes put the block headers at odd offsets; nothing may depend on their alignment.
  const std::wstring name = UniqueName(L"odd");
  const uint64_t size = 40 + 89 + 2 * (40 + 7);
  kb::platform::NamedSection section;
  bool existed = true;
  ASSERT_EQ(section.CreateOrOpen(name.c_str(), size, existed), ERROR_SUCCESS);
  ASSERT_EQ(section.Map(), ERROR_SUCCESS);
  SharedSectionHeader h = {};
  h.streamCount = 2;
  h.streamSize = 7;
  h.formatSize = 89;
  h.multiReader = 1;
  std::memcpy(section.Data(), &h, sizeof h);
  CSharedMemory reader;
  ASSERT_EQ(reader.OpenExisting(name.c_str()), S_OK);
  BridgeMediaType* mt = nullptr;
  ASSERT_EQ(reader.GetMediaType(&mt), S_OK);
  EXPECT_EQ(mt->cbFormat, 1u);
  BridgeDeleteMediaType(mt);
  EXPECT_EQ(TakeFrame(reader), -2);
  CSharedMemory writer;
  ASSERT_EQ(writer.Open(name.c_str(), 64, 3, 0x43), S_OK);
  EXPECT_TRUE(writer.IsCreator());
  std::vector<uint8_t> frame(8);
  ASSERT_EQ(PublishFrame(writer, frame, 3), S_OK);
  CSharedStream* s = nullptr;
  ASSERT_EQ(reader.AcquireReadStream(&s, ACQUIRE_NOWAIT), S_OK);
  EXPECT_EQ(s->GetActualDataLength(), 7);
  s->Release();
}
