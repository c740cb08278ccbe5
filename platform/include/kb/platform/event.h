// Unnamed in-process events, manual or automatic reset, with timed waits.
#pragma once
#include <cstdint>
#include <memory>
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
#ifdef _WIN32
  void* NativeHandle() const { return m_handle; }
#endif

 private:
#ifdef _WIN32
  void* m_handle = nullptr;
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
