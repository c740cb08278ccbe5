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
  explicit HeldStream(CSharedStream* stream) : stream_(stream) {}
  ~HeldStream() { Release(); }
  HeldStream(HeldStream&& other) noexcept : stream_(std::exchange(other.stream_, nullptr)) {}
  HeldStream& operator=(HeldStream&& other) noexcept {
    if (this != &other) {
      Release();
      stream_ = std::exchange(other.stream_, nullptr);
    }
    return *this;
  }
  HeldStream(const HeldStream&) = delete;
  HeldStream& operator=(const HeldStream&) = delete;

  CSharedStream* operator->() const { return stream_; }
  CSharedStream* Get() const { return stream_; }
  explicit operator bool() const { return stream_ != nullptr; }
  // Gives the block back now; what the stream's Release returned (0 when nothing was held).
  int32_t Release() {
    CSharedStream* s = std::exchange(stream_, nullptr);
    return s != nullptr ? s->Release() : 0;
  }

 private:
  CSharedStream* stream_ = nullptr;
};
