/*
 * Wraps one named mutex and reduces its lock results to yes or no, or passes them on where the
 * caller needs the reason. The bounded forms retry only after an abandoned result.
 */
#include "kb/bridge/am_mutex.h"

#include "lock_tries.h"

CAMMutex::CAMMutex(const wchar_t* name) {
  // A mutex that can be neither created nor opened stays closed, and every Lock fails.
  if (name != nullptr) (void)m_hMutex.CreateOrOpen(name);
}

CAMMutex::~CAMMutex() = default;

// Abandoned counts as FALSE here too, so a caller must not unlock after it.
BOOL CAMMutex::Lock() { return m_hMutex.Lock() == kb::platform::LockResult::Locked ? TRUE : FALSE; }

BOOL CAMMutex::LockWithin(uint32_t timeoutMs) {
  return m_hMutex.LockWithin(timeoutMs) == kb::platform::LockResult::Locked ? TRUE : FALSE;
}

kb::platform::LockResult CAMMutex::LockBounded(uint32_t timeoutMs) {
  kb::platform::LockResult r = kb::platform::LockResult::Failed;
  for (int i = 0; i < kb::bridge::detail::LOCK_TRIES; ++i) {
    r = m_hMutex.LockWithin(timeoutMs);
    // A timeout ends the loop at once, so a live holder costs one timeoutMs, not three.
    if (r != kb::platform::LockResult::Abandoned) break;
  }
  return r;
}

kb::platform::LockResult CAMMutex::LockPairBounded(CAMMutex& first, CAMMutex& second, uint32_t timeoutMs) {
  kb::platform::LockResult r = kb::platform::LockResult::Failed;
  for (int i = 0; i < kb::bridge::detail::LOCK_TRIES; ++i) {
    r = kb::platform::NamedMutex::LockPair(first.m_hMutex, second.m_hMutex, timeoutMs);
    // The pair is retried as a whole, since one result covers both mutexes.
    if (r != kb::platform::LockResult::Abandoned) break;
  }
  return r;
}

void CAMMutex::Unlock() { m_hMutex.Unlock(); }

bool CAMMutex::UnlockAndWait(kb::platform::NamedEvent& event, uint32_t timeoutMs) {
  return m_hMutex.UnlockAndWait(event, timeoutMs);
}

BOOL CAMMutex::IsValid() const { return m_hMutex.IsOpen() ? TRUE : FALSE; }
