// A writer killed while cameras watch its channel, as a user sees it under Wine: three cameras in
// Wine's filter graphs read a channel that `bridgectl send` feeds; the tool is killed and started
// again, round after round. Each time the cameras must turn black (as when a writer stops and
// leaves) and then show the new writer's pictures, and the new `bridgectl send` must take the
// channel over. How long each took is printed, not asserted.
#include <windows.h>
#include <dshow.h>
#include <qedit.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "source_test_util.h"
#include "tool_process.h"

using namespace tooltest;
using Clock = std::chrono::steady_clock;

namespace {

// Tells black samples (the camera's own black: every luma 0) from pictures.
class BlackOrPicture : public ISampleGrabberCB {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_ISampleGrabberCB) {
      *ppv = static_cast<ISampleGrabberCB*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP BufferCB(double, BYTE*, long) override { return E_NOTIMPL; }
  STDMETHODIMP SampleCB(double, IMediaSample* sample) override {
    BYTE* p = nullptr;
    if (FAILED(sample->GetPointer(&p)) || p == nullptr) return S_OK;
    const long n = sample->GetActualDataLength();
    bool black = true;
    for (long i = 0; i < n && black; i += 2 * 97) black = p[i] == 0;  // luma bytes of YUY2
    std::lock_guard<std::mutex> lock(lock_);
    if (black) {
      ++blacks_;
    } else {
      ++pictures_;
    }
    return S_OK;
  }
  // Samples of each kind since the last Reset.
  void Counts(long* blacks, long* pictures) {
    std::lock_guard<std::mutex> lock(lock_);
    *blacks = blacks_;
    *pictures = pictures_;
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(lock_);
    blacks_ = pictures_ = 0;
  }

 private:
  std::mutex lock_;
  long blacks_ = 0;
  long pictures_ = 0;
};

bool WaitFor(const std::function<bool()>& done, DWORD timeoutMs = 30000) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (Clock::now() > end) return false;
    Sleep(5);
  }
  return true;
}

double MsSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Rounds: KB_LIVENESS_ROUNDS, 20 unless set.
int Rounds() {
  const char* v = std::getenv("KB_LIVENESS_ROUNDS");
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : 20;
}

TEST(BridgectlLiveness, CamerasGoBlackWhenTheSenderIsKilledAndShowTheNextOne) {
  const WORD code = UniqueCode();
  sourcetest::GrabberGraph cams[3];
  BlackOrPicture seen[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(cams[i].Build(code), S_OK);
    ComPtr<ISampleGrabber> sg;
    ASSERT_EQ(cams[i].grabber.As(&sg), S_OK);
    ASSERT_EQ(sg->SetCallback(&seen[i], 0), S_OK);
    ASSERT_TRUE(SUCCEEDED(cams[i].control->Run()));
  }
  const int rounds = Rounds();
  double sumBlack = 0, worstBlack = 0, sumBack = 0, worstBack = 0;
  int taken = 0;
  for (int round = 0; round < rounds; ++round) {
    for (BlackOrPicture& s : seen) s.Reset();
    const Clock::time_point started = Clock::now();
    Tool send;
    ASSERT_TRUE(send.Start(ToolPath(), "send " + CodeArg(code) + " 600"));
    // Every camera shows the new writer's pictures: the tool took the channel over.
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(WaitFor([&] {
        long b, p;
        seen[i].Counts(&b, &p);
        return p > 0;
      })) << "round " << round << ", camera " << i << ": no picture from the new sender";
    }
    ++taken;
    const double back = MsSince(started);
    sumBack += back;
    worstBack = std::max(worstBack, back);
    for (BlackOrPicture& s : seen) s.Reset();
    const Clock::time_point killed = Clock::now();
    EXPECT_EQ(send.Finish(0), -1);  // killed, as kill -9 would
    EXPECT_EQ(send.Output().find("already has a writer"), std::string::npos) << send.Output();
    // Every camera turns black, as after a writer that stopped and left.
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(WaitFor([&] {
        long b, p;
        seen[i].Counts(&b, &p);
        return b > 0;
      })) << "round " << round << ", camera " << i << ": still no black after the kill";
    }
    const double black = MsSince(killed);
    sumBlack += black;
    worstBlack = std::max(worstBlack, black);
  }
  EXPECT_EQ(taken, rounds);
  for (auto& c : cams) c.control->Stop();
  std::printf("figure: %d sender kills with 3 cameras: black after %.0f ms on average (worst %.0f ms); the next "
              "sender's pictures after %.0f ms from its start (worst %.0f ms)\n",
              rounds, sumBlack / rounds, worstBlack, sumBack / rounds, worstBack);
}

}  // namespace
