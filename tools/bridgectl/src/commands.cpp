/*
 * Runs the register, unregister, status and send commands, each ending in an exit code for the
 * process. Registration calls an entry point exported by the module; status attaches to a
 * channel's shared memory as a reader and prints what it finds. Send joins a pattern source to the
 * module's sink in a filter graph and runs it until the time is up, the user interrupts or the
 * stream ends. Its console handler and its wait loop meet in one event, reached through
 * g_stopEvent, which has to be valid for as long as the handler is installed.
 */
#include "commands.h"

#include <dshow.h>
#include <dvdmedia.h>
#include <wrl/client.h>

#include <cstdio>
#include <memory>

#include "channel.h"
#include "kb/base/com_apartment.h"
#include "kb/base/unique_handle.h"
#include "kb/bridge/shared_memory.h"
#include "kb/control/filter_ids.h"
#include "kb/control/kr_virtual_camera.h"
#include "module_file.h"
#include "pattern_source.h"

using Microsoft::WRL::ComPtr;

namespace bridgectl {

namespace {

using EntryFn = HRESULT(STDAPICALLTYPE*)();

struct MediaTypeFree {
  // Types handed out by the shared memory reader go back through the bridge's own function.
  // unique_ptr does not call this for null.
  void operator()(BridgeMediaType* mt) const { BridgeDeleteMediaType(mt); }
};

// Reads the first four bytes of the GUID, lowest first: 0x32595559 gives "YUY2". Bytes that are
// not printable become '?', so a subtype without such a code cannot put control characters on the
// console. The zeroed buffer keeps the text terminated.
std::string FourccOf(const GUID& subtype) {
  char text[8] = {};
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((subtype.Data1 >> (8 * i)) & 0xFF);
    text[i] = (c >= 0x20 && c <= 0x7E) ? c : '?';
  }
  return text;
}

// The published format in one line. The type comes from another process: the bitmap header is
// read only when the format block is long enough for the header its format type names.
std::string DescribeFormat(const BridgeMediaType& mt) {
  const BITMAPINFOHEADER* bmi = nullptr;
  REFERENCE_TIME duration = 0;
  // The MPEG-1 format block begins with a VIDEOINFOHEADER and the MPEG-2 one with a
  // VIDEOINFOHEADER2, so each pair can share a branch.
  if ((IsEqualGUID(mt.formattype, FORMAT_VideoInfo) || IsEqualGUID(mt.formattype, FORMAT_MPEGVideo)) &&
      mt.pbFormat != nullptr && mt.cbFormat >= sizeof(VIDEOINFOHEADER)) {
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
    // Points into the format block of mt and is used only while the caller still holds the type.
    bmi = &vih->bmiHeader;
    duration = vih->AvgTimePerFrame;
  } else if ((IsEqualGUID(mt.formattype, FORMAT_VideoInfo2) || IsEqualGUID(mt.formattype, FORMAT_MPEG2Video)) &&
             mt.pbFormat != nullptr && mt.cbFormat >= sizeof(VIDEOINFOHEADER2)) {
    const auto* vih = reinterpret_cast<const VIDEOINFOHEADER2*>(mt.pbFormat);
    bmi = &vih->bmiHeader;
    duration = vih->AvgTimePerFrame;
  }
  char line[160];
  if (bmi == nullptr) {
    snprintf(line, sizeof(line), "%s, no video header", FourccOf(mt.subtype).c_str());
  } else if (duration > 0) {
    // The duration is in units of 100 ns: 333333 gives 30.00 fps. Zero and negative values take
    // the branch below, which avoids a division by zero.
    snprintf(line, sizeof(line), "%s %ldx%ld, %.2f fps (frame duration %lld)", FourccOf(mt.subtype).c_str(),
             static_cast<long>(bmi->biWidth), static_cast<long>(bmi->biHeight), 1e7 / static_cast<double>(duration),
             static_cast<long long>(duration));
  } else {
    snprintf(line, sizeof(line), "%s %ldx%ld, no frame rate", FourccOf(mt.subtype).c_str(),
             static_cast<long>(bmi->biWidth), static_cast<long>(bmi->biHeight));
  }
  return line;
}

// A console handler receives nothing but the kind of event, so the handle has to reach it through
// a global. RunSend owns the event.
HANDLE g_stopEvent = nullptr;

// Windows calls this on a thread of its own, so it only signals and leaves stopping the graph to
// RunSend. TRUE keeps the default handler, which would end the process, from running on Ctrl+C.
BOOL WINAPI OnConsoleControl(DWORD type) {
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT) {
    SetEvent(g_stopEvent);
    return TRUE;
  }
  return FALSE;
}


int Fail(const char* what, HRESULT hr) {
  fprintf(stderr, "bridgectl: %s: %s\n", what, DescribeResult(hr).c_str());
  return EXIT_FAILED;
}

}  // namespace

