// bridgectl camera add/remove/list as a user runs them: the entries it writes, what it lists, and
// every refusal with its message, its exit status and nothing written.
#include <windows.h>
#include <dshow.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "kb/bridge/shared_memory.h"
#include "kb/control/camera_entry.h"
#include "kb/control/channel.h"
#include "kb/control/filter_ids.h"
#include "registry_probe.h"
#include "tool_process.h"

using namespace modtest;
using namespace tooltest;

namespace {

// The key under HKEY_CLASSES_ROOT whose subkeys are the category's entries, one for each camera.
std::wstring CategoryKey() { return L"CLSID\\" + Guid(CLSID_VideoInputDeviceCategory) + L"\\Instance"; }

// Our cameras as the device enumerator lists them: name, and the channel value (-1 without one).
struct Camera {
  std::wstring name;
  long channel;
};
// Cameras of ours share one class id, so the list is filtered by it, and the channel is then read
// from each entry's own property bag. Name and channel tell the entries apart.
std::vector<Camera> OurCameras() {
  std::vector<Camera> out;
  for (auto& e : EntriesOf(ListCategory(CLSID_VideoInputDeviceCategory), CLSID_VCameraSource)) {
    ComPtr<IPropertyBag> bag;
    // Stays -1 when the bag does not open, the value is absent or it is not a VT_I4. No channel
    // code can equal it, since codes are unsigned 16-bit numbers.
    long channel = -1;
    if (SUCCEEDED(e.moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(bag.GetAddressOf())))) {
      VARIANT v;
      VariantInit(&v);
      if (SUCCEEDED(bag->Read(KR_CAMERA_CHANNEL_VALUE, &v, nullptr)) && v.vt == VT_I4) channel = v.lVal;
      VariantClear(&v);
    }
    out.push_back({e.name, channel});
  }
  return out;
}

// True when a single line of out holds both texts, in either order. It goes from one occurrence of
// a to the next, cuts out the line around it and searches that line for b, so texts on two
// different lines do not match.
bool HasLine(const std::string& out, const std::string& a, const std::string& b) {
  size_t at = 0;
  while ((at = out.find(a, at)) != std::string::npos) {
    // For "ab\ncd" and a = "c", at is 3, the newline before it is at 2, and the line begins at 3.
    // Without an earlier newline it begins at 0.
    const size_t begin = out.rfind('\n', at) == std::string::npos ? 0 : out.rfind('\n', at) + 1;
    // On a last line without a newline, find gives npos; the length is then far too large and
    // substr cuts it at the end of the text.
    const std::string line = out.substr(begin, out.find('\n', at) - begin);
    if (line.find(b) != std::string::npos) return true;
    // Without this step find would return the same occurrence for ever.
    ++at;
  }
  return false;
}

// Each test starts with the source registered and ends with a check that unregister removed every
// camera, so tests clean up none of their own.
class BridgectlCameraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    std::string out;
    ASSERT_EQ(RunTool("register", &out), 0) << out;
  }
  void TearDown() override {
    std::string out;
    EXPECT_EQ(RunTool("unregister", &out), 0) << out;
    // Must come before CoUninitialize, because the listing creates COM objects.
    EXPECT_TRUE(OurCameras().empty()) << "unregister leaves no camera of ours";
    CoUninitialize();
  }
};

TEST_F(BridgectlCameraTest, RefusesBadCommandLinesWithStatusTwoAndWritesNothing) {
  // One character over the limit; the next test adds a name of exactly the limit and expects
  // success.
  const std::string longName(KR_CAMERA_NAME_MAX + 1, 'n');
  const struct {
    std::string args;
    const char* says;
  } cases[] = {
      {"camera", "add, remove or list"},
      {"camera frob", "unknown camera command"},
      {"camera list 1", "takes no arguments"},
      {"camera add 12", "bad channel code"},
      {"camera add \\", "bad channel code"},
      {"camera add 0x0000", "bad channel code"},
      {"camera add 1 \"\"", "name is empty"},
      {"camera add 1 " + longName, "longer than 128"},
      {"camera add 1 \"a\tb\"", "control character"},
      {"camera add 1 two words", "too many arguments"},
      {"camera remove 12", "bad channel code"},
      {"camera remove 1 2", "too many arguments"},
  };
  for (auto& c : cases) {
    // Cut to 40 characters so that the overlong name does not fill the failure output.
    SCOPED_TRACE(c.args.substr(0, 40));
    std::string out;
    EXPECT_EQ(RunTool(c.args, &out), 2);
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
  }
  // One check after the loop is enough: no case here removes a camera, so one written by a refused
  // command would still be listed.
  EXPECT_TRUE(OurCameras().empty());
}

