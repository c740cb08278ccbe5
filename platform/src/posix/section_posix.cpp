/*
 * Named shared memory over POSIX objects, in two steps: an open stores the descriptor, the name
 * and the inode's identity, then Map adds the view. The descriptor also carries the lock that
 * marks this handle as a holder, so it stays open until Close. Both opens first close whatever the
 * handle held.
 */
#include <errno.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "kb/platform/names.h"
#include "kb/platform/section.h"
#include "posix/shm_object.h"

namespace kb::platform {

NamedSection::~NamedSection() { Close(); }

NamedSection::NamedSection(NamedSection&& other) noexcept { *this = std::move(other); }

NamedSection& NamedSection::operator=(NamedSection&& other) noexcept {
  if (this != &other) {
    Close();
    m_fd = std::exchange(other.m_fd, -1);
    m_ino = std::exchange(other.m_ino, 0);
    m_dev = std::exchange(other.m_dev, 0);
    // The name must travel with the descriptor, since Close needs it to unlink the object.
    std::memcpy(m_path, other.m_path, sizeof m_path);
    other.m_path[0] = 0;
    m_view = std::exchange(other.m_view, nullptr);
    m_viewSize = std::exchange(other.m_viewSize, 0);
  }
  return *this;
}

bool NamedSection::IsOpen() const { return m_fd >= 0; }

Win32Error NamedSection::CreateOrOpen(const wchar_t* name, uint64_t size, bool& alreadyExisted) {
  Close();
  alreadyExisted = false;
  if (size == 0) return ERROR_INVALID_PARAMETER;
  // off_t is signed, so a larger size would turn negative in the ftruncate call.
  if (size > static_cast<uint64_t>(INT64_MAX)) return ERROR_NOT_ENOUGH_MEMORY;
  Win32Error err = PosixObjectName(ObjectKind::Section, name, m_path, sizeof m_path);
  if (err != ERROR_SUCCESS) return err;
  posix::ShmObject obj;
  // The callback sizes only a new object. The 0 turns off the size check, so an existing section
  // of another size opens too.
  err = posix::ShmOpen(
      m_path, true,
      [size](int fd) -> Win32Error {
        // A fresh tmpfs file reads as zeros: the section starts zero-filled, as on Windows.
        return ftruncate(fd, static_cast<off_t>(size)) == 0 ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
      },
      0, alreadyExisted, obj);
  if (err != ERROR_SUCCESS) {
    m_path[0] = 0;
    return err;
  }
  m_fd = obj.fd;
  m_ino = obj.ino;
  m_dev = obj.dev;
  return ERROR_SUCCESS;
}

Win32Error NamedSection::OpenExisting(const wchar_t* name) {
  Close();
  Win32Error err = PosixObjectName(ObjectKind::Section, name, m_path, sizeof m_path);
  // m_path is still empty here: Close cleared it and PosixObjectName writes only on success.
  if (err != ERROR_SUCCESS) return err;
  posix::ShmObject obj;
  bool existed = false;
  err = posix::ShmOpen(m_path, false, nullptr, 0, existed, obj);
  if (err != ERROR_SUCCESS) {
    m_path[0] = 0;
    return err;
  }
  m_fd = obj.fd;
  m_ino = obj.ino;
  m_dev = obj.dev;
  return ERROR_SUCCESS;
}

Win32Error NamedSection::Map() {
  if (m_fd < 0) return ERROR_INVALID_HANDLE;
  // Mapping again replaces the view, so pointers from an earlier Data call become invalid.
  Unmap();
  struct stat st;
  // The object's own size counts, not the one asked for: a request for 4096 bytes that opened an
  // 8192-byte section maps 8192. mmap refuses a length of 0, so an empty object stops here.
  if (fstat(m_fd, &st) != 0 || st.st_size <= 0) return ERROR_INVALID_HANDLE;
  void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
  if (p == MAP_FAILED) return ERROR_NOT_ENOUGH_MEMORY;
  m_view = p;
  m_viewSize = static_cast<uint64_t>(st.st_size);
  return ERROR_SUCCESS;
}

void NamedSection::Unmap() {
  if (m_view != nullptr) munmap(m_view, static_cast<size_t>(m_viewSize));
  m_view = nullptr;
  m_viewSize = 0;
}

void NamedSection::Close() {
  Unmap();
  if (m_fd >= 0) {
    // ShmClose compares device and inode with what the name refers to now, so a newer object under
    // the same name is not unlinked.
    posix::ShmObject obj{m_fd, m_dev, m_ino, 0};
    posix::ShmClose(m_path, obj);
  }
  m_fd = -1;
  m_ino = m_dev = 0;
  m_path[0] = 0;
}

}  // namespace kb::platform
