// One process's attachment to a bridge section: the owner (writer) creates or claims it, readers
// open it. Hands out the blocks as CSharedStream through the acquire operations.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kb/bridge/am_mutex.h"
#include "kb/bridge/commit_clock.h"
#include "kb/bridge/held_stream.h"
#include "kb/bridge/media_type.h"
#include "kb/bridge/reader_cursor.h"
#include "kb/bridge/section_format.h"
#include "kb/bridge/shared_stream.h"
#include "kb/bridge/writer_choice.h"
#include "kb/platform/event.h"
#include "kb/platform/section.h"
#include "kb/platform/thread_annotations.h"

// Open flags (other bits are ignored).
constexpr BYTE BRIDGE_OPEN_CREATE = 0x01;
constexpr BYTE BRIDGE_OPEN_EXISTING = 0x02;
constexpr BYTE BRIDGE_OPEN_CLAIM_OWNER = 0x40;

// A block that another holder has kept, with its header unchanged, for this long is taken back
// by the writer's third pass in ACQUIRE_OVERWRITE. A live reader holds a block for one copy, far
// less than this; a reader that died or hangs mid-copy must not take the block out of use.
constexpr uint32_t BRIDGE_STALE_HOLD_GRACE_MS = kb::bridge::STALE_HOLD_GRACE_MS;

// Acquire modes.
constexpr int32_t ACQUIRE_WAIT = 0;
constexpr int32_t ACQUIRE_NOWAIT = 1;
constexpr int32_t ACQUIRE_OVERWRITE = 2;

namespace kb::bridge::detail {
class PeerRegistry;
}

class CSharedMemory {
 public:
  CSharedMemory();

  // Creates (BRIDGE_OPEN_CREATE with streamSize > 0) and/or opens the section `name`; always
  // closes first and ends closed on failure. 0x800700B7: exists and BRIDGE_OPEN_EXISTING not
  // given; 0x80070002: no such section; E_ACCESSDENIED: a second reader without multi-reader
  // mode; BRIDGE_E_BAD_SECTION: headers that do not fit the mapping; BRIDGE_E_NAME_TOO_LONG;
  // E_INVALIDARG: an empty name or a size that cannot be laid out.
  virtual HRESULT Open(const wchar_t* name, int64_t streamSize, int32_t streamCount, BYTE flags);
  virtual HRESULT OpenExisting(const wchar_t* name);
  // The oldest frame newer than the last one this endpoint took. ACQUIRE_WAIT or ACQUIRE_NOWAIT;
  // E_PENDING: nothing now, or the wait was ended by Close; E_UNEXPECTED: closed.
  virtual HRESULT AcquireReadStream(CSharedStream** out, int32_t mode);
  // A block to fill: a free one, in ACQUIRE_OVERWRITE else the oldest unread frame, and on the
  // third pass also one that another holder has kept, unchanged, for longer than a few seconds
  // (a reader that died or hangs mid-copy). E_PENDING: none (in ACQUIRE_OVERWRITE after the third
  // pass, counting passes that could not have the section mutex), or the wait was ended by
  // SignalStop or Close; E_UNEXPECTED: closed.
  virtual HRESULT AcquireWriteStream(CSharedStream** out, int32_t mode);
  virtual BOOL IsOpen();
  virtual BOOL HasReadableStream();
  virtual BOOL HasFreeStream();
  virtual int32_t GetStreamCount();
  virtual int64_t GetStreamSize();
  virtual HRESULT DiscardUnread();
  virtual BOOL IsCreator();
  virtual BOOL IsOwnerPresent();
  virtual uint16_t GetReaderCount();
  virtual HRESULT SetMediaType(const BridgeMediaType* mt);
  // The caller frees *out with DeleteMediaType (BridgeDeleteMediaType).
  virtual HRESULT GetMediaType(BridgeMediaType** out);
  virtual BOOL IsStopped();
  // IsStopped and not IsOwnerPresent: the writer has stopped and gone. Cheap enough for every
  // look that finds nothing: the mutex is taken only to confirm what the fields already say.
  BOOL HasWriterLeft();
  virtual HRESULT SignalStop();
  virtual HRESULT ClearStop();
  // How many times an acquire of this endpoint found nothing and began to wait (each pass
  // counts): a thread that must know another one is waiting watches it move.
  uint32_t GetWaitsBegun() const;
  virtual BOOL GetMultiReader();
  virtual HRESULT SetMultiReader(BOOL value);
  virtual HRESULT Close();
  virtual ~CSharedMemory();

