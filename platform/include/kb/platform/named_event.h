// A named automatic-reset event shared between processes (Win32 named event / POSIX shared futex).
// Set wakes one waiter, or the next one to wait; a wait takes the signal. Like every named object
// here it disappears when the last handle in any process closes, crashes included, so Exists also
// tells whether a process that created one and keeps it is still alive.
#pragma once
#include <cstdint>
#include <memory>

#include "kb/platform/errors.h"

namespace kb::platform {

class NamedEvent {
 public:
  NamedEvent();
  ~NamedEvent();
  NamedEvent(NamedEvent&& other) noexcept;
  NamedEvent& operator=(NamedEvent&& other) noexcept;
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // Creates the event (not signalled) or opens the existing one of that name.
  Win32Error CreateOrOpen(const wchar_t* name);
  // Opens an existing event; ERROR_FILE_NOT_FOUND when there is none.
  Win32Error OpenExisting(const wchar_t* name);
  bool IsOpen() const;
  void Set();
  // True when the event was (or became) signalled within timeoutMs; the signal is then taken.
  bool Wait(uint32_t timeoutMs);
  void Close();

  // Whether an event of that name exists now (some process holds a handle on it). The look itself
  // keeps it alive only while it lasts.
  static bool Exists(const wchar_t* name);

 private:
  friend class NamedMutex;  // its UnlockAndWait waits on the event in the same call
#ifdef _WIN32
  void* m_handle = nullptr;
#else
  Win32Error Open(const wchar_t* name, bool create);
  struct State;
  std::unique_ptr<State> m_state;
#endif
};

}  // namespace kb::platform
