// A named mutex shared between processes. Lock waits without a time limit; LockWithin gives up
// after a given time, for callers that must end whatever a peer does.
#pragma once
#include <cstdint>

#include "kb/platform/errors.h"

namespace kb::platform {

enum class LockResult {
  Locked,     // the caller holds the mutex
  Abandoned,  // the previous holder ended while holding it; the caller does NOT hold it now
  Failed,     // no mutex or the wait failed; the caller does not hold it
  TimedOut,   // LockWithin only: another holder kept it for the whole wait; the caller does not hold it
};

class NamedMutex {
 public:
  NamedMutex() = default;
  ~NamedMutex();
  NamedMutex(NamedMutex&& other) noexcept;
  NamedMutex& operator=(NamedMutex&& other) noexcept;
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Creates the mutex (not owned) or opens the existing one of that name.
  Win32Error CreateOrOpen(const wchar_t* name);
  bool IsOpen() const;
  LockResult Lock();
  // As Lock, but waits at most timeoutMs (0: only a look).
  LockResult LockWithin(uint32_t timeoutMs);
  void Unlock();
  void Close();

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  struct Shared;
  int fd_ = -1;
  uint64_t ino_ = 0;
  uint64_t dev_ = 0;
  char path_[256] = {};
  Shared* shared_ = nullptr;
#endif
};

}  // namespace kb::platform
