// Which frame a reader takes next, decided from one pass's snapshots of the block headers: the
// oldest frame newer than the last one it took, by tick distance, so the order holds across the
// 32-bit wrap of the tick count. Frames committed before its first pass are never handed to it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "kb/bridge/block_fields.h"

namespace kb::bridge {

// How long a reader waits for an older frame that another reader is copying before it moves on to
// newer ones (a reader that stopped mid-copy must not hold the others up for longer).
constexpr uint32_t HELD_FRAME_GRACE_MS = 1000;

class ReaderCursor {
 public:
  struct Choice {
    int index = -1;  // -1: nothing to take now
    uint32_t tick = 0;
    // Nothing is taken because another reader is copying a frame this one has not read: it is
    // free again within a copy's time, long before the next commit.
    bool peerCopying = false;
  };

  void Reset() { *this = ReaderCursor(); }
  // One pass at `now`; the first pass starts the cursor.
  Choice Pick(const BlockView* blocks, size_t count, uint32_t now);
  // Under the mutex of the block Pick chose, with its header: takes it for reading when it still
  // holds the frame chosen, ready, and moves the cursor past it. True with the frame's stamp.
  bool Take(BYTE* header, const Choice& choice, uint32_t now, uint32_t& tick);
  bool Started() const { return m_started; }

 private:
  uint32_t m_lastTick = 0;  // stamp of the last frame taken
  uint32_t m_lastNow = 0;   // the tick count when it was taken
  bool m_started = false;
};

}  // namespace kb::bridge
