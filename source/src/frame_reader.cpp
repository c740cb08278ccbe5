#include "kb/source/frame_reader.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>

#include "kb/control/channel.h"
#include "kb/convert/convert.h"
#include "kb/platform/event.h"
#include "kb/source/scaled_frame_pool.h"
#include "video_header.h"

namespace {

// The endpoint takes DirectShow's media type as its own record.
static_assert(sizeof(AM_MEDIA_TYPE) == sizeof(BridgeMediaType), "media type record size");

constexpr DWORD kMinimumWaitMs = 5;

struct BridgeTypeDeleter {
  void operator()(BridgeMediaType* mt) const { BridgeDeleteMediaType(mt); }
};

}  // namespace

CFrameReader::CFrameReader(CScaledFramePool* pool, FormatQuery format, HRESULT* phr)
    : CAMThread(phr), pool(pool), format(std::move(format)) {
  std::memcpy(streamName, KR_STREAM_NAME, sizeof(KR_STREAM_NAME));
}

CFrameReader::~CFrameReader() {
  Close();
  bridge.Close();
}

BOOL CFrameReader::Start(uint16_t channelCode, HANDLE stop) {
  channel = channelCode;
  stopEvent = stop;
  return Create();
}

CFrameReader::Margins CFrameReader::GetMargins() {
  CAutoLock lock(&frameLock);
  return {marginX, marginY, inputWidth, inputHeight};
}

bool CFrameReader::OpenBridge(DWORD* pollInterval) {
  if (FAILED(bridge.OpenExisting(streamName))) return false;
  BridgeMediaType* raw = nullptr;
  if (FAILED(bridge.GetMediaType(&raw)) || raw == nullptr) {
    bridge.Close();
    return false;
  }
  std::unique_ptr<BridgeMediaType, BridgeTypeDeleter> type(raw);
  VideoHeader v;
  // A type that gives no frame size, or a frame its own blocks cannot hold, is no bridge to read.
  const bool found = ReadVideoHeader(*reinterpret_cast<const AM_MEDIA_TYPE*>(type.get()), &v);
  const BITMAPINFOHEADER& bmi = v.bmi;
  const REFERENCE_TIME avg = v.avgTimePerFrame;
  if (!found || bmi.biWidth <= 0 || bmi.biHeight == 0 || bmi.biHeight == INT_MIN) {
    bridge.Close();
    return false;
  }
  const int width = bmi.biWidth;
  const int height = bmi.biHeight < 0 ? -bmi.biHeight : bmi.biHeight;
  const uint64_t frameBytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 2;
  const int64_t blockSize = bridge.GetStreamSize();
  if (blockSize <= 0 || frameBytes > static_cast<uint64_t>(blockSize) || frameBytes * 2 > UINT32_MAX) {
    bridge.Close();
    return false;
  }
  const kb::source::OutputFormat f = format();
  *pollInterval = kb::source::PollInterval(avg > 0 ? avg : f.frameDuration);

  int mx = 0;
  int my = 0;
  kb::source::ComputeMargins(width, height, f.outputWidth, f.outputHeight, &mx, &my);
  bool stored = false;
  {
    CAutoLock lock(&frameLock);
    latestFrame.clear();
    latestFrame.shrink_to_fit();
    try {
      latestFrame.resize(static_cast<size_t>(frameBytes) * 2);
      stored = true;
    } catch (const std::exception&) {
      // No room for this writer's frames: an exception must not leave the reader thread.
    }
    if (stored) {
      inputWidth = width;
      inputHeight = height;
      inputFrameBytes = static_cast<size_t>(frameBytes);
      marginX = mx;
      marginY = my;
    }
  }
  if (!stored) {
    bridge.Close();  // tried again at a later poll
    return false;
  }
  if (mx != 0 || my != 0) {
    pool->DropPendingFrame();  // a frame of the old size is not scaled any more
    pool->BlankAll();
  }
  return true;
}

void CFrameReader::ReadFrame() {
  HeldStream stream;  // gives the block back on every path
  if (FAILED(bridge.AcquireReadStream(stream, ACQUIRE_NOWAIT)) || !stream) {
    if (bridge.IsStopped() && !bridge.IsOwnerPresent()) {
      // The writer has stopped and gone.
      pool->BlankAfterWriter();
      bridge.Close();
    }
    return;
  }
  const uint32_t length = static_cast<uint32_t>(stream->GetActualDataLength() & 0xFFFFFFFF);
  BYTE* data = nullptr;
  if (FAILED(stream->GetPointer(&data)) || data == nullptr) return;
  const int yuv = format().yuvOutput;
  {
    CAutoLock lock(&frameLock);
    if (yuv) {
      // The writer's length is only a claim: never past our store or the block we mapped.
      const size_t blockSize = static_cast<size_t>(bridge.GetStreamSize());
      const size_t n = std::min({static_cast<size_t>(length), latestFrame.size(), blockSize});
      std::memcpy(latestFrame.data(), data, n);
    } else {
      // The conversion reads whole pixel pairs, 2 bytes a row more than the writer's rows when
      // its width is odd: only the rows whose pairs lie inside the mapped block are converted,
      // the rest stay black.
      const uint64_t rowRead = (static_cast<uint64_t>(inputWidth) + 1) / 2 * 4;
      const uint64_t blockSize = static_cast<uint64_t>(std::max<int64_t>(bridge.GetStreamSize(), 0));
      const int rows = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(inputHeight), blockSize / rowRead));
      kb::convert::ConvertYUY2ToRGB32(data, latestFrame.data(), inputWidth, rows, inputWidth);
      const size_t rowBytes = static_cast<size_t>(inputWidth) * 4;
      std::memset(latestFrame.data() + rows * rowBytes, 0, (inputHeight - rows) * rowBytes);
    }
  }
  pool->FrameStored();
}

DWORD CFrameReader::ThreadProc() {
  DWORD pollInterval = kb::source::PollInterval(format().frameDuration);
  kb::control::WriteChannelCode(streamName, channel);
  for (;;) {
    if (!bridge.IsOpen()) OpenBridge(&pollInterval);
    const uint32_t t0 = kb::platform::TickCount();
    if (bridge.IsOpen()) ReadFrame();
    const uint32_t elapsed = kb::platform::TickCount() - t0;
    const DWORD wait = pollInterval > elapsed ? pollInterval - elapsed : kMinimumWaitMs;
    if (WaitForSingleObject(stopEvent, wait) == WAIT_OBJECT_0) break;
  }
  bridge.Close();
  CAutoLock lock(&frameLock);
  latestFrame.clear();
  latestFrame.shrink_to_fit();
  return 0;
}
