// The sender DLL under Wine, driven by a plain C program in processes of its own: the camera in
// this process delivers, byte for byte, what it delivers when the sink publishes the same YUY2
// frames; an RGB32 picture comes back through the camera within 2 levels a channel; a second
// sender is refused while the first lives and takes the channel once the first was killed.
#include <windows.h>
#include <dshow.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "child_process.h"
#include "dshow_test_support.h"
#include "kb/bridge/shared_memory.h"
#include "kb/control/channel.h"
#include "kb/platform/section.h"
#include "registry_probe.h"
#include "sink_test_util.h"
#include "source_test_util.h"

using namespace sourcetest;

namespace {

constexpr int kW = 320, kH = 240;

// The picture of send_dll_writer.c for a seed.
std::vector<BYTE> WriterPicture(bool bgra, uint32_t seed) {
  uint32_t x = seed * 2654435761u + 12345u;
  auto next = [&] {
    x = x * 1103515245u + 12345u;
    return static_cast<BYTE>(x >> 24);
  };
  std::vector<BYTE> p(static_cast<size_t>(kW) * kH * (bgra ? 4 : 2));
  if (bgra) {
    for (size_t i = 0; i < p.size(); i += 8) {
      p[i] = next(), p[i + 1] = next(), p[i + 2] = next(), p[i + 3] = 255;
      for (int k = 0; k < 4; ++k) p[i + 4 + k] = p[i + k];
    }
  } else {
    for (auto& b : p) b = next();
  }
  return p;
}

// send_dll_writer.exe (beside this test, with the DLL) in a process of its own.
class DllWriter {
 public:
  bool Start(WORD code, const char* format, int seconds, uint32_t seed) {
    std::wstring cmd = L"\"" + modtest::ExeDir() + L"send_dll_writer.exe\" " + std::to_wstring(code) + L" " +
                       std::to_wstring(kW) + L" " + std::to_wstring(kH) + L" " +
                       std::wstring(format, format + strlen(format)) + L" " + std::to_wstring(seconds) + L" " +
                       std::to_wstring(seed);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    return true;
  }
  // The exit code; -1 when it has not ended within timeoutMs.
  int Wait(DWORD timeoutMs) {
    if (WaitForSingleObject(process_, timeoutMs) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return static_cast<int>(code);
  }
  void Kill() {
    TerminateProcess(process_, 9);
    WaitForSingleObject(process_, 10000);
  }
  ~DllWriter() {
    if (process_ != nullptr) {
      if (Wait(0) == -1) Kill();
      CloseHandle(process_);
    }
  }

 private:
  HANDLE process_ = nullptr;
};

// Waits until a writer on the code has opened its bridge as owner.
bool WaitForOwner(WORD code, DWORD timeoutMs = 20000) {
  const std::wstring name = kb::control::BridgeName(code);
  const DWORD begin = GetTickCount();
  while (GetTickCount() - begin < timeoutMs) {
    CSharedMemory probe;
    if (SUCCEEDED(probe.OpenExisting(name.c_str())) && probe.IsOwnerPresent()) return true;
    Sleep(10);
  }
  return false;
}

// The section header's layout fields and the published media type of the code's bridge, with the
// format block pointer (an address in the writer's process, meaningless here) left out.
std::vector<BYTE> PublishedLayout(WORD code) {
  kb::platform::NamedSection raw;
  if (raw.OpenExisting(kb::control::BridgeName(code).c_str()) != ERROR_SUCCESS || raw.Map() != ERROR_SUCCESS ||
      raw.MappedSize() < 40 + 176) {
    return {};
  }
  const BYTE* b = static_cast<const BYTE*>(raw.Data());
  std::vector<BYTE> out(b, b + 16);                // streamCount, streamSize
  out.insert(out.end(), b + 32, b + 34);           // formatSize
  out.insert(out.end(), b + 40, b + 40 + 80);      // the record up to pbFormat
  out.insert(out.end(), b + 40 + 88, b + 40 + 176);  // the VIDEOINFOHEADER
  return out;
}

bool IsBlack(const std::vector<BYTE>& b, bool yuy2) {
  for (size_t i = 0; i < b.size(); ++i) {
    if (yuy2 ? b[i] != ((i & 1) ? 128 : 16) : ((i & 3) != 3 && b[i] != 0)) return false;
  }
  return true;
}

// What the camera on the code delivers once the writer's frames have come: the third sample after
// the first that is not black (the frames are all one picture, so every later one is the same).
void CaptureSteady(WORD code, CMediaType type, bool yuy2, std::vector<BYTE>& out) {
  GrabberGraph g;
  ASSERT_EQ(g.Build(code, false), S_OK);
  ASSERT_EQ(g.Config()->SetFormat(&type), S_OK);
  ASSERT_EQ(g.Connect(), S_OK);
  ASSERT_TRUE(SUCCEEDED(g.control->Run()));
  Received s;
  size_t i = 0;
  for (;; ++i) {
    ASSERT_TRUE(g.recorder.WaitFor(i, s)) << "no sample " << i;
    if (!IsBlack(s.bytes, yuy2)) break;
    ASSERT_LT(i, 200u) << "only black frames";
  }
  ASSERT_TRUE(g.recorder.WaitFor(i + 3, s));
  g.control->Stop();
  out = s.bytes;
}

KB_CHILD_ROLE("sink-writer") {
  kb::test::ComScope com;
  if (FAILED(com.Result())) return 3;
  const WORD code = static_cast<WORD>(std::stoul(args.at(0)));
  const std::vector<BYTE> frame = WriterPicture(false, static_cast<uint32_t>(std::stoul(args.at(1))));
  sinktest::SinkGraph g;
  if (g.Build(sinktest::Yuy2Type(kW, kH, 333333), static_cast<long>(frame.size()), code) != S_OK) return 5;
  if (FAILED(g.control->Run())) return 6;
  REFERENCE_TIME t = 0;
  for (int i = 0; i < 3000; ++i, t += 333333) {  // until the parent kills it
    PushedSample s;
    s.data = frame.data();
    s.size = static_cast<long>(frame.size());
    s.start = t;
    s.stop = t + 333333;
    g.Push(s);
    Sleep(33);
  }
  return 0;
}

class SendWine : public ::testing::Test {
 protected:
  kb::test::ComScope com_;
};

TEST_F(SendWine, TheCameraDeliversWhatItDeliversFromTheSink) {
  ASSERT_TRUE(SUCCEEDED(com_.Result()));
  const uint32_t seed = 41;
  const struct {
    const char* what;
    CMediaType type;
    bool yuy2;
  } outputs[] = {{"YUY2", VideoType(MEDIASUBTYPE_YUY2, kW, kH, 16, kFourccYUY2), true},
                 {"RGB32", VideoType(MEDIASUBTYPE_RGB32, kW, kH, 32, BI_RGB), false}};
  for (const auto& o : outputs) {
    SCOPED_TRACE(o.what);
    std::vector<BYTE> fromLibrary, fromSink, libraryLayout, sinkLayout;
    {
      const WORD code = sinktest::UniqueChannelCode();
      DllWriter writer;
      ASSERT_TRUE(writer.Start(code, "yuy2", 120, seed));
      ASSERT_TRUE(WaitForOwner(code));
      libraryLayout = PublishedLayout(code);
      ASSERT_NO_FATAL_FAILURE(CaptureSteady(code, o.type, o.yuy2, fromLibrary));
      writer.Kill();
    }
    {
      const WORD code = sinktest::UniqueChannelCode();
      auto sink = kb::test::ChildProcess::Spawn("sink-writer", {std::to_string(code), std::to_string(seed)});
      ASSERT_TRUE(sink);
      ASSERT_TRUE(WaitForOwner(code));
      sinkLayout = PublishedLayout(code);
      ASSERT_NO_FATAL_FAILURE(CaptureSteady(code, o.type, o.yuy2, fromSink));
      sink->Kill();
      sink->Wait(10000);
    }
    // The same section layout and published type, byte for byte.
    ASSERT_EQ(sinkLayout.size(), 18u + 80u + 88u);
    EXPECT_TRUE(libraryLayout == sinkLayout);
    ASSERT_EQ(fromLibrary.size(), fromSink.size());
    EXPECT_TRUE(fromLibrary == fromSink);
    EXPECT_FALSE(IsBlack(fromLibrary, o.yuy2));
  }
}

// Pixel pairs of one colour: the camera's RGB32 (bottom-up rows) holds each within 2 levels.
TEST_F(SendWine, AnRgb32PictureComesBackWithinTwoLevels) {
  ASSERT_TRUE(SUCCEEDED(com_.Result()));
  const WORD code = sinktest::UniqueChannelCode();
  const std::vector<BYTE> picture = WriterPicture(true, 7);
  DllWriter writer;
  ASSERT_TRUE(writer.Start(code, "bgra", 120, 7));
  ASSERT_TRUE(WaitForOwner(code));
  std::vector<BYTE> got;
  ASSERT_NO_FATAL_FAILURE(CaptureSteady(code, VideoType(MEDIASUBTYPE_RGB32, kW, kH, 32, BI_RGB), false, got));
  ASSERT_EQ(got.size(), picture.size());
  int worst = 0;
  for (int y = 0; y < kH; ++y) {
    const BYTE* out = got.data() + static_cast<size_t>(kH - 1 - y) * kW * 4;
    const BYTE* in = picture.data() + static_cast<size_t>(y) * kW * 4;
    for (int i = 0; i < kW * 4; ++i) {
      if ((i & 3) == 3) continue;
      worst = std::max(worst, std::abs(int(out[i]) - int(in[i])));
    }
  }
  EXPECT_LE(worst, 2);
}

TEST_F(SendWine, ASecondSenderWaitsForTheFirstToDie) {
  const WORD code = sinktest::UniqueChannelCode();
  DllWriter first;
  ASSERT_TRUE(first.Start(code, "yuy2", 120, 1));
  ASSERT_TRUE(WaitForOwner(code));
  {
    DllWriter second;
    ASSERT_TRUE(second.Start(code, "yuy2", 1, 2));
    EXPECT_EQ(second.Wait(30000), 3) << "a second sender was let onto a live owner's channel";
  }
  first.Kill();
  DllWriter after;
  ASSERT_TRUE(after.Start(code, "yuy2", 1, 2));
  EXPECT_EQ(after.Wait(30000), 0);
}

// With a camera on the channel the whole time, the bridge outlives the killed sender: the next
// one claims it and the camera shows its picture.
TEST_F(SendWine, ASecondSenderTakesOverFromAKilledOneUnderTheCamera) {
  ASSERT_TRUE(SUCCEEDED(com_.Result()));
  const WORD code = sinktest::UniqueChannelCode();
  DllWriter first;
  ASSERT_TRUE(first.Start(code, "yuy2", 120, 1));
  ASSERT_TRUE(WaitForOwner(code));
  GrabberGraph g;
  CMediaType type = VideoType(MEDIASUBTYPE_YUY2, kW, kH, 16, kFourccYUY2);
  ASSERT_EQ(g.Build(code, false), S_OK);
  ASSERT_EQ(g.Config()->SetFormat(&type), S_OK);
  ASSERT_EQ(g.Connect(), S_OK);
  ASSERT_TRUE(SUCCEEDED(g.control->Run()));
  Received s;
  size_t i = 0;
  for (; IsBlack(s.bytes, true); ++i) {  // an empty sample counts as black
    ASSERT_TRUE(g.recorder.WaitFor(i, s)) << "no frame of the first sender";
    ASSERT_LT(i, 200u) << "only black frames";
  }
  const std::vector<BYTE> firstPicture = s.bytes;
  {
    DllWriter refused;
    ASSERT_TRUE(refused.Start(code, "yuy2", 1, 2));
    EXPECT_EQ(refused.Wait(30000), 3);
  }
  first.Kill();
  DllWriter second;
  ASSERT_TRUE(second.Start(code, "yuy2", 120, 2));
  // The camera turns to the second sender's picture.
  for (;; ++i) {
    ASSERT_TRUE(g.recorder.WaitFor(i, s)) << "the second sender's frames never came";
    if (!IsBlack(s.bytes, true) && s.bytes != firstPicture) break;
    ASSERT_LT(i, 400u) << "the camera kept showing the first sender's picture";
  }
  g.control->Stop();
  EXPECT_EQ(second.Wait(0), -1) << "the second sender ended early";
}

}  // namespace
