#include <windows.h>

#include <utility>

#include "kb/platform/section.h"

namespace kb::platform {

NamedSection::~NamedSection() { Close(); }

NamedSection::NamedSection(NamedSection&& other) noexcept { *this = std::move(other); }

NamedSection& NamedSection::operator=(NamedSection&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, nullptr);
    view_ = std::exchange(other.view_, nullptr);
    viewSize_ = std::exchange(other.viewSize_, 0);
  }
  return *this;
}

bool NamedSection::IsOpen() const { return handle_ != nullptr; }

Win32Error NamedSection::CreateOrOpen(const wchar_t* name, uint64_t size, bool& alreadyExisted) {
  Close();
  alreadyExisted = false;
  if (name == nullptr || name[0] == 0) return ERROR_INVALID_NAME;
  if (size == 0) return ERROR_INVALID_PARAMETER;
  SetLastError(ERROR_SUCCESS);
  HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, static_cast<DWORD>(size >> 32),
                                static_cast<DWORD>(size & 0xFFFFFFFFu), name);
  const DWORD err = GetLastError();
  if (h == nullptr) return err != ERROR_SUCCESS ? err : ERROR_INVALID_HANDLE;
  alreadyExisted = err == ERROR_ALREADY_EXISTS;
  handle_ = h;
  return ERROR_SUCCESS;
}

Win32Error NamedSection::OpenExisting(const wchar_t* name) {
  Close();
  if (name == nullptr || name[0] == 0) return ERROR_INVALID_NAME;
  HANDLE h = OpenFileMappingW(FILE_MAP_WRITE, FALSE, name);
  if (h == nullptr) {
    const DWORD err = GetLastError();
    return err != ERROR_SUCCESS ? err : ERROR_FILE_NOT_FOUND;
  }
  handle_ = h;
  return ERROR_SUCCESS;
}

Win32Error NamedSection::Map() {
  if (handle_ == nullptr) return ERROR_INVALID_HANDLE;
  Unmap();
  void* p = MapViewOfFile(handle_, FILE_MAP_WRITE, 0, 0, 0);
  if (p == nullptr) {
    const DWORD err = GetLastError();
    return err != ERROR_SUCCESS ? err : ERROR_NOT_ENOUGH_MEMORY;
  }
  // Only the committed pages from the start of the view are ours to touch. A section made with
  // SEC_RESERVE may have none or only some committed: the rest faults when it is read.
  MEMORY_BASIC_INFORMATION mbi = {};
  if (VirtualQuery(p, &mbi, sizeof mbi) != sizeof mbi || mbi.RegionSize == 0) {
    UnmapViewOfFile(p);
    return ERROR_INVALID_HANDLE;
  }
  const DWORD access = mbi.Protect & 0xFFu;
  const bool writable = access == PAGE_READWRITE || access == PAGE_EXECUTE_READWRITE;
  if (mbi.State != MEM_COMMIT || !writable || (mbi.Protect & PAGE_GUARD) != 0) {
    UnmapViewOfFile(p);
    return ERROR_INVALID_DATA;
  }
  view_ = p;
  viewSize_ = mbi.RegionSize;
  return ERROR_SUCCESS;
}

void NamedSection::Unmap() {
  if (view_ != nullptr) UnmapViewOfFile(view_);
  view_ = nullptr;
  viewSize_ = 0;
}

void NamedSection::Close() {
  Unmap();
  if (handle_ != nullptr) CloseHandle(handle_);
  handle_ = nullptr;
}

}  // namespace kb::platform
