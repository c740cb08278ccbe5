#include "kb/source/buffer.h"

#include <new>

CBuffer::CBuffer(uint32_t capacity) {
  // One byte more than asked: a row routine may touch the byte after the last pixel pair.
  block_.reset(new (std::nothrow) uint8_t[static_cast<size_t>(capacity) + 1]());
  if (block_) {
    data = block_.get();
    size = capacity;
  }
}

CBuffer::~CBuffer() = default;
