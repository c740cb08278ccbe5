#include "peer_registry.h"

#include <atomic>
#include <cstring>

#include "kb/bridge/section_format.h"
#include "kb/platform/event.h"

namespace kb::bridge::detail {

// Little-endian, as every record of the bridge. Written only under the section mutex.
struct PeerRegistry::Table {
  uint32_t magic;           // PEER_TABLE_MAGIC once made
  uint32_t version;         // PEER_TABLE_VERSION
  Record writer;            // the owner; pid and serial 0: no owner of ours
  uint32_t readersChanged;  // counts every change of the reader records, so writers see them at once
  Record readers[PEER_READER_SLOTS];  // pid and serial 0: a free slot
};


namespace {
constexpr uint32_t PEER_TABLE_MAGIC = 0x5450424B;  // "KBPT"
constexpr uint32_t PEER_TABLE_VERSION = 2;
constexpr size_t PEER_TABLE_BYTES = 4096;

bool IsEmpty(uint32_t pid, uint32_t serial) { return pid == 0 && serial == 0; }

std::wstring LiveName(uint32_t pid, uint32_t serial) {
  return L"KbBridgeLive" + std::to_wstring(pid) + L"_" + std::to_wstring(serial);
}

// This process's token, made at the first use and held until the process ends. Its serial starts
// from the clock, so that a later process that gets a dead one's id still names its token apart.
struct ProcessToken {
  uint32_t pid = kb::platform::ProcessId();
  uint32_t serial = kb::platform::TickCount() * 2654435761u | 1u;
  kb::platform::NamedEvent token;
  bool held = token.CreateOrOpen(LiveName(pid, serial).c_str()) == ERROR_SUCCESS;
};
const ProcessToken& Token() {
  static const ProcessToken* token = new ProcessToken;  // lives as long as the process
  return *token;
}

std::atomic<uint32_t> g_endpoint{0};

bool Alive(uint32_t pid, uint32_t serial) {
  const ProcessToken& own = Token();
  if (pid == own.pid && serial == own.serial) return own.held;
  return kb::platform::NamedEvent::Exists(LiveName(pid, serial).c_str());
}
}  // namespace

bool PeerRegistry::Open(const std::wstring& prefixedName) {
  Close(false);
  const ProcessToken& own = Token();
  if (!own.held) return false;  // nothing to show that we live: as an endpoint without records
  m_prefixed = prefixedName;
  const std::wstring name = m_prefixed + L"Peers";
  if (name.size() + 1 > MAX_OBJECT_NAME) return false;
  bool existed = false;
  static_assert(sizeof(Table) <= PEER_TABLE_BYTES, "one page");
  if (m_section.CreateOrOpen(name.c_str(), PEER_TABLE_BYTES, existed) != ERROR_SUCCESS ||
      m_section.Map() != ERROR_SUCCESS || m_section.MappedSize() < sizeof(Table)) {
    m_section.Close();
    return false;
  }
  auto* table = static_cast<Table*>(m_section.Data());
  if (table->magic == 0 && table->version == 0) {
    // A new one (zero-filled by the platform), made under the section mutex.
    table->version = PEER_TABLE_VERSION;
    table->magic = PEER_TABLE_MAGIC;
  }
  if (table->magic != PEER_TABLE_MAGIC || table->version != PEER_TABLE_VERSION) {
    m_section.Close();  // a stranger's object: not ours to read or write
    return false;
  }
  m_table = table;
  m_self = {own.pid, own.serial, g_endpoint.fetch_add(1, std::memory_order_relaxed) + 1};
  return true;
}

std::wstring PeerRegistry::WakeName(const Record& r) const {
  return m_prefixed + L"Wake" + std::to_wstring(r.pid) + L"_" + std::to_wstring(r.serial) + L"_" +
         std::to_wstring(r.endpoint);
}

void PeerRegistry::RegisterWriter() {
  if (m_table == nullptr || m_writerRecorded) return;
  m_table->writer = m_self;
  m_writerRecorded = true;
}

void PeerRegistry::RegisterReader() {
  if (m_table == nullptr || m_readerSlot >= 0) return;
  for (uint32_t i = 0; i < PEER_READER_SLOTS; ++i) {
    if (!IsEmpty(m_table->readers[i].pid, m_table->readers[i].serial)) continue;
    m_table->readers[i] = m_self;
    ++m_table->readersChanged;
    m_readerSlot = static_cast<int>(i);
    return;
  }
}

bool PeerRegistry::MakeWakeEvent() {
  std::unique_lock<std::shared_mutex> lock(m_wakeLock);
  if (m_wake.IsOpen()) return true;
  if (m_table == nullptr || m_readerSlot < 0) return false;
  if (m_wake.CreateOrOpen(WakeName(m_self).c_str()) != ERROR_SUCCESS) return false;
  ++m_table->readersChanged;  // writers open it at their next frame
  return true;
}

PeerRegistry::Dead PeerRegistry::ReapDead() {
  Dead dead;
  if (m_table == nullptr) return dead;
  const Record w = m_table->writer;
  if (!IsEmpty(w.pid, w.serial) && !Alive(w.pid, w.serial)) {
    m_table->writer = {0, 0, 0};
    dead.writer = true;
  }
  for (uint32_t i = 0; i < PEER_READER_SLOTS; ++i) {
    const Record r = m_table->readers[i];
    if (IsEmpty(r.pid, r.serial) || Alive(r.pid, r.serial)) continue;
    m_table->readers[i] = {0, 0, 0};
    ++m_table->readersChanged;
    ++dead.readers;
  }
  return dead;
}

bool PeerRegistry::ReadersChanged() const { return m_table != nullptr && m_table->readersChanged != m_seenChange; }

void PeerRegistry::RefreshWakeTargets() {
  if (m_table == nullptr) return;
  m_seenChange = m_table->readersChanged;
  std::vector<Record> now;
  for (uint32_t i = 0; i < PEER_READER_SLOTS; ++i) {
    const Record r = m_table->readers[i];
    if (!IsEmpty(r.pid, r.serial) && static_cast<int>(i) != m_readerSlot) now.push_back(r);
  }
  std::lock_guard<std::mutex> lock(m_targetsLock);
  std::vector<Target> next;
  next.reserve(now.size());
  for (const Record& r : now) {
    Target t{r, {}};
    for (Target& old : m_targets) {
      if (old.who.pid == r.pid && old.who.serial == r.serial && old.who.endpoint == r.endpoint) {
        t.wake = std::move(old.wake);
      }
    }
    // A reader that never waits has no wake event, and costs a writer nothing.
    if (!t.wake.IsOpen()) (void)t.wake.OpenExisting(WakeName(r).c_str());
    if (t.wake.IsOpen()) next.push_back(std::move(t));
  }
  m_targets = std::move(next);
}

void PeerRegistry::Committed() {
  std::lock_guard<std::mutex> lock(m_targetsLock);
  for (Target& t : m_targets) t.wake.Set();
}

bool PeerRegistry::WaitCommit(uint32_t timeoutMs) {
  std::shared_lock<std::shared_mutex> lock(m_wakeLock);
  return m_wake.IsOpen() && m_wake.Wait(timeoutMs);
}

bool PeerRegistry::UnlockAndWaitCommit(CAMMutex& held, uint32_t timeoutMs) {
  std::shared_lock<std::shared_mutex> lock(m_wakeLock);
  if (!m_wake.IsOpen()) {
    held.Unlock();
    return false;
  }
  return held.UnlockAndWait(m_wake, timeoutMs);
}

bool PeerRegistry::HasWakeEvent() const {
  std::shared_lock<std::shared_mutex> lock(m_wakeLock);
  return m_wake.IsOpen();
}

void PeerRegistry::WakeOwnWaiter() {
  std::shared_lock<std::shared_mutex> lock(m_wakeLock);
  m_wake.Set();
}

void PeerRegistry::Close(bool dropRecords) {
  if (dropRecords && m_table != nullptr) {
    if (m_writerRecorded && m_table->writer.pid == m_self.pid && m_table->writer.serial == m_self.serial &&
        m_table->writer.endpoint == m_self.endpoint) {
      m_table->writer = {0, 0, 0};
    }
    if (m_readerSlot >= 0) {
      Record& r = m_table->readers[m_readerSlot];
      if (r.pid == m_self.pid && r.serial == m_self.serial && r.endpoint == m_self.endpoint) {
        r = {0, 0, 0};
        ++m_table->readersChanged;
      }
    }
  }
  m_writerRecorded = false;
  m_readerSlot = -1;
  m_seenChange = 0;
  {
    std::lock_guard<std::mutex> lock(m_targetsLock);
    m_targets.clear();
  }
  {
    std::unique_lock<std::shared_mutex> lock(m_wakeLock);
    m_wake.Close();
  }
  m_table = nullptr;
  m_section.Close();
  m_prefixed.clear();
}

}  // namespace kb::bridge::detail
