#include "kb/source/buffer.h"

#include <new>

CBuffer::CBuffer(uint32_t capacity) {
  // One byte more than asked: a row routine may touch the byte after the last pixel pair.
  m_block.reset(new (std::nothrow) uint8_t[static_cast<size_t>(capacity) + 1]());
  if (m_block) {
    data = m_block.get();
    size = capacity;
  }
}

CBuffer::~CBuffer() = default;
