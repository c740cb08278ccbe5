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
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

bool NamedEvent::IsOpen() const { return handle_ != nullptr; }

Win32Error NamedEvent::CreateOrOpen(const wchar_t* name) {
  Close();
  if (name == nullptr || name[0] == 0) return ERROR_INVALID_NAME;
  HANDLE h = CreateEventW(nullptr, FALSE, FALSE, name);
  if (h == nullptr) {
    const DWORD err = GetLastError();
    return err != ERROR_SUCCESS ? err : ERROR_INVALID_HANDLE;
  }
  handle_ = h;
  return ERROR_SUCCESS;
}

Win32Error NamedEvent::OpenExisting(const wchar_t* name) {
  Close();
  if (name == nullptr || name[0] == 0) return ERROR_INVALID_NAME;
  HANDLE h = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name);
  if (h == nullptr) {
    const DWORD err = GetLastError();
    return err != ERROR_SUCCESS ? err : ERROR_FILE_NOT_FOUND;
  }
  handle_ = h;
  return ERROR_SUCCESS;
}

void NamedEvent::Set() {
  if (handle_ != nullptr) SetEvent(handle_);
}

bool NamedEvent::Wait(uint32_t timeoutMs) {
  if (handle_ == nullptr) return false;
  return WaitForSingleObject(handle_, timeoutMs == INFINITE ? INFINITE - 1 : timeoutMs) == WAIT_OBJECT_0;
}

void NamedEvent::Close() {
  if (handle_ != nullptr) CloseHandle(handle_);
  handle_ = nullptr;
}

bool NamedEvent::Exists(const wchar_t* name) {
  if (name == nullptr || name[0] == 0) return false;
  HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, name);
  if (h != nullptr) {
    CloseHandle(h);
    return true;
  }
  // An object of that name that is not an event still names something alive.
  return GetLastError() == ERROR_INVALID_HANDLE;
}

}  // namespace kb::platform
