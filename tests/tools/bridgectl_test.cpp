// bridgectl as a user runs it: its command line, registration of the module beside it, the
// status of a bridge that a writer in this process holds, and the test pattern it sends.
#include <windows.h>
#include <dshow.h>
#include <wrl/client.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "child_process.h"
#include "tool_process.h"
#include "kb/bridge/shared_memory.h"
#include "kb/control/kr_virtual_camera.h"
#include "registry_probe.h"

using Microsoft::WRL::ComPtr;
using namespace modtest;
using namespace tooltest;

namespace {

// The value of "key: value" in the tool's output; "<missing>" when no such line.
std::string Field(const std::string& output, const std::string& key) {
  size_t at = 0;
  while ((at = output.find(key + ": ", at)) != std::string::npos) {
    // A match counts only at the start of a line, so a key that is the tail of a longer one, or
    // that appears inside a value, is passed over. The search then goes on one character later.
    if (at == 0 || output[at - 1] == '\n') {
      size_t end = output.find_first_of("\r\n", at);
      // For "state: open" the match is at 0 and the line ends at 11, so the value starts at 7 and
      // has 11 - 0 - 5 - 2 = 4 characters. A last line without a line break runs to the end of the
      // output.
      return output.substr(at + key.size() + 2, end == std::string::npos ? std::string::npos : end - at - key.size() - 2);
    }
    ++at;
  }
  return "<missing>";
}

using kb::control::BridgeName;

// Each row is one run of the tool with its exit code and a part of its message: 0 for help, 2 for
// a command line it cannot accept. Among the refused codes, 0x10000 does not fit 16 bits, 0xD800
// is a UTF-16 surrogate and a backslash separates namespaces in kernel object names.
TEST(BridgectlTest, CommandLine) {
  const struct {
    const char* args;
    int exitCode;
    const char* says;
  } cases[] = {
      {"--help", 0, "usage: bridgectl"},
      {"help", 0, "status [code]"},
      {"", 2, "no command"},
      {"frobnicate", 2, "unknown command"},
      {"register now", 2, "take no arguments"},
      {"status 12", 2, "bad channel code"},
      {"status 0x0000", 2, "bad channel code"},
      {"status \\", 2, "bad channel code"},
      {"status 0x10000", 2, "bad channel code"},
      {"status 0x+31", 2, "bad channel code"},
      {"status 0x0001", 2, "bad channel code"},
      {"send 0xD800", 2, "bad channel code"},
      {"capture 0xFFFF", 2, "bad channel code"},
      {"status 0 1", 2, "too many arguments"},
      {"send 0 -1", 2, "bad number of seconds"},
      {"send 0 ten", 2, "bad number of seconds"},
      {"send 0 1 2", 2, "too many arguments"},
      {"capture 0 f.png 320", 2, "both a width and a height"},
      {"capture 0 f.png 0 240", 2, "bad width or height"},
      {"capture 0 f.png 320 9000", 2, "bad width or height"},
      {"capture 0 f.png 320 240 1", 2, "too many arguments"},
      {"capture 12", 2, "bad channel code"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args);
    std::string out;
    // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
    EXPECT_EQ(RunTool(c.args, &out), c.exitCode);
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
  }
}

TEST(BridgectlTest, RegistersTheModuleBesideItAndRemovesIt) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  // The registered path is compared with this one without regard to case, as Windows file names
  // are.
  const std::wstring module = ExeDir() + MODULE_FILE_NAME;
  std::string out;
  ASSERT_EQ(RunTool("register", &out), 0) << out;
  EXPECT_NE(out.find("registered"), std::string::npos) << out;
  std::wstring server;
  ASSERT_TRUE(ReadString(ClassKey(CLSID_VCameraSink) + L"\\InprocServer32", nullptr, &server));
  EXPECT_EQ(lstrcmpiW(server.c_str(), module.c_str()), 0);
  ASSERT_TRUE(ReadString(ClassKey(CLSID_VCameraSource) + L"\\InprocServer32", nullptr, &server));
  EXPECT_EQ(lstrcmpiW(server.c_str(), module.c_str()), 0);
  // Exactly one entry: a missing one and a duplicate both fail.
  EXPECT_EQ(EntriesOf(ListCategory(CLSID_LegacyAmFilterCategory), CLSID_VCameraSink).size(), 1u);
  {
    // The inner scope releases the filter before the module is unregistered and before
    // CoUninitialize, after which a COM pointer must not be released.
    ComPtr<IBaseFilter> sink;
    EXPECT_EQ(CoCreateInstance(CLSID_VCameraSink, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               reinterpret_cast<void**>(sink.GetAddressOf())),
              S_OK);
  }
  ASSERT_EQ(RunTool("unregister", &out), 0) << out;
  EXPECT_NE(out.find("unregistered"), std::string::npos) << out;
  // Unregistering has to undo all that was checked above: both class keys and the category entry.
  EXPECT_FALSE(KeyExists(ClassKey(CLSID_VCameraSink)));
  EXPECT_FALSE(KeyExists(ClassKey(CLSID_VCameraSource)));
  EXPECT_TRUE(EntriesOf(ListCategory(CLSID_LegacyAmFilterCategory), CLSID_VCameraSink).empty());
  CoUninitialize();
}

