// Helpers of the sender tests: channel codes of their own, a reader of the channel's bridge in
// this process, and the frame a sender should have published.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "channel_codes.h"
#include "child_process.h"
#include "kb/bridge/shared_memory.h"
#include "kb/control/channel.h"
#include "kb/convert/to_yuy2.h"
#include "kb/platform/event.h"

namespace sendtest {

// A private-use channel code no other test process picks at the same time.
inline uint16_t UniqueCode() { return kb::test::UniqueChannelCode(); }

inline std::wstring BridgeName(uint16_t code) { return kb::control::BridgeName(code); }

struct Frame {
  std::vector<uint8_t> bytes;
  int64_t start = 0, stop = 0;
  uint16_t flags = 0;
};

// A reader endpoint of a channel's bridge in this process.
class Reader {
 public:
  ~Reader() { bridge_.Close(); }
  // Opens the bridge (polling until it exists, up to timeoutMs) and makes the first read, so that
  // only frames committed from now on count.
  bool Open(uint16_t code, uint32_t timeoutMs = 10000) {
    const std::wstring name = BridgeName(code);
    const uint32_t begin = kb::platform::TickCount();
    while (FAILED(bridge_.OpenExisting(name.c_str()))) {
      if (kb::platform::TickCount() - begin > timeoutMs) return false;
      kb::platform::SleepMs(2);
    }
    CSharedStream* s = nullptr;
    if (SUCCEEDED(bridge_.AcquireReadStream(&s, ACQUIRE_NOWAIT)) && s != nullptr) s->Release();
    return true;
  }
  // The next frame, up to timeoutMs; false when none came.
  bool Next(Frame& frame, uint32_t timeoutMs = 5000) {
    const uint32_t begin = kb::platform::TickCount();
    for (;;) {
      CSharedStream* s = nullptr;
      if (SUCCEEDED(bridge_.AcquireReadStream(&s, ACQUIRE_NOWAIT)) && s != nullptr) {
        BYTE* p = nullptr;
        s->GetPointer(&p);
        frame.bytes.assign(p, p + s->GetActualDataLength());
        s->GetTime(&frame.start, &frame.stop);
        s->GetSampleFlags(&frame.flags);
        s->Release();
        return true;
      }
      if (kb::platform::TickCount() - begin > timeoutMs) return false;
      kb::platform::SleepMs(1);
    }
  }
  CSharedMemory& Endpoint() { return bridge_; }

 private:
  CSharedMemory bridge_;
};

// A picture whose bytes depend on position and a seed, rows `pitch` bytes apart.
inline std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> b(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    v = static_cast<uint8_t>(x);
  }
  return b;
}

// The YUY2 frame that the reference rows make of a packed picture with top-down rows of `pitch`.
inline std::vector<uint8_t> Expected(kb::convert::SendFormat f, const uint8_t* top, ptrdiff_t step, int width,
                                     int height) {
  kb::convert::SourcePlanes src;
  src.row[0] = top;
  src.step[0] = step;
  std::vector<uint8_t> out(static_cast<size_t>(width) * height * 2);
  kb::convert::ToYUY2RoutinesFor(kb::tovix::SimdPath::kPlain)->frame[static_cast<int>(f)](src, out.data(), width, height);
  return out;
}

}  // namespace sendtest
