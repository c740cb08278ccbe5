// One process's handle on one block of the bridge section: the writer fills it, a reader reads it,
// and the last Release commits (writer) or finishes (reader) the block.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "kb/bridge/am_mutex.h"
#include "kb/bridge/commit_clock.h"
#include "kb/bridge/section_format.h"
#include "kb/platform/thread_annotations.h"

class CSharedStream {
 public:
  // blockAddress points at the block's 40-byte header inside the mapped view; blockSize counts the
  // header and the data area. The endpoint has checked that the block lies inside its mapping.
  // The block mutex is "%sMutexStream%d" of the owner's prefixed name and the index. A commit
  // takes its stamp from `clock` and is told to `listener` (may be null); both are the
  // endpoint's and outlive the stream.
  CSharedStream(kb::bridge::CommitClock& clock, kb::bridge::CommitListener* listener, BYTE* blockAddress,
                int64_t blockSize, int32_t index, const wchar_t* prefixedName);
  virtual HRESULT GetPointer(BYTE** out);
  virtual BOOL HasData();
  // Valid bytes, never outside [0, capacity] whatever the header says.
  virtual int64_t GetActualDataLength();
  // E_INVALIDARG for a length below 0 or above the capacity.
  // The setters change nothing on a block that was taken from this holder meanwhile.
  virtual HRESULT SetActualDataLength(int64_t length);
  virtual HRESULT SetTime(int64_t start, int64_t stop);
  // The getters fail, with their outputs untouched, when the block mutex cannot be had:
  // HRESULT_FROM_WIN32(ERROR_TIMEOUT) while another holder keeps it.
  virtual HRESULT GetTime(int64_t* start, int64_t* stop);
  virtual HRESULT SetSampleFlags(uint16_t flags);
  virtual HRESULT GetSampleFlags(uint16_t* out);
  virtual HRESULT Clear();
  // Appends at the write position, cut to the room left; E_FAIL when nothing fits.
  virtual HRESULT Write(const BYTE* data, uint32_t length, uint32_t* written);
  virtual ~CSharedStream();

  // Lowers the reference count; at zero commits or finishes the block. Returns the remaining count.
  int32_t Release();
  // As Release, except that when this was the last reference to a block held for reading, the
  // block's mutex is left locked for the caller, who unlocks it (*blockLocked then true): the
  // endpoint unlocks it in the same call that waits for the next commit, and only while its
  // teardown waits for it (the stream outlives that call).
  int32_t ReleaseKeepingBlockLocked(bool* blockLocked);

  CSharedStream(const CSharedStream&) = delete;
  CSharedStream& operator=(const CSharedStream&) = delete;

  // Used by the endpoint.
  void AddRef();
  // The endpoint hands the block out in `state` (STREAM_READING or STREAM_WRITING) with one
  // reference added; `tick` is the block's tickCount as the endpoint left it at the take. A
  // reader's take also gives the frame's length (-1: none), which cannot change while it holds
  // the block: GetActualDataLength then needs no mutex. owedReads: the reads the frame still owed
  // at the take, this one included.
  void HandOut(int32_t state, uint32_t tick, int64_t readLength = -1, int32_t owedReads = 0);
  // For a block held for reading: the reads its frame owed when this reader took it, its own
  // included (1: no other reader is waiting for it); 0 otherwise.
  int32_t ReadsOwedAtTake();
  int32_t RefCount() const { return m_cRef.load(std::memory_order_acquire); }
  int32_t Index() const { return m_nIndex; }
  int64_t Capacity() const { return m_llCapacity; }
  // The block's mutex (null when it could not be named) and its header in the view (any
  // alignment), read and written only while a guard holds that mutex.
  CAMMutex* BlockMutex() const { return m_pMutex.get(); }
  BYTE* Header() const { return m_pHeader; }
  // Returns once no reference is outstanding and no Release is still running.
  void WaitUntilReleased();

 private:
  struct Hold {
    int32_t state = STREAM_IDLE;
    uint32_t tick = 0;
  };
  Hold CurrentHold();
  // Under the block mutex: the block is still held as it was handed out (or was never handed
  // out), so a header update of ours belongs to it.
  bool StillOurs(const Hold& hold) const;

  std::atomic<int32_t> m_cRef{0};
  kb::bridge::CommitClock* m_pClock;
  kb::bridge::CommitListener* m_pListener;
  std::unique_ptr<CAMMutex> m_pMutex;
  int32_t m_nIndex;
  int64_t m_llWritePos = 0;
  int64_t m_llCapacity;
  int64_t m_llHighWater KB_GUARDED_BY(m_csLocal) = 0;
  BYTE* m_pData;
  kb::platform::Mutex m_csLocal;
  // Signalled under m_csLocal when the last reference has gone and its Release has finished.
  std::condition_variable m_cvReleased;
  BYTE* m_pHeader;
  // How this endpoint holds the block and the tickCount it left there; the last Release acts
  // only on a block still held so. A writer that takes a stale hold over stamps a new tickCount,
  // so the old holder's late Release leaves the block to its new holder.
  int32_t m_nHeldAs KB_GUARDED_BY(m_csLocal) = STREAM_IDLE;
  uint32_t m_dwHeldTick KB_GUARDED_BY(m_csLocal) = 0;
  int64_t m_llReadLength KB_GUARDED_BY(m_csLocal) = -1;
  int32_t m_nOwedAtTake KB_GUARDED_BY(m_csLocal) = 0;
};
