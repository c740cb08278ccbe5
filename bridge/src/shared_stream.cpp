/*
 * Gives access to one block of shared memory, a header followed by sample data, and counts the
 * references to it. HandOut records the state and tick under which the block was taken and adds a
 * reference; Write and the setters fill the frame; the Release that brings the count to 0
 * publishes a written frame or gives back a read one. Header fields are touched under the block's
 * mutex, the recorded hold and the high-water mark under m_csLocal. Where both are held at once,
 * m_csLocal is taken first, and new code must keep that order.
 */
#include "kb/bridge/shared_stream.h"

#include <cstring>

#include "header_fields.h"
#include "lock_tries.h"
#include "mutex_guard.h"
#include "kb/platform/event.h"

using kb::bridge::detail::FRAME_LOCK_WAIT_MS;
using kb::bridge::detail::Load;
using kb::bridge::detail::MutexGuard;
using kb::bridge::detail::Store;

// blockSize counts the header too, so the capacity is what is left for samples. The clock, the
// listener and the block are kept by pointer and must outlive the stream.
CSharedStream::CSharedStream(kb::bridge::CommitClock& clock, kb::bridge::CommitListener* listener,
                             BYTE* blockAddress, int64_t blockSize, int32_t index, const wchar_t* prefixedName)
    : m_pClock(&clock),
      m_pListener(listener),
      m_nIndex(index),
      m_llCapacity(blockSize - static_cast<int64_t>(kb::bridge::STREAM_HEADER_SIZE)),
      m_pData(blockAddress + kb::bridge::STREAM_HEADER_SIZE),
      m_pHeader(blockAddress) {
  wchar_t name[kb::bridge::MAX_OBJECT_NAME];
  if (kb::bridge::FormatStreamMutexName(prefixedName, index, name, kb::bridge::MAX_OBJECT_NAME)) {
    m_pMutex = std::make_unique<CAMMutex>(name);
  }
}

CSharedStream::~CSharedStream() = default;

HRESULT CSharedStream::GetPointer(BYTE** out) {
  if (out == nullptr) return E_POINTER;
  *out = m_pData;
  return S_OK;
}

BOOL CSharedStream::HasData() { return GetActualDataLength() > 0 ? TRUE : FALSE; }

// A reader gets the length noted at HandOut, unless that is negative, without locking the block.
// Other holds ask the header and fall back to the local high-water mark when the block cannot be
// locked.
int64_t CSharedStream::GetActualDataLength() {
  int64_t high;
  int64_t length = -1;
  {
    kb::platform::MutexLock lock(m_csLocal);
    high = m_llHighWater;
    if (m_nHeldAs == STREAM_READING) length = m_llReadLength;
  }
  if (length < 0) {
    MutexGuard block(m_pMutex.get(), FRAME_LOCK_WAIT_MS);
    if (!block) return high;
    length = Load<int64_t>(m_pHeader, KB_STREAM_FIELD(dataLength));
  }
  // A peer may have written any value: never report bytes outside the data area.
  if (length < 0) length = 0;
  if (length > m_llCapacity) length = m_llCapacity;
  return high > length ? high : length;
}

CSharedStream::Hold CSharedStream::CurrentHold() {
  kb::platform::MutexLock lock(m_csLocal);
  return {m_nHeldAs, m_dwHeldTick};
}

// Call with the block locked. The tick is compared as well as the state, because a successor may
// hold the block in the same state. An idle hold matches whatever the header says.
bool CSharedStream::StillOurs(const Hold& hold) const {
  return hold.state == STREAM_IDLE || (Load<int32_t>(m_pHeader, KB_STREAM_FIELD(streamState)) == hold.state &&
                                       Load<uint32_t>(m_pHeader, KB_STREAM_FIELD(tickCount)) == hold.tick);
}