// Both directions differ only in the name of the export and the word printed at the end.
int RunRegister(bool registerServer) {
  ModuleFile module;
  HRESULT hr = module.Load();
  if (FAILED(hr)) {
    fprintf(stderr, "bridgectl: cannot load %s: %s\n", Narrow(module.Path()).c_str(), DescribeResult(hr).c_str());
    return EXIT_FAILED;
  }
  const char* name = registerServer ? "DllRegisterServer" : "DllUnregisterServer";
  auto entry = reinterpret_cast<EntryFn>(reinterpret_cast<void*>(module.Export(name)));
  if (entry == nullptr) {
    fprintf(stderr, "bridgectl: %s has no %s\n", Narrow(module.Path()).c_str(), name);
    return EXIT_FAILED;
  }
  hr = entry();
  // Singled out to add what the user can do about it; other failures print only the result.
  if (hr == E_ACCESSDENIED) {
    fprintf(stderr, "bridgectl: %s: %s\nbridgectl: registration is machine-wide and needs administrator rights: "
            "run the command again from an elevated prompt (Run as administrator)\n", name, DescribeResult(hr).c_str());
    return EXIT_FAILED;
  }
  if (FAILED(hr)) return Fail(name, hr);
  printf("%s %s\n", registerServer ? "registered" : "unregistered", Narrow(module.Path()).c_str());
  return EXIT_OK;
}

// Attaches as an ordinary reader, so while it runs it counts as one and can be turned away by a
// writer that admits a single reader.
int RunStatus(WORD code) {
  const std::wstring name = BridgeName(code);
  printf("channel: %s\nbridge: %s\n", DescribeCode(code).c_str(), Narrow(name).c_str());
  CSharedMemory reader;
  HRESULT hr = reader.OpenExisting(name.c_str());
  // No bridge is an answer and not an error: it goes to stdout and has its own exit code, so
  // scripts can tell it from a failure.
  if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
    printf("state: no bridge (no writer on this channel)\n");
    return EXIT_NO_BRIDGE;
  }
  if (hr == E_ACCESSDENIED) {
    fprintf(stderr, "bridgectl: the bridge has a reader and its writer admits no second one\n");
    return EXIT_FAILED;
  }
  if (FAILED(hr)) return Fail("cannot open the bridge", hr);
  BridgeMediaType* raw = nullptr;
  // A failure here does not end the command, since a bridge may have no format yet; the format
  // line then says so. The pointer is handed to its owner before the result is looked at, so it is
  // freed either way.
  hr = reader.GetMediaType(&raw);
  std::unique_ptr<BridgeMediaType, MediaTypeFree> type(raw);
  printf("state: open\n");
  printf("format: %s\n", SUCCEEDED(hr) && type ? DescribeFormat(*type).c_str() : "none published");
  printf("blocks: %ld of %lld bytes\n", static_cast<long>(reader.GetStreamCount()),
         static_cast<long long>(reader.GetStreamSize()));
  // This endpoint counts itself among the readers while it is attached.
  const unsigned readers = reader.GetReaderCount();
  // Takes this reader off the total: 3 counted are shown as 2. The test for 0 keeps the unsigned
  // subtraction from wrapping round.
  printf("readers: %u\n", readers > 0 ? readers - 1 : 0);
  printf("multi-reader: %s\n", reader.GetMultiReader() ? "yes" : "no");
  printf("owner: %s\n", reader.IsOwnerPresent() ? "present" : "gone");
  printf("stopped: %s\n", reader.IsStopped() ? "yes" : "no");
  reader.Close();
  return EXIT_OK;
}

