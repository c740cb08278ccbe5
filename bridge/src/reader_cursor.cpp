#include "kb/bridge/reader_cursor.h"

#include "header_fields.h"

namespace kb::bridge {

using detail::Load;
using detail::Store;

ReaderCursor::Choice ReaderCursor::Pick(const BlockView* blocks, size_t count, uint32_t now) {
  if (!m_started) {
    // One committed within the same millisecond as the first pass counts as after it.
    m_started = true;
    m_lastTick = now - 1;
    m_lastNow = now;
  }
  // A frame is newer when its stamp lies after the last one taken and no further ahead than the
  // clock has moved since (plus the lead a writer's stamps may have).
  const uint32_t lead = TickAfter(m_lastTick, m_lastNow) ? m_lastTick - m_lastNow : 0;
  const uint64_t window = static_cast<uint64_t>(now - m_lastNow) + lead + STAMP_LEAD_MS;
  Choice best;
  uint32_t bestDistance = 0;
  // The oldest unseen frame that another reader is copying while more reads are owed on it:
  // taking a newer one now would skip it for good.
  bool heldOlder = false;
  uint32_t heldDistance = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!blocks[i].readable) continue;
    const BlockFields& f = blocks[i].fields;
    const uint32_t distance = f.tick - m_lastTick;
    if (distance == 0 || distance > window) continue;
    if (f.state == STREAM_READING && f.dataLength > 0 && f.pending > 1 &&
        (!TickAfter(now, f.tick) || now - f.tick < HELD_FRAME_GRACE_MS)) {
      if (!heldOlder || distance < heldDistance) heldDistance = distance;
      heldOlder = true;
      continue;
    }
    if (!IsReady(f)) continue;
    if (best.index < 0 || distance < bestDistance) {
      best = {static_cast<int>(i), f.tick};
      bestDistance = distance;
    }
  }
  if (heldOlder && (best.index < 0 || heldDistance < bestDistance)) {
    Choice wait;
    wait.peerCopying = true;
    return wait;
  }
  return best;
}

bool ReaderCursor::Take(BYTE* header, const Choice& choice, uint32_t now, uint32_t& tick) {
  if (choice.index < 0) return false;
  // The choice may come from fields read without the block's mutex: only the frame it chose,
  // still ready, is taken.
  const BlockFields f = LoadBlockFields(header);
  if (!IsReady(f) || f.tick != choice.tick) return false;
  tick = f.tick;
  Store<int32_t>(header, KB_STREAM_FIELD(streamState), STREAM_READING);
  m_lastTick = choice.tick;
  m_lastNow = now;
  return true;
}

}  // namespace kb::bridge
