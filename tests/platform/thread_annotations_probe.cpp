// Compiled, not run: the clang build must accept the lock rules kept and refuse the one broken
// (KB_BREAK_RULE reads a guarded value without its lock).
#include "kb/platform/thread_annotations.h"

namespace {
struct Counter {
  kb::platform::Mutex mutex;
  int value KB_GUARDED_BY(mutex) = 0;
  void Add() {
    kb::platform::MutexLock lock(mutex);
    ++value;
  }
  int Read() {
#ifdef KB_BREAK_RULE
    return value;
#else
    kb::platform::MutexLock lock(mutex);
    return value;
#endif
  }
};
}  // namespace

int main() {
  Counter c;
  c.Add();
  return c.Read() == 1 ? 0 : 1;
}
