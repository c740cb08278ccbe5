// The stamps one endpoint's commits carry: strictly increasing tick counts, so that two frames
// within one millisecond are still ordered, continuing after the stamps already in the section.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kb::bridge {

// Told of every commit of an endpoint's streams, once the block is given back.
class CommitListener {
 public:
  virtual void Committed() = 0;

 protected:
  ~CommitListener() = default;
};

class CommitClock {
 public:
  // Starts after the latest of `stamps` that lies no further ahead of now than a writer's lead
  // (stamps far from the clock are a peer's noise); with none, just before now.
  void Seed(uint32_t now, const uint32_t* stamps, size_t count);
  // The stamp of a commit at `now`: now, or one past the previous stamp when that is not earlier;
  // never 0 (the stamp of a block that never held a frame).
  uint32_t Next(uint32_t now);
  void Reset() { m_last.store(0, std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> m_last{0};
};

}  // namespace kb::bridge
