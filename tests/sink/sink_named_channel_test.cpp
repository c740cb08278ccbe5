// The bridge names the channel code gives, under their real names: "0ideoStream1" by default and
// "7ideoStream1" for the code 0x0037. Only this test uses them (CTest resource locks).
#include <gtest/gtest.h>

#include "sink_test_util.h"

using namespace sinktest;

namespace {

bool Exists(const wchar_t* name) {
  CSharedMemory probe;
  return probe.OpenExisting(name) == S_OK;
}

// A frame pushed through the graph arrives at a reader in another process under the code's name.
void ExpectFrameUnder(SinkGraph& g, WORD readerCode) {
  ChildReader reader;
  Facts type;
  ASSERT_TRUE(reader.Start(readerCode, type));
  EXPECT_EQ(type["w"], 64);
  ASSERT_TRUE(SUCCEEDED(g.control->Run()));
  WaitForNextTick();
  const std::vector<BYTE> bytes = FramePattern(64 * 16 * 2, readerCode);
  PushedSample s;
  s.data = bytes.data();
  s.size = static_cast<long>(bytes.size());
  s.times = SampleTimes::None;
  ASSERT_EQ(g.Push(s), S_OK);
  std::string kind;
  Facts frame;
  ASSERT_TRUE(reader.Do(ChildReader::kRead, kind, frame));
  ASSERT_EQ(kind, "frame");
  EXPECT_EQ(frame["hash"], static_cast<long long>(Fnv1a(bytes.data(), bytes.size())));
  ASSERT_TRUE(SUCCEEDED(g.control->Stop()));
  EXPECT_EQ(reader.Finish(), 0);
}

TEST(SinkNames, TheDefaultCodeNamesTheBridge0ideoStream1) {
  SinkGraph g;
  ASSERT_EQ(g.Build(Yuy2Type(64, 16, 333333), 64 * 16 * 2, SinkGraph::kKeepDefault), S_OK);
  EXPECT_TRUE(Exists(L"0ideoStream1"));
  ExpectFrameUnder(g, 0x0030);
}

TEST(SinkNames, ANewCodeTakesEffectAtTheNextConnection) {
  SinkGraph g;
  ASSERT_EQ(g.Build(Yuy2Type(64, 16, 333333), 64 * 16 * 2, SinkGraph::kKeepDefault), S_OK);
  ASSERT_TRUE(Exists(L"0ideoStream1"));
  ASSERT_EQ(g.camera->SetChannelCode(0x0037), S_OK);
  // A connected sink keeps its name.
  EXPECT_TRUE(Exists(L"0ideoStream1"));
  EXPECT_FALSE(Exists(L"7ideoStream1"));
  ASSERT_EQ(g.Disconnect(), S_OK);
  ASSERT_EQ(g.Connect(), S_OK);
  EXPECT_TRUE(Exists(L"7ideoStream1"));
  EXPECT_FALSE(Exists(L"0ideoStream1"));
  ExpectFrameUnder(g, 0x0037);
}

}  // namespace
