#include "kb/bridge/shared_memory.h"

#include <chrono>
#include <cstring>
#include <new>

#include "header_fields.h"
#include "lock_tries.h"

using kb::bridge::TickAfter;
using kb::bridge::detail::Load;
using kb::bridge::detail::Store;
using kb::platform::SleepMs;
using kb::platform::TickCount;

namespace {

constexpr uint32_t kPassWaitMs = 10;
// A section holding more blocks than this is refused: each block costs a named mutex.
constexpr int32_t kMaxStreams = 1024;
// How far ahead of the clock a writer's stamps may run (more than one frame per millisecond).
constexpr uint32_t kStampLeadMs = 60000;
// How long a reader waits for an older frame that another reader is copying before it moves on
// to newer ones (a reader that stopped mid-copy must not hold the others up for longer).
constexpr uint32_t kHeldFrameGraceMs = 1000;
using kb::bridge::detail::HoldSighting;
using kb::bridge::detail::kLockTries;
using kb::bridge::detail::kFrameLockWaitMs;
using kb::bridge::detail::kOpenLockWaitMs;
using kb::bridge::detail::kTeardownBudgetMs;
using kb::bridge::detail::kTeardownLockWaitMs;
using kb::platform::LockResult;

// The waits of one teardown: each lock gets a few short tries, all within one budget, so that a
// peer that keeps a mutex locked delays Close but never holds it for good.
class TeardownWaits {
 public:
  TeardownWaits()
      : deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(kTeardownBudgetMs)) {}
  // tryLock(waitMs) makes one try; true when it obtained the lock.
  template <typename TryLock>
  bool Take(TryLock tryLock) {
    for (int i = 0; i < kLockTries; ++i) {
      if (tryLock(NextWaitMs())) return true;
    }
    return false;
  }

 private:
  uint32_t NextWaitMs() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;  // spent: only a look, a free mutex is still taken
    return left.count() < kTeardownLockWaitMs ? static_cast<uint32_t>(left.count()) : kTeardownLockWaitMs;
  }
  std::chrono::steady_clock::time_point deadline_;
};

struct BlockFields {
  int64_t dataLength;
  int32_t state;
  uint16_t pending;
  uint32_t tick;
};

bool ReadFields(CSharedStream& s, BlockFields& f) {
  if (!s.LockBlock()) return false;
  const BYTE* h = s.Header();
  f.dataLength = Load<int64_t>(h, KB_STREAM_FIELD(dataLength));
  f.state = Load<int32_t>(h, KB_STREAM_FIELD(streamState));
  f.pending = Load<uint16_t>(h, KB_STREAM_FIELD(pendingReads));
  f.tick = Load<uint32_t>(h, KB_STREAM_FIELD(tickCount));
  s.UnlockBlock();
  return true;
}

BlockFields LoadFields(const BYTE* h) {
  return {Load<int64_t>(h, KB_STREAM_FIELD(dataLength)), Load<int32_t>(h, KB_STREAM_FIELD(streamState)),
          Load<uint16_t>(h, KB_STREAM_FIELD(pendingReads)), Load<uint32_t>(h, KB_STREAM_FIELD(tickCount))};
}

bool SameHold(const HoldSighting& seen, const BlockFields& f) {
  return seen.seen && seen.state == f.state && seen.tick == f.tick && seen.pending == f.pending &&
         seen.dataLength == f.dataLength;
}

// Follows one block across the writer's passes. f is null when its header could not be read;
// heldHere when this endpoint holds the block itself. True once someone else has held it with the
// same header for the grace: a holder that copies a frame changes hands long before that, so the
// hold belongs to a process that died or hangs.
bool NoteHold(HoldSighting& seen, const BlockFields* f, bool heldHere, uint32_t now) {
  if (f == nullptr || heldHere || f->state == STREAM_IDLE) {
    seen.seen = false;
    return false;
  }
  if (!SameHold(seen, *f)) {
    seen = {true, now, f->dataLength, f->state, f->pending, f->tick};
    return false;
  }
  // A signed distance: right across the 32-bit wrap, and a clock that seems to have gone back
  // (a writer that looked nowhere for weeks) starts the grace again.
  const int32_t elapsed = static_cast<int32_t>(now - seen.since);
  if (elapsed < 0) {
    seen.since = now;
    return false;
  }
  return static_cast<uint32_t>(elapsed) > BRIDGE_STALE_HOLD_GRACE_MS;
}