TEST(BridgectlTest, WithoutTheModuleBesideItFailsWithTheReason) {
  // A second copy of the tool in a folder of its own, where the module does not lie beside it.
  // RunTool's third argument selects it.
  const std::wstring alone = ExeDir() + L"alone\\bridgectl.exe";
  for (const char* args : {"register", "unregister", "send 0x0031 1", "capture 0x0031 x.png"}) {
    SCOPED_TRACE(args);
    std::string out;
    EXPECT_EQ(RunTool(args, &out, alone), 1);
    EXPECT_NE(out.find("cannot load"), std::string::npos) << out;
    EXPECT_NE(out.find("Kestrune_Bridge_Video_x64.ax"), std::string::npos) << out;
  }
  // The failed register must leave nothing half done in the registry.
  EXPECT_FALSE(KeyExists(ClassKey(CLSID_VCameraSink)));
}

TEST(BridgectlTest, CaptureWithoutTheModuleBesideItUsesTheRegisteredCamera) {
  const std::wstring alone = ExeDir() + L"alone\\bridgectl.exe";
  std::string out;
  // The tool that has the module beside it registers the camera; the lone copy then has only the
  // registry to find it by.
  ASSERT_EQ(RunTool("register", &out), 0) << out;
  const WORD code = UniqueCode();
  Tool send;
  // The sender runs in the background for up to 15 seconds, so that a writer is on the channel
  // while the capture runs.
  ASSERT_TRUE(send.Start(ToolPath(), "send " + CodeArg(code) + " 15"));
  wchar_t dir[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, dir);
  const std::wstring png = std::wstring(dir) + kb::test::UniqueName(L"registered") + L".png";
  const std::string pngArg(png.begin(), png.end());
  // EXPECT lets a failed capture still reach the steps below that delete the picture, end the
  // sender and unregister the module.
  EXPECT_EQ(RunTool("capture " + CodeArg(code) + " \"" + pngArg + "\" 160 120", &out, alone), 0) << out;
  EXPECT_NE(out.find("captured 160x120"), std::string::npos) << out;
  EXPECT_NE(GetFileAttributesW(png.c_str()), INVALID_FILE_ATTRIBUTES);
  DeleteFileW(png.c_str());
  send.Finish(0);
  EXPECT_EQ(RunTool("unregister", &out), 0) << out;
}

// Returns a pointer to static storage that the next call overwrites, so use the result before
// calling again and never free it. The final cast relies on BridgeMediaType having the layout of
// AM_MEDIA_TYPE.
BridgeMediaType* Yuy2Type(LONG width, LONG height, REFERENCE_TIME duration) {
  static VIDEOINFOHEADER vih;
  vih = {};
  vih.AvgTimePerFrame = duration;
  vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  vih.bmiHeader.biWidth = width;
  vih.bmiHeader.biHeight = height;
  vih.bmiHeader.biBitCount = 16;
  vih.bmiHeader.biCompression = MAKEFOURCC('Y', 'U', 'Y', '2');
  static AM_MEDIA_TYPE mt;
  mt = {};
  mt.majortype = MEDIATYPE_Video;
  mt.subtype = MEDIASUBTYPE_YUY2;
  mt.formattype = FORMAT_VideoInfo;
  mt.bFixedSizeSamples = TRUE;
  // YUY2 takes 2 bytes a pixel: 320 x 240 gives 153600.
  mt.lSampleSize = static_cast<ULONG>(width * height * 2);
  mt.cbFormat = sizeof(vih);
  mt.pbFormat = reinterpret_cast<BYTE*>(&vih);
  return reinterpret_cast<BridgeMediaType*>(&mt);
}

