#include "kb/source/frame_reader.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "kb/control/channel.h"
#include "kb/convert/convert.h"
#include "kb/convert/copy.h"
#include "kb/convert/fused.h"
#include "kb/platform/event.h"
#include "kb/source/published_frame.h"
#include "kb/source/scaled_frame_pool.h"
#include "video_header.h"

namespace {

// The endpoint takes DirectShow's media type as its own record.
static_assert(sizeof(AM_MEDIA_TYPE) == sizeof(BridgeMediaType), "media type record size");

constexpr DWORD kMinimumWaitMs = 1;
constexpr DWORD kPeerCopyRetryMs = 1;

struct BridgeTypeDeleter {
  void operator()(BridgeMediaType* mt) const { BridgeDeleteMediaType(mt); }
};

}  // namespace

CFrameReader::CFrameReader(CScaledFramePool* pool, FormatQuery format, HRESULT* phr)
    : CAMThread(phr), pool(pool), format(std::move(format)) {
  settledEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::memcpy(streamName, KR_STREAM_NAME, sizeof(KR_STREAM_NAME));
}

CFrameReader::~CFrameReader() {
  Close();
  bridge.Close();
}

BOOL CFrameReader::Start(uint16_t channelCode) {
  channel = channelCode;
  if (settledEvent) ResetEvent(settledEvent.get());
  stopping.store(false);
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
  // A type that gives no frame size, or a frame its own blocks cannot hold, is no bridge to read.
  kb::source::PublishedFrame published;
  if (!kb::source::ReadPublishedFrame(*type, bridge.GetStreamSize(), &published)) {
    bridge.Close();
    return false;
  }
  const int width = published.width;
  const int height = published.height;
  const uint64_t frameBytes = published.frameBytes;
  const kb::source::OutputFormat f = format();
  const int64_t period = published.frameDuration > 0 ? published.frameDuration : f.frameDuration;
  *pollInterval = kb::source::PollInterval(period);
  writerPeriodMs = static_cast<uint32_t>(std::clamp<int64_t>(period / 10000, 1, 1000));
  writerPeriod.store(period, std::memory_order_relaxed);
  readersChecked = false;
  soleReader = false;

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

bool CFrameReader::ReadFrame(HeldStream& stream) {
  if (FAILED(bridge.AcquireReadStream(stream, ACQUIRE_NOWAIT)) || !stream) {
    if (bridge.HasWriterLeft()) {
      // The writer has stopped and gone.
      pool->BlankAfterWriter();
      LetGoOfKeptBlock();
      bridge.Close();
    }
    return false;
  }
  const uint32_t length = static_cast<uint32_t>(stream->GetActualDataLength() & 0xFFFFFFFF);
  BYTE* data = nullptr;
  if (FAILED(stream->GetPointer(&data)) || data == nullptr) {
    stream.Release();
    return false;
  }
  const kb::source::OutputFormat f = format();
  const int yuv = f.yuvOutput;
  // At the output's own size a whole frame for YUY2 output, or for 24-bit RGB output (whose
  // delivery converts YUY2 in one pass), goes as it stands into a pool buffer: the bytes the store
  // and the scaler's copy would have put there, one copy fewer and no scaler wake-up. A short
  // frame (a claim below the size) of YUY2 output takes the old road, which keeps the rest of the
  // previous frame. The sizes are this thread's own: no lock is needed to read them.
  const bool sameSize = inputWidth == f.outputWidth && inputHeight == f.outputHeight;
  const uint64_t fullBytes = static_cast<uint64_t>(inputWidth) * inputHeight * 2;
  if (sameSize && length >= fullBytes && (yuv || f.step == kb::source::DeliveryStep::kRgb24)) {
    // The frame also goes into delivery's waiting sample, when one is lent, in the same pass a
    // band of rows at a time (24-bit RGB, or the mirrored YUY2): each band is read from memory
    // once, and the sample needs nothing more at its release. Where the writer leaves us a block
    // to spare, the frame is not even copied into the pool: it stays in its block, which we keep
    // until a newer frame is in (the pool copies it from there should a delivery want it again).
    const bool mirror = f.step == kb::source::DeliveryStep::kMirror || f.step == kb::source::DeliveryStep::kMirrorRows;
    const bool lend = (yuv ? mirror : true) && soleReader;
    const bool keep = lend && MayKeepBlock(*stream.Get());
    const bool kept =
        FillPoolBuffer(static_cast<uint64_t>(inputWidth) * inputHeight * (yuv ? 2 : 4), 1, yuv, lend, f,
                       [&](CBuffer& b, uint8_t* sample) -> Filled {
                         const size_t n = StoreBytes(length, b.size);
                         if (sample != nullptr && n >= fullBytes) {
                           const size_t copied = keep ? 0 : n;
                           if (yuv) {
                             kb::convert::FlipYUY2WithCopy(data, sample, f.outputWidth, f.outputHeight, f.rowPixels,
                                                           b.data, copied);
                           } else {
                             kb::convert::ConvertYUY2ToRGB24WithCopy(data, sample, f.outputWidth, f.outputHeight,
                                                                     f.rowPixels, f.topDown, b.data, copied);
                           }
                           Filled filled{true, {}};
                           if (keep) {
                             filled.kept.data = data;
                             filled.kept.bytes = n;
                           }
                           return filled;
                         }
                         kb::convert::CopyFrame(b.data, data, n);
                         return {};
                       });
    if (kept) KeepBlock(stream);
    return true;
  }
  if (!yuv) {
    // RGB output: the rows the scale picks (every row at the same size) are converted and scaled
    // straight from the block into a pool buffer, the bytes the store and the scaler would have
    // made. (YUY2 scaling reads past the last row: it keeps the store, which has room for that.)
    const uint64_t outBytes = f.outputWidth > 0 && f.outputHeight > 0
                                  ? static_cast<uint64_t>(f.outputWidth) * f.outputHeight * 4
                                  : 0;
    // The rows of 32-bit RGB output go into delivery's waiting sample too, band by band.
    const bool rows = f.step == kb::source::DeliveryStep::kCopy || f.step == kb::source::DeliveryStep::kRgb32Rows;
    // Kept in its block, the frame needs no pool buffer either: the scale goes through two bands
    // of scratch into the sample, and is made again into the pool only for a repeat.
    const bool lend = rows && soleReader;
    const bool keep = lend && MayKeepBlock(*stream.Get()) && BandScratch(f.outputWidth);
    const bool kept = FillPoolBuffer(outBytes, 0, yuv, lend, f, [&](CBuffer& b, uint8_t* sample) -> Filled {
      const int inRows = RowsInBlock();
      const bool whole = sample != nullptr && f.rowPixels >= f.outputWidth;
      if (whole && keep) {
        kb::convert::ScaleYUY2ToRGB32Rows(data, inRows, inputWidth, inputHeight, f.outputWidth, f.outputHeight, sample,
                                          f.rowPixels, f.topDown, bandScratch.data());
        Filled filled{true, {}};
        filled.kept = {data, 0, true, inRows, inputWidth, inputHeight, f.outputWidth, f.outputHeight};
        return filled;
      }
      kb::convert::ScaleYUY2ToRGB32WithRows(data, inRows, b.data, inputWidth, inputHeight, f.outputWidth,
                                            f.outputHeight, sample, f.rowPixels, f.topDown);
      return {whole, {}};
    });
    if (kept) KeepBlock(stream);
    return true;
  }
  {
    CAutoLock lock(&frameLock);
    if (!latestFrame.empty()) StoreFrame(data, length, latestFrame.data(), latestFrame.size());
  }
  pool->FrameStored();
  return true;
}

void CFrameReader::CheckReaders() {
  const uint32_t now = kb::platform::TickCount();
  if (!readersChecked || now - readersCheckedAt >= READERS_CHECK_MS) {
    // We count ourselves: 0 means the section's mutex could not be had in time, and the last
    // answer stands.
    const uint16_t readers = bridge.GetReaderCount();
    if (readers != 0) soleReader = readers == 1;
    readersCheckedAt = now;
    readersChecked = true;
  }
}

int CFrameReader::RowsInBlock() {
  // The conversion reads whole pixel pairs, 2 bytes a row more than the writer's rows when its
  // width is odd: only the rows whose pairs lie inside the mapped block are converted, whatever
  // length the writer claims; the rest are black.
  const uint64_t rowRead = (static_cast<uint64_t>(inputWidth) + 1) / 2 * 4;
  const uint64_t blockSize = static_cast<uint64_t>(std::max<int64_t>(bridge.GetStreamSize(), 0));
  return static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(inputHeight), blockSize / rowRead));
}

