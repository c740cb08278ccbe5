// The one way the bridge holds a named mutex (the section's or a block's): a scope that unlocks
// what it locked, on every path, and says why when it could not lock.
#pragma once
#include <chrono>
#include <cstdint>
#include <utility>

#include "kb/bridge/am_mutex.h"
#include "lock_tries.h"

namespace kb::bridge::detail {

// The waits of one teardown: each lock gets a few short tries, all within one budget, so that a
// peer that keeps a mutex locked delays Close but never holds it for good.
class TeardownWaits {
 public:
  TeardownWaits()
      : m_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(TEARDOWN_BUDGET_MS)) {}
  // One wait of at most the per-try limit, less once the budget runs low; 0 (only a look) after it.
  uint32_t NextWaitMs() const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    return left.count() < TEARDOWN_LOCK_WAIT_MS ? static_cast<uint32_t>(left.count()) : TEARDOWN_LOCK_WAIT_MS;
  }

 private:
  std::chrono::steady_clock::time_point m_deadline;
};

class MutexGuard {
 public:
  MutexGuard() = default;
  // Waits at most waitMs for a live holder; a try that finds the mutex abandoned (and so left
  // free) is followed by another, so a peer that died never costs a header update.
  MutexGuard(CAMMutex* mutex, uint32_t waitMs) : m_mutex(mutex) {
    if (m_mutex != nullptr) m_result = m_mutex->LockBounded(waitMs);
    m_held = m_result == kb::platform::LockResult::Locked;
  }
  // Two mutexes at once (one wait for the pair), each guarded by its own scope: both are held
  // when first is, neither otherwise. Each unlocks on its own, the later-declared scope first.
  static void LockPair(CAMMutex* a, CAMMutex* b, uint32_t waitMs, MutexGuard& first, MutexGuard& second) {
    first.Unlock();
    second.Unlock();
    first.m_mutex = a;
    second.m_mutex = b;
    if (a == nullptr || b == nullptr) return;
    const kb::platform::LockResult r = CAMMutex::LockPairBounded(*a, *b, waitMs);
    first.m_result = second.m_result = r;
    first.m_held = second.m_held = r == kb::platform::LockResult::Locked;
  }
  // A few tries within what is left of a teardown's budget.
  MutexGuard(CAMMutex* mutex, const TeardownWaits& waits) : m_mutex(mutex) {
    for (int i = 0; m_mutex != nullptr && i < LOCK_TRIES && !m_held; ++i) {
      m_result = m_mutex->LockBounded(waits.NextWaitMs());
      m_held = m_result == kb::platform::LockResult::Locked;
    }
  }
  ~MutexGuard() { Unlock(); }
  MutexGuard(MutexGuard&& other) noexcept
      : m_mutex(std::exchange(other.m_mutex, nullptr)), m_result(other.m_result), m_held(std::exchange(other.m_held, false)) {}
  MutexGuard& operator=(MutexGuard&& other) noexcept {
    if (this != &other) {
      Unlock();
      m_mutex = std::exchange(other.m_mutex, nullptr);
      m_result = other.m_result;
      m_held = std::exchange(other.m_held, false);
    }
    return *this;
  }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

  bool Held() const { return m_held; }
  explicit operator bool() const { return m_held; }
  void Unlock() {
    if (m_held) m_mutex->Unlock();
    m_held = false;
  }
  // Hands the lock to the caller, who unlocks it: whether there was one.
  bool Dismiss() { return std::exchange(m_held, false); }
  // Why the lock could not be had, as an HRESULT.
  HRESULT Failure() const {
    if (m_mutex == nullptr || !m_mutex->IsValid()) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    return HRESULT_FROM_WIN32(m_result == kb::platform::LockResult::TimedOut ? ERROR_TIMEOUT : ERROR_ABANDONED_WAIT_0);
  }

 private:
  CAMMutex* m_mutex = nullptr;
  kb::platform::LockResult m_result = kb::platform::LockResult::Failed;
  bool m_held = false;
};

}  // namespace kb::bridge::detail
