// Helpers of the sink tests: YUY2 types and frames, channel codes of our own, a reader endpoint in
// this process and one in a child process, and a graph with our push source feeding the sink.
#pragma once

#include <windows.h>
#include <dshow.h>
#include <wrl/client.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "kb/base/video_format.h"
#include "kb/bridge/shared_memory.h"
#include "kb/control/kr_virtual_camera.h"
#include "kb/sink/vcamera_sink.h"
#include "test_push_source.h"

using Microsoft::WRL::ComPtr;

namespace sinktest {

constexpr DWORD kFourccYUY2 = kb::FOURCC_YUY2;
constexpr DWORD kFourccYUYV = kb::FOURCC_YUYV;
constexpr DWORD kFourccUYVY = kb::FOURCC_UYVY;

// A video type with a VIDEOINFOHEADER (cbFormat may be cut shorter to test refusals).
CMediaType VideoType(const GUID& subtype, LONG width, LONG height, REFERENCE_TIME avgTimePerFrame,
                     DWORD compression, ULONG cbFormat = sizeof(VIDEOINFOHEADER));
inline CMediaType Yuy2Type(LONG width, LONG height, REFERENCE_TIME avgTimePerFrame) {
  return VideoType(MEDIASUBTYPE_YUY2, width, height, avgTimePerFrame, kFourccYUY2);
}

// Bytes that differ from frame to frame and from position to position.
std::vector<BYTE> FramePattern(size_t size, uint32_t seed);
uint64_t Fnv1a(const BYTE* data, size_t size);

// A channel code no other test process uses at the same time (private-use code units).
WORD UniqueChannelCode();
using kb::control::BridgeName;

// Waits until the millisecond tick count has moved on, so that a frame committed next is newer
// than anything a reader has taken so far.
void WaitForNextTick();

// What a reader learnt, as key=value pairs (numbers).
using Facts = std::map<std::string, long long>;
Facts DescribeType(const BridgeMediaType* mt);
Facts DescribeState(CSharedMemory& reader);
Facts DescribeFrame(CSharedStream* stream);
std::string FormatFacts(const char* kind, const Facts& facts);
bool ParseFacts(const std::string& line, std::string& kind, Facts& facts);

// A reader endpoint in this process.
class LocalReader {
 public:
  ~LocalReader();
  // Opens the bridge of the code (polling until it exists, up to timeoutMs) and makes the first
  // read so that only frames committed from now on count.
  HRESULT Open(WORD code, uint32_t timeoutMs = 5000);
  // The next frame, polled without waiting in the bridge, up to timeoutMs; false when none came.
  bool Next(Facts& frame, uint32_t timeoutMs = 5000);
  Facts Type();
  CSharedMemory& Endpoint() { return reader_; }

 private:
  CSharedMemory reader_;
};

// A reader endpoint in a child process, steered by named events; each command is answered by one
// report line.
class ChildReader {
 public:
  enum Command { kRead = 0, kHold, kRelease, kState, kQuit, kCommandCount };

  ~ChildReader();
  // Starts the child; it opens the bridge of the code and reports its type ("type" line).
  bool Start(WORD code, Facts& type);
  // Sends a command and returns its report line.
  bool Do(Command command, std::string& kind, Facts& facts);
  kb::test::ChildProcess* Process() { return child_.get(); }
  // Quits the child and returns its exit code.
  int Finish();

 private:
  bool WaitAck(std::string& kind, Facts& facts);

  std::wstring stem_;
  std::string reportPath_;
  HANDLE events_[kCommandCount] = {};
  HANDLE ack_ = nullptr;
  std::unique_ptr<kb::test::ChildProcess> child_;
  size_t linesSeen_ = 0;
};

// The sink in Wine's filter graph manager, fed by our push source, with no reference clock so
// that every sample is rendered when it arrives.
struct SinkGraph {
  ComPtr<IGraphBuilder> graph;
  ComPtr<IMediaControl> control;
  ComPtr<IBaseFilter> sink;
  ComPtr<IKRVirtualCamera> camera;
  ComPtr<IBaseFilter> sourceFilter;
  CTestPushSource* source = nullptr;

  // Creates the graph and both filters and sets the channel code (kKeepDefault: the filter's own);
  // connects when connect is set.
  static constexpr int kKeepDefault = -1;
  HRESULT Build(const CMediaType& type, long bufferSize, int code, bool connect = true);
  HRESULT Connect();
  HRESULT Disconnect();
  HRESULT Push(const PushedSample& sample) { return source->Push(sample); }
  IPin* SinkPin();
  ~SinkGraph();
};

// A peer of the same logon session, in a child process, that locks one of a bridge's named
// mutexes, "R64<bridge name><suffix>", and keeps it until it is killed (the mutex is then abandoned).
class MutexKeeper {
 public:
  ~MutexKeeper();
  // True once the child holds the mutex.
  bool Start(WORD code, const wchar_t* suffix);
  void Kill();

 private:
  std::unique_ptr<kb::test::ChildProcess> child_;
};

// Creates the sink as the class factory would, holding one reference.
HRESULT CreateSink(ComPtr<IBaseFilter>& out, CVCameraSink** sink);

}  // namespace sinktest
