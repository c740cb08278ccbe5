// CBuffer: one frame of the source's buffer pool, a zeroed heap block of a fixed capacity.
#pragma once

#include <cstdint>
#include <memory>

class CBuffer {
 public:
  // A block of size + 1 bytes, all zero; null data when it cannot be allocated.
  explicit CBuffer(uint32_t capacity);
  virtual ~CBuffer();
  CBuffer(const CBuffer&) = delete;
  CBuffer& operator=(const CBuffer&) = delete;

  uint8_t* data = nullptr;
  uint32_t size = 0;  // usable bytes; 0 when the block could not be allocated
  // What the block holds: YUY2 frames (1) or 32-bit RGB (0); set by whoever fills it.
  int yuy2 = 0;
  // Names the frame it holds: a new number each time it is queued as ready, 0 once blanked.
  uint64_t serial = 0;
  // The frame's bytes are not in data yet: they are still in the writer's block, which the
  // reader keeps until the pool has them or no delivery can want them (see CScaledFramePool).
  bool inBlock = false;

 private:
  std::unique_ptr<uint8_t[]> m_block;
};