size_t CFrameReader::StoreBytes(uint32_t length, size_t dstSize) {
  // The writer's length is only a claim: never past our store or the block we mapped.
  const size_t blockSize = static_cast<size_t>(std::max<int64_t>(bridge.GetStreamSize(), 0));
  return std::min({static_cast<size_t>(length), dstSize, blockSize});
}

void CFrameReader::StoreFrame(const uint8_t* data, uint32_t length, uint8_t* dst, size_t dstSize) {
  kb::convert::CopyFrame(dst, data, StoreBytes(length, dstSize));
}

template <typename Fill>
bool CFrameReader::FillPoolBuffer(uint64_t bytes, int yuy2, int yuv, bool lend, const kb::source::OutputFormat& format,
                                  Fill fill) {
  uint32_t generation = 0;
  std::unique_ptr<CBuffer> buffer = pool->TakeFree(&generation);
  if (!buffer) return false;  // no free buffer: this frame is skipped, a newer one comes
  if (bytes == 0 || buffer->size < bytes) {
    pool->GiveBack(std::move(buffer), yuv);  // a pool made for another size
    return false;
  }
  // Held until the frame is queued: delivery ends the loan only once the sample is whole and
  // the pool knows which frame it holds.
  std::optional<CScaledFramePool::LoanHold> hold;
  if (lend) hold.emplace(pool);
  const Filled filled = fill(*buffer, hold ? hold->SampleFor(format) : nullptr);
  buffer->yuy2 = yuy2;
  return pool->Queue(std::move(buffer), generation, yuv, filled.sample, &filled.kept);
}

