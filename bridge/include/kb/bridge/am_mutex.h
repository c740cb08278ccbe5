// A cross-process mutex found by name.
#pragma once
#include <cstdint>

#include "kb/bridge/bridge_types.h"
#include "kb/platform/mutex.h"

class CAMMutex {
 public:
  // Creates the mutex (not owned) or opens the existing one of that name.
  explicit CAMMutex(const wchar_t* name);
  virtual ~CAMMutex();
  CAMMutex(const CAMMutex&) = delete;
  CAMMutex& operator=(const CAMMutex&) = delete;

  // TRUE when the caller now holds the mutex. An abandoned mutex counts as a failed lock and is
  // left released, so the next Lock works. Waits at most kb::platform::LOCK_LONG_WAIT_MS: no wait
  // for a named mutex is without limit (the bridge itself uses the shorter bounded locks below).
  BOOL Lock();
  // As Lock, waiting at most timeoutMs; FALSE too when another holder kept it that long.
  BOOL LockWithin(uint32_t timeoutMs);
  // Waits at most timeoutMs for a live holder; a try that finds the mutex abandoned (and so left
  // free) is followed by another. Locked, or why the caller does not hold it.
  kb::platform::LockResult LockBounded(uint32_t timeoutMs);
  // As LockBounded for first and second together: both are held, or neither.
  static kb::platform::LockResult LockPairBounded(CAMMutex& first, CAMMutex& second, uint32_t timeoutMs);
  // Once after every successful Lock, never after a failed one.
  void Unlock();
  // Unlock followed by a wait for the event, in one call where the system allows: true when the
  // event's signal came within timeoutMs.
  bool UnlockAndWait(kb::platform::NamedEvent& event, uint32_t timeoutMs);
  BOOL IsValid() const;

 private:
  kb::platform::NamedMutex m_hMutex;
};
