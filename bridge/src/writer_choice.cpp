/*
 * Chooses the block a writer fills next and claims it in the header. Pick works on snapshots of
 * the blocks and remembers each held one as a sighting; Take, given the chosen index, reads the
 * header afresh and claims the block only if it is idle or still matches that sighting. Reset must
 * size the sightings first, since blocks beyond them are ignored.
 */
#include "kb/bridge/writer_choice.h"

#include "header_fields.h"

namespace kb::bridge {

using detail::Store;

namespace {
bool SameHold(const HoldSighting& seen, const BlockFields& f) {
  return seen.seen && seen.fields.state == f.state && seen.fields.tick == f.tick &&
         seen.fields.pending == f.pending && seen.fields.dataLength == f.dataLength;
}
}  // namespace

void WriterBlockChoice::Reset(size_t blocks) { m_seen.assign(blocks, HoldSighting{}); }

// The grace runs from this writer's first sighting, not from the header's tick, and a change in
// any compared field starts it again.
bool WriterBlockChoice::NoteHold(size_t index, const BlockView& view, uint32_t now) {
  HoldSighting& seen = m_seen[index];
  if (!view.readable || view.heldHere || view.fields.state == STREAM_IDLE) {
    seen.seen = false;
    return false;
  }
  if (!SameHold(seen, view.fields)) {
    seen = {true, now, view.fields};
    return false;
  }
  // A signed distance: right across the 32-bit wrap, and a clock that seems to have gone back
  // (a writer that looked nowhere for weeks) starts the grace again.
  const int32_t elapsed = static_cast<int32_t>(now - seen.since);
  if (elapsed < 0) {
    seen.since = now;
    return false;
  }
  return static_cast<uint32_t>(elapsed) > STALE_HOLD_GRACE_MS;
}

int WriterBlockChoice::Pick(const BlockView* blocks, size_t count, Mode mode, bool thirdPass, uint32_t now) {
  if (count > m_seen.size()) count = m_seen.size();
  int freeBest = -1;
  uint32_t freeTick = 0;
  int oldBest = -1;
  uint32_t oldTick = 0;
  for (size_t i = 0; i < count; ++i) {
    const BlockView& v = blocks[i];
    const bool stale = NoteHold(i, v, now);
    if (!v.readable) continue;
    const BlockFields& f = v.fields;
    if (FreeForWriter(f)) {
      // The oldest tick wins; on equal ticks the lower index stays.
      if (freeBest < 0 || TickAfter(freeTick, f.tick)) {
        freeBest = static_cast<int>(i);
        freeTick = f.tick;
      }
    } else if (mode == Mode::Overwrite && (IsReady(f) || (thirdPass && stale))) {
      if (oldBest < 0 || TickAfter(oldTick, f.tick)) {
        oldBest = static_cast<int>(i);
        oldTick = f.tick;
      }
    }
  }
  // A free block wins over any that would be overwritten.
  return freeBest >= 0 ? freeBest : oldBest;
}

bool WriterBlockChoice::Take(BYTE* header, size_t index, uint16_t owed, CommitClock& clock, uint32_t now,
                             uint32_t& tick) {
  if (index >= m_seen.size()) return false;
  const BlockFields f = LoadBlockFields(header);
  HoldSighting& seen = m_seen[index];
  const bool idle = f.state == STREAM_IDLE;
  const bool takeOver = !idle && SameHold(seen, f);
  if (!idle && !takeOver) return false;
  tick = f.tick;
  if (takeOver) {
    tick = clock.Next(now);
    // The new tick must differ from the old holder's, or that holder would still take the block
    // for its own when its state is also writing.
    if (tick == f.tick) tick = clock.Next(now);
    Store<uint32_t>(header, KB_STREAM_FIELD(tickCount), tick);
    seen.seen = false;
  }
  // The old frame goes with the take: a commit without a Write publishes nothing.
  Store<int64_t>(header, KB_STREAM_FIELD(dataLength), 0);
  Store<uint16_t>(header, KB_STREAM_FIELD(pendingReads), owed);
  Store<int32_t>(header, KB_STREAM_FIELD(streamState), STREAM_WRITING);
  return true;
}

}  // namespace kb::bridge