void CFrameReader::KeepBlock(HeldStream& stream) {
  // The block kept before goes back with the stream, in the wait that follows.
  std::swap(keptBlock, stream);
  keptAt = kb::platform::TickCount();
  keptNewBlock = true;
}

bool CFrameReader::BandScratch(int outputWidth) {
  const size_t bytes = kb::convert::ScaleRowsScratchBytes(outputWidth);
  if (bytes == 0) return false;
  if (bandScratch.size() < bytes) {
    try {
      bandScratch.resize(bytes);
    } catch (const std::exception&) {
      return false;  // the frame goes into the pool as before
    }
  }
  return true;
}

bool CFrameReader::MayKeepBlock(CSharedStream& taken) {
  // A kept block is one fewer for the writer until its next frame is in: only a writer with
  // blocks to spare, at a frame rate that bounds the keep to a fraction of a second. And only a
  // frame no other reader is still owed: one that joined since our last count would wait for it.
  return bridge.GetStreamCount() >= KEEP_MIN_BLOCKS && writerPeriodMs <= KEEP_MAX_PERIOD_MS &&
         taken.ReadsOwedAtTake() == 1;
}

void CFrameReader::LetGoOfKeptBlock() {
  if (!keptBlock) return;
  pool->LetGoOfKept();
  keptBlock.Release();
}

bool CFrameReader::SleepUnlessStopped(DWORD ms) {
  CAutoLock lock(&sleepLock);
  if (!stopping.load()) SleepConditionVariableCS(&sleepCv, sleepLock.Native(), ms);
  return stopping.load();
}