// Refuses a channel in use, builds and connects the graph, runs it, then undoes the steps in
// order. A failure during the run is remembered in result, so that the teardown still takes place.
int RunSend(WORD code, unsigned seconds) {
  // A second sink on a channel would write into the owner's blocks beside it: refuse a channel
  // whose writer is present. A section whose owner has gone is taken over by the sink.
  {
    // Lives in a scope of its own, so it is gone before the sink is created. Failing to open is no
    // obstacle, as a free channel usually has no bridge yet.
    CSharedMemory probe;
    if (SUCCEEDED(probe.OpenExisting(BridgeName(code).c_str())) && probe.IsOwnerPresent()) {
      fprintf(stderr, "bridgectl: channel %s already has a writer\n", DescribeCode(code).c_str());
      return EXIT_FAILED;
    }
  }
  kb::ComApartment com;
  if (FAILED(com.Result())) return Fail("cannot initialise COM", com.Result());
  ModuleFile module;
  HRESULT hr = module.Load();
  if (FAILED(hr)) {
    fprintf(stderr, "bridgectl: cannot load %s: %s\n", Narrow(module.Path()).c_str(), DescribeResult(hr).c_str());
    return EXIT_FAILED;
  }
  auto getClassObject = module.ClassObjectEntry();
  if (getClassObject == nullptr) {
    fprintf(stderr, "bridgectl: %s has no DllGetClassObject\n", Narrow(module.Path()).c_str());
    return EXIT_FAILED;
  }
  // Everything below is released before the module is unloaded.
  ComPtr<IClassFactory> factory;
  if (FAILED(hr = getClassObject(CLSID_VCameraSink, IID_IClassFactory, reinterpret_cast<void**>(factory.GetAddressOf()))))
    return Fail("the module has no sink", hr);
  ComPtr<IBaseFilter> sink;
  if (FAILED(hr = factory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(sink.GetAddressOf()))))
    return Fail("cannot create the sink", hr);
  factory.Reset();
  ComPtr<IKRVirtualCamera> camera;
  if (FAILED(hr = sink.As(&camera))) return Fail("the sink has no control interface", hr);
  if (FAILED(hr = camera->SetChannelCode(code))) return Fail("cannot set the channel", hr);
  ComPtr<IBaseFilter> source;
  // A plain pointer, used at the end to read the frame count; source must still hold the filter
  // then.
  CPatternSource* pattern = nullptr;
  if (FAILED(hr = CPatternSource::Create(source.GetAddressOf(), &pattern))) return Fail("cannot create the pattern", hr);

  ComPtr<IGraphBuilder> graph;
  if (FAILED(hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                   reinterpret_cast<void**>(graph.GetAddressOf()))))
    return Fail("cannot create a filter graph", hr);
  if (FAILED(hr = graph->AddFilter(source.Get(), L"bridgectl pattern"))) return Fail("cannot add the pattern", hr);
  if (FAILED(hr = graph->AddFilter(sink.Get(), KR_SINK_FILTER_NAME))) return Fail("cannot add the sink", hr);
  ComPtr<IPin> out, in;
  if (FAILED(hr = source->FindPin(L"Out", out.GetAddressOf())) || FAILED(hr = sink->FindPin(L"In", in.GetAddressOf())))
    return Fail("cannot find the pins", hr);
  // The sink creates the bridge here; a channel another writer holds fails now.
  if (FAILED(hr = graph->ConnectDirect(out.Get(), in.Get(), nullptr))) return Fail("cannot connect the sink", hr);
  ComPtr<IMediaControl> control;
  ComPtr<IMediaEvent> events;
  if (FAILED(hr = graph.As(&control)) || FAILED(hr = graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(events.GetAddressOf())))) return Fail("graph interfaces", hr);

  // Manual reset, so a signal from the handler or from the loop below stays set until the wait
  // sees it.
  kb::UniqueHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop) return Fail("cannot create an event", HRESULT_FROM_WIN32(GetLastError()));
  // Published before the handler is installed, so that an early Ctrl+C finds a valid handle.
  g_stopEvent = stop.get();
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);

  if (FAILED(hr = control->Run())) {
    // The event is closed on return, so the handler has to be removed first.
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    return Fail("cannot run the graph", hr);
  }
  printf("sending %ldx%ld YUY2 at 30 fps on channel %s (%s)", static_cast<long>(PATTERN_WIDTH),
         static_cast<long>(PATTERN_HEIGHT), DescribeCode(code).c_str(), Narrow(BridgeName(code)).c_str());
  if (seconds > 0) {
    printf(" for %u s\n", seconds);
  } else {
    printf(" until Ctrl+C\n");
  }
  // Output to a pipe or file is buffered; without the flush this line could appear only after
  // sending has ended.
  fflush(stdout);

  const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(seconds) * 1000u;
  int result = EXIT_OK;
  for (;;) {
    // The wait also paces the loop: the clock and the graph's events are looked at about every 50
    // ms.
    if (WaitForSingleObject(stop.get(), 50) == WAIT_OBJECT_0) break;
    // With 0 seconds end lies at the start time, so the first test is what keeps the sending
    // unlimited.
    if (seconds > 0 && GetTickCount64() >= end) break;
    long event = 0;
    LONG_PTR p1 = 0, p2 = 0;
    while (events->GetEvent(&event, &p1, &p2, 0) == S_OK) {
      const bool fatal = event == EC_ERRORABORT || event == EC_USERABORT || event == EC_COMPLETE;
      // Only EC_ERRORABORT carries a result, in its first parameter; the other two endings are
      // reported as E_ABORT. It is read before the parameters are freed.
      const HRESULT reason = event == EC_ERRORABORT ? static_cast<HRESULT>(p1) : E_ABORT;
      events->FreeEventParams(event, p1, p2);
      if (fatal) {
        result = Fail("the stream ended", reason);
        // Does not leave at once: the inner loop empties the queue first, then the next wait
        // returns immediately and ends the outer loop.
        SetEvent(stop.get());
      }
    }
  }
  hr = control->Stop();
  // A failure to stop is reported only if the stream had not already failed, so the first cause
  // stays the last word.
  if (FAILED(hr) && result == EXIT_OK) result = Fail("cannot stop the graph", hr);
  // The reverse of the setup: first the handler goes, then the handle it uses.
  SetConsoleCtrlHandler(OnConsoleControl, FALSE);
  g_stopEvent = nullptr;
  // Read after Stop, so that the count is final, and while source still keeps the pattern alive.
  printf("sent %ld frames\n", pattern->m_framesSent.load());
  graph->RemoveFilter(source.Get());
  graph->RemoveFilter(sink.Get());
  return result;
}

}  // namespace bridgectl
