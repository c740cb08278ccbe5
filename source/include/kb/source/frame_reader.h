// CFrameReader: the camera's reader of the bridge. Its thread opens the writer's section when
// there is one and takes each new frame: for YUY2 output at another size into the latest-frame
// store, for the scaler; otherwise straight into a pool buffer (converted and scaled for RGB
// output). It owns the endpoint, the store and the store's lock.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "kb/base/streams.h"
#include "kb/base/unique_handle.h"
#include "kb/bridge/shared_memory.h"
#include "kb/control/kr_virtual_camera.h"
#include "kb/source/scaled_frame_pool.h"
#include "kb/source/output_format.h"

// The latest frame as the scaler reads it (the writer's YUY2), valid while the reader's frame lock
// is held.
struct LatestFrame {
  const uint8_t* data;
  size_t bytes;
  int width, height, marginX, marginY;
};

class CFrameReader : public CAMThread {
 public:
  using FormatQuery = std::function<kb::source::OutputFormat()>;
  CFrameReader(CScaledFramePool* pool, FormatQuery format, HRESULT* phr);
  ~CFrameReader() override;

  // Starts the thread on a channel; it runs until Wake. FALSE when it cannot start.
  BOOL Start(uint16_t channelCode);
  // Asks the thread to end, after the filter has set the stop event: its wait for a commit or
  // for its next poll ends at once. The thread looks at a flag instead of the event, which costs
  // no call into the system.
  void Wake() {
    {
      CAutoLock lock(&sleepLock);
      stopping.store(true);
    }
    WakeAllConditionVariable(&sleepCv);
    bridge.WakeCommitWaiter();
  }
  // Waits for the thread to end.
  void Join() { Close(); }
  void CloseBridge() { bridge.Close(); }
  bool Valid() const { return settledEvent != nullptr; }
  // Set once after Start when no frame is to be waited for: there is no writer, it has stopped,
  // or it published nothing within two of its periods.
  HANDLE SettledEvent() const { return settledEvent.get(); }

  // Runs f(const LatestFrame&) under the frame lock.
  template <typename F>
  void WithLatestFrame(F&& f) {
    CAutoLock lock(&frameLock);
    const LatestFrame frame{latestFrame.data(), latestFrame.size(), inputWidth, inputHeight, marginX, marginY};
    f(frame);
  }

  // The open bridge's writer frame period (100-ns units); 0 while none is known.
  int64_t WriterPeriod() const { return writerPeriod.load(std::memory_order_relaxed); }
  // How many looks at an open bridge the thread has finished (frame or none): lets a caller see
  // that the reader has tried the bridge since some moment.
  uint64_t Looks() const { return looks.load(std::memory_order_relaxed); }

  struct Margins {
    int marginX, marginY, inputWidth, inputHeight;
  };
  Margins GetMargins();

 protected:
  DWORD ThreadProc() override;

 private:
  // Opens the bridge and takes the writer's size; false when it is not there (or unusable).
  bool OpenBridge(DWORD* pollInterval);
  // True when a frame was taken; stream then still holds its block.
  bool ReadFrame(HeldStream& stream);
  // The writer's YUY2 frame into dst (the store under frameLock, or a pool buffer at the output
  // size), never more than the writer claims, dst holds or the block has.
  void StoreFrame(const uint8_t* data, uint32_t length, uint8_t* dst, size_t dstSize);
  // How many bytes StoreFrame copies.
  size_t StoreBytes(uint32_t length, size_t dstSize);
  // A free pool buffer of at least `bytes`, filled by fill(CBuffer&, uint8_t* sample) and queued
  // as holding YUY2 or not; a frame with no free buffer is skipped, a buffer too small given
  // back. With lend, sample is delivery's lent sample when one fits format (else null), and
  // fill says whether it wrote the frame there too (Filled).
  // What a fill did: sample, it wrote the lent sample too; kept.data set, it wrote only the
  // sample, and the frame stays in the block there (kept says how the pool would bring it in).
  struct Filled {
    bool sample = false;
    CScaledFramePool::KeptFrame kept;
  };
  // Returns whether the pool counts on the block the frame came from (kept given, the frame
  // queued): the block is then kept until LetGoOfKeptBlock.
  template <typename Fill>
  bool FillPoolBuffer(uint64_t bytes, int yuy2, int yuv, bool lend, const kb::source::OutputFormat& format, Fill fill);
  // Whether the frame just taken may stay in its block (see keptBlock).
  bool MayKeepBlock(CSharedStream& taken);
  // Keeps the block of the frame just read (in stream) and hands stream the one kept before.
  void KeepBlock(HeldStream& stream);
  // Whether bandScratch holds the scale's two bands of an output row width (grown if need be).
  bool BandScratch(int outputWidth);
  // Gives the kept block back, once the pool has what it still needs from it.
  void LetGoOfKeptBlock();
  // How many of the writer's rows lie whole inside the mapped block.
  int RowsInBlock();
  // The wait between polls: ms milliseconds or until Wake; true when the thread is to end. A
  // condition variable, not the stop event: under Wine a timed wait on an event is a call into
  // the server, which a camera without a writer would make at every poll.
  bool SleepUnlessStopped(DWORD ms);

  CScaledFramePool* pool;
  FormatQuery format;
  kb::UniqueHandle settledEvent;
  uint16_t channel = KR_DEFAULT_CHANNEL_CODE;
  wchar_t streamName[KR_STREAM_NAME_UNITS] = {};
  CSharedMemory bridge;
  CCritSec frameLock;
  std::vector<uint8_t> latestFrame;
  int inputWidth = 0;
  int inputHeight = 0;
  int marginX = 0;
  int marginY = 0;
  uint32_t writerPeriodMs = 0;  // of the open bridge's published type
  // Whether this camera was the channel's only reader when last asked (every READERS_CHECK_MS;
  // not until the first answer):
  // only a sole reader writes delivery's sample while it holds the block, since readers of one
  // channel take each frame's block in turn.
  static constexpr uint32_t READERS_CHECK_MS = 250;
  bool soleReader = false;
  uint32_t readersCheckedAt = 0;
  bool readersChecked = false;
  void CheckReaders();
  std::atomic<int64_t> writerPeriod{0};
  std::atomic<uint64_t> looks{0};
  std::atomic<bool> stopping{false};  // set under sleepLock
  CCritSec sleepLock;
  CONDITION_VARIABLE sleepCv = CONDITION_VARIABLE_INIT;
  // The block of the newest frame, when that frame went only into a lent sample and the pool
  // counts on the block for its bytes; given back once a newer frame is in, after
  // KEEP_MAX_PERIODS_HALF halves of the writer's period without one, and before the bridge closes.
  HeldStream keptBlock;
  uint32_t keptAt = 0;
  std::vector<uint8_t> bandScratch;  // the scale's two bands when its frame stays in its block
  bool keptNewBlock = false;  // the last ReadFrame kept its block
  static constexpr int32_t KEEP_MIN_BLOCKS = 3;
  static constexpr uint32_t KEEP_MAX_PERIOD_MS = 100;
  static constexpr uint32_t KEEP_MAX_PERIODS_HALF = 3;
  // Bytes of one input frame in the bridge block (checked at open against the block size).
  size_t inputFrameBytes = 0;
};
