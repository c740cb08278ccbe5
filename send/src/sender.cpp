// The sender library: a bridge writer endpoint opened as the sink opens its own, and frames
// converted straight into the acquired block.
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "kb/bridge/held_stream.h"
#include "kb/bridge/section_format.h"
#include "kb/bridge/shared_memory.h"
#include "kb/control/channel.h"
#include "kb/convert/to_yuy2.h"
#include "kb/platform/saturating_time.h"
#include "kestrune/bridge_send.h"
#include "published_type.h"

using kb::convert::SendFormat;
using kb::convert::SourcePlanes;

namespace {

// The size check and the Open call in kb_sender_open must use the same count.
constexpr int32_t SEND_BLOCK_COUNT = 3;
constexpr int64_t UNITS_PER_SECOND = 10000000;
using kb::platform::AddTimes;
using kb::platform::TIME_MAX;

// BGRA and BGRX share one converter format because the fourth byte is ignored in both. On false,
// out is left untouched.
bool ToSendFormat(int32_t format, SendFormat& out) {
  switch (format) {
    case KB_SEND_BGRA:
    case KB_SEND_BGRX:
      out = SendFormat::kBGRA;
      return true;
    case KB_SEND_BGR24:
      out = SendFormat::kBGR24;
      return true;
    case KB_SEND_RGBA:
      out = SendFormat::kRGBA;
      return true;
    case KB_SEND_RGB24:
      out = SendFormat::kRGB24;
      return true;
    case KB_SEND_YUY2:
      out = SendFormat::kYUY2;
      return true;
    case KB_SEND_UYVY:
      out = SendFormat::kUYVY;
      return true;
    case KB_SEND_NV12:
      out = SendFormat::kNV12;
      return true;
    case KB_SEND_I420:
      out = SendFormat::kI420;
      return true;
    default:
      return false;
  }
}

// Tells how many entries of the caller's plane and stride arrays are read; those beyond may be
// null or unset.
int PlaneCount(SendFormat f) { return f == SendFormat::kI420 ? 3 : f == SendFormat::kNV12 ? 2 : 1; }

}  // namespace

// The size, duration and rate are fixed before the sender is handed out. The bridge, open and
// frames are used under lock, and open is true from a successful kb_sender_open until the close.
struct kb_sender {
  std::mutex lock;
  CSharedMemory bridge;
  bool open = false;
  int32_t width = 0;
  int32_t height = 0;
  int64_t frameBytes = 0;
  int64_t duration = 0;
  // The frame rate as a fraction, for start times without drift: frame n starts at
  // n x unitsPerFrame, with unitsPerFrame = UNITS_PER_SECOND x den / num.
  int64_t rateNum = 1;
  int64_t rateDen = 1;
  uint64_t frames = 0;

  // Splits n into whole groups of rateNum frames, which last exactly one period, and a rest, so
  // rounding never adds up. At 30000/1001 the period is 10,010,000,000, q is 333666 and r is
  // 20000: frame 2 starts at 667332 + 1 = 667333. Adding up the rounded duration, 333667, would be
  // 1 ms late after 30000 frames.
  int64_t StartOf(uint64_t n) const {
    const int64_t period = UNITS_PER_SECOND * rateDen;  // per rateNum frames
    const uint64_t whole = n / static_cast<uint64_t>(rateNum);
    const int64_t rest = static_cast<int64_t>(n % static_cast<uint64_t>(rateNum));
    // Keeps whole * period below from overflowing.
    if (whole > static_cast<uint64_t>(TIME_MAX / period)) return TIME_MAX;
    const int64_t q = period / rateNum, r = period % rateNum;
    // rest and r are both below rateNum, which fits 31 bits, so their product fits 64.
    return AddTimes(static_cast<int64_t>(whole) * period, rest * q + (rest * r) / rateNum);
  }
};

