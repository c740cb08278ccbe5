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

#include "kb/platform/event.h"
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
constexpr uint32_t MUTEX_MAGIC = 0x4B424D58;  // "KBMX"
#ifdef KB_THREAD_SANITIZER
constexpr bool UNDER_THREAD_SANITIZER = true;
#else
constexpr bool UNDER_THREAD_SANITIZER = false;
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
    m_fd = std::exchange(other.m_fd, -1);
    m_ino = std::exchange(other.m_ino, 0);
    m_dev = std::exchange(other.m_dev, 0);
    std::memcpy(m_path, other.m_path, sizeof m_path);
    other.m_path[0] = 0;
    m_shared = std::exchange(other.m_shared, nullptr);
  }
  return *this;
}

bool NamedMutex::IsOpen() const { return m_shared != nullptr; }

Win32Error NamedMutex::CreateOrOpen(const wchar_t* name) {
  Close();
  Win32Error err = PosixObjectName(ObjectKind::Mutex, name, m_path, sizeof m_path);
  if (err != ERROR_SUCCESS) return err;
  OpenMutexes& reg = Registry();
  std::lock_guard<std::mutex> guard(reg.lock);
  auto found = reg.byName.find(m_path);
  if (found != reg.byName.end()) {
    ++found->second.handles;
    m_fd = found->second.obj.fd;
    m_ino = found->second.obj.ino;
    m_dev = found->second.obj.dev;
    m_shared = static_cast<Shared*>(found->second.shared);
    return ERROR_SUCCESS;
  }
  posix::ShmObject obj;
  void* p = nullptr;
  err = posix::OpenMapped(m_path, true, sizeof(Shared), MUTEX_MAGIC, [](void* view) {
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
    m_path[0] = 0;
    return err;
  }
  try {
    reg.byName.emplace(m_path, OpenMutex{obj, p, 1});
  } catch (...) {
    posix::CloseMapped(m_path, obj, p, sizeof(Shared));
    m_path[0] = 0;
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  m_fd = obj.fd;
  m_ino = obj.ino;
  m_dev = obj.dev;
  m_shared = static_cast<Shared*>(p);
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

LockResult NamedMutex::Lock() { return LockWithin(LOCK_LONG_WAIT_MS); }

LockResult NamedMutex::LockWithin(uint32_t timeoutMs) {
  if (m_shared == nullptr) return LockResult::Failed;
  // A free mutex is taken without the clock: the common case costs no more than Lock, and tools
  // that do not know pthread_mutex_clocklock still see the lock.
  const int first = pthread_mutex_trylock(&m_shared->mutex);
  if (first != EBUSY) return Outcome(&m_shared->mutex, first);
  if (timeoutMs == 0) return LockResult::TimedOut;
  // The monotonic clock: a change of the wall clock neither ends the wait early nor stretches it.
  // ThreadSanitizer does not know the clocked lock (it would see our unlocks as unlocks of a free
  // mutex), so its builds wait with the wall-clock lock it does know.
  const clockid_t clock = UNDER_THREAD_SANITIZER ? CLOCK_REALTIME : CLOCK_MONOTONIC;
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
    rc = UNDER_THREAD_SANITIZER ? pthread_mutex_timedlock(&m_shared->mutex, &deadline)
                          : pthread_mutex_clocklock(&m_shared->mutex, CLOCK_MONOTONIC, &deadline);
  } while (rc == EINTR);
  if (rc == EOWNERDEAD) NoteTimedLockOwnerDead(&m_shared->mutex);
  return Outcome(&m_shared->mutex, rc);
}

LockResult NamedMutex::LockPair(NamedMutex& first, NamedMutex& second, uint32_t timeoutMs) {
  if (first.m_shared == nullptr || second.m_shared == nullptr) return LockResult::Failed;
  // One after the other within the one limit: the second wait gets what the first left.
  const uint32_t start = TickCount();
  const LockResult a = first.LockWithin(timeoutMs);
  if (a != LockResult::Locked) return a;
  const uint32_t spent = TickCount() - start;
  const LockResult b = second.LockWithin(spent >= timeoutMs ? 0 : timeoutMs - spent);
  if (b != LockResult::Locked) first.Unlock();
  return b;
}

bool NamedMutex::UnlockAndWait(NamedEvent& event, uint32_t timeoutMs) {
  Unlock();
  return event.Wait(timeoutMs);
}

void NamedMutex::Unlock() {
  if (m_shared != nullptr) pthread_mutex_unlock(&m_shared->mutex);
}

void NamedMutex::Close() {
  if (m_shared != nullptr) {
    OpenMutexes& reg = Registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    auto found = reg.byName.find(m_path);
    if (found != reg.byName.end() && --found->second.handles == 0) {
      posix::CloseMapped(m_path, found->second.obj, found->second.shared, sizeof(Shared));
      reg.byName.erase(found);
    }
  }
  m_shared = nullptr;
  m_fd = -1;
  m_ino = m_dev = 0;
  m_path[0] = 0;
}

}  // namespace kb::platform