TEST_F(BridgectlCameraTest, AddsCamerasSideBySideListsThemWithTheirWritersAndRemovesOne) {
  const WORD code = UniqueCode();
  std::string out;
  const std::string maxName(KR_CAMERA_NAME_MAX, 'm');
  ASSERT_EQ(RunTool("camera add 1", &out), 0) << out;
  // Without a name argument the tool makes one from the channel. The code is the character's own
  // value: '1' is 0x31.
  EXPECT_NE(out.find("added camera \"Kestrune Bridge Video Source 1\" on channel '1' (0x0031)"), std::string::npos) << out;
  ASSERT_EQ(RunTool("camera add " + CodeArg(code) + " \"Side Camera\"", &out), 0) << out;
  ASSERT_EQ(RunTool("camera add 3 " + maxName, &out), 0) << out;
  auto cameras = OurCameras();
  ASSERT_EQ(cameras.size(), 3u);
  bool one = false, side = false, longest = false;
  // The enumerator's order is not relied on: each flag stays set once its camera has been met
  // anywhere in the list.
  for (auto& c : cameras) {
    one = one || (c.name == L"Kestrune Bridge Video Source 1" && c.channel == 0x31);
    side = side || (c.name == L"Side Camera" && c.channel == code);
    longest = longest || (c.name == std::wstring(maxName.begin(), maxName.end()) && c.channel == 0x33);
  }
  EXPECT_TRUE(one && side && longest);

  // A writer on the side camera's channel shows as live.
  CSharedMemory writer;
  // Opened in this process while the tool runs in another, so "live" has to come from the shared
  // memory itself. It must stay open until the list has been read.
  ASSERT_EQ(writer.Open(kb::control::BridgeName(code).c_str(), 64 * 48 * 2, 3, 0x43), S_OK);
  ASSERT_EQ(RunTool("camera list", &out), 0) << out;
  EXPECT_TRUE(HasLine(out, "\"Side Camera\"", "live")) << out;
  // Channel 1 has no writer, which shows that the state is found per camera and not for the list
  // as a whole.
  EXPECT_TRUE(HasLine(out, "\"Kestrune Bridge Video Source 1\"", "none")) << out;
  EXPECT_TRUE(HasLine(out, "\"Kestrune Bridge Video Source 1\"", "'1' (0x0031)")) << out;
  writer.Close();

  ASSERT_EQ(RunTool("camera remove 1", &out), 0) << out;
  EXPECT_NE(out.find("removed camera \"Kestrune Bridge Video Source 1\""), std::string::npos) << out;
  EXPECT_EQ(OurCameras().size(), 2u);
  // The same command again is well formed but finds nothing to remove, so the status is 1; 2 is
  // for bad command lines.
  EXPECT_EQ(RunTool("camera remove 1", &out), 1);
  EXPECT_NE(out.find("has no camera"), std::string::npos) << out;
  ASSERT_EQ(RunTool("camera list", &out), 0) << out;
  // The closing quote is part of the search, so it looks for a name that ends in "Source 1".
  EXPECT_EQ(out.find("Source 1\""), std::string::npos) << out;
}

