#include "kb/bridge/shared_memory.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "header_fields.h"
#include "lock_tries.h"
#include "mutex_guard.h"
#include "peer_registry.h"

using kb::bridge::TickAfter;
using kb::bridge::detail::Load;
using kb::bridge::detail::Store;
using kb::platform::TickCount;

namespace {

constexpr uint32_t BRIDGE_PASS_WAIT_MS = 10;
constexpr uint32_t BRIDGE_REAP_INTERVAL_MS = 250;
// The look without mutexes covers sections of up to this many blocks (ours have 3).
constexpr size_t BRIDGE_PEEK_BLOCKS = 16;
// A section holding more blocks than this is refused: each block costs a named mutex.
constexpr int32_t BRIDGE_MAX_STREAMS = 1024;
using kb::bridge::BlockFields;
using kb::bridge::BlockView;
using kb::bridge::LoadBlockFields;
using kb::bridge::detail::FRAME_LOCK_WAIT_MS;
using kb::bridge::detail::OPEN_LOCK_WAIT_MS;
using kb::bridge::detail::MutexGuard;
using kb::bridge::detail::TeardownWaits;

// The block's fields, read under its mutex; false when the mutex cannot be had.
bool ReadFields(CSharedStream& s, BlockFields& f) {
  MutexGuard block(s.BlockMutex(), FRAME_LOCK_WAIT_MS);
  if (!block) return false;
  f = LoadBlockFields(s.Header());
  return true;
}

// What read returns, computed with the section mutex held; fallback when no view is mapped or the
// mutex cannot be had. The caller holds the state lock.
template <typename T, typename Read>
T UnderSection(const SharedSectionHeader* view, CAMMutex* mutex, T fallback, Read read) {
  if (view == nullptr) return fallback;
  MutexGuard section(mutex, FRAME_LOCK_WAIT_MS);
  if (!section) return fallback;
  return read();
}

}  // namespace

class CSharedMemory::WaiterScope {
 public:
  explicit WaiterScope(CSharedMemory& ep) : m_ep(ep) {
    kb::platform::MutexLock lock(m_ep.m_csWaiters);
    ++m_ep.m_nWaiters;
  }
  ~WaiterScope() {
    kb::platform::MutexLock lock(m_ep.m_csWaiters);
    if (--m_ep.m_nWaiters == 0) m_ep.m_cvWaiters.notify_all();
  }
  WaiterScope(const WaiterScope&) = delete;
  WaiterScope& operator=(const WaiterScope&) = delete;

 private:
  CSharedMemory& m_ep;
};

void CSharedMemory::WaitForNoWaiters() {
  kb::platform::MutexLock lock(m_csWaiters);
  while (m_nWaiters != 0) lock.Wait(m_cvWaiters);
}

