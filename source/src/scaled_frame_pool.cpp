#include "kb/source/scaled_frame_pool.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "kb/base/com_apartment.h"
#include "kb/convert/convert.h"
#include "kb/convert/copy.h"
#include "kb/convert/fused.h"
#include "kb/source/frame_reader.h"

namespace {

constexpr size_t POOL_SIZE = 4;

// Fills bytes with the black of the internal layout: the word 0x8000 for YUY2, zero for RGB32.
void FillBlack(uint8_t* data, size_t bytes, int yuv) {
  if (data == nullptr || bytes == 0) return;
  if (!yuv) {
    std::memset(data, 0, bytes);
    return;
  }
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    data[i] = 0x00;
    data[i + 1] = 0x80;
  }
  if (bytes % 2 != 0) data[bytes - 1] = 0x00;
}

void FillBlack(CBuffer* b, size_t bytes, int yuv) {
  FillBlack(b->data, bytes, yuv);
  b->yuy2 = yuv;
  b->serial = 0;  // no sample holds this frame now
  b->inBlock = false;
}

}  // namespace

CScaledFramePool::CScaledFramePool(CFrameReader* reader, FormatQuery format, Clock clock)
    : reader(reader), format(std::move(format)), clock(std::move(clock)) {
  frameEvent.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  readyEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  queuedEvent.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  freeBuffers.reserve(POOL_SIZE);
  readyBuffers.reserve(POOL_SIZE);
}

CScaledFramePool::~CScaledFramePool() { JoinScaler(); }

void CScaledFramePool::Create(uint32_t capacity, int yuv) {
  if (frameEvent) ResetEvent(frameEvent.get());
  if (readyEvent) ResetEvent(readyEvent.get());
  CAutoLock lock(&poolLock);
  readySignalled = false;
  currentReadyTime = -1;
  newestReadyTime = -1;
  for (size_t i = 0; i < POOL_SIZE; ++i) {
    std::unique_ptr<CBuffer> buffer(new (std::nothrow) CBuffer(capacity));
    if (buffer && buffer->size == capacity) freeBuffers.push_back(std::move(buffer));
  }
  if (!freeBuffers.empty()) {
    currentBuffer = std::move(freeBuffers.front());
    freeBuffers.erase(freeBuffers.begin());
    FillBlack(currentBuffer.get(), currentBuffer->size, yuv);
  }
}

BOOL CScaledFramePool::StartScaler(HANDLE stop) {
  stopEvent = stop;
  scalerThread.reset(CreateThread(nullptr, 0, &CScaledFramePool::ScalerThreadProc, this, 0, nullptr));
  return scalerThread != nullptr;
}

void CScaledFramePool::JoinScaler() {
  if (scalerThread) {
    WaitForSingleObject(scalerThread.get(), INFINITE);
    scalerThread.reset();
  }
}

void CScaledFramePool::Delete() {
  CAutoLock lock(&poolLock);
  currentBuffer.reset();
  freeBuffers.clear();
  readyBuffers.clear();
}

CScaledFramePool::Delivery CScaledFramePool::TakeForSample(const uint8_t* data, const kb::source::OutputFormat& f,
                                                           bool* written) {
  CAutoLock loan(&loanLock);
  const uint64_t held = EndLoanLocked(data, f);
  CAutoLock lock(&poolLock);
  Delivery d;
  if (!readyBuffers.empty()) {
    if (currentBuffer) freeBuffers.push_back(std::move(currentBuffer));
    currentBuffer = std::move(readyBuffers.back());
    readyBuffers.pop_back();
    d.overtaken = static_cast<int>(readyBuffers.size());
    for (auto& older : readyBuffers) freeBuffers.push_back(std::move(older));
    readyBuffers.clear();
    currentReadyTime = newestReadyTime;
    d.fresh = true;
  }
  *written = held != 0 && currentBuffer && held == currentBuffer->serial;
  if (!*written && currentBuffer && currentBuffer->inBlock) {
    // Sent again, or into another sample: the bytes come from the block the reader keeps for
    // this newest frame (under loanLock it cannot let it go). Were the block gone, black beats
    // whatever the buffer held before.
    if (kept.data != nullptr && keptSerial == currentBuffer->serial) {
      BringIn(currentBuffer.get());
    } else {
      FillBlack(currentBuffer.get(), currentBuffer->size, f.yuvOutput);
    }
  }
  d.frame = currentBuffer.get();
  d.readyTime = currentReadyTime;
  d.serial = currentBuffer ? currentBuffer->serial : 0;
  return d;
}

