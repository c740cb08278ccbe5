// A named mutex shared between processes. No wait for one is without limit: Lock gives up after
// LOCK_LONG_WAIT_MS (a holder that keeps it that long is stuck or hostile), LockWithin after the
// time its caller gives.
#pragma once
#include <cstdint>

#include "kb/platform/errors.h"
#include "kb/platform/named_event.h"

namespace kb::platform {

// Lock's limit.
constexpr uint32_t LOCK_LONG_WAIT_MS = 10000;

enum class LockResult {
  Locked,     // the caller holds the mutex
  Abandoned,  // the previous holder ended while holding it; the caller does NOT hold it now
  Failed,     // no mutex or the wait failed; the caller does not hold it
  TimedOut,   // another holder kept it for the whole wait; the caller does not hold it
};

class NamedMutex {
 public:
  NamedMutex() = default;
  ~NamedMutex();
  NamedMutex(NamedMutex&& other) noexcept;
  NamedMutex& operator=(NamedMutex&& other) noexcept;
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Creates the mutex (not owned) or opens the existing one of that name.
  Win32Error CreateOrOpen(const wchar_t* name);
  bool IsOpen() const;
  // LockWithin(LOCK_LONG_WAIT_MS).
  LockResult Lock();
  // Waits at most timeoutMs (0: only a look).
  LockResult LockWithin(uint32_t timeoutMs);
  void Unlock();
  void Close();

  // Locks first and second together within timeoutMs, or neither: Locked when the caller holds
  // both. On Windows this is one wait for the pair, where two locks in turn are two calls into the
  // system. Abandoned when either holder had ended (neither is held then).
  static LockResult LockPair(NamedMutex& first, NamedMutex& second, uint32_t timeoutMs);
  // Unlocks (once, as Unlock does) and then waits at most timeoutMs for the event, as its Wait
  // does: true when the signal came. On Windows one call does both.
  bool UnlockAndWait(NamedEvent& event, uint32_t timeoutMs);

 private:
#ifdef _WIN32
  void* m_handle = nullptr;
#else
  struct Shared;
  int m_fd = -1;
  uint64_t m_ino = 0;
  uint64_t m_dev = 0;
  char m_path[256] = {};
  Shared* m_shared = nullptr;
#endif
};

}  // namespace kb::platform
