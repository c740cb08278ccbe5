// A capture application nobody here wrote, ffmpeg for Windows (its DirectShow input lists cameras
// of the video input device category only and negotiates through IAMStreamConfig), finds the
// cameras that `bridgectl camera add` enters and captures the bridge through them: the frames it
// writes are byte for byte what the source makes of the writer's frame, each camera on its own
// channel. The writers are our sink in child processes.
#include <windows.h>
#include <dshow.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "child_process.h"
#include "dshow_test_support.h"
#include "kb/convert/paths.h"
#include "kb/tovix/loader.h"
#include "sink_test_util.h"
#include "tool_process.h"

using namespace tooltest;

namespace {

constexpr int kWriterWidth = 640;
constexpr int kWriterHeight = 480;

// ffmpeg.exe as the build's bootstrap fetched it, as a Windows path.
std::wstring FfmpegPath() {
  std::wstring path = L"Z:" KB_FFMPEG_EXE;
  for (wchar_t& c : path)
    if (c == L'/') c = L'\\';
  return path;
}

std::wstring TempFile(const wchar_t* stem, const wchar_t* extension) {
  wchar_t dir[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, dir);
  return std::wstring(dir) + kb::test::UniqueName(stem) + extension;
}

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// ffmpeg run to its end: its exit code and what it printed.
int RunFfmpeg(const std::string& args, std::string* output) {
  Tool ffmpeg;
  if (!ffmpeg.Start(FfmpegPath(), "-hide_banner -nostdin " + args)) return -2;
  const int code = ffmpeg.Finish(60000);
  *output = ffmpeg.Output();
  return code;
}

std::string CaptureArgs(const std::string& camera, int width, int height, int frames, const std::wstring& out) {
  char size[32];
  snprintf(size, sizeof(size), "%dx%d", width, height);
  return std::string("-f dshow -video_size ") + size + " -pixel_format yuyv422 -i \"video=" + camera +
         "\" -frames:v " + std::to_string(frames) + " -c:v copy -f rawvideo -y \"" + Narrow(out) + "\"";
}

std::vector<std::vector<BYTE>> ReadFrames(const std::wstring& path, size_t frameBytes) {
  std::vector<std::vector<BYTE>> frames;
  FILE* f = _wfopen(path.c_str(), L"rb");
  if (f == nullptr) return frames;
  std::vector<BYTE> frame(frameBytes);
  while (fread(frame.data(), 1, frameBytes, f) == frameBytes) frames.push_back(frame);
  fclose(f);
  DeleteFileW(path.c_str());
  return frames;
}

std::vector<BYTE> BlackYuy2(int width, int height) {
  std::vector<BYTE> out(static_cast<size_t>(width) * height * 2);
  for (size_t i = 0; i < out.size(); i += 2) out[i + 1] = 0x80;
  return out;
}

// What the source delivers as YUY2 at the output size for the writer's frame: scaled into the area
// inside the margins (black bars outside), then mirrored, by our reference routines.
std::vector<BYTE> ExpectedYuy2(const std::vector<BYTE>& in, int outW, int outH, int marginX, int marginY) {
  std::vector<BYTE> scaled = BlackYuy2(outW, outH);
  if (outW == kWriterWidth && outH == kWriterHeight) {
    scaled = in;
  } else {
    std::vector<BYTE> src(in);
    src.resize(in.size() + 2);  // the scaler may read two bytes past the last row
    kb::convert::RoutinesFor(kb::tovix::SimdPath::kPlain)
        ->scaleYUY2(src.data(), scaled.data(), kWriterWidth, kWriterHeight, outW, outH, marginX, marginY);
  }
  std::vector<BYTE> out(scaled.size());
  kb::tovix::BuiltInFlip(scaled.data(), out.data(), outW, outH);
  return out;
}

// ffmpeg's frames of a camera whose writer was there before ffmpeg started: black ones only while
// the camera has not read its first frame, then the picture in every one, at least minPictures.
void ExpectPicture(const std::vector<std::vector<BYTE>>& frames, const std::vector<BYTE>& picture,
                   const std::vector<BYTE>& black, size_t minPictures) {
  size_t pictures = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i] == picture) {
      ++pictures;
    } else {
      EXPECT_TRUE(pictures == 0 && frames[i] == black) << "frame " << i << " of " << frames.size()
                                                       << " is neither the picture nor a black frame before it";
    }
  }
  EXPECT_GE(pictures, minPictures) << "of " << frames.size() << " frames";
}

// The sink in a child process, publishing one fixed frame of the pattern of `seed` on a channel.
class Writer {
 public:
  Writer(WORD code, uint32_t seed) : ready_(L"camera_writer_ready"), done_(L"camera_writer_done") {
    child_ = kb::test::ChildProcess::Spawn(
        "camera_writer", {std::to_string(code), std::to_string(seed), ready_.Arg(), done_.Arg()});
  }
  ~Writer() {
    SetEvent(done_.Handle());
    if (child_) child_->Wait(30000);
  }
  // True once the child has written its first frame into the bridge.
  bool WaitReady() {
    if (!child_) return false;
    return WaitForSingleObject(ready_.Handle(), 30000) == WAIT_OBJECT_0;
  }
  static std::vector<BYTE> Frame(uint32_t seed) {
    return sinktest::FramePattern(static_cast<size_t>(kWriterWidth) * kWriterHeight * 2, seed);
  }