void CScaledFramePool::BringIn(CBuffer* b) {
  if (kept.scaleToRGB32) {
    kb::convert::ScaleYUY2ToRGB32(kept.data, kept.rows, b->data, kept.srcWidth, kept.srcHeight, kept.dstWidth,
                                  kept.dstHeight);
  } else {
    kb::convert::CopyFrame(b->data, kept.data, std::min<size_t>(kept.bytes, b->size));
  }
  b->inBlock = false;
  broughtIn.fetch_add(1, std::memory_order_relaxed);
}

void CScaledFramePool::BringInKeptLocked() {
  if (kept.data == nullptr) return;
  CBuffer* newest = !readyBuffers.empty() ? readyBuffers.back().get() : currentBuffer.get();
  if (newest != nullptr && newest->inBlock && newest->serial == keptSerial) BringIn(newest);
  // Any other buffer that still says inBlock is older than the newest: no delivery takes it.
  kept = KeptFrame{};
  keptSerial = 0;
}

void CScaledFramePool::LetGoOfKept() {
  CAutoLock loan(&loanLock);
  CAutoLock lock(&poolLock);
  BringInKeptLocked();
}

void CScaledFramePool::LendSample(uint8_t* data, size_t size, const kb::source::OutputFormat& f) {
  CAutoLock lock(&loanLock);
  loanData = data;
  loanSize = size;
  loanFormat = f;
  loanSerial = 0;
}

void CScaledFramePool::EndLoan() {
  CAutoLock lock(&loanLock);
  EndLoanLocked(nullptr, {});
}

uint64_t CScaledFramePool::EndLoanLocked(const uint8_t* data, const kb::source::OutputFormat& f) {
  const bool same = loanData != nullptr && loanData == data && kb::source::SameImage(loanFormat, f);
  const uint64_t serial = same ? loanSerial : 0;
  loanData = nullptr;
  loanSize = 0;
  loanSerial = 0;
  return serial;
}

CScaledFramePool::LoanHold::LoanHold(CScaledFramePool* pool) : pool(pool) { pool->loanLock.Lock(); }

CScaledFramePool::LoanHold::~LoanHold() { pool->loanLock.Unlock(); }

uint8_t* CScaledFramePool::LoanHold::SampleFor(const kb::source::OutputFormat& f) {
  if (pool->loanData == nullptr || !kb::source::SameImage(pool->loanFormat, f)) return nullptr;
  const int64_t written = kb::source::PathOf(f).bytesWritten;
  if (written <= 0 || static_cast<uint64_t>(written) > pool->loanSize) return nullptr;
  pool->loanSerial = 0;  // what it held is about to be overwritten
  return pool->loanData;
}

bool CScaledFramePool::HasReady() {
  CAutoLock lock(&poolLock);
  return !readyBuffers.empty();
}

int64_t CScaledFramePool::LatestReadyTime() {
  CAutoLock lock(&poolLock);
  return readyBuffers.empty() ? currentReadyTime : newestReadyTime;
}

void CScaledFramePool::ClearCurrent() {
  const int yuv = format().yuvOutput;
  CAutoLock lock(&poolLock);
  if (currentBuffer) FillBlack(currentBuffer.get(), currentBuffer->size, yuv);
}

void CScaledFramePool::BlankAll() {
  const kb::source::OutputFormat f = format();
  const uint64_t frameBytes = static_cast<uint64_t>(std::max(f.outputWidth, 0)) * std::max(f.outputHeight, 0) * 4;
  CAutoLock lock(&poolLock);
  auto blank = [&](CBuffer* b) {
    if (b != nullptr) FillBlack(b, static_cast<size_t>(std::min<uint64_t>(frameBytes, b->size)), f.yuvOutput);
  };
  for (auto& b : readyBuffers) blank(b.get());
  for (auto& b : freeBuffers) blank(b.get());
  if (currentBuffer) FillBlack(currentBuffer.get(), currentBuffer->size, f.yuvOutput);
  ++blankGeneration;
}

void CScaledFramePool::BlankAfterWriter() {
  DropPendingFrame();
  const int yuv = format().yuvOutput;
  CAutoLock lock(&poolLock);
  // The current buffer alone would be replaced by the next waiting frame, and the last of those
  // would then stay: the last waiting one turns black too, so black is what stays.
  if (currentBuffer) FillBlack(currentBuffer.get(), currentBuffer->size, yuv);
  if (!readyBuffers.empty()) {
    CBuffer* last = readyBuffers.back().get();
    FillBlack(last, last->size, yuv);
  }
  ++blankGeneration;
}

