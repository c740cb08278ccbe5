#include <windows.h>

#include <atomic>

#include "kb/platform/event.h"

namespace kb::platform {

namespace {
std::atomic<uint32_t> g_tickBias{0};
}

Event::Event(ResetMode reset, bool initiallySet)
    : m_handle(CreateEventW(nullptr, reset == ResetMode::Manual ? TRUE : FALSE, initiallySet ? TRUE : FALSE, nullptr)) {}

Event::~Event() {
  if (m_handle != nullptr) CloseHandle(m_handle);
}

bool Event::IsValid() const { return m_handle != nullptr; }

void Event::Set() {
  if (m_handle != nullptr) SetEvent(m_handle);
}

void Event::Reset() {
  if (m_handle != nullptr) ResetEvent(m_handle);
}

bool Event::Wait(uint32_t timeoutMs) {
  if (m_handle == nullptr) return false;
  return WaitForSingleObject(m_handle, timeoutMs == WAIT_INFINITE ? INFINITE : timeoutMs) == WAIT_OBJECT_0;
}

uint32_t TickCount() { return GetTickCount() + g_tickBias.load(std::memory_order_relaxed); }

void SleepMs(uint32_t ms) { Sleep(ms); }

uint32_t ProcessId() { return GetCurrentProcessId(); }

void SetTickBiasForTesting(uint32_t bias) { g_tickBias.store(bias, std::memory_order_relaxed); }

}  // namespace kb::platform