  CSharedMemory(const CSharedMemory&) = delete;
  CSharedMemory& operator=(const CSharedMemory&) = delete;

  // The acquires above, handing the block out owned: out's release gives it back. out holds
  // nothing after a failure (whatever it held before is given back first).
  HRESULT AcquireReadStream(HeldStream& out, int32_t mode);
  HRESULT AcquireWriteStream(HeldStream& out, int32_t mode);

  // Commit wake-up, for readers. Our writers signal a named event of each of our readers after
  // every commit ("R64<name>Wake<pid>_<serial>_<endpoint>", made at the reader's first wait and
  // found through our records "R64<name>Peers"
  // beside the section; the section's layout is unchanged). Waits up to timeoutMs for that
  // signal: S_OK when a commit (or WakeCommitWaiter) ended the wait; S_FALSE when the time passed
  // (without a wake event, as with a writer that does not know it, it is a plain wait of
  // timeoutMs, so a caller that polls after S_FALSE behaves exactly as before); E_PENDING when
  // SignalStop or Close ended it; E_UNEXPECTED when closed. A signal may come without a new frame
  // (and a frame without a signal, from a writer that does not send them): acquire after each wait.
  // After an acquire that found its frame in another reader's hands (PeerHoldsUnreadFrame) the
  // wait lasts at most 1 ms.
  HRESULT WaitForCommit(uint32_t timeoutMs);
  // held.Release() followed by WaitForCommit(timeoutMs), with the same results. A block held for
  // reading is given back in the call that starts the wait where it can be (one call into the
  // system fewer a frame under Wine).
  HRESULT ReleaseAndWaitForCommit(HeldStream& held, uint32_t timeoutMs);
  // Whether the headers as they stand (read without any mutex) show a frame that a read acquire
  // could take now. Like an acquire that finds nothing, a look that finds nothing sets
  // PeerHoldsUnreadFrame. A reader that still holds its last frame asks this before it gives the
  // block back with ReleaseAndWaitForCommit.
  BOOL LooksForFrame();
  // Ends a WaitForCommit in another thread of this process at once (it returns S_OK).
  void WakeCommitWaiter();
  // Whether this endpoint receives commit signals (a reader of ours with a slot in the records).
  BOOL ReceivesCommitSignals();
  // Whether the last read acquire found nothing only because another reader is copying a frame
  // this one has not read: it is readable again within a copy's time, and no commit signals it.
  BOOL PeerHoldsUnreadFrame() const { return m_bPeerHoldsUnread.load(std::memory_order_relaxed) ? TRUE : FALSE; }

 private:
  struct MediaTypeDeleter {
    void operator()(BridgeMediaType* mt) const { BridgeDeleteMediaType(mt); }
  };
  using MediaTypePtr = std::unique_ptr<BridgeMediaType, MediaTypeDeleter>;

