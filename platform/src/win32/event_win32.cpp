#include <windows.h>

#include <atomic>

#include "kb/platform/event.h"

namespace kb::platform {

namespace {
std::atomic<uint32_t> g_tickBias{0};
}

Event::Event(ResetMode reset, bool initiallySet)
    : handle_(CreateEventW(nullptr, reset == ResetMode::Manual ? TRUE : FALSE, initiallySet ? TRUE : FALSE, nullptr)) {}

Event::~Event() {
  if (handle_ != nullptr) CloseHandle(handle_);
}

bool Event::IsValid() const { return handle_ != nullptr; }

void Event::Set() {
  if (handle_ != nullptr) SetEvent(handle_);
}

void Event::Reset() {
  if (handle_ != nullptr) ResetEvent(handle_);
}

bool Event::Wait(uint32_t timeoutMs) {
  if (handle_ == nullptr) return false;
  return WaitForSingleObject(handle_, timeoutMs == kInfinite ? INFINITE : timeoutMs) == WAIT_OBJECT_0;
}

uint32_t TickCount() { return GetTickCount() + g_tickBias.load(std::memory_order_relaxed); }

void SleepMs(uint32_t ms) { Sleep(ms); }

uint32_t ProcessId() { return GetCurrentProcessId(); }

void SetTickBiasForTesting(uint32_t bias) { g_tickBias.store(bias, std::memory_order_relaxed); }

}  // namespace kb::platform
