/*
 * Wraps an unnamed kernel event and keeps a copy of its state in the process, so that polling a
 * manual-reset event, or waiting on one already set, needs no kernel call. Set and Reset change
 * event and copy together under one lock, while Wait reads the copy without it. The tick count,
 * sleep and process id calls stand beside it, and a test can shift the tick count by a bias.
 */
#include <windows.h>

#include <atomic>

#include "kb/platform/event.h"

namespace kb::platform {

namespace {
std::atomic<uint32_t> g_tickBias{0};
}

Event::Event(ResetMode reset, bool initiallySet)
    : m_handle(CreateEventW(nullptr, reset == ResetMode::Manual ? TRUE : FALSE, initiallySet ? TRUE : FALSE, nullptr)),
      m_manual(reset == ResetMode::Manual),
      m_setHint(initiallySet) {}

Event::~Event() {
  if (m_handle != nullptr) CloseHandle(m_handle);
}

bool Event::IsValid() const { return m_handle != nullptr; }

// Set and Reset keep the hint equal to the event under m_setLock; a manual event already in the
// state asked for is left alone.
void Event::Set() {
  if (m_handle == nullptr) return;
  std::lock_guard<std::mutex> lock(m_setLock);
  if (m_manual && m_setHint.load()) return;
  SetEvent(m_handle);
  m_setHint.store(true);
}

void Event::Reset() {
  if (m_handle == nullptr) return;
  std::lock_guard<std::mutex> lock(m_setLock);
  if (m_manual && !m_setHint.load()) return;
  // Cleared before the kernel event, just as Set raises it after SetEvent, so a true hint means
  // the event is already set.
  m_setHint.store(false);
  ResetEvent(m_handle);
}

bool Event::Wait(uint32_t timeoutMs) {
  if (m_handle == nullptr) return false;
  // Manual events only: a successful wait uses up an auto-reset event's signal, and the hint does
  // not follow that.
  if (m_manual && (timeoutMs == 0 || m_setHint.load())) return m_setHint.load();
  return WaitForSingleObject(m_handle, timeoutMs == WAIT_INFINITE ? INFINITE : timeoutMs) == WAIT_OBJECT_0;
}

uint32_t TickCount() { return GetTickCount() + g_tickBias.load(std::memory_order_relaxed); }

void SleepMs(uint32_t ms) { Sleep(ms); }

uint32_t ProcessId() { return GetCurrentProcessId(); }

void SetTickBiasForTesting(uint32_t bias) { g_tickBias.store(bias, std::memory_order_relaxed); }

}  // namespace kb::platform
