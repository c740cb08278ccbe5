// CScaledFramePool: the camera's four frame buffers at output size. The scaler thread brings each
// stored frame into a free buffer and queues it as ready; delivery takes ready frames into the
// current buffer; black fills keep letterbox bars and a gone writer black.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "kb/base/streams.h"
#include "kb/base/unique_handle.h"
#include "kb/source/buffer.h"
#include "kb/source/output_format.h"

class CFrameReader;

class CScaledFramePool {
 public:
  using FormatQuery = std::function<kb::source::OutputFormat()>;
  using Clock = std::function<int64_t()>;
  // clock: the pacing clock's time, stamped on every frame as it becomes ready.
  CScaledFramePool(CFrameReader* reader, FormatQuery format, Clock clock);
  ~CScaledFramePool();
  CScaledFramePool(const CScaledFramePool&) = delete;
  CScaledFramePool& operator=(const CScaledFramePool&) = delete;

  bool Valid() const { return frameEvent != nullptr && readyEvent != nullptr && queuedEvent != nullptr; }
  // Set (automatic reset) when a frame is queued as ready after ArmQueuedEvent, once: a frame
  // queued with nobody waiting costs no call into the system.
  HANDLE QueuedEvent() const { return queuedEvent.get(); }
  // Resets the queued event and has the next Queue set it. Look at HasReady after this call and
  // before waiting: a frame queued before it sets nothing.
  void ArmQueuedEvent() {
    ResetEvent(queuedEvent.get());
    queuedWanted.store(true);
  }
  void DisarmQueuedEvent() { queuedWanted.store(false); }
  bool HasReady();
  // Set when a scaled frame has been queued since Create.
  HANDLE ReadyEvent() const { return readyEvent.get(); }

  // Four buffers of capacity bytes, one of them current and black.
  void Create(uint32_t capacity, int yuv);
  // Starts the scaler thread; it runs until stopEvent is set. FALSE when it cannot start.
  BOOL StartScaler(HANDLE stopEvent);
  void JoinScaler();
  void Delete();

  // Delivery: the frame to send now, the newest ready one (older ready ones go back to the free
  // list: a live camera sends no frame that a newer one has overtaken), else the current one
  // again; null without a pool. It stays valid until the next call: the scaler never writes the
  // current buffer.
  struct Delivery {
    const CBuffer* frame = nullptr;
    bool fresh = false;       // a frame not sent before
    int64_t readyTime = -1;   // when the frame became ready, on the clock; -1 for none
    int overtaken = 0;        // older ready frames given back unsent
    uint64_t serial = 0;      // the frame's CBuffer::serial
  };
  // FillSample's take: ends the loan of data (as EndLoan), then takes the frame to send. written:
  // the lent sample already holds that frame. Otherwise the frame's bytes are in its buffer when
  // this returns, brought from the reader's kept block if need be.
  Delivery TakeForSample(const uint8_t* data, const kb::source::OutputFormat& f, bool* written);
  // When the newest ready (or current) frame became ready; -1 for none since Create.
  int64_t LatestReadyTime();

  // A free buffer to fill, with the black-fill generation to hand back to Queue; null when none
  // is free (the frame is then skipped).
  std::unique_ptr<CBuffer> TakeFree(uint32_t* generation);
  // How a frame left in the writer's block comes into a pool buffer: its bytes copied as they
  // stand, or (scaleToRGB32) the scale ScaleYUY2ToRGB32(data, rows, buffer, srcWidth, srcHeight,
  // dstWidth, dstHeight) that the fill would have made.
  struct KeptFrame {
    const uint8_t* data = nullptr;
    size_t bytes = 0;
    bool scaleToRGB32 = false;
    int rows = 0, srcWidth = 0, srcHeight = 0, dstWidth = 0, dstHeight = 0;
  };
  // Queues a filled buffer as ready, or, when a black fill came since TakeFree, blanks it and
  // gives it back to the free list.
  // sampleFilled: the fill also wrote the lent sample (under a LoanHold).
  // kept: the fill wrote only the lent sample; the frame stays in the writer's block, which the
  // reader keeps until LetGoOfKept. Answers whether the pool now counts on that block: false when
  // the frame was not queued (the reader then lets the block go as usual). A block kept before is
  // then let go as by LetGoOfKept.
  bool Queue(std::unique_ptr<CBuffer> buffer, uint32_t generation, int yuv, bool sampleFilled = false,
             const KeptFrame* kept = nullptr);
  // The reader lets its kept block go: the frame is brought into its buffer first when a
  // delivery may still send it (it is the newest), and the pool forgets the block.
  void LetGoOfKept();
  // How many times a frame's bytes were brought into the pool from a kept block.
  uint64_t FramesBroughtIn() const { return broughtIn.load(std::memory_order_relaxed); }
  // Gives a buffer taken by TakeFree back unfilled, black.
  void GiveBack(std::unique_ptr<CBuffer> buffer, int yuv);

