// The four fields of a block header that decide who may take the block, read as one value, and the
// block classes they define. The writer's choice and the reader's cursor work on these snapshots
// only, so they can be tried on a plain array of headers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kb/bridge/section_format.h"

namespace kb::bridge {

// How far ahead of the clock a writer's stamps may run (more than one frame per millisecond).
constexpr uint32_t STAMP_LEAD_MS = 60000;

struct BlockFields {
  int64_t dataLength = 0;
  int32_t state = STREAM_IDLE;
  uint16_t pending = 0;
  uint32_t tick = 0;
};

// A header at any byte offset (blocks follow each other without padding).
inline BlockFields LoadBlockFields(const BYTE* header) {
  SharedStreamHeader h;
  std::memcpy(&h, header, sizeof h);
  return {h.dataLength, h.streamState, h.pendingReads, h.tickCount};
}

inline bool IsReady(const BlockFields& f) { return f.state == STREAM_IDLE && f.dataLength > 0 && f.pending > 0; }
inline bool IsFree(const BlockFields& f) { return f.state == STREAM_IDLE && f.dataLength == 0 && f.pending == 0; }
// The writer may take any idle block that holds no frame still owed to a reader.
inline bool FreeForWriter(const BlockFields& f) { return f.state == STREAM_IDLE && !IsReady(f); }

// One block as a pass saw it: its fields when its mutex could be had, and whether this endpoint
// holds the block itself.
struct BlockView {
  bool readable = false;
  bool heldHere = false;
  BlockFields fields;
};

}  // namespace kb::bridge
