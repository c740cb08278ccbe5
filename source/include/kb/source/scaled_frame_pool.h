// CScaledFramePool: the camera's four frame buffers at output size. The scaler thread brings each
// stored frame into a free buffer and queues it as ready; delivery takes ready frames into the
// current buffer; black fills keep letterbox bars and a gone writer black.
#pragma once

#include <windows.h>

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
  CScaledFramePool(CFrameReader* reader, FormatQuery format);
  ~CScaledFramePool();
  CScaledFramePool(const CScaledFramePool&) = delete;
  CScaledFramePool& operator=(const CScaledFramePool&) = delete;

  bool Valid() const { return frameEvent != nullptr; }

  // Four buffers of capacity bytes, one of them current and black.
  void Create(uint32_t capacity, int yuv);
  // Starts the scaler thread; it runs until stopEvent is set. FALSE when it cannot start.
  BOOL StartScaler(HANDLE stopEvent);
  void JoinScaler();
  void Delete();

  // Delivery: the frame to send now (the next ready one, else the current one again); null
  // without a pool. It stays valid until the next call: the scaler never writes the current buffer.
  const CBuffer* TakeForDelivery();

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
  kb::UniqueHandle frameEvent;
  HANDLE stopEvent = nullptr;  // the filter's
  kb::UniqueHandle scalerThread;
  CCritSec poolLock;
  std::unique_ptr<CBuffer> currentBuffer;
  BufferList freeBuffers;
  BufferList readyBuffers;
  // Counts the black fills (under poolLock): a frame the scaler began before one is not queued.
  uint32_t blankGeneration = 0;
};
