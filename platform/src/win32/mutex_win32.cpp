#include <windows.h>

#include <utility>

#include "kb/platform/mutex.h"

namespace kb::platform {

NamedMutex::~NamedMutex() { Close(); }

NamedMutex::NamedMutex(NamedMutex&& other) noexcept { *this = std::move(other); }

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
  if (this != &other) {
    Close();
    m_handle = std::exchange(other.m_handle, nullptr);
  }
  return *this;
}

bool NamedMutex::IsOpen() const { return m_handle != nullptr; }

Win32Error NamedMutex::CreateOrOpen(const wchar_t* name) {
  Close();
  if (name == nullptr || name[0] == 0) return ERROR_INVALID_NAME;
  HANDLE h = CreateMutexW(nullptr, FALSE, name);
  if (h == nullptr) h = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name);
  if (h == nullptr) {
    const DWORD err = GetLastError();
    return err != ERROR_SUCCESS ? err : ERROR_INVALID_HANDLE;
  }
  m_handle = h;
  return ERROR_SUCCESS;
}

namespace {
LockResult WaitFor(HANDLE handle, DWORD timeoutMs) {
  if (handle == nullptr) return LockResult::Failed;
  switch (WaitForSingleObject(handle, timeoutMs)) {
    case WAIT_OBJECT_0:
      return LockResult::Locked;
    case WAIT_ABANDONED:
      // The wait made us the owner; give it back so a failed lock never leaves it held.
      ReleaseMutex(handle);
      return LockResult::Abandoned;
    case WAIT_TIMEOUT:
      return LockResult::TimedOut;
    default:
      return LockResult::Failed;
  }
}
}  // namespace

LockResult NamedMutex::Lock() { return LockWithin(LOCK_LONG_WAIT_MS); }

// INFINITE is never passed on: a caller always gets an answer.
LockResult NamedMutex::LockWithin(uint32_t timeoutMs) {
  return WaitFor(m_handle, timeoutMs == INFINITE ? INFINITE - 1 : timeoutMs);
}

LockResult NamedMutex::LockPair(NamedMutex& first, NamedMutex& second, uint32_t timeoutMs) {
  if (first.m_handle == nullptr || second.m_handle == nullptr) return LockResult::Failed;
  const HANDLE both[2] = {static_cast<HANDLE>(first.m_handle), static_cast<HANDLE>(second.m_handle)};
  const DWORD r = WaitForMultipleObjects(2, both, TRUE, timeoutMs == INFINITE ? INFINITE - 1 : timeoutMs);
  if (r == WAIT_OBJECT_0 || r == WAIT_OBJECT_0 + 1) return LockResult::Locked;
  if (r == WAIT_ABANDONED_0 || r == WAIT_ABANDONED_0 + 1) {
    // The wait made us the owner of both; give them back so a failed lock never leaves one held.
    ReleaseMutex(both[1]);
    ReleaseMutex(both[0]);
    return LockResult::Abandoned;
  }
  return r == WAIT_TIMEOUT ? LockResult::TimedOut : LockResult::Failed;
}

bool NamedMutex::UnlockAndWait(NamedEvent& event, uint32_t timeoutMs) {
  const DWORD wait = timeoutMs == INFINITE ? INFINITE - 1 : timeoutMs;
  if (m_handle != nullptr && event.m_handle != nullptr) {
    const DWORD r = SignalObjectAndWait(m_handle, event.m_handle, wait, FALSE);
    if (r != WAIT_FAILED) return r == WAIT_OBJECT_0;
    // Refused before it released anything (a mutex this thread does not hold): as two calls.
  }
  Unlock();
  return event.Wait(timeoutMs);
}

void NamedMutex::Unlock() {
  if (m_handle != nullptr) ReleaseMutex(m_handle);
}

void NamedMutex::Close() {
  if (m_handle != nullptr) CloseHandle(m_handle);
  m_handle = nullptr;
}

}  // namespace kb::platform
