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
    fd_ = std::exchange(other.fd_, -1);
    ino_ = std::exchange(other.ino_, 0);
    dev_ = std::exchange(other.dev_, 0);
    std::memcpy(path_, other.path_, sizeof path_);
    other.path_[0] = 0;
    view_ = std::exchange(other.view_, nullptr);
    viewSize_ = std::exchange(other.viewSize_, 0);
  }
  return *this;
}

bool NamedSection::IsOpen() const { return fd_ >= 0; }

Win32Error NamedSection::CreateOrOpen(const wchar_t* name, uint64_t size, bool& alreadyExisted) {
  Close();
  alreadyExisted = false;
  if (size == 0) return ERROR_INVALID_PARAMETER;
  if (size > static_cast<uint64_t>(INT64_MAX)) return ERROR_NOT_ENOUGH_MEMORY;
  Win32Error err = PosixObjectName(ObjectKind::Section, name, path_, sizeof path_);
  if (err != ERROR_SUCCESS) return err;
  posix::ShmObject obj;
  err = posix::ShmOpen(
      path_, true,
      [size](int fd) -> Win32Error {
        // A fresh tmpfs file reads as zeros: the section starts zero-filled, as on Windows.
        return ftruncate(fd, static_cast<off_t>(size)) == 0 ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
      },
      0, alreadyExisted, obj);
  if (err != ERROR_SUCCESS) {
    path_[0] = 0;
    return err;
  }
  fd_ = obj.fd;
  ino_ = obj.ino;
  dev_ = obj.dev;
  return ERROR_SUCCESS;
}

Win32Error NamedSection::OpenExisting(const wchar_t* name) {
  Close();
  Win32Error err = PosixObjectName(ObjectKind::Section, name, path_, sizeof path_);
  if (err != ERROR_SUCCESS) return err;
  posix::ShmObject obj;
  bool existed = false;
  err = posix::ShmOpen(path_, false, nullptr, 0, existed, obj);
  if (err != ERROR_SUCCESS) {
    path_[0] = 0;
    return err;
  }
  fd_ = obj.fd;
  ino_ = obj.ino;
  dev_ = obj.dev;
  return ERROR_SUCCESS;
}

Win32Error NamedSection::Map() {
  if (fd_ < 0) return ERROR_INVALID_HANDLE;
  Unmap();
  struct stat st;
  if (fstat(fd_, &st) != 0 || st.st_size <= 0) return ERROR_INVALID_HANDLE;
  void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) return ERROR_NOT_ENOUGH_MEMORY;
  view_ = p;
  viewSize_ = static_cast<uint64_t>(st.st_size);
  return ERROR_SUCCESS;
}

void NamedSection::Unmap() {
  if (view_ != nullptr) munmap(view_, static_cast<size_t>(viewSize_));
  view_ = nullptr;
  viewSize_ = 0;
}

void NamedSection::Close() {
  Unmap();
  if (fd_ >= 0) {
    posix::ShmObject obj{fd_, dev_, ino_, 0};
    posix::ShmClose(path_, obj);
  }
  fd_ = -1;
  ino_ = dev_ = 0;
  path_[0] = 0;
}

}  // namespace kb::platform