TEST(BridgectlTest, StatusShowsWhatTheWriterPublishedAndItsSignals) {
  const WORD code = UniqueCode();
  std::string out;
  // Exit code 3 tells a channel without a bridge apart from a bad command line, which gives 2.
  EXPECT_EQ(RunTool("status " + CodeArg(code), &out), 3);
  EXPECT_EQ(Field(out, "state"), "no bridge (no writer on this channel)");

  const std::wstring name = BridgeName(code);
  CSharedMemory writer;
  // The type is set before Open so that the bridge carries a format when the tool first looks at
  // it.
  ASSERT_EQ(writer.SetMediaType(Yuy2Type(320, 240, 400000)), S_OK);
  ASSERT_EQ(writer.Open(name.c_str(), 320 * 240 * 2, 3, 0x43), S_OK);
  ASSERT_EQ(writer.SetMultiReader(TRUE), S_OK);
  ASSERT_EQ(writer.ClearStop(), S_OK);

  ASSERT_EQ(RunTool("status " + CodeArg(code), &out), 0) << out;
  EXPECT_EQ(Field(out, "state"), "open");
  // Durations are in units of 100 ns, so 10000000 / 400000 = 25 frames a second.
  EXPECT_EQ(Field(out, "format"), "YUY2 320x240, 25.00 fps (frame duration 400000)");
  EXPECT_EQ(Field(out, "blocks"), "3 of 153600 bytes");
  // The tool must not count itself here, although it reads the bridge to answer.
  EXPECT_EQ(Field(out, "readers"), "0");
  EXPECT_EQ(Field(out, "multi-reader"), "yes");
  EXPECT_EQ(Field(out, "owner"), "present");
  EXPECT_EQ(Field(out, "stopped"), "no");

  // A camera reading, the writer stopped and then gone while that reader keeps the section.
  CSharedMemory camera;
  ASSERT_EQ(camera.OpenExisting(name.c_str()), S_OK);
  ASSERT_EQ(writer.SignalStop(), S_OK);
  ASSERT_EQ(RunTool("status " + CodeArg(code), &out), 0) << out;
  EXPECT_EQ(Field(out, "readers"), "1");
  EXPECT_EQ(Field(out, "stopped"), "yes");
  EXPECT_EQ(Field(out, "owner"), "present");
  ASSERT_EQ(writer.Close(), S_OK);
  // The camera's handle keeps the section alive after the writer closed, so status still finds a
  // bridge and exits with 0, not 3. The stop signal stays readable too.
  ASSERT_EQ(RunTool("status " + CodeArg(code), &out), 0) << out;
  EXPECT_EQ(Field(out, "owner"), "gone");
  EXPECT_EQ(Field(out, "stopped"), "yes");
  // Two status runs have come and gone since the camera opened, and only the camera may remain
  // counted.
  EXPECT_EQ(camera.GetReaderCount(), 1u) << "the status reader took itself off again";
}

// This process holds the channel at 64x48, a size the tool's own 640x480 pattern cannot be
// mistaken for, so any overwriting of the format would show.
TEST(BridgectlTest, SendRefusesAChannelThatHasAWriter) {
  const WORD code = UniqueCode();
  const std::wstring name = BridgeName(code);
  CSharedMemory writer;
  ASSERT_EQ(writer.SetMediaType(Yuy2Type(64, 48, 400000)), S_OK);
  ASSERT_EQ(writer.Open(name.c_str(), 64 * 48 * 2, 3, 0x43), S_OK);
  ASSERT_EQ(writer.SetMultiReader(TRUE), S_OK);
  std::string out;
  EXPECT_EQ(RunTool("send " + CodeArg(code) + " 1", &out), 1);
  EXPECT_NE(out.find("already has a writer"), std::string::npos) << out;
  // The refused tool must not stay behind as a reader.
  EXPECT_EQ(writer.GetReaderCount(), 0u);
  BridgeMediaType* mt = nullptr;
  ASSERT_EQ(writer.GetMediaType(&mt), S_OK);
  EXPECT_EQ(reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat)->bmiHeader.biWidth, 64) << "the writer's format stays";
  BridgeDeleteMediaType(mt);
}