  HRESULT OpenLocked(const wchar_t* name, int64_t streamSize, int32_t streamCount, BYTE flags);
  HRESULT AttachExisting(BYTE flags);
  HRESULT BuildStreams();
  HRESULT LoadMediaType(const BYTE* blob, uint32_t blobSize);
  // Under the section mutex: the records of our peers; dead owners and readers of ours are
  // detached as their Close would have (returns how many readers were).
  void OpenPeers();
  int ReapDeadPeers();
  void ForgetOwedReads();
  // Under the section mutex, on the acquire paths: a reap (and for writers a refresh of whom to
  // wake) at most every few hundred milliseconds.
  void ReapNowAndThen(bool writer);
  void SeedCommitClock();
  // The read acquire's first look, at the headers as they stand, without any mutex: PEEK_NOTHING
  // when a pass under the mutexes would find nothing for this reader either (with whether a peer
  // is copying a frame it has not read), else the block that pass would likely take, or
  // PEEK_UNKNOWN when only that pass can tell. Most looks find nothing new, and under Wine each
  // mutex taken is a call into the server. The caller holds the state lock.
  static constexpr int PEEK_NOTHING = -1;
  static constexpr int PEEK_UNKNOWN = -2;
  int PeekForFrame(uint32_t now, bool* peerCopying);
  // One snapshot per block as the header stands, without its mutex: fields a peer is changing may
  // be caught half-way, so whatever is chosen from it is checked again under the block's mutex.
  void PeekBlocks(kb::bridge::BlockView* views, size_t count);
  // One snapshot per block (under each block's mutex); the caller holds the section mutex.
  void ViewBlocks(std::vector<kb::bridge::BlockView>& views);
  void TearDownLocked();
  // The commit wait's limit: at most 1 ms after a look that found our frame in a peer's hands.
  uint32_t CommitWaitMs(uint32_t timeoutMs) const;
  // The wait for a commit signal once the wake event exists, first unlocking heldBlock (when
  // given) in the same call; WaitForCommit's results.
  HRESULT AwaitCommit(CAMMutex* heldBlock, uint32_t timeoutMs);
  // An acquire that may wait counts itself for its whole call, so that Close can end it and then
  // go on at once, instead of sleeping in case one is there.
  class WaiterScope;
  void WaitForNoWaiters();

  SharedSectionHeader* m_pView = nullptr;
  int32_t m_bCreator = 0;
  std::unique_ptr<CAMMutex> m_pMutex;
  BYTE* m_pFirstStream = nullptr;
  kb::platform::NamedSection m_hMapping;
  int32_t m_nStreams = 0;
  int64_t m_llStreamSize = 0;
  int64_t m_llSectionSize = 0;
  std::wstring m_pszPrefixedName;
  // Shared by every operation, exclusive in Open and Close: nothing uses the view, the section
  // mutex or a stream while they are being made or torn down.
  std::shared_mutex m_csState;
  kb::platform::Event m_evWake;
  std::vector<std::unique_ptr<CSharedStream>> m_Streams;
  // Reader state, changed under the section mutex and m_csCursor (the look without mutexes copies
  // it under m_csCursor alone).
  kb::platform::Mutex m_csCursor;
  kb::bridge::ReaderCursor m_ReadCursor KB_GUARDED_BY(m_csCursor);
  MediaTypePtr m_pMediaType;
  // This endpoint added itself to readerCount when it opened.
  bool m_bCountedReader = false;
  // Writer state, used under the section mutex: which block to fill, and the holds seen.
  kb::bridge::WriterBlockChoice m_WriteChoice;
  std::vector<kb::bridge::BlockView> m_Views;  // one pass's snapshots (sized at open: no per-frame allocation)
  // The stamps of this endpoint's commits; its streams take them from here.
  kb::bridge::CommitClock m_CommitClock;
  // Our own records beside the section (liveness and commit wake-up); made with the endpoint.
  std::unique_ptr<kb::bridge::detail::PeerRegistry> m_pPeers;
  std::atomic<uint32_t> m_dwLastReap{0};
  int m_nDeadReadersToForget = 0;
  kb::platform::Mutex m_csWaiters;
  std::condition_variable m_cvWaiters;
  int m_nWaiters KB_GUARDED_BY(m_csWaiters) = 0;
  std::atomic<uint32_t> m_nWaitsBegun{0};
  std::atomic<bool> m_bPeerHoldsUnread{false};
};
