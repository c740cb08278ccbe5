// Which block a writer fills next, decided from one pass's snapshots of the block headers, and the
// take itself on the chosen header. Keeps what the writer saw of each hold across passes (by its
// own tick count), so that a block someone else has held unchanged for the grace can be taken back.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kb/bridge/block_fields.h"
#include "kb/bridge/commit_clock.h"

namespace kb::bridge {

// A block that another holder has kept, with its header unchanged, for this long is taken back by
// the writer's third pass in overwrite mode. A live reader holds a block for one copy, far less
// than this; a reader that died or hangs mid-copy must not take the block out of use.
constexpr uint32_t STALE_HOLD_GRACE_MS = 3000;

// What a writer saw of a block that someone else holds, and since when (its own tick count).
struct HoldSighting {
  bool seen = false;
  uint32_t since = 0;
  BlockFields fields;
};

class WriterBlockChoice {
 public:
  enum class Mode { FreeOnly, Overwrite };

  // Forgets every sighting; `blocks` is the section's block count.
  void Reset(size_t blocks);
  // One pass over `count` blocks (count is at most the Reset count): the index of the block to
  // take, or -1. Free blocks first, the one with the oldest stamp; in Overwrite mode else the
  // oldest ready frame, and on the third pass (thirdPass) also a block held unchanged for longer
  // than the grace. A block this endpoint holds, or whose header could not be read, is never chosen.
  int Pick(const BlockView* blocks, size_t count, Mode mode, bool thirdPass, uint32_t now);
  // Under the mutex of the block Pick chose, with its header: takes it when it is still idle, or
  // still the very hold that went stale (which then gets a new stamp from `clock`, so that the old
  // holder's late release leaves it alone). The take empties the block, owes `owed` reads and
  // marks it held for writing. True with the stamp the block now carries.
  bool Take(BYTE* header, size_t index, uint16_t owed, CommitClock& clock, uint32_t now, uint32_t& tick);

 private:
  // True once someone else has held the block with the same header for the grace.
  bool NoteHold(size_t index, const BlockView& view, uint32_t now);
  std::vector<HoldSighting> m_seen;
};

}  // namespace kb::bridge