bool IsReady(const BlockFields& f) { return f.state == STREAM_IDLE && f.dataLength > 0 && f.pending > 0; }
bool IsFree(const BlockFields& f) { return f.state == STREAM_IDLE && f.dataLength == 0 && f.pending == 0; }
// The writer may take any idle block that holds no frame still owed to a reader.
bool FreeForWriter(const BlockFields& f) { return f.state == STREAM_IDLE && !IsReady(f); }

class SectionLock {
 public:
  // Waits at most waitMs for a live holder.
  SectionLock(CAMMutex* mutex, uint32_t waitMs) : mutex_(mutex) {
    if (mutex_ != nullptr) result_ = mutex_->LockBounded(waitMs);
    held_ = result_ == LockResult::Locked;
  }
  SectionLock(CAMMutex* mutex, TeardownWaits& waits) : mutex_(mutex) {
    held_ = mutex_ != nullptr && waits.Take([this](uint32_t ms) { return mutex_->LockWithin(ms) != FALSE; });
    result_ = held_ ? LockResult::Locked : LockResult::TimedOut;
  }
  ~SectionLock() { Unlock(); }
  SectionLock(const SectionLock&) = delete;
  SectionLock& operator=(const SectionLock&) = delete;
  bool Held() const { return held_; }
  void Unlock() {
    if (held_) mutex_->Unlock();
    held_ = false;
  }
  HRESULT Failure() const {
    if (mutex_ == nullptr || !mutex_->IsValid()) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    return HRESULT_FROM_WIN32(result_ == LockResult::TimedOut ? ERROR_TIMEOUT : ERROR_ABANDONED_WAIT_0);
  }

 private:
  CAMMutex* mutex_;
  LockResult result_ = LockResult::Failed;
  bool held_ = false;
};

// What read returns, computed with the section mutex held; fallback when no view is mapped or the
// mutex cannot be had. The caller holds the state lock.
template <typename T, typename Read>
T UnderSection(const SharedSectionHeader* view, CAMMutex* mutex, T fallback, Read read) {
  if (view == nullptr) return fallback;
  SectionLock section(mutex, kFrameLockWaitMs);
  if (!section.Held()) return fallback;
  return read();
}

}  // namespace

CSharedMemory::CSharedMemory() : m_evWake(kb::platform::Event::ResetMode::Manual, false) {}

CSharedMemory::~CSharedMemory() {
  m_evWake.Set();
  Close();
}

HRESULT CSharedMemory::Open(const wchar_t* name, int64_t streamSize, int32_t streamCount, BYTE flags) {
  if (name == nullptr) return E_POINTER;
  Close();
  std::unique_lock<std::shared_mutex> lock(m_csState);
  HRESULT hr = E_OUTOFMEMORY;
  try {
    hr = OpenLocked(name, streamSize, streamCount, flags);
  } catch (const std::bad_alloc&) {
    // The name copy or the mutex object found no memory: an open fails, it never throws.
  }
  if (FAILED(hr)) TearDownLocked();
  return hr;
}

HRESULT CSharedMemory::OpenExisting(const wchar_t* name) { return Open(name, 0, 0, BRIDGE_OPEN_EXISTING); }

