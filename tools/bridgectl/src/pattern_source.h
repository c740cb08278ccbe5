// The test pattern that `bridgectl send` publishes: YUY2 colour bars over the top two thirds and
// a white block that moves along the bottom third, one frame per period, stamped with stream
// times so that the renderer downstream paces it.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <atomic>
#include <cstdint>

#include "kb/base/push_source.h"
#include "kb/base/streams.h"

namespace bridgectl {

inline constexpr LONG PATTERN_WIDTH = 640;
inline constexpr LONG PATTERN_HEIGHT = 480;
inline constexpr REFERENCE_TIME PATTERN_FRAME_DURATION = 333333;  // 30 frames a second

// Frame n of the pattern into a buffer of width * height * 2 bytes (width even).
void DrawPattern(BYTE* frame, LONG width, LONG height, uint32_t n);

class CPatternSource : public CSource {
 public:
  // A new filter with one reference.
  static HRESULT Create(IBaseFilter** out, CPatternSource** source);
  // Frames filled so far, counted by the streaming thread.
  std::atomic<long> m_framesSent{0};

 private:
  explicit CPatternSource(HRESULT* phr);
};

}  // namespace bridgectl
