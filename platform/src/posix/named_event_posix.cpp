/*
 * Auto-reset events shared between processes, each held in one word of a small shared object: 1 is
 * signalled, 0 is not. Set raises the word and wakes a sleeper, and Wait takes the signal by
 * swapping 1 back to 0. A handle has a State only after an open has fully succeeded, so a null
 * m_state means closed.
 */
#include <errno.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <utility>

#include "kb/platform/named_event.h"
#include "kb/platform/names.h"
#include "posix/shm_object.h"

namespace kb::platform {

// The event lives in its own small shared object; waiters sleep on its word with a futex that is
// shared between processes (no private flag).
struct EventShared {
  // Must stay the first four bytes: OpenMapped writes the magic at the start of the mapping and
  // checks it there.
  uint32_t magic;
  std::atomic<uint32_t> signalled;
};

namespace {
constexpr uint32_t EVENT_MAGIC = 0x4B424556;  // "KBEV"
static_assert(std::atomic<uint32_t>::is_always_lock_free, "a futex word");

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}

int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace

// One open handle: the object, its name and its mapping.
struct NamedEvent::State {
  posix::ShmObject obj;
  char path[256] = {};
  EventShared* shared = nullptr;
};

NamedEvent::NamedEvent() = default;

NamedEvent::~NamedEvent() { Close(); }

NamedEvent::NamedEvent(NamedEvent&& other) noexcept = default;

NamedEvent& NamedEvent::operator=(NamedEvent&& other) noexcept {
  if (this != &other) {
    // Replacing the pointer alone would free the old State but leave its mapping and descriptor
    // open.
    Close();
    m_state = std::move(other.m_state);
  }
  return *this;
}

bool NamedEvent::IsOpen() const { return m_state != nullptr; }

Win32Error NamedEvent::CreateOrOpen(const wchar_t* name) { return Open(name, true); }

Win32Error NamedEvent::OpenExisting(const wchar_t* name) { return Open(name, false); }

Win32Error NamedEvent::Open(const wchar_t* name, bool create) {
  Close();
  // Kept local until everything has worked, so a failed open leaves the handle closed.
  auto state = std::make_unique<State>();
  Win32Error err = PosixObjectName(ObjectKind::Event, name, state->path, sizeof state->path);
  if (err != ERROR_SUCCESS) return err;
  void* view = nullptr;
  // The callback runs only on a new object before its name appears, so opening an existing event
  // keeps its signal.
  err = posix::OpenMapped(state->path, create, sizeof(EventShared), EVENT_MAGIC, [](void* v) {
    static_cast<EventShared*>(v)->signalled.store(0);
    return true;
  }, state->obj, view);
  if (err != ERROR_SUCCESS) return err;
  state->shared = static_cast<EventShared*>(view);
  m_state = std::move(state);
  return ERROR_SUCCESS;
}

void NamedEvent::Set() {
  if (m_state == nullptr) return;
  // Only the change from 0 to 1 wakes a waiter; two Sets with no Wait between them count as one.
  if (m_state->shared->signalled.exchange(1, std::memory_order_acq_rel) == 0) {
    Futex(&m_state->shared->signalled, FUTEX_WAKE, 1, nullptr);
  }
}

bool NamedEvent::Wait(uint32_t timeoutMs) {
  if (m_state == nullptr) return false;
  std::atomic<uint32_t>& word = m_state->shared->signalled;
  // Summed in 64 bits, so even the largest timeout cannot wrap.
  const int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    uint32_t expected = 1;
    // The swap lets just one waiter take a signal. It comes before the time check, so a timeout of
    // 0 still polls.
    if (word.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return true;
    const int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    // FUTEX_WAIT takes a relative time, so it is worked out again each round: 1500 ms left gives 1
    // s and 500000000 ns.
    const timespec rel{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
    // Returns at once when the word is no longer 0 (a Set came first): no signal is missed.
    if (Futex(&word, FUTEX_WAIT, 0, &rel) != 0 && errno != EAGAIN && errno != EINTR && errno != ETIMEDOUT) {
      return false;
    }
  }
}

void NamedEvent::Close() {
  if (m_state == nullptr) return;
  // CloseMapped takes a void*& to clear, which an EventShared* cannot bind to.
  void* view = m_state->shared;
  posix::CloseMapped(m_state->path, m_state->obj, view, sizeof(EventShared));
  m_state.reset();
}

bool NamedEvent::Exists(const wchar_t* name) {
  NamedEvent look;
  // Every open error reads as false, not just a missing name; the destructor of look closes the
  // handle.
  return look.OpenExisting(name) == ERROR_SUCCESS;
}

}  // namespace kb::platform
