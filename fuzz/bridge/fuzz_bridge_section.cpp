// Input: 4 bytes of clock (the tick count the endpoints see), 1 byte of choices, then the section
// image as another process left it; what follows the image (up to 40 bytes) replaces the section
// header once the endpoints are open, as a peer rewriting it later would. Two choice bits make the
// image's header and block stamps consistent, so that most runs get past the validation. The top
// bits of the clock's last byte let the image's first bytes also stand as the records our endpoints
// keep beside the section (liveness, wake-up), as a hostile process could write them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kb/bridge/shared_memory.h"
#include "kb/platform/event.h"
#include "kb/platform/section.h"

#include <unistd.h>

namespace {

// One section name per fuzzing process. Its mutexes stay open here for the life of the process,
// as a long-lived peer would keep them, so each run opens them instead of building them afresh
// (most of a run's cost otherwise); the section itself is made anew by every run.
const std::wstring& SectionName() {
  static const std::wstring name = L"fz" + std::to_wstring(static_cast<unsigned long>(getpid()));
  static CAMMutex sectionMutex((L"R64" + name + L"Mutex").c_str());
  static CAMMutex blockMutexes[4] = {
      CAMMutex((L"R64" + name + L"MutexStream0").c_str()), CAMMutex((L"R64" + name + L"MutexStream1").c_str()),
      CAMMutex((L"R64" + name + L"MutexStream2").c_str()), CAMMutex((L"R64" + name + L"MutexStream3").c_str())};
  (void)sectionMutex;
  (void)blockMutexes;
  return name;
}

// The records beside the section, kept open like the mutexes.
kb::platform::NamedSection& PeerRecords() {
  static kb::platform::NamedSection records = [] {
    kb::platform::NamedSection s;
    bool existed = false;
    if (s.CreateOrOpen((L"R64" + SectionName() + L"Peers").c_str(), 4096, existed) == ERROR_SUCCESS) (void)s.Map();
    return s;
  }();
  return records;
}

volatile uint8_t g_sink;

void Check(bool ok) {
  if (!ok) std::abort();
}

void ReadAll(CSharedMemory& reader) {
  for (int i = 0; i < 4; ++i) {
    CSharedStream* s = nullptr;
    if (FAILED(reader.AcquireReadStream(&s, ACQUIRE_NOWAIT))) return;
    BYTE* p = nullptr;
    Check(SUCCEEDED(s->GetPointer(&p)) && p != nullptr);
    const int64_t length = s->GetActualDataLength();
    Check(length >= 0 && length <= reader.GetStreamSize());
    uint8_t x = 0;
    for (int64_t k = 0; k < length; ++k) x ^= p[k];
    g_sink = x;
    int64_t start, stop;
    uint16_t flags;
    s->GetTime(&start, &stop);
    s->GetSampleFlags(&flags);
    Check(s->Release() == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5 + 40) return 0;
  uint32_t clock;
  std::memcpy(&clock, data, 4);
  const uint8_t choices = data[4];
  data += 5;
  size -= 5;
  size_t imageSize = size;
  const uint8_t* later = nullptr;
  size_t laterSize = 0;
  if ((choices & 0x80) != 0 && size > 80) {
    laterSize = 40;
    imageSize = size - laterSize;
    later = data + imageSize;
  }
  kb::platform::SetTickBiasForTesting(0);
  kb::platform::SetTickBiasForTesting(clock - kb::platform::TickCount());

  const std::wstring& name = SectionName();
  kb::platform::NamedSection& records = PeerRecords();
  if (records.Data() != nullptr) {
    uint8_t* r = static_cast<uint8_t*>(records.Data());
    std::memset(r, 0, 4096);
    if ((clock >> 31) != 0) {
      const uint32_t header[2] = {0x5450424B, 2};  // made by us, version 2
      if ((clock >> 30) & 1) std::memcpy(r, header, sizeof header);
      std::memcpy(r + 8, data, size < 4096 - 8 ? size : 4096 - 8);
    }
  }
  kb::platform::NamedSection image;
  bool existed = true;
  if (image.CreateOrOpen(name.c_str(), imageSize, existed) != ERROR_SUCCESS || existed) return 0;
  if (image.Map() != ERROR_SUCCESS) return 0;
  std::memcpy(image.Data(), data, imageSize);
  uint8_t* bytes = static_cast<uint8_t*>(image.Data());
  if ((choices & 0x40) != 0) {
    SharedSectionHeader h;
    std::memcpy(&h, bytes, sizeof h);
    h.streamCount = 1 + ((choices >> 3) & 3);
    h.formatSize = static_cast<uint16_t>(h.formatSize % 200);
    const int64_t room = static_cast<int64_t>(imageSize) - 40 - h.formatSize;
    h.streamSize = room / h.streamCount - 40;
    if (h.streamSize >= 1) {
      std::memcpy(bytes, &h, sizeof h);
      if ((choices & 0x20) != 0) {
        for (int i = 0; i < h.streamCount; ++i) {
          uint8_t* block = bytes + 40 + h.formatSize + i * (40 + h.streamSize);
          uint32_t tick;
          std::memcpy(&tick, block + 12, 4);
          tick = clock + tick % 64;
          std::memcpy(block + 12, &tick, 4);
        }
      }
    }
  }

  {
    CSharedMemory reader;
    const HRESULT hr = reader.OpenExisting(name.c_str());
    Check(SUCCEEDED(hr) == (reader.IsOpen() != FALSE));
    if (SUCCEEDED(hr)) {
      BridgeMediaType* mt = nullptr;
      if (SUCCEEDED(reader.GetMediaType(&mt))) {
        uint8_t x = 0;
        for (uint32_t k = 0; k < mt->cbFormat; ++k) x ^= mt->pbFormat[k];
        g_sink = x;
        BridgeDeleteMediaType(mt);
      }
      ReadAll(reader);  // the first call only starts the reader's clock
      if (later != nullptr) std::memcpy(image.Data(), later, laterSize);
      reader.HasReadableStream();
      reader.HasFreeStream();
      ReadAll(reader);
      if (choices & 1) reader.DiscardUnread();
      reader.IsStopped();
      reader.IsOwnerPresent();
      reader.GetReaderCount();
    }

    if (choices & 2) {
      CSharedMemory writer;
      if (SUCCEEDED(writer.Open(name.c_str(), 64, 3, 0x43))) {
        if (choices & 4) writer.SetMultiReader(TRUE);
        CSharedStream* s = nullptr;
        if (SUCCEEDED(writer.AcquireWriteStream(&s, ACQUIRE_NOWAIT))) {
          static uint8_t junk[4096];
          uint32_t written = 0;
          while (SUCCEEDED(s->Write(junk, sizeof junk, &written))) {
          }
          Check(s->GetActualDataLength() == writer.GetStreamSize());
          s->Release();
        }
        if (SUCCEEDED(hr)) ReadAll(reader);
        writer.SignalStop();
      }
    }
  }
  kb::platform::SetTickBiasForTesting(0);
  return 0;
}
