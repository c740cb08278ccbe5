#include "posix/shm_object.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace kb::platform::posix {

namespace {

constexpr const char* SHM_DIR = "/dev/shm";

bool OfdLock(int fd, short type, off_t byte, bool wait) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  for (;;) {
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

Win32Error FromErrno(int e) {
  switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOMEM:
    case ENOSPC:
    case EMFILE:
    case ENFILE: return ERROR_NOT_ENOUGH_MEMORY;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    default: return ERROR_INVALID_HANDLE;
  }
}

// Whether `path` still names the inode we hold.
bool StillNamed(const char* path, const struct stat& held) {
  struct stat now;
  return stat(path, &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino;
}

void FullPath(const char* name, char* out, size_t size) { std::snprintf(out, size, "%s%s", SHM_DIR, name); }

// Builds a new object and publishes it under `path`. EEXIST: someone else was first.
int CreateAndPublish(const char* path, const std::function<Win32Error(int)>& init, Win32Error& err) {
  int fd = open(SHM_DIR, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    err = FromErrno(errno);
    return -1;
  }
  // Hold our shared lock before the name exists, so the object is never seen without a holder.
  if (!OfdLock(fd, F_RDLCK, 0, false)) {
    err = FromErrno(errno);
    close(fd);
    return -1;
  }
  err = init(fd);
  if (err != ERROR_SUCCESS) {
    close(fd);
    return -1;
  }
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, proc, AT_FDCWD, path, AT_SYMLINK_FOLLOW) != 0) {
    const int e = errno;
    close(fd);
    errno = e;
    err = e == EEXIST ? ERROR_ALREADY_EXISTS : FromErrno(e);
    return -1;
  }
  return fd;
}

}  // namespace

Win32Error ShmOpen(const char* name, bool create, const std::function<Win32Error(int fd)>& init,
                   uint64_t expectedSize, bool& existed, ShmObject& out) {
  char path[300];
  FullPath(name, path, sizeof path);
  existed = false;
  // Each round either finishes or observes another process's step (publish, unlink) that it
  // then retries after; the bound only guards against a peer that keeps changing the name.
  for (int round = 0; round < 10000; ++round) {
    int fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      if (errno != ENOENT) return FromErrno(errno);
      if (!create) return ERROR_FILE_NOT_FOUND;
      Win32Error err = ERROR_SUCCESS;
      fd = CreateAndPublish(path, init, err);
      if (fd < 0) {
        if (err == ERROR_ALREADY_EXISTS) continue;  // lost the race: open theirs
        return err;
      }
      struct stat st;
      fstat(fd, &st);
      out = {fd, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
             static_cast<uint64_t>(st.st_size)};
      return ERROR_SUCCESS;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      return ERROR_INVALID_HANDLE;
    }
    if (OfdLock(fd, F_WRLCK, 0, false)) {
      // Nobody holds it: every holder died. Remove it and start again.
      if (StillNamed(path, st)) unlink(path);
      close(fd);
      continue;
    }
    if (!OfdLock(fd, F_RDLCK, 0, false)) {
      // A last closer or a cleaner holds it exclusively and is about to unlink it.
      close(fd);
      usleep(200);
      continue;
    }
    if (!StillNamed(path, st)) {  // unlinked between our open and our lock
      close(fd);
      continue;
    }
    if (expectedSize != 0 && static_cast<uint64_t>(st.st_size) != expectedSize) {
      close(fd);
      return ERROR_INVALID_HANDLE;  // an object of that name but not of this kind
    }
    existed = true;
    out = {fd, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
           static_cast<uint64_t>(st.st_size)};
    return ERROR_SUCCESS;
  }
  return ERROR_INVALID_HANDLE;
}

void ShmClose(const char* name, ShmObject& obj) {
  if (obj.fd < 0) return;
  char path[300];
  FullPath(name, path, sizeof path);
  if (OfdLock(obj.fd, F_WRLCK, 1, true) && OfdLock(obj.fd, F_WRLCK, 0, false)) {
    struct stat st = {};
    st.st_dev = static_cast<dev_t>(obj.dev);
    st.st_ino = static_cast<ino_t>(obj.ino);
    if (StillNamed(path, st)) unlink(path);
  }
  close(obj.fd);
  obj = ShmObject{};
}

Win32Error OpenMapped(const char* path, bool create, size_t size, uint32_t magic, bool (*init)(void* view),
                      ShmObject& out, void*& view) {
  view = nullptr;
  bool existed = false;
  ShmObject obj;
  Win32Error err = ShmOpen(
      path, create,
      [size, magic, init](int fd) -> Win32Error {
        if (ftruncate(fd, static_cast<off_t>(size)) != 0) return ERROR_NOT_ENOUGH_MEMORY;
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) return ERROR_NOT_ENOUGH_MEMORY;
        const bool ok = init(p);
        if (ok) std::memcpy(p, &magic, sizeof magic);
        munmap(p, size);
        return ok ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
      },
      size, existed, obj);
  if (err != ERROR_SUCCESS) return err;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, obj.fd, 0);
  uint32_t found = 0;
  if (p != MAP_FAILED) std::memcpy(&found, p, sizeof found);
  if (p == MAP_FAILED || found != magic) {
    if (p != MAP_FAILED) munmap(p, size);
    ShmClose(path, obj);
    return ERROR_INVALID_HANDLE;
  }
  out = obj;
  view = p;
  return ERROR_SUCCESS;
}

void CloseMapped(const char* path, ShmObject& obj, void*& view, size_t size) {
  if (view != nullptr) munmap(view, size);
  view = nullptr;
  ShmClose(path, obj);
}

}  // namespace kb::platform::posix
