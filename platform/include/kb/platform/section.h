// A named, paging-file-backed shared memory section (Win32 file mapping / POSIX shm object).
// The object disappears when the last handle in any process closes, crashes included.
#pragma once
#include <cstddef>
#include <cstdint>
#include "kb/platform/errors.h"

namespace kb::platform {

class NamedSection {
 public:
  NamedSection() = default;
  ~NamedSection();
  NamedSection(NamedSection&& other) noexcept;
  NamedSection& operator=(NamedSection&& other) noexcept;
  NamedSection(const NamedSection&) = delete;
  NamedSection& operator=(const NamedSection&) = delete;

  // Creates a section of `size` bytes (zero-filled) or opens the existing one of that name, whose
  // size stays as its creator made it. alreadyExisted tells which happened.
  Win32Error CreateOrOpen(const wchar_t* name, uint64_t size, bool& alreadyExisted);
  // Opens an existing section; ERROR_FILE_NOT_FOUND when there is none.
  Win32Error OpenExisting(const wchar_t* name);
  // Maps the whole section read/write. The mapping lives until Close. ERROR_INVALID_DATA when the
  // start of the view is not committed read/write memory (a section its creator only reserved).
  Win32Error Map();

  bool IsOpen() const;
  void* Data() const { return m_view; }
  // The real size of the mapping (0 until mapped), committed pages only: what a reader checks a
  // peer's header against.
  uint64_t MappedSize() const { return m_viewSize; }
  void Close();

 private:
  void Unmap();
#ifdef _WIN32
  void* m_handle = nullptr;
#else
  int m_fd = -1;
  uint64_t m_ino = 0;
  uint64_t m_dev = 0;
  char m_path[256] = {};
#endif
  void* m_view = nullptr;
  uint64_t m_viewSize = 0;
};

}  // namespace kb::platform
