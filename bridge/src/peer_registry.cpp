#include "peer_registry.h"

#include <atomic>
#include <cstring>

#include "kb/bridge/section_format.h"
#include "kb/platform/event.h"

namespace kb::bridge::detail {

// Little-endian, as every record of the bridge. Written only under the section mutex.
struct PeerRegistry::Table {
  uint32_t magic;    // kMagic once made
  uint32_t version;  // 1
  Record writer;     // the owner's token; {0, 0}: no owner of ours
  uint32_t readersChanged;  // counts every change of the reader records, so writers see them at once
  uint32_t reserved;
  Record readers[kReaderSlots];  // {0, 0}: a free slot
};

namespace {
constexpr uint32_t kMagic = 0x5450424B;  // "KBPT"
constexpr uint32_t kVersion = 1;
// Serials start from the clock, so that a later process that gets a dead one's id still names
// its tokens apart from the dead one's.
std::atomic<uint32_t> g_serial{kb::platform::TickCount() * 2654435761u};

bool IsEmpty(uint32_t pid, uint32_t serial) { return pid == 0 && serial == 0; }
}  // namespace

bool PeerRegistry::Open(const std::wstring& prefixedName) {
  Close(false);
  prefixed_ = prefixedName;
  const std::wstring name = prefixed_ + L"Peers";
  if (name.size() + 1 > kMaxObjectName) return false;
  bool existed = false;
  if (section_.CreateOrOpen(name.c_str(), sizeof(Table), existed) != ERROR_SUCCESS ||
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
  uint32_t serial = g_serial.fetch_add(1, std::memory_order_relaxed);
  if (serial == 0) serial = g_serial.fetch_add(1, std::memory_order_relaxed);
  self_ = {kb::platform::ProcessId(), serial};
  return true;
}

std::wstring PeerRegistry::TokenName(const wchar_t* kind, const Record& r) const {
  return prefixed_ + kind + std::to_wstring(r.pid) + L"_" + std::to_wstring(r.serial);
}

bool PeerRegistry::Alive(const Record& r) const {
  return kb::platform::NamedEvent::Exists(TokenName(L"Live", r).c_str());
}

void PeerRegistry::RegisterWriter() {
  if (table_ == nullptr || writerRecorded_) return;
  if (!token_.IsOpen() && token_.CreateOrOpen(TokenName(L"Live", self_).c_str()) != ERROR_SUCCESS) return;
  table_->writer = self_;
  writerRecorded_ = true;
}

void PeerRegistry::RegisterReader() {
  if (table_ == nullptr || readerSlot_ >= 0) return;
  for (uint32_t i = 0; i < kReaderSlots; ++i) {
    const Record r = table_->readers[i];
    if (!IsEmpty(r.pid, r.serial)) continue;
    if (!token_.IsOpen() && token_.CreateOrOpen(TokenName(L"Live", self_).c_str()) != ERROR_SUCCESS) return;
    if (wake_.CreateOrOpen(TokenName(L"Wake", self_).c_str()) != ERROR_SUCCESS) return;
    table_->readers[i] = self_;
    ++table_->readersChanged;
    readerSlot_ = static_cast<int>(i);
    return;
  }
}

void PeerRegistry::DropWriterRecord() {
  if (table_ != nullptr && writerRecorded_ && table_->writer.pid == self_.pid &&
      table_->writer.serial == self_.serial) {
    table_->writer = {0, 0};
  }
  writerRecorded_ = false;
}

void PeerRegistry::DropReaderRecord() {
  if (table_ != nullptr && readerSlot_ >= 0) {
    Record& r = table_->readers[readerSlot_];
    if (r.pid == self_.pid && r.serial == self_.serial) {
      r = {0, 0};
      ++table_->readersChanged;
    }
  }
  readerSlot_ = -1;
}

PeerRegistry::Dead PeerRegistry::ReapDead() {
  Dead dead;
  if (table_ == nullptr) return dead;
  const Record w = table_->writer;
  if (!IsEmpty(w.pid, w.serial) && !(writerRecorded_ && w.pid == self_.pid && w.serial == self_.serial) &&
      !Alive(w)) {
    table_->writer = {0, 0};
    dead.writer = true;
  }
  for (uint32_t i = 0; i < kReaderSlots; ++i) {
    const Record r = table_->readers[i];
    if (IsEmpty(r.pid, r.serial) || static_cast<int>(i) == readerSlot_) continue;
    if (!Alive(r)) {
      table_->readers[i] = {0, 0};
      ++table_->readersChanged;
      ++dead.readers;
    }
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
      if (old.who.pid == r.pid && old.who.serial == r.serial) t.wake = std::move(old.wake);
    }
    if (!t.wake.IsOpen()) (void)t.wake.OpenExisting(TokenName(L"Wake", r).c_str());
    if (t.wake.IsOpen()) next.push_back(std::move(t));
  }
  targets_ = std::move(next);
}

void PeerRegistry::Committed() {
  std::lock_guard<std::mutex> lock(targetsLock_);
  for (Target& t : targets_) t.wake.Set();
}

bool PeerRegistry::WaitCommit(uint32_t timeoutMs) { return wake_.IsOpen() && wake_.Wait(timeoutMs); }

void PeerRegistry::Close(bool dropRecords) {
  if (dropRecords) {
    DropWriterRecord();
    DropReaderRecord();
  }
  writerRecorded_ = false;
  readerSlot_ = -1;
  seenChange_ = 0;
  {
    std::lock_guard<std::mutex> lock(targetsLock_);
    targets_.clear();
  }
  wake_.Close();
  token_.Close();
  table_ = nullptr;
  section_.Close();
  prefixed_.clear();
}

}  // namespace kb::bridge::detail