DWORD CFrameReader::ThreadProc() {
  DWORD pollInterval = kb::source::CLOSED_POLL_MS;
  kb::control::WriteChannelCode(streamName, channel);
  // Until the first frame is in the pool, or it is clear that none comes soon, the filter's start
  // waits: its first sample then carries the writer's frame instead of black.
  bool settled = false;
  uint32_t settleBy = 0;
  bool signalling = false;  // the writer's commits wake us
  bool waitedOut = false;   // the last wait for a commit ran out
  auto settle = [&] {
    settled = true;
    SetEvent(settledEvent.get());
  };
  for (;;) {
    if (!bridge.IsOpen()) {
      if (OpenBridge(&pollInterval)) {
        // A writer that has stopped publishes nothing new; one that runs does within a period.
        settleBy = kb::platform::TickCount() + 2 * writerPeriodMs + 10;
        if (!settled && bridge.IsStopped()) settle();
      } else {
        pollInterval = kb::source::CLOSED_POLL_MS;
        if (!settled) settle();
      }
    }
    const uint32_t t0 = kb::platform::TickCount();
    HeldStream held;  // the frame just read: its block goes back before the loop goes round
    keptNewBlock = false;
    const bool read = bridge.IsOpen() && ReadFrame(held);
    // A block kept for an older frame is given back when a newer frame went into the pool, or
    // once the writer is late by half a period.
    if (keptBlock && !keptNewBlock &&
        (read || kb::platform::TickCount() - keptAt >= writerPeriodMs * KEEP_MAX_PERIODS_HALF / 2)) {
      LetGoOfKeptBlock();
    }
    if (bridge.IsOpen()) looks.fetch_add(1, std::memory_order_relaxed);
    if (read) settled = true;  // the pool tells the filter once the frame is scaled
    // After the frame is in the pool, not before: the count takes the section's mutex.
    if (read) CheckReaders();
    if (!settled && static_cast<int32_t>(t0 - settleBy) >= 0) settle();
    // After a frame, look again at once when the headers show another: a writer ahead of us has
    // the next one ready. Otherwise the wait below gives this frame's block back as it starts.
    const bool again = read && bridge.LooksForFrame();
    const uint32_t elapsed = kb::platform::TickCount() - t0;
    const DWORD wait = pollInterval > elapsed ? pollInterval - elapsed : kMinimumWaitMs;
    // A frame found after a wait for a commit ran out came without a signal: this writer (or
    // its list of waiters) does not signal us, and the poll keeps its own interval.
    if (read && waitedOut) signalling = false;
    waitedOut = false;
    if (again) {
      held.Release();
      if (stopping.load()) break;
    } else if (bridge.IsOpen() && bridge.PeerHoldsUnreadFrame()) {
      // Another camera is copying a frame we have not read: it is ours within a copy's time, and
      // the writer's next signal would come a whole period late. Readers of one channel wake
      // together at each commit, so this is the common case with several of them.
      held.Release();
      if (SleepUnlessStopped(kPeerCopyRetryMs)) break;
    } else if (bridge.IsOpen() && bridge.ReceivesCommitSignals()) {
      // Our writers wake us at each commit: while they do, the poll is only a fallback, a period
      // and a half, so that a running writer wakes us once a frame and never a timer. A signal
      // missed costs one frame that much late; the frame found then puts us back on the poll.
      const DWORD fallback = signalling ? std::max<DWORD>(wait, writerPeriodMs * 3 / 2) : wait;
      const HRESULT hr = bridge.ReleaseAndWaitForCommit(held, fallback);
      if (hr == S_OK && fallback == wait) signalling = true;
      if (hr == S_FALSE) waitedOut = true;
      if (stopping.load()) break;
    } else {
      held.Release();
      if (SleepUnlessStopped(wait)) break;
    }
  }
  LetGoOfKeptBlock();
  bridge.Close();
  CAutoLock lock(&frameLock);
  latestFrame.clear();
  latestFrame.shrink_to_fit();
  return 0;
}
