// Helpers of the bridge tests: a raw view of a section (as a peer process sees it) and frames whose
// bytes tell their number.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "child_process.h"
#include "kb/bridge/shared_memory.h"
#include "kb/platform/event.h"
#include "kb/platform/section.h"

namespace kb::bridgetest {

inline std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }
inline std::string Narrow(const std::wstring& s) { return std::string(s.begin(), s.end()); }

constexpr uint32_t kChildTimeoutMs = 60000;

inline bool WaitUntil(const std::function<bool()>& done, uint32_t timeoutMs = kChildTimeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    kb::platform::SleepMs(1);
  }
  return true;
}

// A few bytes a child sets to tell the parent how far it got.
struct Flags {
  kb::platform::NamedSection section;
  bool Create(const std::wstring& name) {
    bool existed = true;
    return section.CreateOrOpen((name + L"F").c_str(), 64, existed) == ERROR_SUCCESS && !existed &&
           section.Map() == ERROR_SUCCESS;
  }
  bool Open(const std::wstring& name) {
    return section.OpenExisting((name + L"F").c_str()) == ERROR_SUCCESS && section.Map() == ERROR_SUCCESS;
  }
  volatile uint8_t& operator[](size_t i) { return static_cast<volatile uint8_t*>(section.Data())[i]; }
};

inline bool OpenReaderWithin(CSharedMemory& reader, const std::wstring& name, uint32_t timeoutMs = kChildTimeoutMs) {
  return WaitUntil([&] { return SUCCEEDED(reader.OpenExisting(name.c_str())); }, timeoutMs);
}


// The section mapped a second time, read and written byte by byte as another program would.
class RawSection {
 public:
  bool Open(const std::wstring& name) {
    return section_.OpenExisting(name.c_str()) == ERROR_SUCCESS && section_.Map() == ERROR_SUCCESS;
  }
  uint8_t* Bytes() const { return static_cast<uint8_t*>(section_.Data()); }
  uint64_t Size() const { return section_.MappedSize(); }
  SharedSectionHeader Header() const {
    SharedSectionHeader h;
    std::memcpy(&h, Bytes(), sizeof h);
    return h;
  }
  void SetHeader(const SharedSectionHeader& h) { std::memcpy(Bytes(), &h, sizeof h); }
  size_t BlockOffset(int i) const {
    const SharedSectionHeader h = Header();
    return 40 + h.formatSize + static_cast<size_t>(i) * (40 + static_cast<size_t>(h.streamSize));
  }
  SharedStreamHeader Block(int i) const {
    SharedStreamHeader b;
    std::memcpy(&b, Bytes() + BlockOffset(i), sizeof b);
    return b;
  }
  void SetBlock(int i, const SharedStreamHeader& b) { std::memcpy(Bytes() + BlockOffset(i), &b, sizeof b); }
  uint8_t* Data(int i) const { return Bytes() + BlockOffset(i) + 40; }

 private:
  kb::platform::NamedSection section_;
};

// Releases, at the end of a scope, the streams a test still holds (an assertion that ends it
// early must not leave Close waiting for them).
class ReleaseAtExit {
 public:
  ReleaseAtExit(std::initializer_list<CSharedStream**> streams) : streams_(streams) {}
  ~ReleaseAtExit() {
    for (CSharedStream** s : streams_) {
      while (*s != nullptr && (*s)->RefCount() > 0) (*s)->Release();
    }
  }
  ReleaseAtExit(const ReleaseAtExit&) = delete;
  ReleaseAtExit& operator=(const ReleaseAtExit&) = delete;

 private:
  std::vector<CSharedStream**> streams_;
};

// Frame n: every 4-byte word holds n, the first and last words included, so a torn copy shows.
inline void FillFrame(std::vector<uint8_t>& buf, uint32_t n) {
  for (size_t i = 0; i + 4 <= buf.size(); i += 4) std::memcpy(&buf[i], &n, 4);
}

// The frame number, or -1 when the bytes are not one whole frame.
inline int64_t FrameNumber(const uint8_t* p, size_t size) {
  if (size < 4) return -1;
  uint32_t n;
  std::memcpy(&n, p, 4);
  for (size_t i = 0; i + 4 <= size; i += 4) {
    uint32_t v;
    std::memcpy(&v, p + i, 4);
    if (v != n) return -1;
  }
  return n;
}

// Writes frame n through a write stream of ep; S_OK when it was committed.
inline HRESULT PublishFrame(CSharedMemory& ep, std::vector<uint8_t>& buf, uint32_t n, int32_t mode = ACQUIRE_OVERWRITE) {
  CSharedStream* s = nullptr;
  HRESULT hr = ep.AcquireWriteStream(&s, mode);
  if (FAILED(hr)) return hr;
  FillFrame(buf, n);
  uint32_t written = 0;
  hr = s->Write(buf.data(), static_cast<uint32_t>(buf.size()), &written);
  s->SetTime(n * 10, n * 10 + 10);
  s->SetSampleFlags(SAMPLE_SYNCPOINT);
  s->Release();
  return hr;
}

// Takes one frame without waiting; its number, -1 for a torn frame, -2 when none is ready.
inline int64_t TakeFrame(CSharedMemory& ep, int32_t mode = ACQUIRE_NOWAIT) {
  CSharedStream* s = nullptr;
  if (FAILED(ep.AcquireReadStream(&s, mode))) return -2;
  BYTE* p = nullptr;
  s->GetPointer(&p);
  const int64_t n = FrameNumber(p, static_cast<size_t>(s->GetActualDataLength()));
  s->Release();
  return n;
}

}  // namespace kb::bridgetest