 private:
  kb::test::NamedEvent ready_;
  kb::test::NamedEvent done_;
  std::unique_ptr<kb::test::ChildProcess> child_;
};

KB_CHILD_ROLE("camera_writer") {
  if (args.size() < 4) return 2;
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 3;
  const WORD code = static_cast<WORD>(std::stoul(args[0]));
  const uint32_t seed = static_cast<uint32_t>(std::stoul(args[1]));
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, std::wstring(args[2].begin(), args[2].end()).c_str());
  HANDLE done = OpenEventW(SYNCHRONIZE, FALSE, std::wstring(args[3].begin(), args[3].end()).c_str());
  if (ready == nullptr || done == nullptr) return 4;
  int rc = 0;
  {
    sinktest::SinkGraph g;
    const long bytes = kWriterWidth * kWriterHeight * 2;
    if (g.Build(sinktest::Yuy2Type(kWriterWidth, kWriterHeight, 333333), bytes, code) != S_OK) {
      rc = 5;
    } else if (FAILED(g.control->Run())) {
      rc = 6;
    } else {
      const std::vector<BYTE> frame = Writer::Frame(seed);
      REFERENCE_TIME t = 0;
      // One frame a period of 20 ms until the parent lets us go (at most about two minutes).
      for (int i = 0; i < 6000; ++i) {
        PushedSample s;
        s.data = frame.data();
        s.size = bytes;
        s.start = t;
        s.stop = t + 333333;
        t += 333333;
        if (FAILED(g.Push(s))) {
          rc = 7;
          break;
        }
        if (i == 0) SetEvent(ready);
        if (WaitForSingleObject(done, 20) != WAIT_TIMEOUT) break;
      }
      g.control->Stop();
    }
  }
  CloseHandle(ready);
  CloseHandle(done);
  CoUninitialize();
  return rc;
}

class CameraAppsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(GetFileAttributesW(FfmpegPath().c_str()), INVALID_FILE_ATTRIBUTES)
        << Narrow(FfmpegPath()) << " is missing: scripts/bootstrap.sh fetches it (make test runs it)";
    std::string out;
    ASSERT_EQ(RunTool("register", &out), 0) << out;
  }
  void TearDown() override {
    std::string out;
    EXPECT_EQ(RunTool("unregister", &out), 0) << out;
  }
  static std::string ListDevices() {
    std::string out;
    RunFfmpeg("-f dshow -list_devices true -i dummy", &out);
    return out;
  }
  static bool Lists(const std::string& devices, const std::string& name) {
    return devices.find("\"" + name + "\"") != std::string::npos;
  }
};

TEST_F(CameraAppsTest, TheDeviceListShowsEachCameraByNameUntilItIsRemovedOrTheModuleUnregistered) {
  std::string out;
  const std::string first = "Bridge Camera One", second = "Bridge Camera Two";
  const WORD a = UniqueCode();
  const WORD b = static_cast<WORD>(a + 1);
  ASSERT_EQ(RunTool("camera add " + CodeArg(a) + " \"" + first + "\"", &out), 0) << out;
  ASSERT_EQ(RunTool("camera add " + CodeArg(b) + " \"" + second + "\"", &out), 0) << out;
  std::string devices = ListDevices();
  EXPECT_TRUE(Lists(devices, first)) << devices;
  EXPECT_TRUE(Lists(devices, second)) << devices;

  ASSERT_EQ(RunTool("camera remove " + CodeArg(a), &out), 0) << out;
  devices = ListDevices();
  EXPECT_FALSE(Lists(devices, first)) << devices;
  EXPECT_TRUE(Lists(devices, second)) << devices;

  ASSERT_EQ(RunTool("unregister", &out), 0) << out;
  devices = ListDevices();
  EXPECT_FALSE(Lists(devices, second)) << devices;
  EXPECT_NE(devices.find("DirectShow video devices"), std::string::npos) << devices;
}

TEST_F(CameraAppsTest, TheOptionsShowThePinCaptureWithItsTwentyThreeCapabilities) {
  std::string out;
  const std::string name = "Bridge Camera Options";
  ASSERT_EQ(RunTool("camera add " + CodeArg(UniqueCode()) + " \"" + name + "\"", &out), 0) << out;
  RunFfmpeg("-f dshow -list_options true -i \"video=" + name + "\"", &out);
  EXPECT_NE(out.find("Pin \"Capture\""), std::string::npos) << out;
  size_t lines = 0, wide = 0, standard = 0;
  for (size_t at = 0; (at = out.find("pixel_format=yuyv422", at)) != std::string::npos; ++at) {
    ++lines;
    const std::string line = out.substr(at, out.find('\n', at) - at);
    if (line.find("min s=320x180 fps=1 max s=1920x1080 fps=30") != std::string::npos) ++wide;
    if (line.find("min s=320x240 fps=1 max s=1920x1440 fps=30") != std::string::npos) ++standard;
  }
  EXPECT_EQ(lines, 23u) << out;
  // The default type and the 16:9 run share the first row's range; the 4:3 run has its own.
  EXPECT_EQ(wide, 12u) << out;
  EXPECT_EQ(standard, 11u) << out;
}

