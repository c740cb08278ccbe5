// The Python module over the native library, run by the system's python3 in a child process:
// each frame it sends reaches a reader of the bridge here exactly as the reference conversion
// makes it.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "send_test_util.h"

// Starts a python3 child for each channel order and steps it over two pipes: a "go" line asks for
// one frame, and the child's reply is awaited before the frame is read from the bridge. The
// expected bytes are computed here from the same formula, so no pixels cross the pipes. The reader
// is opened after the child reports "open" and before the first "go", so it misses no frame.
extern char** environ;

using namespace sendtest;
using kb::convert::SendFormat;

namespace {

// python3 running the sender script, its stdin and stdout as pipes.
class PythonChild {
 public:
  bool Start(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // If the child kept this write end of its own stdin, it would never see end of file when
    // Finish closes the parent's.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> argv = {KB_PYTHON, KB_SENDER_SCRIPT};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(&a[0]);
    cargv.push_back(nullptr);
    // This is the child's whole environment; nothing is inherited from the test process.
    std::vector<std::string> env = {std::string("PYTHONPATH=") + KB_PYTHON_MODULE_DIR,
                                    std::string("KESTRUNE_SEND_LIBRARY=") + KB_SEND_LIBRARY, "PYTHONDONTWRITEBYTECODE=1"};
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(&e[0]);
    cenv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, KB_PYTHON, &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    // With the parent's copy of the child's ends closed, ReadLine gets end of file once the child
    // is gone instead of blocking.
    close(in[0]);
    close(out[1]);
    toChild_ = fdopen(in[1], "w");
    fromChild_ = fdopen(out[0], "r");
    return rc == 0 && toChild_ != nullptr && fromChild_ != nullptr;
  }
  std::string ReadLine() {
    char buf[512];
    if (fgets(buf, sizeof buf, fromChild_) == nullptr) return "<end>";
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  void Go() {
    fputs("go\n", toChild_);
    // Without the flush the line would stay in the stdio buffer while the test blocks in ReadLine.
    fflush(toChild_);
  }
  int Finish() {
    // Closed before the wait, so a child still reading its stdin sees the end of it.
    if (toChild_ != nullptr) fclose(toChild_), toChild_ = nullptr;
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) {
      // Once reaped, the pid may be reused, so the destructor must not kill it.
      pid_ = 0;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return -1;
  }
  ~PythonChild() {
    if (pid_ > 0) {
      // Reached when a failed ASSERT leaves the test early; the kill keeps the wait in Finish from
      // hanging.
      kill(pid_, SIGKILL);
      Finish();
    }
    if (toChild_ != nullptr) fclose(toChild_);
    if (fromChild_ != nullptr) fclose(fromChild_);
  }

 private:
  pid_t pid_ = 0;
  FILE* toChild_ = nullptr;
  FILE* fromChild_ = nullptr;
};

// The script's frame k in the script's channel order.
std::vector<uint8_t> Picture(int k, int width, int height, int channels) {
  // Rows are packed without padding. Values wrap at 256: x 47, y 5, c 3, k 5 gives 274, stored as
  // 18.
  std::vector<uint8_t> p(static_cast<size_t>(width) * height * channels);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c)
        p[(static_cast<size_t>(y) * width + x) * channels + c] = static_cast<uint8_t>(3 * x + 7 * y + 11 * c + 13 * k);
  return p;
}

TEST(PythonCamera, FramesReachAReaderExactly) {
  const struct {
    const char* fmt;
    SendFormat as;
    int channels;
  } cases[] = {{"bgr", SendFormat::kBGR24, 3}, {"rgb", SendFormat::kRGB24, 3}, {"bgra", SendFormat::kBGRA, 4},
                 {"rgba", SendFormat::kRGBA, 4}};
  const int w = 48, h = 6, frames = 6;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fmt);
    const uint16_t code = UniqueCode();
    PythonChild py;
    ASSERT_TRUE(py.Start({std::to_string(code), std::to_string(w), std::to_string(h), c.fmt, std::to_string(frames)}));
    ASSERT_EQ(py.ReadLine(), "open");
    Reader reader;
    ASSERT_TRUE(reader.Open(code));
    for (int k = 0; k < frames; ++k) {
      py.Go();
      ASSERT_EQ(py.ReadLine(), "sent " + std::to_string(k) + " True");
      Frame f;
      ASSERT_TRUE(reader.Next(f)) << "frame " << k;
      const std::vector<uint8_t> pic = Picture(k, w, h, c.channels);
      EXPECT_EQ(f.bytes, Expected(c.as, pic.data(), w * c.channels, w, h)) << "frame " << k;
      // Multiplying before dividing keeps the rounding from adding up: frame 3 starts at 1000000,
      // not 3 * 333333 = 999999.
      EXPECT_EQ(f.start, k * 10000000LL / 30);
    }
    EXPECT_EQ(py.ReadLine(), "closed");
    EXPECT_EQ(py.Finish(), 0);
    // Leaving the context manager closed the sender as the sink closes.
    EXPECT_TRUE(reader.Endpoint().IsStopped());
    EXPECT_FALSE(reader.Endpoint().IsOwnerPresent());
  }
}

}  // namespace