TEST(BridgectlTest, SendPublishesAMovingPatternThroughTheSinkUntilItsTimeIsUp) {
  const WORD code = UniqueCode();
  Tool send;
  ASSERT_TRUE(send.Start(ToolPath(), "send " + CodeArg(code) + " 3"));
  const std::wstring name = BridgeName(code);
  CSharedMemory reader;
  HRESULT hr = E_FAIL;
  // The tool needs time to start, so opening is tried up to 1000 times with 10 ms between, at
  // least 10 seconds in all.
  for (int i = 0; i < 1000 && FAILED(hr = reader.OpenExisting(name.c_str())); ++i) Sleep(10);
  ASSERT_EQ(hr, S_OK) << "the tool never created the bridge";
  BridgeMediaType* mt = nullptr;
  ASSERT_EQ(reader.GetMediaType(&mt), S_OK);
  ASSERT_TRUE(IsEqualGUID(mt->subtype, MEDIASUBTYPE_YUY2));
  // Checked before the cast below, which would otherwise read past a shorter format block.
  ASSERT_GE(mt->cbFormat, sizeof(VIDEOINFOHEADER));
  const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
  EXPECT_EQ(vih->bmiHeader.biWidth, 640);
  EXPECT_EQ(vih->bmiHeader.biHeight, 480);
  EXPECT_EQ(vih->AvgTimePerFrame, 333333);
  BridgeDeleteMediaType(mt);

  constexpr size_t kBytes = 640 * 480 * 2;
  std::vector<uint32_t> bottomHashes;
  int64_t lastStart = -1;
  bool timesRise = true;
  // Collects ten frames but gives up after 300 tries, so a sender that stalls fails the test
  // instead of hanging it.
  for (int i = 0; i < 300 && bottomHashes.size() < 10; ++i) {
    CSharedStream* stream = nullptr;
    // Does not block: when no frame can be had at once, the loop sleeps and tries again.
    if (FAILED(reader.AcquireReadStream(&stream, ACQUIRE_NOWAIT))) {
      Sleep(10);
      continue;
    }
    BYTE* p = nullptr;
    int64_t start = 0, stop = 0;
    ASSERT_EQ(stream->GetPointer(&p), S_OK);
    ASSERT_EQ(stream->GetActualDataLength(), static_cast<int64_t>(kBytes));
    stream->GetTime(&start, &stop);
    // Start times must strictly rise, so a frame delivered twice is caught. The initial -1 lets a
    // first frame at time 0 pass.
    timesRise = timesRise && start > lastStart && stop - start == 333333;
    lastStart = start;
    // Top left: the white bar; the last bar: black; rows below the bars: the moving block.
    EXPECT_EQ(p[0], 180);
    EXPECT_EQ(p[1], 128);
    EXPECT_EQ(p[2], 180);
    EXPECT_EQ(p[3], 128);
    // Byte 1276 is the luma of pixel 638, in the last pair of the row; 16 is black in video range.
    EXPECT_EQ(p[640 * 2 - 4], 16);
    // Hashes the single row 400, which starts at byte 512000. If the block moves, the first and
    // last of the ten hashes differ.
    bottomHashes.push_back(Fnv1a(p + 400 * 640 * 2, 640 * 2));
    stream->Release();
  }
  ASSERT_EQ(bottomHashes.size(), 10u) << "frames did not keep coming";
  EXPECT_TRUE(timesRise);
  EXPECT_NE(bottomHashes.front(), bottomHashes.back()) << "the block does not move";
  // An open reader would keep the section alive, and the last check expects the name to be gone.
  reader.Close();

  EXPECT_EQ(send.Finish(30000), 0) << send.Output();
  EXPECT_NE(send.Output().find("sending 640x480 YUY2"), std::string::npos) << send.Output();
  long sent = 0;
  const size_t at = send.Output().find("sent ");
  ASSERT_NE(at, std::string::npos) << send.Output();
  // Skips the 5 characters of "sent " and reads the number up to the first non-digit. "sending"
  // cannot match the search, as it has no t after "sen".
  sent = strtol(send.Output().c_str() + at + 5, nullptr, 10);
  // Paced by the graph clock: about 90 frames in 3 s, never as fast as the machine can fill.
  EXPECT_GE(sent, 30);
  // 3 seconds at 30 frames a second make 90. The lower bound leaves room for a slow host, while
  // the upper one catches a sender that does not wait for the clock.
  EXPECT_LE(sent, 120);
  EXPECT_EQ(reader.OpenExisting(name.c_str()), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) << "the bridge went with the tool";
}

}  // namespace