HRESULT CSharedMemory::OpenLocked(const wchar_t* name, int64_t streamSize, int32_t streamCount, BYTE flags) {
  using namespace kb::bridge;
  if (name[0] == 0) return E_INVALIDARG;
  wchar_t buffer[kMaxObjectName];
  if (!FormatPrefixedName(name, buffer, kMaxObjectName)) return BRIDGE_E_NAME_TOO_LONG;
  m_pszPrefixedName = buffer;
  if (!FormatSectionMutexName(m_pszPrefixedName.c_str(), buffer, kMaxObjectName)) return BRIDGE_E_NAME_TOO_LONG;
  m_pMutex = std::make_unique<CAMMutex>(buffer);

  if (streamSize > 0 && (flags & BRIDGE_OPEN_CREATE) != 0) {
    const int32_t count = streamCount > 1 ? streamCount : 1;
    if (count > kMaxStreams) return E_INVALIDARG;
    const uint32_t blobSize = m_pMediaType ? static_cast<uint32_t>(kMediaTypeRecordSize + m_pMediaType->cbFormat) : 0;
    uint64_t size = 0;
    if (!SectionSize(streamSize, count, blobSize, size)) return E_INVALIDARG;
    if (!FormatStreamMutexName(m_pszPrefixedName.c_str(), count - 1, buffer, kMaxObjectName)) {
      return BRIDGE_E_NAME_TOO_LONG;
    }
    // Held from before the mapping exists until its headers are complete: a reader that finds the
    // name waits for them instead of adopting a half-written section.
    SectionLock section(m_pMutex.get(), kOpenLockWaitMs);
    if (!section.Held()) return section.Failure();
    bool existed = false;
    kb::platform::Win32Error err = m_hMapping.CreateOrOpen(name, size, existed);
    if (err != ERROR_SUCCESS) return HRESULT_FROM_WIN32(err);
    if (!existed) {
      err = m_hMapping.Map();
      if (err != ERROR_SUCCESS) return HRESULT_FROM_WIN32(err);
      if (m_hMapping.MappedSize() < size) return BRIDGE_E_BAD_SECTION;
      BYTE* view = static_cast<BYTE*>(m_hMapping.Data());
      m_pView = reinterpret_cast<SharedSectionHeader*>(view);
      // A new section is zero-filled by the platform.
      m_pView->formatSize = static_cast<uint16_t>(blobSize);
      m_pView->streamSize = streamSize;
      m_pView->streamCount = count;
      m_pView->ownerPresent = 1;
      m_pView->sectionFlags = SECTION_STOPPED;
      if (blobSize != 0) {
        std::memcpy(view + kSectionHeaderSize, m_pMediaType.get(), kMediaTypeRecordSize);
        if (m_pMediaType->cbFormat != 0) {
          std::memcpy(view + kSectionHeaderSize + kMediaTypeRecordSize, m_pMediaType->pbFormat,
                      m_pMediaType->cbFormat);
        }
      }
      m_llStreamSize = streamSize;
      m_nStreams = count;
      m_llSectionSize = static_cast<int64_t>(size);
      m_bCreator = 1;
      m_pFirstStream = view + kSectionHeaderSize + blobSize;
      section.Unlock();
      return BuildStreams();
    }
    section.Unlock();
    if ((flags & BRIDGE_OPEN_EXISTING) == 0) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    // The handle CreateOrOpen returned is the existing section's: keep it.
  } else {
    if ((flags & BRIDGE_OPEN_EXISTING) == 0) return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    const kb::platform::Win32Error err = m_hMapping.OpenExisting(name);
    if (err != ERROR_SUCCESS) return HRESULT_FROM_WIN32(err);
  }
  const kb::platform::Win32Error err = m_hMapping.Map();
  if (err != ERROR_SUCCESS) return HRESULT_FROM_WIN32(err);
  m_pView = static_cast<SharedSectionHeader*>(m_hMapping.Data());
  const HRESULT hr = AttachExisting(flags);
  if (FAILED(hr)) return hr;
  return BuildStreams();
}

