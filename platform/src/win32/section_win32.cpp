/*
 * Wraps a named section backed by the paging file, together with one view of it. CreateOrOpen or
 * OpenExisting gets the handle, and Map must follow before there is a view to use. Opening again,
 * moving into the object or closing it unmaps the old view, so pointers into that view end there.
 */
#include <windows.h>

#include <utility>

#include "kb/platform/section.h"

namespace kb::platform {

NamedSection::~NamedSection() { Close(); }

NamedSection::NamedSection(NamedSection&& other) noexcept { *this = std::move(other); }

NamedSection& NamedSection::operator=(NamedSection&& other) noexcept {
  if (this != &other) {
    Close();
    m_handle = std::exchange(other.m_handle, nullptr);
    m_view = std::exchange(other.m_view, nullptr);
    m_viewSize = std::exchange(other.m_viewSize, 0);
  }
  return *this;
}

bool NamedSection::IsOpen() const { return m_handle != nullptr; }

Win32Error NamedSection::CreateOrOpen(const wchar_t* name, uint64_t size, bool& alreadyExisted) {
  Close();
  alreadyExisted = false;
  if (name == nullptr || name[0] == 0) return ERROR_INVALID_NAME;
  if (size == 0) return ERROR_INVALID_PARAMETER;
  // A successful create reports an existing section only through the last error, so a stale value
  // must not be left to be read as one.
  SetLastError(ERROR_SUCCESS);
  // The size goes in as two 32-bit halves: 0x140000000 bytes give 1 and 0x40000000.
  HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, static_cast<DWORD>(size >> 32),
                                static_cast<DWORD>(size & 0xFFFFFFFFu), name);
  const DWORD err = GetLastError();
  if (h == nullptr) return err != ERROR_SUCCESS ? err : ERROR_INVALID_HANDLE;
  alreadyExisted = err == ERROR_ALREADY_EXISTS;
  m_handle = h;
  return ERROR_SUCCESS;
}

Win32Error NamedSection::OpenExisting(const wchar_t* name) {
  Close();
  if (name == nullptr || name[0] == 0) return ERROR_INVALID_NAME;
  // The same access that Map asks for; a view cannot have more than its handle grants.
  HANDLE h = OpenFileMappingW(FILE_MAP_WRITE, FALSE, name);
  if (h == nullptr) {
    const DWORD err = GetLastError();
    return err != ERROR_SUCCESS ? err : ERROR_FILE_NOT_FOUND;
  }
  m_handle = h;
  return ERROR_SUCCESS;
}

Win32Error NamedSection::Map() {
  if (m_handle == nullptr) return ERROR_INVALID_HANDLE;
  Unmap();
  // A length of 0 maps the section to its end, since OpenExisting does not learn its size.
  void* p = MapViewOfFile(m_handle, FILE_MAP_WRITE, 0, 0, 0);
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
  // The low byte is the basic protection and modifiers lie above it: a guarded read/write page,
  // 0x104, masks to 0x04, which is why PAGE_GUARD is tested apart.
  const DWORD access = mbi.Protect & 0xFFu;
  const bool writable = access == PAGE_READWRITE || access == PAGE_EXECUTE_READWRITE;
  if (mbi.State != MEM_COMMIT || !writable || (mbi.Protect & PAGE_GUARD) != 0) {
    UnmapViewOfFile(p);
    return ERROR_INVALID_DATA;
  }
  m_view = p;
  // Whole pages, so it can exceed the size asked for: 5000 bytes give 8192 with 4096-byte pages.
  m_viewSize = mbi.RegionSize;
  return ERROR_SUCCESS;
}

void NamedSection::Unmap() {
  if (m_view != nullptr) UnmapViewOfFile(m_view);
  m_view = nullptr;
  m_viewSize = 0;
}

void NamedSection::Close() {
  Unmap();
  if (m_handle != nullptr) CloseHandle(m_handle);
  m_handle = nullptr;
}

}  // namespace kb::platform