extern "C" {

// Arguments are judged first, so a bad one costs no allocation and leaves the bridge untouched.
// Then the bridge is opened, and only an endpoint that became its owner, with frames of the right
// size, is handed out.
KB_SEND_API int kb_sender_open(uint16_t channel, int32_t width, int32_t height, int32_t fps_num, int32_t fps_den,
                               kb_sender** out) {
  if (out == nullptr) return KB_SEND_E_NULL;
  *out = nullptr;
  if (!kb::control::IsValidChannelCode(channel)) return KB_SEND_E_CHANNEL;
  if (width < 1 || height < 1) return KB_SEND_E_SIZE;
  // The published type counts the frame's bytes in 32 bits, as the sink does.
  const int64_t frameBytes = static_cast<int64_t>(width) * height * 2;
  uint64_t sectionSize = 0;
  // The 64-bit product is tested against INT32_MAX first; BuildPublishedType relies on this when
  // it multiplies in 32 bits.
  if (frameBytes > INT32_MAX ||
      !kb::bridge::SectionSize(frameBytes, SEND_BLOCK_COUNT, kb::bridge::MEDIA_TYPE_RECORD_SIZE + sizeof(kb::send::VideoInfoBlock),
                               sectionSize)) {
    return KB_SEND_E_SIZE;
  }
  if (width & 1) return KB_SEND_E_ODD_WIDTH;
  if (fps_num < 1 || fps_den < 1) return KB_SEND_E_RATE;
  // Rounded to the nearest 100 ns; a frame takes at least one unit.
  const int64_t duration = (UNITS_PER_SECOND * fps_den + fps_num / 2) / fps_num;
  // A rate above 20,000,000 frames a second rounds to 0 units: 30,000,000 gives 25,000,000 /
  // 30,000,000 = 0.
  if (duration < 1) return KB_SEND_E_RATE;

  kb_sender* s = new (std::nothrow) kb_sender;
  if (s == nullptr) return KB_SEND_E_MEMORY;
  s->width = width;
  s->height = height;
  s->frameBytes = frameBytes;
  s->duration = duration;
  s->rateNum = fps_num;
  s->rateDen = fps_den;

  BridgeMediaType mt;
  kb::send::VideoInfoBlock block;
  kb::send::BuildPublishedType(width, height, duration, mt, block);
  HRESULT hr = s->bridge.SetMediaType(&mt);
  const std::wstring name = kb::control::BridgeName(channel);
  // Open is skipped when the type was refused, and the one check below covers both calls.
  if (SUCCEEDED(hr)) {
    hr = s->bridge.Open(name.c_str(), frameBytes, SEND_BLOCK_COUNT,
                        BRIDGE_OPEN_CREATE | BRIDGE_OPEN_EXISTING | BRIDGE_OPEN_CLAIM_OWNER);
  }
  if (FAILED(hr)) {
    delete s;
    return hr == E_OUTOFMEMORY ? KB_SEND_E_MEMORY : KB_SEND_E_BRIDGE;
  }
  int result = KB_SEND_OK;
  if (!s->bridge.IsCreator()) {
    result = KB_SEND_E_CHANNEL_BUSY;  // attached beside a live owner: leave it alone
  } else {
    // A claimed bridge keeps its blocks and type: our frames must be of its size.
    BridgeMediaType* held = nullptr;
    int32_t w = 0, h = 0;
    if (FAILED(s->bridge.GetMediaType(&held)) || held == nullptr || !kb::send::PublishedSize(*held, w, h) ||
        w != width || h != height || s->bridge.GetStreamSize() < frameBytes) {
      result = KB_SEND_E_CHANNEL_LAYOUT;
    }
    // Freed on the mismatch path too; w and h already hold what was needed from it.
    BridgeDeleteMediaType(held);
    if (result == KB_SEND_OK && FAILED(s->bridge.SetMultiReader(TRUE))) result = KB_SEND_E_BRIDGE;
  }
  // One way out for each failure after a successful Open: the bridge is detached before the sender
  // goes, and the caller's pointer is still null from the top.
  if (result != KB_SEND_OK) {
    s->bridge.Close();
    delete s;
    return result;
  }
  s->open = true;
  *out = s;
  return KB_SEND_OK;
}

// Checks the call, takes a frame number, acquires a block, converts into it and lets its release
// publish the frame. The lock is held throughout, so a close from another thread waits until the
// frame is done.
KB_SEND_API int kb_sender_send_planes(kb_sender* s, const void* const planes[3], const int32_t strides[3],
                                      int32_t format, int64_t timestamp) {
  if (s == nullptr || planes == nullptr || strides == nullptr) return KB_SEND_E_NULL;
  std::lock_guard<std::mutex> lock(s->lock);
  if (!s->open) return KB_SEND_E_CLOSED;
  SendFormat f;
  if (!ToSendFormat(format, f)) return KB_SEND_E_FORMAT;
  SourcePlanes src;
  for (int p = 0; p < PlaneCount(f); ++p) {
    if (planes[p] == nullptr) return KB_SEND_E_NULL;
    const int64_t stride = strides[p];
    // Taken in 64 bits, where even INT32_MIN can be negated.
    const int64_t pitch = stride < 0 ? -stride : stride;
    if (pitch < static_cast<int64_t>(kb::convert::PlaneRowBytes(f, p, s->width))) return KB_SEND_E_STRIDE;
    const int rows = kb::convert::PlaneRows(f, p, s->height);
    const uint8_t* base = static_cast<const uint8_t*>(planes[p]);
    // Bottom-up: the picture's top row is the buffer's last.
    src.row[p] = stride < 0 ? base + (rows - 1) * pitch : base;
    // The signed step walks a bottom-up plane backwards: with 720 rows and a stride of -5120, row
    // is base + 3,681,280 and each step goes 5120 bytes back.
    src.step[p] = static_cast<ptrdiff_t>(stride);
  }

  // Counted after the argument checks but before the acquire: a refused call uses no number, while
  // a dropped frame does and leaves a gap in time. At 30 frames a second, if frame 1 is dropped,
  // frame 2 still starts at 666,666. Frames with their own timestamp are counted too.
  const uint64_t index = s->frames++;
  const int64_t start = timestamp == KB_SEND_TIME_AUTO ? s->StartOf(index) : timestamp;
  const int64_t stop = AddTimes(start, s->duration);

  CSharedStream* acquired = nullptr;
  if (FAILED(s->bridge.AcquireWriteStream(&acquired, ACQUIRE_OVERWRITE)) || acquired == nullptr) {
    return KB_SEND_DROPPED;  // as the sink: no block now, the frame is dropped, the stream goes on
  }
  HeldStream block(acquired);  // released, and so committed, on every path out
  BYTE* data = nullptr;
  // The capacity must be known before the conversion, which writes a whole frame straight into the
  // block.
  if (FAILED(block->GetPointer(&data)) || data == nullptr || block->Capacity() < s->frameBytes) {
    return KB_SEND_E_BRIDGE;  // released with no length: nothing is published
  }
  kb::convert::ConvertToYUY2(f, src, data, s->width, s->height);
  // The length fits the block (checked above). A header that a stuck peer's lock keeps from us is
  // left as the acquire made it, as the sink leaves it: the block then commits no frame.
  (void)block->SetActualDataLength(s->frameBytes);
  (void)block->SetTime(start, stop);
  (void)block->SetSampleFlags(SAMPLE_SYNCPOINT);
  // block was declared after lock and so is destroyed first: the frame is committed while the
  // sender is still locked.
  return KB_SEND_OK;
}

// Works out where the planes of a single buffer begin and leaves the rest, stride checks included,
// to kb_sender_send_planes.
KB_SEND_API int kb_sender_send(kb_sender* s, const void* pixels, int32_t format, int32_t stride, int64_t timestamp) {
  if (s == nullptr || pixels == nullptr) return KB_SEND_E_NULL;
  SendFormat f;
  if (!ToSendFormat(format, f)) return KB_SEND_E_FORMAT;
  if (stride == INT32_MIN) return KB_SEND_E_STRIDE;
  // The planes of a planar picture follow each other in the buffer, each in the buffer's order.
  const int64_t pitch = stride < 0 ? -static_cast<int64_t>(stride) : stride;
  const void* planes[3] = {pixels, nullptr, nullptr};
  int32_t strides[3] = {stride, 0, 0};
  int32_t height = 0;
  {
    // Held only to read the height. The mutex is not recursive and kb_sender_send_planes takes it
    // again, so keeping it would deadlock; that call also checks open again, in case a close came
    // between.
    std::lock_guard<std::mutex> lock(s->lock);
    if (!s->open) return KB_SEND_E_CLOSED;
    height = s->height;
  }
  const uint8_t* base = static_cast<const uint8_t*>(pixels);
  // Offsets use the pitch without its sign, since the planes keep their order in memory; only the
  // strides carry the direction.
  const int64_t lumaBytes = pitch * height;
  // Rounded up, so an odd height keeps its last chroma row: 5 luma rows have 3.
  const int64_t chromaRows = (height + 1) / 2;
  if (f == SendFormat::kNV12) {
    planes[1] = base + lumaBytes;
    strides[1] = stride;
  } else if (f == SendFormat::kI420) {
    const int32_t half = static_cast<int32_t>(pitch / 2);
    planes[1] = base + lumaBytes;
    // For 640 x 480 with stride 640, U begins at 307,200 and V at 307,200 + 320 x 240 = 384,000.
    planes[2] = base + lumaBytes + half * chromaRows;
    strides[1] = strides[2] = stride < 0 ? -half : half;
  }
  return kb_sender_send_planes(s, planes, strides, format, timestamp);
}

// Only the bridge is given up here; the sender itself stays allocated, so later calls can still
// answer KB_SEND_E_CLOSED.
KB_SEND_API int kb_sender_close(kb_sender* s) {
  if (s == nullptr) return KB_SEND_E_NULL;
  std::lock_guard<std::mutex> lock(s->lock);
  if (s->open) {
    s->bridge.Close();  // the owner's close: stopped mark set, owner absent
    s->open = false;
  }
  return KB_SEND_OK;
}

// Must be the last call on the sender, with no other thread inside one, because the mutex goes
// with it. kb_sender_close has let go of the lock by the time of the delete.
KB_SEND_API void kb_sender_free(kb_sender* s) {
  if (s == nullptr) return;
  kb_sender_close(s);
  delete s;
}

KB_SEND_API int kb_sender_reader_count(kb_sender* s, int32_t* count) {
  if (s == nullptr || count == nullptr) return KB_SEND_E_NULL;
  std::lock_guard<std::mutex> lock(s->lock);
  if (!s->open) return KB_SEND_E_CLOSED;
  *count = s->bridge.GetReaderCount();
  return KB_SEND_OK;
}

KB_SEND_API int kb_sender_published_size(kb_sender* s, int32_t* width, int32_t* height) {
  if (s == nullptr || width == nullptr || height == nullptr) return KB_SEND_E_NULL;
  std::lock_guard<std::mutex> lock(s->lock);
  if (!s->open) return KB_SEND_E_CLOSED;
  BridgeMediaType* held = nullptr;
  int32_t w = 0, h = 0;
  // Read from the type the bridge holds, not from the sender's own fields; the caller's variables
  // are written only when this succeeds.
  const bool ok = SUCCEEDED(s->bridge.GetMediaType(&held)) && held != nullptr && kb::send::PublishedSize(*held, w, h);
  BridgeDeleteMediaType(held);
  if (!ok) return KB_SEND_E_BRIDGE;
  *width = w;
  *height = h;
  return KB_SEND_OK;
}

// Gives the rounded duration, 333667 at 30000/1001; automatic start times come from the exact
// fraction instead, so they can differ from its multiples.
KB_SEND_API int kb_sender_frame_duration(kb_sender* s, int64_t* duration) {
  if (s == nullptr || duration == nullptr) return KB_SEND_E_NULL;
  std::lock_guard<std::mutex> lock(s->lock);
  if (!s->open) return KB_SEND_E_CLOSED;
  *duration = s->duration;
  return KB_SEND_OK;
}

// The texts are string literals: they stay valid for as long as the library is loaded, and the
// caller must not free them.
KB_SEND_API const char* kb_send_error_text(int code) {
  switch (code) {
    case KB_SEND_OK:
      return "ok";
    case KB_SEND_DROPPED:
      return "frame dropped: no bridge block could be had now";
    case KB_SEND_E_NULL:
      return "a required pointer is null";
    case KB_SEND_E_SIZE:
      return "width or height below 1, or a frame too large for a bridge section";
    case KB_SEND_E_ODD_WIDTH:
      return "the width must be even (YUY2 frames are whole pixel pairs)";
    case KB_SEND_E_RATE:
      return "the frame rate needs a numerator and a denominator of at least 1";
    case KB_SEND_E_CHANNEL:
      return "the channel code cannot begin a bridge name (0, backslash, control character, surrogate, noncharacter)";
    case KB_SEND_E_CHANNEL_BUSY:
      return "a live writer owns this channel";
    case KB_SEND_E_CHANNEL_LAYOUT:
      return "the channel's bridge, kept open by its readers, holds frames of another size";
    case KB_SEND_E_FORMAT:
      return "unknown pixel format";
    case KB_SEND_E_STRIDE:
      return "row stride shorter than a row of the picture";
    case KB_SEND_E_CLOSED:
      return "the sender is closed";
    case KB_SEND_E_MEMORY:
      return "out of memory";
    case KB_SEND_E_BRIDGE:
      return "the bridge could not be created or opened";
    default:
      return "unknown result code";
  }
}

}  // extern "C"