  // The sample that delivery waits to send, lent to the reader: a frame read meanwhile is
  // written straight into it, in the same pass that stores the frame in a pool buffer, and
  // delivery sends it as it stands when that frame is the one to send. The reader writes the
  // sample only between LendSample and EndLoan (or TakeForSample).
  void LendSample(uint8_t* data, size_t size, const kb::source::OutputFormat& format);
  // Ends the loan, after a fill in progress.
  void EndLoan();
  // The reader's side of a loan, for one fill: while it lives the loan cannot end.
  class LoanHold {
   public:
    explicit LoanHold(CScaledFramePool* pool);
    ~LoanHold();
    LoanHold(const LoanHold&) = delete;
    LoanHold& operator=(const LoanHold&) = delete;
    // The lent sample, when one is lent for an output of the image of f and holds what f's
    // delivery writes; null otherwise. The next Queue with sampleFilled records its frame.
    uint8_t* SampleFor(const kb::source::OutputFormat& f);

   private:
    CScaledFramePool* pool;
  };

  // The reader's side.
  void FrameStored() { SetEvent(frameEvent.get()); }
  // A frame stored but not yet scaled is not scaled any more.
  void DropPendingFrame() { WaitForSingleObject(frameEvent.get(), 0); }
  void ClearCurrent();
  // Every buffer black over one output frame (the margins changed).
  void BlankAll();
  // The writer has stopped and left: black from the frames still waiting on.
  void BlankAfterWriter();

 private:
  using BufferList = std::vector<std::unique_ptr<CBuffer>>;

  static DWORD WINAPI ScalerThreadProc(LPVOID param);
  void ScaleLatestFrame();

  CFrameReader* reader;
  FormatQuery format;
  Clock clock;
  kb::UniqueHandle frameEvent;
  kb::UniqueHandle readyEvent;
  kb::UniqueHandle queuedEvent;
  HANDLE stopEvent = nullptr;  // the filter's
  kb::UniqueHandle scalerThread;
  CCritSec poolLock;
  std::unique_ptr<CBuffer> currentBuffer;
  BufferList freeBuffers;
  BufferList readyBuffers;
  int64_t currentReadyTime = -1;
  int64_t newestReadyTime = -1;  // of the last queued frame
  // Counts the black fills (under poolLock): a frame the scaler began before one is not queued.
  uint32_t blankGeneration = 0;
  bool readySignalled = false;  // readyEvent set since Create (under poolLock)
  std::atomic<bool> queuedWanted{false};
  uint64_t lastSerial = 0;  // under poolLock
  // The loan; taken before poolLock when both are held.
  CCritSec loanLock;
  uint8_t* loanData = nullptr;
  size_t loanSize = 0;
  kb::source::OutputFormat loanFormat;
  uint64_t loanSerial = 0;  // the frame the lent sample holds
  // The frame whose bytes are still in the reader's kept block (under loanLock).
  KeptFrame kept;
  uint64_t keptSerial = 0;
  std::atomic<uint64_t> broughtIn{0};
  // Under loanLock and poolLock: the kept frame's bytes into its buffer when that is the newest
  // frame (the one a delivery can still take); the block is forgotten.
  void BringInKeptLocked();
  // The kept frame into b (whose size the fill checked), under loanLock and poolLock.
  void BringIn(CBuffer* b);
  // Ends the loan, under loanLock: the serial of the frame the sample holds when the loan was of
  // data for the image of f, else 0.
  uint64_t EndLoanLocked(const uint8_t* data, const kb::source::OutputFormat& f);
};