TEST_F(CameraAppsTest, CapturesTheWritersFramesByteForByteAndBlackWithoutAWriter) {
  std::string out;
  const std::string name = "Bridge Camera Capture";
  const WORD code = UniqueCode();
  ASSERT_EQ(RunTool("camera add " + CodeArg(code) + " \"" + name + "\"", &out), 0) << out;

  // Without a writer.
  {
    const std::wstring file = TempFile(L"camera_black", L".yuv");
    ASSERT_EQ(RunFfmpeg(CaptureArgs(name, 640, 480, 4, file), &out), 0) << out;
    const auto frames = ReadFrames(file, 640 * 480 * 2);
    ASSERT_EQ(frames.size(), 4u) << out;
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_TRUE(frames[i] == BlackYuy2(640, 480)) << "frame " << i;
  }

  const uint32_t seed = 91;
  Writer writer(code, seed);
  ASSERT_TRUE(writer.WaitReady());
  const std::vector<BYTE> frame = Writer::Frame(seed);
  const struct {
    int width, height, marginX, marginY;
  } sizes[] = {
      {640, 480, 0, 0},
      // 16:9 from the 4:3 writer: the picture 360 x 4 / 3 = 480 wide, bars of 80 left and right.
      {640, 360, 80, 0},
  };
  for (const auto& s : sizes) {
    SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
    const std::wstring file = TempFile(L"camera_picture", L".yuv");
    ASSERT_EQ(RunFfmpeg(CaptureArgs(name, s.width, s.height, 8, file), &out), 0) << out;
    EXPECT_NE(out.find("yuyv422, " + std::to_string(s.width) + "x" + std::to_string(s.height)), std::string::npos) << out;
    const auto frames = ReadFrames(file, static_cast<size_t>(s.width) * s.height * 2);
    ASSERT_EQ(frames.size(), 8u) << out;
    ExpectPicture(frames, ExpectedYuy2(frame, s.width, s.height, s.marginX, s.marginY), BlackYuy2(s.width, s.height), 5);
  }
}

TEST_F(CameraAppsTest, TwoCamerasOnChannelsOneAndTwoShowTheirOwnWritersAlsoInTwoProcessesAtOnce) {
  std::string out;
  ASSERT_EQ(RunTool("camera add 1", &out), 0) << out;
  ASSERT_EQ(RunTool("camera add 2", &out), 0) << out;
  const std::string cameras[2] = {"Kestrune Bridge Video Source 1", "Kestrune Bridge Video Source 2"};
  const uint32_t seeds[2] = {11, 22};
  Writer one('1', seeds[0]);
  Writer two('2', seeds[1]);
  ASSERT_TRUE(one.WaitReady());
  ASSERT_TRUE(two.WaitReady());
  const std::vector<BYTE> black = BlackYuy2(640, 480);
  std::vector<BYTE> expected[2];
  for (int i = 0; i < 2; ++i) expected[i] = ExpectedYuy2(Writer::Frame(seeds[i]), 640, 480, 0, 0);
  ASSERT_NE(expected[0], expected[1]);

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(cameras[i]);
    const std::wstring file = TempFile(L"camera_one_of_two", L".yuv");
    ASSERT_EQ(RunFfmpeg(CaptureArgs(cameras[i], 640, 480, 6, file), &out), 0) << out;
    const auto frames = ReadFrames(file, 640 * 480 * 2);
    ASSERT_EQ(frames.size(), 6u) << out;
    ExpectPicture(frames, expected[i], black, 3);
  }

  // Both at once, each in its own ffmpeg process.
  Tool ffmpeg[2];
  std::wstring files[2];
  for (int i = 0; i < 2; ++i) {
    files[i] = TempFile(L"camera_both", L".yuv");
    ASSERT_TRUE(ffmpeg[i].Start(FfmpegPath(), "-hide_banner -nostdin " + CaptureArgs(cameras[i], 640, 480, 10, files[i])));
  }
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(cameras[i] + " beside the other");
    ASSERT_EQ(ffmpeg[i].Finish(60000), 0) << ffmpeg[i].Output();
    const auto frames = ReadFrames(files[i], 640 * 480 * 2);
    ASSERT_EQ(frames.size(), 10u) << ffmpeg[i].Output();
    ExpectPicture(frames, expected[i], black, 5);
  }
}

}  // namespace
