/*
 * Wraps a named auto-reset event that processes share by opening the same name. Both ways of
 * opening drop the held handle first, so a failed call leaves the object closed; Set then does
 * nothing and Wait returns false at once. An object owns its handle alone, and a move hands it
 * over and leaves the source closed.
 */
#include <windows.h>

#include <utility>

#include "kb/platform/named_event.h"

namespace kb::platform {

NamedEvent::NamedEvent() = default;

NamedEvent::~NamedEvent() { Close(); }

NamedEvent::NamedEvent(NamedEvent&& other) noexcept { *this = std::move(other); }

NamedEvent& NamedEvent::operator=(NamedEvent&& other) noexcept {
  if (this != &other) {
    Close();
    m_handle = std::exchange(other.m_handle, nullptr);
  }
  return *this;
}

bool NamedEvent::IsOpen() const { return m_handle != nullptr; }

Win32Error NamedEvent::CreateOrOpen(const wchar_t* name) {
  Close();
  if (name == nullptr || name[0] == 0) return ERROR_INVALID_NAME;
  // Auto-reset and not set at first, so one Set releases one waiter. When the event already
  // exists, Windows opens it and ignores both arguments.
  HANDLE h = CreateEventW(nullptr, FALSE, FALSE, name);
  if (h == nullptr) {
    const DWORD err = GetLastError();
    return err != ERROR_SUCCESS ? err : ERROR_INVALID_HANDLE;
  }
  m_handle = h;
  return ERROR_SUCCESS;
}

Win32Error NamedEvent::OpenExisting(const wchar_t* name) {
  Close();
  if (name == nullptr || name[0] == 0) return ERROR_INVALID_NAME;
  // Just the rights that SetEvent and the wait need.
  HANDLE h = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name);
  if (h == nullptr) {
    const DWORD err = GetLastError();
    return err != ERROR_SUCCESS ? err : ERROR_FILE_NOT_FOUND;
  }
  m_handle = h;
  return ERROR_SUCCESS;
}

void NamedEvent::Set() {
  if (m_handle != nullptr) SetEvent(m_handle);
}

bool NamedEvent::Wait(uint32_t timeoutMs) {
  if (m_handle == nullptr) return false;
  // INFINITE becomes 0xFFFFFFFE ms, about 49.7 days, so the wait does end.
  return WaitForSingleObject(m_handle, timeoutMs == INFINITE ? INFINITE - 1 : timeoutMs) == WAIT_OBJECT_0;
}

void NamedEvent::Close() {
  if (m_handle != nullptr) CloseHandle(m_handle);
  m_handle = nullptr;
}

bool NamedEvent::Exists(const wchar_t* name) {
  if (name == nullptr || name[0] == 0) return false;
  // The handle is closed again at once, so the answer holds only for the moment of the call.
  HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, name);
  if (h != nullptr) {
    CloseHandle(h);
    return true;
  }
  // An object of that name that is not an event still names something alive.
  return GetLastError() == ERROR_INVALID_HANDLE;
}

}  // namespace kb::platform