HRESULT CSharedStream::SetActualDataLength(int64_t length) {
  if (length < 0 || length > m_llCapacity) return E_INVALIDARG;
  Hold hold;
  {
    kb::platform::MutexLock lock(m_csLocal);
    // Dropping the mark lets the explicit length stand at release. After a Write of 100 bytes and
    // a length of 40, release publishes 40; a further Write of 10 puts the mark at 110, and 110 is
    // published.
    m_llHighWater = 0;
    m_llReadLength = -1;
    hold = {m_nHeldAs, m_dwHeldTick};
  }
  MutexGuard block(m_pMutex.get(), FRAME_LOCK_WAIT_MS);
  if (block && StillOurs(hold)) Store<int64_t>(m_pHeader, KB_STREAM_FIELD(dataLength), length);
  return S_OK;
}

HRESULT CSharedStream::SetTime(int64_t start, int64_t stop) {
  const Hold hold = CurrentHold();
  MutexGuard block(m_pMutex.get(), FRAME_LOCK_WAIT_MS);
  // Both times go in under one lock, so GetTime cannot see one changed without the other. When the
  // hold is lost or the lock fails, nothing is stored and the result is still S_OK.
  if (block && StillOurs(hold)) {
    Store<int64_t>(m_pHeader, KB_STREAM_FIELD(startTime), start);
    Store<int64_t>(m_pHeader, KB_STREAM_FIELD(stopTime), stop);
  }
  return S_OK;
}

HRESULT CSharedStream::GetTime(int64_t* start, int64_t* stop) {
  if (start == nullptr && stop == nullptr) return E_INVALIDARG;
  MutexGuard block(m_pMutex.get(), FRAME_LOCK_WAIT_MS);
  if (!block) return block.Failure();
  if (start != nullptr) *start = Load<int64_t>(m_pHeader, KB_STREAM_FIELD(startTime));
  if (stop != nullptr) *stop = Load<int64_t>(m_pHeader, KB_STREAM_FIELD(stopTime));
  return S_OK;
}

HRESULT CSharedStream::SetSampleFlags(uint16_t flags) {
  const Hold hold = CurrentHold();
  MutexGuard block(m_pMutex.get(), FRAME_LOCK_WAIT_MS);
  if (block && StillOurs(hold)) Store<uint16_t>(m_pHeader, KB_STREAM_FIELD(sampleFlags), flags);
  return S_OK;
}

HRESULT CSharedStream::GetSampleFlags(uint16_t* out) {
  if (out == nullptr) return E_INVALIDARG;
  MutexGuard block(m_pMutex.get(), FRAME_LOCK_WAIT_MS);
  if (!block) return block.Failure();
  *out = Load<uint16_t>(m_pHeader, KB_STREAM_FIELD(sampleFlags));
  return S_OK;
}

HRESULT CSharedStream::Clear() { return SetActualDataLength(0); }

HRESULT CSharedStream::Write(const BYTE* data, uint32_t length, uint32_t* written) {
  int64_t n = length;
  // A write past the end is cut: at position 90 of 100, 20 bytes become 10 and *written says so.
  // With no room left, or a length of 0, the result is E_FAIL, even for null data.
  if (m_llWritePos + n > m_llCapacity) n = m_llCapacity - m_llWritePos;
  if (n <= 0) return E_FAIL;
  if (data == nullptr) return E_POINTER;
  std::memcpy(m_pData + m_llWritePos, data, static_cast<size_t>(n));
  m_llWritePos += n;
  {
    kb::platform::MutexLock lock(m_csLocal);
    if (m_llWritePos > m_llHighWater) m_llHighWater = m_llWritePos;
  }
  if (written != nullptr) *written = static_cast<uint32_t>(n);
  return S_OK;
}

int32_t CSharedStream::Release() { return ReleaseKeepingBlockLocked(nullptr); }

