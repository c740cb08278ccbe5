// Unnamed in-process events, manual or automatic reset, with timed waits.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include "kb/platform/errors.h"

namespace kb::platform {

class Event {
 public:
  enum class ResetMode { Manual, Automatic };
  explicit Event(ResetMode reset, bool initiallySet = false);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  bool IsValid() const;
  void Set();
  void Reset();
  // true when the event was (or became) set within timeoutMs; an automatic event is then reset.
  bool Wait(uint32_t timeoutMs);

 private:
#ifdef _WIN32
  void* m_handle = nullptr;
  // A manual event's state as Set and Reset left it: a look at it (a wait of 0, or a wait on a set
  // event) is then a memory read instead of a call into the system.
  bool m_manual = false;
  std::atomic<bool> m_setHint{false};
  std::mutex m_setLock;  // Set and Reset change the hint and the event as one
#else
  struct State;
  std::unique_ptr<State> m_state;
#endif
};

constexpr uint32_t WAIT_INFINITE = 0xFFFFFFFFu;

// The 32-bit millisecond tick count (GetTickCount): wraps after about 49.7 days.
uint32_t TickCount();
void SleepMs(uint32_t ms);
// This process's id.
uint32_t ProcessId();

// Moves TickCount() by a fixed amount in this process; tests use it to reach the 32-bit wrap.
void SetTickBiasForTesting(uint32_t bias);

}  // namespace kb::platform
