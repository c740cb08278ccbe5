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
      : deadline_(std::chrono::steady_clock::now() + std::chrono::milliseconds(kTeardownBudgetMs)) {}
  // One wait of at most the per-try limit, less once the budget runs low; 0 (only a look) after it.
  uint32_t NextWaitMs() const {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    return left.count() < kTeardownLockWaitMs ? static_cast<uint32_t>(left.count()) : kTeardownLockWaitMs;
  }

 private:
  std::chrono::steady_clock::time_point deadline_;
};

class MutexGuard {
 public:
  MutexGuard() = default;
  // Waits at most waitMs for a live holder; a try that finds the mutex abandoned (and so left
  // free) is followed by another, so a peer that died never costs a header update.
  MutexGuard(CAMMutex* mutex, uint32_t waitMs) : mutex_(mutex) {
    if (mutex_ != nullptr) result_ = mutex_->LockBounded(waitMs);
    held_ = result_ == kb::platform::LockResult::Locked;
  }
  // A few tries within what is left of a teardown's budget.
  MutexGuard(CAMMutex* mutex, const TeardownWaits& waits) : mutex_(mutex) {
    for (int i = 0; mutex_ != nullptr && i < kLockTries && !held_; ++i) {
      result_ = mutex_->LockBounded(waits.NextWaitMs());
      held_ = result_ == kb::platform::LockResult::Locked;
    }
  }
  ~MutexGuard() { Unlock(); }
  MutexGuard(MutexGuard&& other) noexcept
      : mutex_(std::exchange(other.mutex_, nullptr)), result_(other.result_), held_(std::exchange(other.held_, false)) {}
  MutexGuard& operator=(MutexGuard&& other) noexcept {
    if (this != &other) {
      Unlock();
      mutex_ = std::exchange(other.mutex_, nullptr);
      result_ = other.result_;
      held_ = std::exchange(other.held_, false);
    }
    return *this;
  }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

  bool Held() const { return held_; }
  explicit operator bool() const { return held_; }
  void Unlock() {
    if (held_) mutex_->Unlock();
    held_ = false;
  }
  // Why the lock could not be had, as an HRESULT.
  HRESULT Failure() const {
    if (mutex_ == nullptr || !mutex_->IsValid()) return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    return HRESULT_FROM_WIN32(result_ == kb::platform::LockResult::TimedOut ? ERROR_TIMEOUT : ERROR_ABANDONED_WAIT_0);
  }

 private:
  CAMMutex* mutex_ = nullptr;
  kb::platform::LockResult result_ = kb::platform::LockResult::Failed;
  bool held_ = false;
};

}  // namespace kb::bridge::detail
