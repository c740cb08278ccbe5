#include "kb/bridge/am_mutex.h"

CAMMutex::CAMMutex(const wchar_t* name) {
  // A mutex that can be neither created nor opened stays closed, and every Lock fails.
  if (name != nullptr) (void)m_hMutex.CreateOrOpen(name);
}

CAMMutex::~CAMMutex() = default;

BOOL CAMMutex::Lock() { return m_hMutex.Lock() == kb::platform::LockResult::Locked ? TRUE : FALSE; }

BOOL CAMMutex::LockWithin(uint32_t timeoutMs) {
  return m_hMutex.LockWithin(timeoutMs) == kb::platform::LockResult::Locked ? TRUE : FALSE;
}

void CAMMutex::Unlock() { m_hMutex.Unlock(); }

BOOL CAMMutex::IsValid() const { return m_hMutex.IsOpen() ? TRUE : FALSE; }