int32_t CSharedStream::ReleaseKeepingBlockLocked(bool* blockLocked) {
  if (blockLocked != nullptr) *blockLocked = false;
  // m_csLocal stays held through the commit so that the endpoint's Close, which waits for the
  // count to reach 0, never destroys a stream whose last Release is still running.
  kb::platform::MutexLock lock(m_csLocal);
  const int32_t r = m_cRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (r != 0) {
    if (r < 0) m_cvReleased.notify_all();
    return r;
  }
  m_llWritePos = 0;
  const int32_t heldAs = m_nHeldAs;
  const uint32_t heldTick = m_dwHeldTick;
  m_nHeldAs = STREAM_IDLE;
  m_llReadLength = -1;
  // A frame whose block cannot be had is given up, its length with it.
  const int64_t high = m_llHighWater;
  m_llHighWater = 0;
  bool committed = false;
  {
    // A block we cannot lock stays as it is; the writer takes it back once it has stayed so.
    MutexGuard block(m_pMutex.get(), FRAME_LOCK_WAIT_MS);
    const int32_t state = block ? Load<int32_t>(m_pHeader, KB_STREAM_FIELD(streamState)) : STREAM_IDLE;
    const uint32_t tick = block ? Load<uint32_t>(m_pHeader, KB_STREAM_FIELD(tickCount)) : 0;
    // A block someone else took over meanwhile is left to them: a reader never commits a writer's
    // unfinished frame, and a holder that was too slow never commits or frees its successor's.
    const bool ours = block && (heldAs == STREAM_IDLE || (state == heldAs && tick == heldTick));
    if (ours && state == STREAM_WRITING) {
      // A mark of 0 means no Write since the last SetActualDataLength, so the length in the header
      // is kept.
      if (high > 0 && Load<int64_t>(m_pHeader, KB_STREAM_FIELD(dataLength)) != high) {
        Store<int64_t>(m_pHeader, KB_STREAM_FIELD(dataLength), high);
      }
      Store<int32_t>(m_pHeader, KB_STREAM_FIELD(streamState), STREAM_IDLE);
      Store<uint32_t>(m_pHeader, KB_STREAM_FIELD(tickCount), m_pClock->Next(kb::platform::TickCount()));
      committed = true;
    } else if (ours && state == STREAM_READING) {
      // Each give-back counts one owed read down: 3 becomes 2, and the frame keeps its length and
      // tick for the others. At 1 or 0 this was the last read, so the length is cleared.
      const uint16_t pending = Load<uint16_t>(m_pHeader, KB_STREAM_FIELD(pendingReads));
      if (pending > 1) {
        Store<uint16_t>(m_pHeader, KB_STREAM_FIELD(pendingReads), static_cast<uint16_t>(pending - 1));
      } else {
        Store<uint16_t>(m_pHeader, KB_STREAM_FIELD(pendingReads), 0);
        Store<int64_t>(m_pHeader, KB_STREAM_FIELD(dataLength), 0);
        Store<uint32_t>(m_pHeader, KB_STREAM_FIELD(tickCount), kb::platform::TickCount());
      }
      Store<int32_t>(m_pHeader, KB_STREAM_FIELD(streamState), STREAM_IDLE);
      // Only a give-back can set this to true; after a commit, a lost hold or a failed lock it
      // stays false.
      if (blockLocked != nullptr) *blockLocked = block.Dismiss();
    }
  }
  if (committed && m_pListener != nullptr) m_pListener->Committed();
  m_cvReleased.notify_all();
  return 0;
}

void CSharedStream::AddRef() {
  kb::platform::MutexLock lock(m_csLocal);
  if (m_cRef.fetch_add(1, std::memory_order_acq_rel) + 1 <= 0) m_cvReleased.notify_all();
}

// Hold and count change under one lock, so a concurrent Release sees both or neither. The write
// position and high-water mark are not reset here; the last Release does that.
void CSharedStream::HandOut(int32_t state, uint32_t tick, int64_t readLength, int32_t owedReads) {
  kb::platform::MutexLock lock(m_csLocal);
  m_nHeldAs = state;
  m_dwHeldTick = tick;
  m_llReadLength = state == STREAM_READING ? readLength : -1;
  m_nOwedAtTake = state == STREAM_READING ? owedReads : 0;
  m_cRef.fetch_add(1, std::memory_order_acq_rel);
}

// The number noted at HandOut, not the live count in the header; 0 for a writer or once released.
int32_t CSharedStream::ReadsOwedAtTake() {
  kb::platform::MutexLock lock(m_csLocal);
  return m_nHeldAs == STREAM_READING ? m_nOwedAtTake : 0;
}

void CSharedStream::WaitUntilReleased() {
  kb::platform::MutexLock lock(m_csLocal);
  while (RefCount() > 0) lock.Wait(m_cvReleased);
}
