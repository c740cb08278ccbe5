/*
 * Issues commit stamps that keep moving forward even when the tick count stands still, starting
 * from the latest plausible stamp given to Seed.
 */
#include "kb/bridge/commit_clock.h"

#include "kb/bridge/block_fields.h"

namespace kb::bridge {

void CommitClock::Seed(uint32_t now, const uint32_t* stamps, size_t count) {
  uint32_t latest = now - 1;  // as if the last commit were just before now
  for (size_t i = 0; i < count; ++i) {
    if (TickAfter(stamps[i], latest) && stamps[i] - now <= STAMP_LEAD_MS) latest = stamps[i];
  }
  m_last.store(latest, std::memory_order_relaxed);
}

uint32_t CommitClock::Next(uint32_t now) {
  uint32_t prev = m_last.load(std::memory_order_relaxed);
  uint32_t next;
  do {
    next = TickAfter(now, prev) ? now : prev + 1;
    // After 0xFFFFFFFF, prev + 1 wraps to 0 and becomes 1, so no stamp is 0.
    if (next == 0) next = 1;
  } while (!m_last.compare_exchange_weak(prev, next, std::memory_order_relaxed));
  return next;
}

}  // namespace kb::bridge
