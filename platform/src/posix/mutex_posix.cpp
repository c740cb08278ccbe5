#include <errno.h>
#include <pthread.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "kb/platform/mutex.h"
#include "kb/platform/names.h"
#include "posix/shm_object.h"

#if defined(__SANITIZE_THREAD__)
#define KB_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KB_THREAD_SANITIZER 1
#endif
#endif
#ifdef KB_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

namespace kb::platform {

// The mutex lives in its own small shared object: robust (a dead holder is reported), shared
// between processes and recursive for its owning thread, as a Windows mutex is.
struct NamedMutex::Shared {
  uint32_t magic;
  uint32_t reserved;
  pthread_mutex_t mutex;
};

namespace {
constexpr uint32_t kMagic = 0x4B424D58;  // "KBMX"
#ifdef KB_THREAD_SANITIZER
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

#ifdef KB_THREAD_SANITIZER
// ThreadSanitizer records a timed lock only when it returns 0: one that reports a dead holder
// hands us the mutex all the same, and our unlock of it would look like an unlock of a free one.
void NoteTimedLockOwnerDead(pthread_mutex_t* mutex) {
  __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
  __tsan_mutex_post_lock(mutex, __tsan_mutex_try_lock, 0);
}
#else
void NoteTimedLockOwnerDead(pthread_mutex_t*) {}
#endif

// The mutexes this process has open, by name. A second open of a name shares the first one's
// mapping, as a second handle on Windows names the same kernel object: it costs no system call,
// and the name cannot go away meanwhile (every mapping here holds the object's shared lock).
struct OpenMutex {
  posix::ShmObject obj;
  void* shared = nullptr;
  int handles = 0;
};
struct OpenMutexes {
  std::mutex lock;
  std::unordered_map<std::string, OpenMutex> byName;
};
OpenMutexes& Registry() {
  static OpenMutexes* registry = new OpenMutexes;  // never destroyed: static handles outlive it otherwise
  return *registry;
}
}  // namespace

NamedMutex::~NamedMutex() { Close(); }

NamedMutex::NamedMutex(NamedMutex&& other) noexcept { *this = std::move(other); }

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    ino_ = std::exchange(other.ino_, 0);
    dev_ = std::exchange(other.dev_, 0);
    std::memcpy(path_, other.path_, sizeof path_);
    other.path_[0] = 0;
    shared_ = std::exchange(other.shared_, nullptr);
  }
  return *this;
}

bool NamedMutex::IsOpen() const { return shared_ != nullptr; }

Win32Error NamedMutex::CreateOrOpen(const wchar_t* name) {
  Close();
  Win32Error err = PosixObjectName(ObjectKind::Mutex, name, path_, sizeof path_);
  if (err != ERROR_SUCCESS) return err;
  OpenMutexes& reg = Registry();
  std::lock_guard<std::mutex> guard(reg.lock);
  auto found = reg.byName.find(path_);
  if (found != reg.byName.end()) {
    ++found->second.handles;
    fd_ = found->second.obj.fd;
    ino_ = found->second.obj.ino;
    dev_ = found->second.obj.dev;
    shared_ = static_cast<Shared*>(found->second.shared);
    return ERROR_SUCCESS;
  }
  posix::ShmObject obj;
  void* p = nullptr;
  err = posix::OpenMapped(path_, true, sizeof(Shared), kMagic, [](void* view) {
    auto* s = static_cast<Shared*>(view);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    const int rc = pthread_mutex_init(&s->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc == 0;
  }, obj, p);
  if (err != ERROR_SUCCESS) {
    path_[0] = 0;
    return err;
  }
  try {
    reg.byName.emplace(path_, OpenMutex{obj, p, 1});
  } catch (...) {
    posix::CloseMapped(path_, obj, p, sizeof(Shared));
    path_[0] = 0;
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  fd_ = obj.fd;
  ino_ = obj.ino;
  dev_ = obj.dev;
  shared_ = static_cast<Shared*>(p);
  return ERROR_SUCCESS;
}

namespace {
LockResult Outcome(pthread_mutex_t* mutex, int rc) {
  if (rc == 0) return LockResult::Locked;
  if (rc == EOWNERDEAD) {
    // We own it now; make it usable again and let go, so the caller is never left holding it.
    pthread_mutex_consistent(mutex);
    pthread_mutex_unlock(mutex);
    return LockResult::Abandoned;
  }
  if (rc == ETIMEDOUT) return LockResult::TimedOut;
  return LockResult::Failed;
}
}  // namespace

LockResult NamedMutex::Lock() { return LockWithin(kLongLockWaitMs); }

LockResult NamedMutex::LockWithin(uint32_t timeoutMs) {
  if (shared_ == nullptr) return LockResult::Failed;
  // A free mutex is taken without the clock: the common case costs no more than Lock, and tools
  // that do not know pthread_mutex_clocklock still see the lock.
  const int first = pthread_mutex_trylock(&shared_->mutex);
  if (first != EBUSY) return Outcome(&shared_->mutex, first);
  if (timeoutMs == 0) return LockResult::TimedOut;
  // The monotonic clock: a change of the wall clock neither ends the wait early nor stretches it.
  // ThreadSanitizer does not know the clocked lock (it would see our unlocks as unlocks of a free
  // mutex), so its builds wait with the wall-clock lock it does know.
  const clockid_t clock = kThreadSanitizer ? CLOCK_REALTIME : CLOCK_MONOTONIC;
  timespec deadline{};
  if (clock_gettime(clock, &deadline) != 0) return LockResult::Failed;
  deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000);
  deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  int rc;
  do {
    rc = kThreadSanitizer ? pthread_mutex_timedlock(&shared_->mutex, &deadline)
                          : pthread_mutex_clocklock(&shared_->mutex, CLOCK_MONOTONIC, &deadline);
  } while (rc == EINTR);
  if (rc == EOWNERDEAD) NoteTimedLockOwnerDead(&shared_->mutex);
  return Outcome(&shared_->mutex, rc);
}

void NamedMutex::Unlock() {
  if (shared_ != nullptr) pthread_mutex_unlock(&shared_->mutex);
}

void NamedMutex::Close() {
  if (shared_ != nullptr) {
    OpenMutexes& reg = Registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    auto found = reg.byName.find(path_);
    if (found != reg.byName.end() && --found->second.handles == 0) {
      posix::CloseMapped(path_, found->second.obj, found->second.shared, sizeof(Shared));
      reg.byName.erase(found);
    }
  }
  shared_ = nullptr;
  fd_ = -1;
  ino_ = dev_ = 0;
  path_[0] = 0;
}

}  // namespace kb::platform