CSharedMemory::CSharedMemory()
    : m_evWake(kb::platform::Event::ResetMode::Manual, false),
      m_pPeers(std::make_unique<kb::bridge::detail::PeerRegistry>()) {}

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
  wchar_t buffer[MAX_OBJECT_NAME];
  if (!FormatPrefixedName(name, buffer, MAX_OBJECT_NAME)) return BRIDGE_E_NAME_TOO_LONG;
  m_pszPrefixedName = buffer;
  if (!FormatSectionMutexName(m_pszPrefixedName.c_str(), buffer, MAX_OBJECT_NAME)) return BRIDGE_E_NAME_TOO_LONG;
  const bool create = streamSize > 0 && (flags & BRIDGE_OPEN_CREATE) != 0;
  // A reader that finds no section makes no mutex: a camera without a writer tries every poll.
  if (create) m_pMutex = std::make_unique<CAMMutex>(buffer);

  if (create) {
    const int32_t count = streamCount > 1 ? streamCount : 1;
    if (count > BRIDGE_MAX_STREAMS) return E_INVALIDARG;
    const uint32_t blobSize = m_pMediaType ? static_cast<uint32_t>(MEDIA_TYPE_RECORD_SIZE + m_pMediaType->cbFormat) : 0;
    uint64_t size = 0;
    if (!SectionSize(streamSize, count, blobSize, size)) return E_INVALIDARG;
    if (!FormatStreamMutexName(m_pszPrefixedName.c_str(), count - 1, buffer, MAX_OBJECT_NAME)) {
      return BRIDGE_E_NAME_TOO_LONG;
    }
    // Held from before the mapping exists until its headers are complete: a reader that finds the
    // name waits for them instead of adopting a half-written section.
    MutexGuard section(m_pMutex.get(), OPEN_LOCK_WAIT_MS);
    if (!section) return section.Failure();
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
        std::memcpy(view + SECTION_HEADER_SIZE, m_pMediaType.get(), MEDIA_TYPE_RECORD_SIZE);
        if (m_pMediaType->cbFormat != 0) {
          std::memcpy(view + SECTION_HEADER_SIZE + MEDIA_TYPE_RECORD_SIZE, m_pMediaType->pbFormat,
                      m_pMediaType->cbFormat);
        }
      }
      m_llStreamSize = streamSize;
      m_nStreams = count;
      m_llSectionSize = static_cast<int64_t>(size);
      m_bCreator = 1;
      m_pFirstStream = view + SECTION_HEADER_SIZE + blobSize;
      OpenPeers();
      m_pPeers->RegisterWriter();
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
    m_pMutex = std::make_unique<CAMMutex>(buffer);
  }
  const kb::platform::Win32Error err = m_hMapping.Map();
  if (err != ERROR_SUCCESS) return HRESULT_FROM_WIN32(err);
  m_pView = static_cast<SharedSectionHeader*>(m_hMapping.Data());
  HRESULT hr = AttachExisting(flags);
  if (FAILED(hr)) return hr;
  hr = BuildStreams();
  if (FAILED(hr)) return hr;
  if (m_nDeadReadersToForget > 0) {
    MutexGuard section(m_pMutex.get(), FRAME_LOCK_WAIT_MS);
    if (section) ForgetOwedReads();
  }
  return S_OK;
}

