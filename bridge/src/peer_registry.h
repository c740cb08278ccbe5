// Our own records beside a bridge section, in a small named section of their own
// ("R64<name>Peers"), so the section's layout stays as every peer knows it. They let our endpoints
// know which of our writers and readers are alive, and let our writers wake our readers at each
// commit. A writer or reader that does not know them is not in them and is treated as before.
//
// Liveness: every process of ours that attaches an endpoint holds one token for its whole life, a
// named event "KbBridgeLive<pid>_<serial>" that nobody else keeps open, so it exists exactly as long
// as that process does; each owner and counted reader of ours records it while attached. Wake-up: a
// reader that waits for commits holds a wake event "R64<name>Wake<pid>_<serial>_<endpoint>" that our
// writers signal after each commit.
#pragma once
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kb/bridge/am_mutex.h"
#include "kb/bridge/commit_clock.h"
#include "kb/platform/named_event.h"
#include "kb/platform/section.h"

namespace kb::bridge::detail {

class PeerRegistry final : public kb::bridge::CommitListener {
 public:
  ~PeerRegistry() { Close(false); }
  // Reader slots in the records; readers beyond them are counted as before, without a record.
  static constexpr uint32_t PEER_READER_SLOTS = 300;

  // Opens or creates the records of the section with this prefixed name, under its section mutex.
  // False when they cannot be had (a stranger's object of that name, no memory): everything below
  // then does nothing, and the endpoint behaves as one that does not know the records.
  bool Open(const std::wstring& prefixedName);
  bool IsOpen() const { return m_table != nullptr; }
  // Drops the records' mapping and this endpoint's wake event; with dropRecords (under the section
  // mutex) its records too. Records left behind are reaped once their process has gone.
  void Close(bool dropRecords);

  // Under the section mutex. This endpoint now owns the section / is a counted reader.
  void RegisterWriter();
  void RegisterReader();
  // Dead owners and readers of ours: their records are cleared. The caller repairs the section as
  // their Close would have.
  struct Dead {
    bool writer = false;
    int readers = 0;
  };
  Dead ReapDead();
  // Writers: takes the wake events of the readers now recorded; ReadersChanged tells whether the
  // records changed since (one read of the records, for every frame).
  void RefreshWakeTargets();
  bool ReadersChanged() const;
  // Readers, under the section mutex: makes this reader's wake event (once) and tells writers.
  bool MakeWakeEvent();

  // After a commit, from any thread: wakes every reader of ours taken by the last refresh.
  void Committed() override;
  // Readers: true when a commit signal came within timeoutMs (false at once without a wake event).
  bool WaitCommit(uint32_t timeoutMs);
  // Unlocks the held mutex and waits as WaitCommit does, in one call where the system allows.
  bool UnlockAndWaitCommit(CAMMutex& held, uint32_t timeoutMs);
  bool HasWakeEvent() const;
  bool IsRecordedReader() const { return m_readerSlot >= 0; }
  // Ends this reader's own wait (a stop or Close in another thread of the process).
  void WakeOwnWaiter();

 private:
  struct Record {
    uint32_t pid;
    uint32_t serial;    // of the process's token
    uint32_t endpoint;  // which endpoint of the process
  };
  struct Table;
  std::wstring WakeName(const Record& r) const;

  std::wstring m_prefixed;
  kb::platform::NamedSection m_section;
  Table* m_table = nullptr;
  Record m_self = {0, 0, 0};
  // This reader's wake event: made by its first wait while other threads may wake it, so it is
  // made and closed under m_wakeLock held exclusively and used under it shared.
  mutable std::shared_mutex m_wakeLock;
  kb::platform::NamedEvent m_wake;
  bool m_writerRecorded = false;
  int m_readerSlot = -1;
  uint32_t m_seenChange = 0;
  struct Target {
    Record who;
    kb::platform::NamedEvent wake;
  };
  std::mutex m_targetsLock;
  std::vector<Target> m_targets;
};

}  // namespace kb::bridge::detail
