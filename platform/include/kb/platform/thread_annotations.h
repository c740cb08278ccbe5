// Lock rules the compiler checks: clang's thread-safety analysis (-Wthread-safety, on in every
// clang build of ours) over annotated lock types. Other compilers see plain types.
#pragma once
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define KB_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KB_THREAD_ANNOTATION(x)
#endif

#define KB_CAPABILITY(name) KB_THREAD_ANNOTATION(capability(name))
#define KB_SCOPED_CAPABILITY KB_THREAD_ANNOTATION(scoped_lockable)
#define KB_GUARDED_BY(lock) KB_THREAD_ANNOTATION(guarded_by(lock))
#define KB_REQUIRES(...) KB_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KB_ACQUIRE(...) KB_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KB_RELEASE(...) KB_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KB_EXCLUDES(...) KB_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

namespace kb::platform {

// A std::mutex the analysis knows.
class KB_CAPABILITY("mutex") Mutex {
 public:
  void Lock() KB_ACQUIRE() { m_mutex.lock(); }
  void Unlock() KB_RELEASE() { m_mutex.unlock(); }

 private:
  friend class MutexLock;
  std::mutex m_mutex;
};

// Holds a Mutex for its scope; waits on a condition variable with it held.
class KB_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) KB_ACQUIRE(mutex) : m_lock(mutex.m_mutex) {}
  ~MutexLock() KB_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets go while it waits and holds the mutex again when it returns, as the analysis assumes.
  void Wait(std::condition_variable& cv) { cv.wait(m_lock); }

 private:
  std::unique_lock<std::mutex> m_lock;
};

}  // namespace kb::platform