HRESULT CSharedMemory::AttachExisting(BYTE flags) {
  using namespace kb::bridge;
  const uint64_t mapped = m_hMapping.MappedSize();
  if (mapped < kSectionHeaderSize) return BRIDGE_E_BAD_SECTION;
  SectionLock section(m_pMutex.get(), kOpenLockWaitMs);
  if (!section.Held()) return section.Failure();
  SharedSectionHeader h;
  std::memcpy(&h, m_pView, sizeof h);
  // Another process wrote these: they must describe blocks that lie inside our mapping.
  uint64_t size = 0;
  if (h.streamCount < 1 || h.streamCount > kMaxStreams || h.streamSize < 1 ||
      !SectionSize(h.streamSize, h.streamCount, h.formatSize, size) || size > mapped) {
    return BRIDGE_E_BAD_SECTION;
  }
  wchar_t name[kMaxObjectName];
  if (!FormatStreamMutexName(m_pszPrefixedName.c_str(), h.streamCount - 1, name, kMaxObjectName)) {
    return BRIDGE_E_NAME_TOO_LONG;
  }
  if ((flags & BRIDGE_OPEN_CLAIM_OWNER) != 0) {
    // With an owner present the endpoint stays attached as neither owner nor counted reader.
    if (m_pView->ownerPresent == 0) {
      m_pView->ownerPresent = 1;
      m_bCreator = 1;
    }
  } else {
    if ((h.readerCount >= 1 && h.multiReader == 0) || h.readerCount == UINT16_MAX) return E_ACCESSDENIED;
    m_pView->readerCount = static_cast<uint16_t>(h.readerCount + 1);
    m_bCountedReader = true;
  }
  m_llStreamSize = h.streamSize;
  m_nStreams = h.streamCount;
  m_llSectionSize = static_cast<int64_t>(size);
  BYTE* view = reinterpret_cast<BYTE*>(m_pView);
  m_pFirstStream = view + kSectionHeaderSize + h.formatSize;
  if (h.formatSize >= kMediaTypeRecordSize) {
    const HRESULT hr = LoadMediaType(view + kSectionHeaderSize, h.formatSize);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT CSharedMemory::LoadMediaType(const BYTE* blob, uint32_t blobSize) {
  using namespace kb::bridge;
  BridgeMediaType record;
  std::memcpy(&record, blob, kMediaTypeRecordSize);
  // The pointers are the writer's and mean nothing here.
  record.pUnk = nullptr;
  record.cbFormat = blobSize - static_cast<uint32_t>(kMediaTypeRecordSize);
  record.pbFormat = record.cbFormat != 0 ? const_cast<BYTE*>(blob + kMediaTypeRecordSize) : nullptr;
  MediaTypePtr copy(BridgeCreateMediaType(&record));
  if (!copy) return E_OUTOFMEMORY;
  m_pMediaType = std::move(copy);
  return S_OK;
}

HRESULT CSharedMemory::BuildStreams() {
  try {
    m_Streams.reserve(static_cast<size_t>(m_nStreams));
    const int64_t block = m_llStreamSize + static_cast<int64_t>(kb::bridge::kStreamHeaderSize);
    for (int32_t i = 0; i < m_nStreams; ++i) {
      m_Streams.push_back(std::make_unique<CSharedStream>(this, m_pFirstStream + i * block, block, i,
                                                          m_pszPrefixedName.c_str()));
    }
    m_HeldSeen.assign(static_cast<size_t>(m_nStreams), HoldSighting{});
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  // Any endpoint may commit: a writer attached beside a present owner too.
  SeedCommitTick();
  return S_OK;
}

void CSharedMemory::SeedCommitTick() {
  // A writer that joins a section continues after the stamps already in its blocks, so readers
  // that stay attached see its frames as newer; stamps far from the clock are a peer's noise.
  const uint32_t now = TickCount();
  uint32_t latest = now - 1;  // as if the last commit were just before now
  SectionLock section(m_pMutex.get(), kFrameLockWaitMs);
  if (section.Held()) {
    for (auto& s : m_Streams) {
      BlockFields f;
      if (ReadFields(*s, f) && TickAfter(f.tick, latest) && f.tick - now <= kStampLeadMs) latest = f.tick;
    }
  }
  m_dwLastCommitTick.store(latest, std::memory_order_relaxed);
}

uint32_t CSharedMemory::NextCommitTick() {
  const uint32_t now = TickCount();
  uint32_t prev = m_dwLastCommitTick.load(std::memory_order_relaxed);
  uint32_t next;
  do {
    next = TickAfter(now, prev) ? now : prev + 1;
    if (next == 0) next = 1;  // 0 marks a block that never held a frame
  } while (!m_dwLastCommitTick.compare_exchange_weak(prev, next, std::memory_order_relaxed));
  return next;
}

HRESULT CSharedMemory::AcquireReadStream(CSharedStream** out, int32_t mode) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (mode != ACQUIRE_WAIT && mode != ACQUIRE_NOWAIT) return E_INVALIDARG;
  for (;;) {
    {
      std::shared_lock<std::shared_mutex> state(m_csState);
      if (m_pView == nullptr) return E_UNEXPECTED;
      SectionLock section(m_pMutex.get(), kFrameLockWaitMs);
      if (section.Held()) {
        const uint32_t now = TickCount();
        if (!m_bReadStarted) {
          // Frames committed before the first call are never handed to this endpoint; one
          // committed within the same millisecond counts as after it.
          m_bReadStarted = true;
          m_dwLastReadTick = now - 1;
          m_dwLastReadNow = now;
        }
        // A frame is newer when its stamp lies after the last one taken and no further ahead than
        // the clock has moved since (plus the lead a writer's stamps may have): distances, not
        // plain values, so the order holds across the 32-bit wrap.
        const uint32_t lead = TickAfter(m_dwLastReadTick, m_dwLastReadNow) ? m_dwLastReadTick - m_dwLastReadNow : 0;
        const uint64_t window = static_cast<uint64_t>(now - m_dwLastReadNow) + lead + kStampLeadMs;
        CSharedStream* best = nullptr;
        uint32_t bestDistance = 0;
        uint32_t bestTick = 0;
        // The oldest unseen frame that another reader is copying while more reads are owed on it:
        // taking a newer one now would skip it for good.
        bool heldOlder = false;
        uint32_t heldDistance = 0;
        for (auto& s : m_Streams) {
          BlockFields f;
          if (!ReadFields(*s, f)) continue;
          const uint32_t distance = f.tick - m_dwLastReadTick;
          if (distance == 0 || distance > window) continue;
          if (f.state == STREAM_READING && f.dataLength > 0 && f.pending > 1 &&
              (!TickAfter(now, f.tick) || now - f.tick < kHeldFrameGraceMs)) {
            if (!heldOlder || distance < heldDistance) heldDistance = distance;
            heldOlder = true;
            continue;
          }
          if (!IsReady(f)) continue;
          if (best == nullptr || distance < bestDistance) {
            best = s.get();
            bestDistance = distance;
            bestTick = f.tick;
          }
        }
        if (heldOlder && best != nullptr && heldDistance < bestDistance) best = nullptr;
        if (best != nullptr && best->LockBlock()) {
          BYTE* h = best->Header();
          const bool stillIdle = Load<int32_t>(h, KB_STREAM_FIELD(streamState)) == STREAM_IDLE;
          const uint32_t heldTick = Load<uint32_t>(h, KB_STREAM_FIELD(tickCount));
          if (stillIdle) Store<int32_t>(h, KB_STREAM_FIELD(streamState), STREAM_READING);
          best->UnlockBlock();
          if (stillIdle) {
            m_dwLastReadTick = bestTick;
            m_dwLastReadNow = now;
            best->HandOut(STREAM_READING, heldTick);
            *out = best;
            return S_OK;
          }
        }
      }
    }
    if (mode == ACQUIRE_NOWAIT) return E_PENDING;
    if (m_evWake.Wait(kPassWaitMs)) return E_PENDING;
  }
}

HRESULT CSharedMemory::AcquireWriteStream(CSharedStream** out, int32_t mode) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (mode != ACQUIRE_WAIT && mode != ACQUIRE_NOWAIT && mode != ACQUIRE_OVERWRITE) return E_INVALIDARG;
  int passes = 0;
  for (;;) {
    {
      std::shared_lock<std::shared_mutex> state(m_csState);
      if (m_pView == nullptr) return E_UNEXPECTED;
      SectionLock section(m_pMutex.get(), kFrameLockWaitMs);
      if (section.Held()) {
        m_pView->sectionFlags = 0;
        const uint16_t readers = m_pView->readerCount;
        const bool multi = m_pView->multiReader != 0;
        const bool thirdPass = mode == ACQUIRE_OVERWRITE && passes == 2;
        const uint32_t now = TickCount();
        CSharedStream* freeBest = nullptr;
        uint32_t freeTick = 0;
        CSharedStream* oldBest = nullptr;
        uint32_t oldTick = 0;
        // A block whose mutex cannot be taken is passed over. One that a reader or writer holds
        // may be in the middle of a copy: only the third pass takes it, and only once it has
        // stayed held, unchanged, for the grace.
        for (size_t i = 0; i < m_Streams.size(); ++i) {
          CSharedStream& s = *m_Streams[i];
          BlockFields f;
          const bool read = ReadFields(s, f);
          const bool stale = NoteHold(m_HeldSeen[i], read ? &f : nullptr, s.RefCount() > 0, now);
          if (!read) continue;
          if (FreeForWriter(f)) {
            if (freeBest == nullptr || TickAfter(freeTick, f.tick)) {
              freeBest = &s;
              freeTick = f.tick;
            }
          } else if (mode == ACQUIRE_OVERWRITE && (IsReady(f) || (thirdPass && stale))) {
            if (oldBest == nullptr || TickAfter(oldTick, f.tick)) {
              oldBest = &s;
              oldTick = f.tick;
            }
          }
        }
        CSharedStream* chosen = freeBest != nullptr ? freeBest : oldBest;
        if (chosen != nullptr && chosen->LockBlock()) {
          BYTE* h = chosen->Header();
          const BlockFields f = LoadFields(h);
          HoldSighting& seen = m_HeldSeen[static_cast<size_t>(chosen->Index())];
          const bool idle = f.state == STREAM_IDLE;
          // Still the very hold we saw go stale, not a new one.
          const bool takeOver = !idle && SameHold(seen, f);
          uint32_t tick = f.tick;
          if (takeOver) {
            // A new stamp: the old holder's late Release sees that the block changed hands.
            tick = NextCommitTick();
            if (tick == f.tick) tick = NextCommitTick();
            Store<uint32_t>(h, KB_STREAM_FIELD(tickCount), tick);
            seen.seen = false;
          }
          if (idle || takeOver) {
            // The old frame goes with the take: a commit without a Write publishes nothing.
            Store<int64_t>(h, KB_STREAM_FIELD(dataLength), 0);
            Store<uint16_t>(h, KB_STREAM_FIELD(pendingReads), multi ? readers : uint16_t{1});
            Store<int32_t>(h, KB_STREAM_FIELD(streamState), STREAM_WRITING);
          }
          chosen->UnlockBlock();
          if (idle || takeOver) {
            chosen->HandOut(STREAM_WRITING, tick);
            *out = chosen;
            return S_OK;
          }
        }
      }
      // A pass that could not have the section mutex counts too: a peer that keeps it costs this
      // frame, never the caller's thread.
      ++passes;
    }
    if (mode == ACQUIRE_NOWAIT) return E_PENDING;
    // The third pass found nothing it may take: drop this frame rather than tear one.
    if (mode == ACQUIRE_OVERWRITE && passes >= 3) return E_PENDING;
    if (m_evWake.Wait(kPassWaitMs)) {
      m_evWake.Reset();
      return E_PENDING;
    }
  }
}

BOOL CSharedMemory::IsOpen() {
  std::shared_lock<std::shared_mutex> state(m_csState);
  return m_hMapping.IsOpen() ? TRUE : FALSE;
}

BOOL CSharedMemory::HasReadableStream() {
  std::shared_lock<std::shared_mutex> state(m_csState);
  return UnderSection(m_pView, m_pMutex.get(), FALSE, [this]() -> BOOL {
    for (auto& s : m_Streams) {
      BlockFields f;
      if (ReadFields(*s, f) && IsReady(f)) return TRUE;
    }
    return FALSE;
  });
}

BOOL CSharedMemory::HasFreeStream() {
  std::shared_lock<std::shared_mutex> state(m_csState);
  return UnderSection(m_pView, m_pMutex.get(), FALSE, [this]() -> BOOL {
    for (auto& s : m_Streams) {
      BlockFields f;
      if (!ReadFields(*s, f) || IsFree(f)) return TRUE;
    }
    return FALSE;
  });
}

int32_t CSharedMemory::GetStreamCount() {
  std::shared_lock<std::shared_mutex> state(m_csState);
  return m_nStreams;
}

int64_t CSharedMemory::GetStreamSize() {
  std::shared_lock<std::shared_mutex> state(m_csState);
  return m_llStreamSize;
}

HRESULT CSharedMemory::DiscardUnread() {
  std::shared_lock<std::shared_mutex> state(m_csState);
  return UnderSection(m_pView, m_pMutex.get(), S_OK, [this]() -> HRESULT {
    for (auto& s : m_Streams) {
      BlockFields f;
      if (ReadFields(*s, f) && IsReady(f)) (void)s->Clear();  // cannot fail: 0 is always in range
    }
    return S_OK;
  });
}

BOOL CSharedMemory::IsCreator() {
  std::shared_lock<std::shared_mutex> state(m_csState);
  return m_bCreator ? TRUE : FALSE;
}

BOOL CSharedMemory::IsOwnerPresent() {
  std::shared_lock<std::shared_mutex> state(m_csState);
  if (m_bCreator) return TRUE;
  return UnderSection(m_pView, m_pMutex.get(), FALSE,
                      [this]() -> BOOL { return m_pView->ownerPresent != 0 ? TRUE : FALSE; });
}

uint16_t CSharedMemory::GetReaderCount() {
  std::shared_lock<std::shared_mutex> state(m_csState);
  return UnderSection(m_pView, m_pMutex.get(), uint16_t{0}, [this]() -> uint16_t { return m_pView->readerCount; });
}

HRESULT CSharedMemory::SetMediaType(const BridgeMediaType* mt) {
  std::unique_lock<std::shared_mutex> state(m_csState);
  if (m_hMapping.IsOpen()) return BRIDGE_E_ALREADY_CONNECTED;
  if (mt == nullptr) {
    m_pMediaType.reset();
    return S_OK;
  }
  // formatSize is 16 bits: a longer format block could not be published whole.
  if (mt->cbFormat > kb::bridge::kMaxFormatBlock) return E_INVALIDARG;
  if (mt->cbFormat != 0 && mt->pbFormat == nullptr) return E_INVALIDARG;
  MediaTypePtr copy(BridgeCreateMediaType(mt));
  if (!copy) return E_OUTOFMEMORY;
  m_pMediaType = std::move(copy);
  return S_OK;
}

HRESULT CSharedMemory::GetMediaType(BridgeMediaType** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  std::shared_lock<std::shared_mutex> state(m_csState);
  if (!m_pMediaType) return BRIDGE_E_NO_TYPES;
  *out = BridgeCreateMediaType(m_pMediaType.get());
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

BOOL CSharedMemory::IsStopped() {
  std::shared_lock<std::shared_mutex> state(m_csState);
  return UnderSection(m_pView, m_pMutex.get(), FALSE,
                      [this]() -> BOOL { return (m_pView->sectionFlags & SECTION_STOPPED) != 0 ? TRUE : FALSE; });
}

HRESULT CSharedMemory::SignalStop() {
  std::shared_lock<std::shared_mutex> state(m_csState);
  if (m_pView == nullptr) return S_OK;
  m_evWake.Set();
  SectionLock section(m_pMutex.get(), kFrameLockWaitMs);
  if (section.Held()) m_pView->sectionFlags = SECTION_STOPPED;
  return S_OK;
}

HRESULT CSharedMemory::ClearStop() {
  std::shared_lock<std::shared_mutex> state(m_csState);
  if (m_pView == nullptr) return S_OK;
  m_evWake.Reset();
  SectionLock section(m_pMutex.get(), kFrameLockWaitMs);
  if (section.Held()) m_pView->sectionFlags = 0;
  return S_OK;
}

BOOL CSharedMemory::GetMultiReader() {
  std::shared_lock<std::shared_mutex> state(m_csState);
  return UnderSection(m_pView, m_pMutex.get(), FALSE,
                      [this]() -> BOOL { return m_pView->multiReader != 0 ? TRUE : FALSE; });
}

HRESULT CSharedMemory::SetMultiReader(BOOL value) {
  std::shared_lock<std::shared_mutex> state(m_csState);
  return UnderSection(m_pView, m_pMutex.get(), S_OK, [this, value]() -> HRESULT {
    m_pView->multiReader = value;
    for (auto& s : m_Streams) {
      if (!s->LockBlock()) continue;
      Store<uint16_t>(s->Header(), KB_STREAM_FIELD(pendingReads), 1);
      s->UnlockBlock();
    }
    return S_OK;
  });
}

HRESULT CSharedMemory::Close() {
  bool open;
  {
    std::shared_lock<std::shared_mutex> state(m_csState);
    open = m_hMapping.IsOpen();
  }
  if (open) {
    // Acquires waiting in other threads of this process see the event and leave.
    m_evWake.Set();
    SleepMs(kPassWaitMs);
  }
  std::unique_lock<std::shared_mutex> state(m_csState);
  TearDownLocked();
  return S_OK;
}

void CSharedMemory::TearDownLocked() {
  TeardownWaits waits;
  if (m_pView != nullptr) {
    SectionLock section(m_pMutex.get(), waits);
    if (section.Held()) {
      if (m_bCreator) {
        m_pView->sectionFlags = SECTION_STOPPED;
        m_pView->ownerPresent = 0;
      } else if (m_bCountedReader && m_pView->readerCount > 0) {
        m_pView->readerCount = static_cast<uint16_t>(m_pView->readerCount - 1);
      }
    }
  }
  // A section or block mutex that cannot be taken (its holder died, or a live peer keeps it) does
  // not stop the teardown: after a few tries each step goes on without it and leaves the shared
  // fields it guards alone.
  while (!m_Streams.empty()) {
    SectionLock section(m_pMutex.get(), waits);
    std::unique_ptr<CSharedStream> stream = std::move(m_Streams.front());
    m_Streams.erase(m_Streams.begin());
    if (m_bCountedReader && waits.Take([&stream](uint32_t ms) { return stream->LockBlockWithin(ms) != FALSE; })) {
      Store<uint16_t>(stream->Header(), KB_STREAM_FIELD(pendingReads), 0);
      stream->UnlockBlock();
    }
    stream->WaitUntilReleased();
  }
  m_evWake.Reset();
  m_llStreamSize = 0;
  m_nStreams = 0;
  m_llSectionSize = 0;
  m_pView = nullptr;
  m_pFirstStream = nullptr;
  m_hMapping.Close();
  m_pMutex.reset();
  m_pszPrefixedName.clear();
  m_dwLastReadTick = 0;
  m_dwLastReadNow = 0;
  m_bReadStarted = false;
  m_bCreator = 0;
  m_bCountedReader = false;
  m_HeldSeen.clear();
  m_dwLastCommitTick.store(0, std::memory_order_relaxed);
}
