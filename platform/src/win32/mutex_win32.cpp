#include <windows.h>

#include <utility>

#include "kb/platform/mutex.h"

namespace kb::platform {

NamedMutex::~NamedMutex() { Close(); }

NamedMutex::NamedMutex(NamedMutex&& other) noexcept { *this = std::move(other); }

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

bool NamedMutex::IsOpen() const { return handle_ != nullptr; }

Win32Error NamedMutex::CreateOrOpen(const wchar_t* name) {
  Close();
  if (name == nullptr || name[0] == 0) return ERROR_INVALID_NAME;
  HANDLE h = CreateMutexW(nullptr, FALSE, name);
  if (h == nullptr) h = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name);
  if (h == nullptr) {
    const DWORD err = GetLastError();
    return err != ERROR_SUCCESS ? err : ERROR_INVALID_HANDLE;
  }
  handle_ = h;
  return ERROR_SUCCESS;
}

LockResult NamedMutex::Lock() {
  if (handle_ == nullptr) return LockResult::Failed;
  switch (WaitForSingleObject(handle_, INFINITE)) {
    case WAIT_OBJECT_0:
      return LockResult::Locked;
    case WAIT_ABANDONED:
      // The wait made us the owner; give it back so a failed lock never leaves it held.
      ReleaseMutex(handle_);
      return LockResult::Abandoned;
    default:
      return LockResult::Failed;
  }
}

void NamedMutex::Unlock() {
  if (handle_ != nullptr) ReleaseMutex(handle_);
}

void NamedMutex::Close() {
  if (handle_ != nullptr) CloseHandle(handle_);
  handle_ = nullptr;
}

}  // namespace kb::platform