DWORD WINAPI CScaledFramePool::ScalerThreadProc(LPVOID param) {
  auto* self = static_cast<CScaledFramePool*>(param);
  const kb::ComApartment com(COINIT_MULTITHREADED | COINIT_DISABLE_OLE1DDE);
  const HANDLE events[2] = {self->frameEvent.get(), self->stopEvent};
  for (;;) {
    const DWORD r = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (r != WAIT_OBJECT_0) break;  // the stop event, or the wait itself failed
    self->ScaleLatestFrame();
  }
  return 0;
}

std::unique_ptr<CBuffer> CScaledFramePool::TakeFree(uint32_t* generation) {
  CAutoLock lock(&poolLock);
  if (freeBuffers.empty()) return nullptr;
  *generation = blankGeneration;
  std::unique_ptr<CBuffer> buffer = std::move(freeBuffers.front());
  freeBuffers.erase(freeBuffers.begin());
  return buffer;
}

void CScaledFramePool::GiveBack(std::unique_ptr<CBuffer> buffer, int yuv) {
  FillBlack(buffer.get(), buffer->size, yuv);
  CAutoLock lock(&poolLock);
  freeBuffers.push_back(std::move(buffer));
}

bool CScaledFramePool::Queue(std::unique_ptr<CBuffer> buffer, uint32_t generation, int yuv, bool sampleFilled,
                             const KeptFrame* keptFrame) {
  const int64_t readyTime = clock();
  CAutoLock lock(&poolLock);
  buffer->serial = ++lastSerial;
  buffer->inBlock = false;
  // Called under the reader's LoanHold, so the loan is the one its fill wrote.
  if (sampleFilled) loanSerial = generation == blankGeneration ? buffer->serial : 0;
  if (generation != blankGeneration) {
    // Filled from a frame the black fill replaced, and missed by that fill: its bars must be
    // black when it is used again.
    FillBlack(buffer.get(), buffer->size, yuv);
    freeBuffers.push_back(std::move(buffer));
    return false;
  }
  CBuffer* queued = buffer.get();
  readyBuffers.push_back(std::move(buffer));
  newestReadyTime = readyTime;
  if (!readySignalled) {
    readySignalled = true;
    SetEvent(readyEvent.get());
  }
  if (queuedWanted.exchange(false)) SetEvent(queuedEvent.get());
  // Under the LoanHold too (sampleFilled), so the kept block may change. One kept before holds a
  // frame older than this newest one: it is forgotten without a copy.
  const bool keeps = keptFrame != nullptr && keptFrame->data != nullptr && sampleFilled;
  if (keeps) {
    BringInKeptLocked();
    queued->inBlock = true;
    kept = *keptFrame;
    keptSerial = queued->serial;
  }
  return keeps;
}

void CScaledFramePool::ScaleLatestFrame() {
  const kb::source::OutputFormat f = format();
  const int outW = f.outputWidth;
  const int outH = f.outputHeight;
  const int yuv = f.yuvOutput;
  uint32_t generation = 0;
  std::unique_ptr<CBuffer> buffer = TakeFree(&generation);
  if (!buffer) return;  // this frame is skipped; a newer one comes
  const uint64_t outBytes = static_cast<uint64_t>(std::max(outW, 0)) * std::max(outH, 0) * (yuv ? 2 : 4);
  if (outBytes <= buffer->size) {
    reader->WithLatestFrame([&](const LatestFrame& in) {
      if (!yuv) {
        // The reader fills RGB frames itself; a YUY2 frame stored just before the output became
        // RGB is converted as it stands.
        if (in.bytes != 0 && in.width > 0 && in.height > 0) {
          const uint64_t rowRead = (static_cast<uint64_t>(in.width) + 1) / 2 * 4;
          const int rows = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(in.height), in.bytes / rowRead));
          kb::convert::ScaleYUY2ToRGB32(in.data, rows, buffer->data, in.width, in.height, outW, outH);
        }
        return;
      }
      const uint64_t inBytes = static_cast<uint64_t>(in.width) * in.height * 2;
      if (in.bytes == 0 || inBytes > in.bytes) {
        // Nothing stored at this size (the reader has just ended or reopened): nothing to scale.
      } else if (in.width == outW && in.height == outH) {
        kb::convert::CopyFrame(buffer->data, in.data, static_cast<size_t>(inBytes));
      } else {
        kb::convert::ScaleYUY2(in.data, buffer->data, in.width, in.height, outW, outH, in.marginX, in.marginY);
      }
    });
  }
  buffer->yuy2 = yuv;
  Queue(std::move(buffer), generation, yuv);
}
