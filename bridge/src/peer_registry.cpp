#include "peer_registry.h"

#include <atomic>
#include <cstring>

#include "kb/bridge/section_format.h"
#include "kb/platform/event.h"

namespace kb::bridge::detail {

// Little-endian, as every record of the bridge. Written only under the section mutex.
struct PeerRegistry::Table {
  uint32_t magic;           // kMagic once made
  uint32_t version;         // kVersion
  Record writer;            // the owner; pid and serial 0: no owner of ours
  uint32_t readersChanged;  // counts every change of the reader records, so writers see them at once
  Record readers[kReaderSlots];  // pid and serial 0: a free slot
};


namespace {
constexpr uint32_t kMagic = 0x5450424B;  // "KBPT"
constexpr uint32_t kVersion = 2;
constexpr size_t kTableBytes = 4096;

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
  prefixed_ = prefixedName;
  const std::wstring name = prefixed_ + L"Peers";
  if (name.size() + 1 > kMaxObjectName) return false;
  bool existed = false;
  static_assert(sizeof(Table) <= kTableBytes, "one page");
  if (section_.CreateOrOpen(name.c_str(), kTableBytes, existed) != ERROR_SUCCESS ||
      section_.Map() != ERROR_SUCCESS || section_.MappedSize() < sizeof(Table)) {
    section_.Close();
    return false;
  }
  auto* table = static_cast<Table*>(section_.Data());
  if (table->magic == 0 && table->version == 0) {
    // A new one (zero-filled by the platform), made under the section mutex.
    table->version = kVersion;
    table->magic = kMagic;
  }
  if (table->magic != kMagic || table->version != kVersion) {
    section_.Close();  // a stranger's object: not ours to read or write
    return false;
  }
  table_ = table;
  self_ = {own.pid, own.serial, g_endpoint.fetch_add(1, std::memory_order_relaxed) + 1};
  return true;
}

std::wstring PeerRegistry::WakeName(const Record& r) const {
  return prefixed_ + L"Wake" + std::to_wstring(r.pid) + L"_" + std::to_wstring(r.serial) + L"_" +
         std::to_wstring(r.endpoint);
}

void PeerRegistry::RegisterWriter() {
  if (table_ == nullptr || writerRecorded_) return;
  table_->writer = self_;
  writerRecorded_ = true;
}

void PeerRegistry::RegisterReader() {
  if (table_ == nullptr || readerSlot_ >= 0) return;
  for (uint32_t i = 0; i < kReaderSlots; ++i) {
    if (!IsEmpty(table_->readers[i].pid, table_->readers[i].serial)) continue;
    table_->readers[i] = self_;
    ++table_->readersChanged;
    readerSlot_ = static_cast<int>(i);
    return;
  }
}

bool PeerRegistry::MakeWakeEvent() {
  std::unique_lock<std::shared_mutex> lock(wakeLock_);
  if (wake_.IsOpen()) return true;
  if (table_ == nullptr || readerSlot_ < 0) return false;
  if (wake_.CreateOrOpen(WakeName(self_).c_str()) != ERROR_SUCCESS) return false;
  ++table_->readersChanged;  // writers open it at their next frame
  return true;
}

PeerRegistry::Dead PeerRegistry::ReapDead() {
  Dead dead;
  if (table_ == nullptr) return dead;
  const Record w = table_->writer;
  if (!IsEmpty(w.pid, w.serial) && !Alive(w.pid, w.serial)) {
    table_->writer = {0, 0, 0};
    dead.writer = true;
  }
  for (uint32_t i = 0; i < kReaderSlots; ++i) {
    const Record r = table_->readers[i];
    if (IsEmpty(r.pid, r.serial) || Alive(r.pid, r.serial)) continue;
    table_->readers[i] = {0, 0, 0};
    ++table_->readersChanged;
    ++dead.readers;
  }
  return dead;
}

bool PeerRegistry::ReadersChanged() const { return table_ != nullptr && table_->readersChanged != seenChange_; }

void PeerRegistry::RefreshWakeTargets() {
  if (table_ == nullptr) return;
  seenChange_ = table_->readersChanged;
  std::vector<Record> now;
  for (uint32_t i = 0; i < kReaderSlots; ++i) {
    const Record r = table_->readers[i];
    if (!IsEmpty(r.pid, r.serial) && static_cast<int>(i) != readerSlot_) now.push_back(r);
  }
  std::lock_guard<std::mutex> lock(targetsLock_);
  std::vector<Target> next;
  next.reserve(now.size());
  for (const Record& r : now) {
    Target t{r, {}};
    for (Target& old : targets_) {
      if (old.who.pid == r.pid && old.who.serial == r.serial && old.who.endpoint == r.endpoint) {
        t.wake = std::move(old.wake);
      }
    }
    // A reader that never waits has no wake event, and costs a writer nothing.
    if (!t.wake.IsOpen()) (void)t.wake.OpenExisting(WakeName(r).c_str());
    if (t.wake.IsOpen()) next.push_back(std::move(t));
  }
  targets_ = std::move(next);
}

void PeerRegistry::Committed() {
  std::lock_guard<std::mutex> lock(targetsLock_);
  for (Target& t : targets_) t.wake.Set();
}

bool PeerRegistry::WaitCommit(uint32_t timeoutMs) {
  std::shared_lock<std::shared_mutex> lock(wakeLock_);
  return wake_.IsOpen() && wake_.Wait(timeoutMs);
}

bool PeerRegistry::HasWakeEvent() const {
  std::shared_lock<std::shared_mutex> lock(wakeLock_);
  return wake_.IsOpen();
}

void PeerRegistry::WakeOwnWaiter() {
  std::shared_lock<std::shared_mutex> lock(wakeLock_);
  wake_.Set();
}

void PeerRegistry::Close(bool dropRecords) {
  if (dropRecords && table_ != nullptr) {
    if (writerRecorded_ && table_->writer.pid == self_.pid && table_->writer.serial == self_.serial &&
        table_->writer.endpoint == self_.endpoint) {
      table_->writer = {0, 0, 0};
    }
    if (readerSlot_ >= 0) {
      Record& r = table_->readers[readerSlot_];
      if (r.pid == self_.pid && r.serial == self_.serial && r.endpoint == self_.endpoint) {
        r = {0, 0, 0};
        ++table_->readersChanged;
      }
    }
  }
  writerRecorded_ = false;
  readerSlot_ = -1;
  seenChange_ = 0;
  {
    std::lock_guard<std::mutex> lock(targetsLock_);
    targets_.clear();
  }
  {
    std::unique_lock<std::shared_mutex> lock(wakeLock_);
    wake_.Close();
  }
  table_ = nullptr;
  section_.Close();
  prefixed_.clear();
}

}  // namespace kb::bridge::detail