HRESULT CSharedMemory::AttachExisting(BYTE flags) {
  using namespace kb::bridge;
  const uint64_t mapped = m_hMapping.MappedSize();
  if (mapped < SECTION_HEADER_SIZE) return BRIDGE_E_BAD_SECTION;
  MutexGuard section(m_pMutex.get(), OPEN_LOCK_WAIT_MS);
  if (!section) return section.Failure();
  SharedSectionHeader h;
  std::memcpy(&h, m_pView, sizeof h);
  // Another process wrote these: they must describe blocks that lie inside our mapping.
  uint64_t size = 0;
  if (h.streamCount < 1 || h.streamCount > BRIDGE_MAX_STREAMS || h.streamSize < 1 ||
      !SectionSize(h.streamSize, h.streamCount, h.formatSize, size) || size > mapped) {
    return BRIDGE_E_BAD_SECTION;
  }
  wchar_t name[MAX_OBJECT_NAME];
  if (!FormatStreamMutexName(m_pszPrefixedName.c_str(), h.streamCount - 1, name, MAX_OBJECT_NAME)) {
    return BRIDGE_E_NAME_TOO_LONG;
  }
  // Owners and readers of ours that died are detached first, as their Close would have: a new
  // writer may then claim the section and a new reader take the place of a dead one.
  OpenPeers();
  m_nDeadReadersToForget = ReapDeadPeers();
  if ((flags & BRIDGE_OPEN_CLAIM_OWNER) != 0) {
    // With an owner present the endpoint stays attached as neither owner nor counted reader.
    if (m_pView->ownerPresent == 0) {
      m_pView->ownerPresent = 1;
      m_bCreator = 1;
      m_pPeers->RegisterWriter();
    }
  } else {
    const uint16_t readers = m_pView->readerCount;
    if ((readers >= 1 && m_pView->multiReader == 0) || readers == UINT16_MAX) return E_ACCESSDENIED;
    m_pView->readerCount = static_cast<uint16_t>(readers + 1);
    m_bCountedReader = true;
    m_pPeers->RegisterReader();
  }
  m_llStreamSize = h.streamSize;
  m_nStreams = h.streamCount;
  m_llSectionSize = static_cast<int64_t>(size);
  BYTE* view = reinterpret_cast<BYTE*>(m_pView);
  m_pFirstStream = view + SECTION_HEADER_SIZE + h.formatSize;
  if (h.formatSize >= MEDIA_TYPE_RECORD_SIZE) {
    const HRESULT hr = LoadMediaType(view + SECTION_HEADER_SIZE, h.formatSize);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT CSharedMemory::LoadMediaType(const BYTE* blob, uint32_t blobSize) {
  using namespace kb::bridge;
  BridgeMediaType record;
  std::memcpy(&record, blob, MEDIA_TYPE_RECORD_SIZE);
  // The pointers are the writer's and mean nothing here.
  record.pUnk = nullptr;
  record.cbFormat = blobSize - static_cast<uint32_t>(MEDIA_TYPE_RECORD_SIZE);
  record.pbFormat = record.cbFormat != 0 ? const_cast<BYTE*>(blob + MEDIA_TYPE_RECORD_SIZE) : nullptr;
  MediaTypePtr copy(BridgeCreateMediaType(&record));
  if (!copy) return E_OUTOFMEMORY;
  m_pMediaType = std::move(copy);
  return S_OK;
}

void CSharedMemory::OpenPeers() {
  if (!m_pPeers->IsOpen()) (void)m_pPeers->Open(m_pszPrefixedName);  // without them: as before
  m_dwLastReap.store(TickCount());
}

int CSharedMemory::ReapDeadPeers() {
  const kb::bridge::detail::PeerRegistry::Dead dead = m_pPeers->ReapDead();
  if (dead.writer && !m_bCreator && m_pView->ownerPresent != 0) {
    // The owner's process has gone without its Close: its readers see it stop and leave.
    m_pView->sectionFlags = SECTION_STOPPED;
    m_pView->ownerPresent = 0;
  }
  for (int i = 0; i < dead.readers && m_pView->readerCount > 0; ++i) {
    m_pView->readerCount = static_cast<uint16_t>(m_pView->readerCount - 1);
  }
  return dead.readers;
}

void CSharedMemory::ForgetOwedReads() {
  // A reader's Close owes no read on any block any more; for a dead one that is what frees them.
  for (auto& s : m_Streams) {
    MutexGuard block(s->BlockMutex(), FRAME_LOCK_WAIT_MS);
    if (block) Store<uint16_t>(s->Header(), KB_STREAM_FIELD(pendingReads), 0);
  }
  m_nDeadReadersToForget = 0;
}

void CSharedMemory::ReapNowAndThen(bool writer) {
  if (!m_pPeers->IsOpen()) return;
  if (writer && m_pPeers->ReadersChanged()) m_pPeers->RefreshWakeTargets();
  const uint32_t now = TickCount();
  if (now - m_dwLastReap.load() < BRIDGE_REAP_INTERVAL_MS) return;
  m_dwLastReap.store(now);
  if (ReapDeadPeers() > 0) ForgetOwedReads();
  if (writer) m_pPeers->RefreshWakeTargets();
}

HRESULT CSharedMemory::BuildStreams() {
  try {
    m_Streams.reserve(static_cast<size_t>(m_nStreams));
    const int64_t block = m_llStreamSize + static_cast<int64_t>(kb::bridge::STREAM_HEADER_SIZE);
    for (int32_t i = 0; i < m_nStreams; ++i) {
      m_Streams.push_back(std::make_unique<CSharedStream>(m_CommitClock, m_pPeers.get(), m_pFirstStream + i * block,
                                                          block, i, m_pszPrefixedName.c_str()));
    }
    m_Views.assign(static_cast<size_t>(m_nStreams), BlockView{});
    m_WriteChoice.Reset(static_cast<size_t>(m_nStreams));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  // Any endpoint may commit: a writer attached beside a present owner too.
  SeedCommitClock();
  {
    MutexGuard section(m_pMutex.get(), FRAME_LOCK_WAIT_MS);
    if (section) m_pPeers->RefreshWakeTargets();
  }
  return S_OK;
}

void CSharedMemory::SeedCommitClock() {
  // A writer that joins a section continues after the stamps already in its blocks, so readers
  // that stay attached see its frames as newer.
  const uint32_t now = TickCount();
  std::vector<uint32_t> stamps;
  {
    MutexGuard section(m_pMutex.get(), FRAME_LOCK_WAIT_MS);
    if (section) {
      ViewBlocks(m_Views);
      for (const BlockView& v : m_Views) {
        if (v.readable) stamps.push_back(v.fields.tick);
      }
    }
  }
  m_CommitClock.Seed(now, stamps.data(), stamps.size());
}

int CSharedMemory::PeekForFrame(uint32_t now, bool* peerCopying) {
  *peerCopying = false;
  // The locked pass starts the cursor, reaps dead peers on its interval, and covers what the
  // array here cannot.
  if (m_Streams.size() > BRIDGE_PEEK_BLOCKS || now - m_dwLastReap.load() >= BRIDGE_REAP_INTERVAL_MS) {
    return PEEK_UNKNOWN;
  }
  kb::bridge::ReaderCursor probe;
  {
    kb::platform::MutexLock cursor(m_csCursor);
    if (!m_ReadCursor.Started()) return PEEK_UNKNOWN;
    probe = m_ReadCursor;
  }
  // Fields caught mid-change read as nothing new or as a candidate: the first is seen at the next
  // look (a commit signals after its fields are final), the second is settled under the mutexes.
  BlockView views[BRIDGE_PEEK_BLOCKS];
  PeekBlocks(views, m_Streams.size());
  const kb::bridge::ReaderCursor::Choice choice = probe.Pick(views, m_Streams.size(), now);
  *peerCopying = choice.peerCopying;
  return choice.index >= 0 ? choice.index : PEEK_NOTHING;
}

void CSharedMemory::PeekBlocks(BlockView* views, size_t count) {
  std::atomic_thread_fence(std::memory_order_acquire);
  for (size_t i = 0; i < m_Streams.size() && i < count; ++i) {
    views[i].readable = true;
    views[i].heldHere = m_Streams[i]->RefCount() > 0;
    views[i].fields = kb::bridge::LoadBlockFields(m_Streams[i]->Header());
  }
}

void CSharedMemory::ViewBlocks(std::vector<BlockView>& views) {
  for (size_t i = 0; i < m_Streams.size() && i < views.size(); ++i) {
    CSharedStream& s = *m_Streams[i];
    views[i].readable = ReadFields(s, views[i].fields);
    views[i].heldHere = s.RefCount() > 0;
  }
}

namespace {
// out gives back what it held, then owns what the acquire hands out.
template <typename Acquire>
HRESULT AcquireInto(HeldStream& out, Acquire acquire) {
  out.Release();
  CSharedStream* s = nullptr;
  const HRESULT hr = acquire(&s);
  if (SUCCEEDED(hr)) out = HeldStream(s);
  return hr;
}
}  // namespace

HRESULT CSharedMemory::AcquireReadStream(HeldStream& out, int32_t mode) {
  return AcquireInto(out, [this, mode](CSharedStream** s) { return AcquireReadStream(s, mode); });
}

HRESULT CSharedMemory::AcquireWriteStream(HeldStream& out, int32_t mode) {
  return AcquireInto(out, [this, mode](CSharedStream** s) { return AcquireWriteStream(s, mode); });
}

HRESULT CSharedMemory::AcquireReadStream(CSharedStream** out, int32_t mode) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (mode != ACQUIRE_WAIT && mode != ACQUIRE_NOWAIT) return E_INVALIDARG;
  WaiterScope waiting(*this);
  for (;;) {
    {
      std::shared_lock<std::shared_mutex> state(m_csState);
      if (m_pView == nullptr) return E_UNEXPECTED;
      bool peerCopying = false;
      const int forecast = PeekForFrame(TickCount(), &peerCopying);
      if (forecast == PEEK_NOTHING) {
        m_bPeerHoldsUnread.store(peerCopying, std::memory_order_relaxed);
        if (mode == ACQUIRE_NOWAIT) return E_PENDING;
        m_nWaitsBegun.fetch_add(1);
        state.unlock();
        if (m_evWake.Wait(BRIDGE_PASS_WAIT_MS)) return E_PENDING;
        continue;
      }
      // The block the look foresees is locked with the section mutex in one wait (the order of
      // the two kept as held); should the pass pick another, that one is let go first.
      MutexGuard section;
      MutexGuard foreseen;
      if (forecast >= 0) {
        MutexGuard::LockPair(m_pMutex.get(), m_Streams[static_cast<size_t>(forecast)]->BlockMutex(),
                             FRAME_LOCK_WAIT_MS, section, foreseen);
      }
      if (!section) section = MutexGuard(m_pMutex.get(), FRAME_LOCK_WAIT_MS);
      if (section) {
        const uint32_t now = TickCount();
        // Without the blocks' mutexes (a call into the system each, under Wine): the take below
        // checks the chosen block again under its own.
        PeekBlocks(m_Views.data(), m_Views.size());
        kb::platform::MutexLock cursor(m_csCursor);
        const kb::bridge::ReaderCursor::Choice choice = m_ReadCursor.Pick(m_Views.data(), m_Views.size(), now);
        m_bPeerHoldsUnread.store(choice.peerCopying, std::memory_order_relaxed);
        if (choice.index >= 0) {
          CSharedStream& s = *m_Streams[static_cast<size_t>(choice.index)];
          uint32_t heldTick = 0;
          int64_t length = -1;
          int32_t owed = 0;
          bool taken = false;
          {
            if (choice.index != forecast) foreseen.Unlock();
            MutexGuard block =
                foreseen ? std::move(foreseen) : MutexGuard(s.BlockMutex(), FRAME_LOCK_WAIT_MS);
            taken = block && m_ReadCursor.Take(s.Header(), choice, now, heldTick);
            if (taken) {
              length = Load<int64_t>(s.Header(), KB_STREAM_FIELD(dataLength));
              owed = Load<uint16_t>(s.Header(), KB_STREAM_FIELD(pendingReads));
            }
          }
          if (taken) {
            s.HandOut(STREAM_READING, heldTick, length, owed);
            *out = &s;
            return S_OK;
          }
        }
        // Nothing new: is the writer still alive?
        foreseen.Unlock();
        ReapNowAndThen(false);
      }
    }
    if (mode == ACQUIRE_NOWAIT) return E_PENDING;
    m_nWaitsBegun.fetch_add(1);
    if (m_evWake.Wait(BRIDGE_PASS_WAIT_MS)) return E_PENDING;
  }
}

HRESULT CSharedMemory::AcquireWriteStream(CSharedStream** out, int32_t mode) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (mode != ACQUIRE_WAIT && mode != ACQUIRE_NOWAIT && mode != ACQUIRE_OVERWRITE) return E_INVALIDARG;
  using Mode = kb::bridge::WriterBlockChoice::Mode;
  const Mode choiceMode = mode == ACQUIRE_OVERWRITE ? Mode::Overwrite : Mode::FreeOnly;
  WaiterScope waiting(*this);
  int passes = 0;
  for (;;) {
    {
      std::shared_lock<std::shared_mutex> state(m_csState);
      if (m_pView == nullptr) return E_UNEXPECTED;
      MutexGuard section(m_pMutex.get(), FRAME_LOCK_WAIT_MS);
      if (section) {
        m_pView->sectionFlags = 0;
        ReapNowAndThen(true);
        const uint16_t readers = m_pView->readerCount;
        const bool multi = m_pView->multiReader != 0;
        const uint32_t now = TickCount();
        // A block whose mutex cannot be taken is passed over. One that a reader or writer holds
        // may be in the middle of a copy: only the third pass takes it, and only once it has
        // stayed held, unchanged, for the grace.
        ViewBlocks(m_Views);
        const int chosen = m_WriteChoice.Pick(m_Views.data(), m_Views.size(), choiceMode,
                                              mode == ACQUIRE_OVERWRITE && passes == 2, now);
        if (chosen >= 0) {
          CSharedStream& s = *m_Streams[static_cast<size_t>(chosen)];
          uint32_t tick = 0;
          bool taken = false;
          {
            MutexGuard block(s.BlockMutex(), FRAME_LOCK_WAIT_MS);
            taken = block && m_WriteChoice.Take(s.Header(), static_cast<size_t>(chosen), multi ? readers : uint16_t{1},
                                                m_CommitClock, now, tick);
          }
          if (taken) {
            s.HandOut(STREAM_WRITING, tick);
            *out = &s;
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
    m_nWaitsBegun.fetch_add(1);
    if (m_evWake.Wait(BRIDGE_PASS_WAIT_MS)) {
      m_evWake.Reset();
      return E_PENDING;
    }
  }
}

uint32_t CSharedMemory::GetWaitsBegun() const { return m_nWaitsBegun.load(); }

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
  if (mt->cbFormat > kb::bridge::MAX_FORMAT_BLOCK) return E_INVALIDARG;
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

BOOL CSharedMemory::HasWriterLeft() {
  {
    std::shared_lock<std::shared_mutex> state(m_csState);
    if (m_pView == nullptr || m_bCreator) return FALSE;
    std::atomic_thread_fence(std::memory_order_acquire);
    SharedSectionHeader h;
    std::memcpy(&h, m_pView, sizeof h);
    if ((h.sectionFlags & SECTION_STOPPED) == 0 || h.ownerPresent != 0) return FALSE;
  }
  return IsStopped() && !IsOwnerPresent() ? TRUE : FALSE;
}

HRESULT CSharedMemory::SignalStop() {
  std::shared_lock<std::shared_mutex> state(m_csState);
  if (m_pView == nullptr) return S_OK;
  m_evWake.Set();
  MutexGuard section(m_pMutex.get(), FRAME_LOCK_WAIT_MS);
  if (section) m_pView->sectionFlags = SECTION_STOPPED;
  return S_OK;
}

HRESULT CSharedMemory::ClearStop() {
  std::shared_lock<std::shared_mutex> state(m_csState);
  if (m_pView == nullptr) return S_OK;
  m_evWake.Reset();
  MutexGuard section(m_pMutex.get(), FRAME_LOCK_WAIT_MS);
  if (section) m_pView->sectionFlags = 0;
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
      MutexGuard block(s->BlockMutex(), FRAME_LOCK_WAIT_MS);
      if (block) Store<uint16_t>(s->Header(), KB_STREAM_FIELD(pendingReads), 1);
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
    // Acquires waiting in other threads of this process see the event and leave; with none
    // waiting, the teardown goes on at once.
    m_evWake.Set();
    m_pPeers->WakeOwnWaiter();
    WaitForNoWaiters();
  }
  std::unique_lock<std::shared_mutex> state(m_csState);
  TearDownLocked();
  return S_OK;
}

void CSharedMemory::TearDownLocked() {
  TeardownWaits waits;
  if (m_pView != nullptr) {
    MutexGuard section(m_pMutex.get(), waits);
    m_pPeers->Close(section.Held());
    if (section) {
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
    MutexGuard section(m_pMutex.get(), waits);
    std::unique_ptr<CSharedStream> stream = std::move(m_Streams.front());
    m_Streams.erase(m_Streams.begin());
    if (m_bCountedReader) {
      MutexGuard block(stream->BlockMutex(), waits);
      if (block) Store<uint16_t>(stream->Header(), KB_STREAM_FIELD(pendingReads), 0);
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
  {
    kb::platform::MutexLock cursor(m_csCursor);
    m_ReadCursor.Reset();
  }
  m_bPeerHoldsUnread.store(false, std::memory_order_relaxed);
  m_bCreator = 0;
  m_bCountedReader = false;
  m_Views.clear();
  m_WriteChoice.Reset(0);
  m_pPeers->Close(false);  // an open that failed before it mapped the view
  m_nDeadReadersToForget = 0;
  m_CommitClock.Reset();
}

HRESULT CSharedMemory::WaitForCommit(uint32_t timeoutMs) {
  WaiterScope waiting(*this);
  bool canWait;
  {
    std::shared_lock<std::shared_mutex> state(m_csState);
    if (m_pView == nullptr) return E_UNEXPECTED;
    if (!m_pPeers->HasWakeEvent() && m_pPeers->IsRecordedReader()) {
      // The first wait: the wake event is made now, so readers that never wait cost writers nothing.
      MutexGuard section(m_pMutex.get(), FRAME_LOCK_WAIT_MS);
      if (section) (void)m_pPeers->MakeWakeEvent();
    }
    canWait = m_pPeers->HasWakeEvent();
  }
  if (m_evWake.Wait(0)) return E_PENDING;
  if (!canWait) return m_evWake.Wait(CommitWaitMs(timeoutMs)) ? E_PENDING : S_FALSE;
  return AwaitCommit(nullptr, timeoutMs);
}

uint32_t CSharedMemory::CommitWaitMs(uint32_t timeoutMs) const {
  // The last look found a frame of ours in another reader's hands: it is readable within a copy's
  // time, and no commit signals that. A caller that acquires after each wait then takes it.
  return m_bPeerHoldsUnread.load(std::memory_order_relaxed) ? std::min<uint32_t>(timeoutMs, 1) : timeoutMs;
}

HRESULT CSharedMemory::AwaitCommit(CAMMutex* heldBlock, uint32_t timeoutMs) {
  timeoutMs = CommitWaitMs(timeoutMs);
  const bool signalled = heldBlock != nullptr ? m_pPeers->UnlockAndWaitCommit(*heldBlock, timeoutMs)
                                              : m_pPeers->WaitCommit(timeoutMs);
  if (m_evWake.Wait(0)) return E_PENDING;
  return signalled ? S_OK : S_FALSE;
}

HRESULT CSharedMemory::ReleaseAndWaitForCommit(HeldStream& held, uint32_t timeoutMs) {
  if (!held) return WaitForCommit(timeoutMs);
  // The teardown waits for this scope: the stream and its mutex outlive the wait below.
  WaiterScope waiting(*this);
  CSharedStream* stream = nullptr;
  bool blockLocked = false;
  {
    std::shared_lock<std::shared_mutex> state(m_csState);
    if (m_pView != nullptr && m_pPeers->HasWakeEvent() && !m_evWake.Wait(0)) {
      stream = held.Detach();
      stream->ReleaseKeepingBlockLocked(&blockLocked);
    }
  }
  if (stream == nullptr) {
    held.Release();
    return WaitForCommit(timeoutMs);
  }
  return AwaitCommit(blockLocked ? stream->BlockMutex() : nullptr, timeoutMs);
}

BOOL CSharedMemory::LooksForFrame() {
  std::shared_lock<std::shared_mutex> state(m_csState);
  if (m_pView == nullptr) return FALSE;
  bool peerCopying = false;
  if (PeekForFrame(TickCount(), &peerCopying) != PEEK_NOTHING) return TRUE;
  m_bPeerHoldsUnread.store(peerCopying, std::memory_order_relaxed);
  return FALSE;
}

void CSharedMemory::WakeCommitWaiter() { m_pPeers->WakeOwnWaiter(); }

BOOL CSharedMemory::ReceivesCommitSignals() {
  std::shared_lock<std::shared_mutex> state(m_csState);
  return m_pView != nullptr && m_pPeers->IsRecordedReader() ? TRUE : FALSE;
}