TEST_F(BridgectlCameraTest, RefusesATakenChannelOrNameAndAnUnregisteredSourceWithStatusOne) {
  std::string out;
  ASSERT_EQ(RunTool("camera add 1 \"Front Camera\"", &out), 0) << out;
  // Another program's camera of the same category.
  ComPtr<IFilterMapper2> mapper;
  ASSERT_EQ(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                             reinterpret_cast<void**>(mapper.GetAddressOf())),
            S_OK);
  const CLSID other = {0x5e0b2a62, 0x1c55, 0x4f0e, {0x9a, 0x17, 0x3d, 0x21, 0x6b, 0x44, 0x80, 0x0c}};
  REGFILTER2 rf2 = {};
  rf2.dwVersion = 1;
  // This merit keeps automatic graph building from choosing the entry, which exists only to be
  // listed.
  rf2.dwMerit = MERIT_DO_NOT_USE;
  ASSERT_EQ(mapper->RegisterFilter(other, L"Desk Camera", nullptr, &CLSID_VideoInputDeviceCategory, L"Desk Camera", &rf2),
            S_OK);

  // The second case differs from the existing name only in its capitals, and the message quotes
  // the stored spelling: names are compared without regard to case. The third shows that names of
  // other programs' cameras count as taken too.
  const struct {
    const char* args;
    const char* says;
  } cases[] = {
      {"camera add 1 \"Rear Camera\"", "channel '1' (0x0031) has a camera already: \"Front Camera\""},
      {"camera add 2 \"front camera\"", "a camera named \"Front Camera\" exists already"},
      {"camera add 2 \"Desk Camera\"", "a camera named \"Desk Camera\" exists already"},
      {"camera remove 2", "channel '2' (0x0032) has no camera"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(RunTool(c.args, &out), 1);
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
  }
  auto cameras = OurCameras();
  // Still the one camera, with its first name and channel: a refused add neither replaced nor
  // renamed it.
  ASSERT_EQ(cameras.size(), 1u);
  EXPECT_EQ(cameras[0].name, L"Front Camera");
  EXPECT_EQ(cameras[0].channel, 0x31);

  ASSERT_EQ(RunTool("unregister", &out), 0) << out;
  // Unregister goes by class id and not by category, so the other program's entry has to survive
  // it.
  EXPECT_EQ(EntriesOf(ListCategory(CLSID_VideoInputDeviceCategory), other).size(), 1u) << "not ours: kept";
  EXPECT_EQ(RunTool("camera add 2", &out), 1);
  EXPECT_NE(out.find("not registered: run bridgectl register first"), std::string::npos) << out;
  EXPECT_TRUE(OurCameras().empty());
  // The tool leaves this entry alone, so the test removes it itself; left behind, it would keep
  // the name taken in later runs.
  EXPECT_EQ(mapper->UnregisterFilter(&CLSID_VideoInputDeviceCategory, L"Desk Camera", other), S_OK);
  // Brings back the registered state that TearDown's unregister starts from.
  ASSERT_EQ(RunTool("register", &out), 0) << out;
}

TEST_F(BridgectlCameraTest, ListsABrokenEntryAsBrokenAndUnregisterRemovesIt) {
  std::string out;
  ASSERT_EQ(RunTool("camera add 4 \"Odd Camera\"", &out), 0) << out;
  HKEY key = nullptr;
  // The subkey ends in the channel code as four hex digits: channel '4' is 0x34, hence 0034.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, (CategoryKey() + L"\\Kestrune Bridge Video Source channel 0034").c_str(), 0,
                          KEY_SET_VALUE, &key),
            ERROR_SUCCESS);
  // Only the channel value goes. The class id and the name stay, so the enumerator still lists the
  // entry as ours, but without a channel.
  ASSERT_EQ(RegDeleteValueW(key, KR_CAMERA_CHANNEL_VALUE), ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_EQ(RunTool("camera list", &out), 0) << out;
  EXPECT_TRUE(HasLine(out, "broken", "\"Odd Camera\"")) << out;
  // Remove looks a camera up by its channel, which this entry no longer has, so it fails with
  // status 1 and the entry stays.
  EXPECT_EQ(RunTool("camera remove 4", &out), 1) << out;
  // TearDown's unregister takes it away.
}

}  // namespace
