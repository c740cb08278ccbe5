// An acquired block, owned: its release (at the end of the scope, or by Release) gives the block
// back to the section, committing a writer's frame or finishing a reader's read.
#pragma once
#include <cstdint>
#include <utility>

#include "kb/bridge/shared_stream.h"

class HeldStream {
 public:
  HeldStream() = default;
  // Takes over one reference an acquire handed out (null: holds nothing).
  explicit HeldStream(CSharedStream* stream) : m_stream(stream) {}
  ~HeldStream() { Release(); }
  HeldStream(HeldStream&& other) noexcept : m_stream(std::exchange(other.m_stream, nullptr)) {}
  HeldStream& operator=(HeldStream&& other) noexcept {
    if (this != &other) {
      Release();
      m_stream = std::exchange(other.m_stream, nullptr);
    }
    return *this;
  }
  HeldStream(const HeldStream&) = delete;
  HeldStream& operator=(const HeldStream&) = delete;

  CSharedStream* operator->() const { return m_stream; }
  CSharedStream* Get() const { return m_stream; }
  explicit operator bool() const { return m_stream != nullptr; }
  // Gives the block back now; what the stream's Release returned (0 when nothing was held).
  int32_t Release() {
    CSharedStream* s = std::exchange(m_stream, nullptr);
    return s != nullptr ? s->Release() : 0;
  }

  // Lets go of the reference without giving the block back: the caller now owns it.
  CSharedStream* Detach() { return std::exchange(m_stream, nullptr); }

 private:
  CSharedStream* m_stream = nullptr;
};
