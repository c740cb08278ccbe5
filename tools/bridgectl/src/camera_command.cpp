/*
 * Adds, removes and lists camera entries, each tying a channel code to a display name, and reports
 * the outcome as text and an exit code. RunCamera picks the action; for an add it first settles
 * the name, from the typed command line or a default. Add and Remove enter a COM apartment, take a
 * lock shared between processes, list the entries and only then write, so that what they checked
 * still holds when they write. List only reads, takes no lock, and probes each channel's shared
 * memory to tell whether a writer is there.
 */
#include "camera_command.h"

#include <dshow.h>
#include <shellapi.h>
#include <wrl/client.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "channel.h"
#include "kb/base/com_apartment.h"
#include "kb/base/unique_handle.h"
#include "commands.h"
#include "kb/bridge/shared_memory.h"
#include "kb/module/camera_entries.h"
#include "kb/control/camera_entry.h"
#include "kb/control/filter_ids.h"
#include "module_file.h"

using Microsoft::WRL::ComPtr;
using kb::module::CameraEntry;

namespace bridgectl {

namespace {

// CommandLineToArgvW returns the pointer array and its strings as one block, so a single LocalFree
// releases everything.
struct ArgvFree {
  void operator()(LPWSTR* p) const { LocalFree(p); }
};

int Usage(const char* message) {
  fprintf(stderr, "bridgectl: %s\n(see bridgectl help)\n", message);
  return EXIT_USAGE;
}

int Fail(const std::string& what, HRESULT hr) {
  fprintf(stderr, "bridgectl: %s: %s\n", what.c_str(), DescribeResult(hr).c_str());
  if (hr == E_ACCESSDENIED) {
    fprintf(stderr,
            "bridgectl: camera entries are machine-wide and need administrator rights: run the command again "
            "from an elevated prompt (Run as administrator)\n");
  }
  return EXIT_FAILED;
}

// The arguments as the user typed them, in UTF-16 (the name may hold any character).
std::vector<std::wstring> WideArguments(int argc, char** argv) {
  std::vector<std::wstring> out;
  int count = 0;
  std::unique_ptr<LPWSTR, ArgvFree> wide(CommandLineToArgvW(GetCommandLineW(), &count));
  // The caller picks a word by its index in argv, so the wide split is used only when it has the
  // same number of words. Otherwise argv itself is converted below.
  if (wide && count == argc) {
    for (int i = 0; i < count; ++i) out.emplace_back(wide.get()[i]);
    return out;
  }
  for (int i = 0; i < argc; ++i) {
    // A length of -1 makes the count include the terminating null, which is cut off again below.
    // If the conversion fails, the one null held here is cut off too, and the empty string keeps
    // later arguments at their index.
    const int n = MultiByteToWideChar(CP_ACP, 0, argv[i], -1, nullptr, 0);
    std::wstring text(n > 0 ? static_cast<size_t>(n) : 1, L'\0');
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, argv[i], -1, &text[0], n);
    text.resize(text.size() - 1);
    out.push_back(text);
  }
  return out;
}

// Returns the reason for refusing the name, or null when the name will do.
const char* CheckName(const std::wstring& name) {
  if (name.empty()) return "the camera name is empty";
  // Length is counted in UTF-16 units, so a character outside the basic plane counts as two. The
  // 128 in the message is written out and has to change together with KR_CAMERA_NAME_MAX.
  if (name.size() > KR_CAMERA_NAME_MAX) return "the camera name is longer than 128 characters";
  for (wchar_t c : name)
    if (c < 0x20 || c == 0x7F) return "the camera name holds a control character";
  return nullptr;
}

std::string Quoted(const std::wstring& name) { return "\"" + Narrow(name) + "\""; }

// The code as the user types it back: the character, or its hexadecimal form.
std::string CodeArgument(WORD code) {
  char text[8];
  // Space and the control characters take the hexadecimal form, since they could not be typed back
  // as a plain argument: 0x31 prints as 1, 0x20 as 0x0020. The longest form is six characters and
  // a null, which fits in text.
  if (code > 0x20 && code < 0x7F) {
    snprintf(text, sizeof(text), "%c", static_cast<char>(code));
  } else {
    snprintf(text, sizeof(text), "0x%04X", code);
  }
  return text;
}

// Whether a writer holds the channel's bridge now.
const char* WriterState(WORD code) {
  CSharedMemory probe;
  const HRESULT hr = probe.OpenExisting(BridgeName(code).c_str());
  if (hr == E_ACCESSDENIED) return "live";  // a writer that admits one reader, and has it
  if (FAILED(hr)) return "none";
  const bool live = probe.IsOwnerPresent();
  probe.Close();
  // "gone" means that the shared memory still opens but its owner is no longer present; "none"
  // means that it could not be opened.
  return live ? "live" : "gone";
}

// Tests only that the source's InprocServer32 key can be opened, not that the module it names
// exists or loads. The GUID text takes 39 characters with its null, so 40 is enough.
bool SourceRegistered() {
  wchar_t clsid[40] = {};
  StringFromGUID2(CLSID_VCameraSource, clsid, 40);
  const std::wstring path = std::wstring(L"CLSID\\") + clsid + L"\\InprocServer32";
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Serialises the check and the write of entries between bridgectl processes.
class EntriesLock {
 public:
  HRESULT Take() {
    m_mutex.reset(CreateMutexW(nullptr, FALSE, L"Global\\KestruneBridgeCameraEntries"));
    // A Global name is shared by all sessions on the machine, a Local one only by processes in the
    // same session, so the fallback covers less.
    if (!m_mutex) m_mutex.reset(CreateMutexW(nullptr, FALSE, L"Local\\KestruneBridgeCameraEntries"));
    if (!m_mutex) return HRESULT_FROM_WIN32(GetLastError());
    const DWORD wait = WaitForSingleObject(m_mutex.get(), 10000);
    // An abandoned mutex means that its last holder ended without releasing it. This thread owns
    // it all the same, so the wait counts as a success.
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
      // Dropping the handle keeps the destructor from releasing a mutex that this thread never
      // got.
      m_mutex.reset();
      return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    }
    return S_OK;
  }
  ~EntriesLock() {
    // Runs before m_mutex closes the handle, and must run on the thread that called Take, because
    // a mutex belongs to a thread.
    if (m_mutex) ReleaseMutex(m_mutex.get());
  }

 private:
  kb::UniqueHandle m_mutex;
};

HRESULT CreateMapper(ComPtr<IFilterMapper2>* mapper) {
  return CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                          reinterpret_cast<void**>(mapper->GetAddressOf()));
}

int Add(WORD code, const std::wstring& name) {
  // Declared first so that it is destroyed last: the mapper pointer has to be released while COM
  // is still initialised. Remove relies on the same order.
  kb::ComApartment com;
  if (FAILED(com.Result())) return Fail("cannot initialise COM", com.Result());
  if (!SourceRegistered()) {
    fprintf(stderr, "bridgectl: the camera source is not registered: run bridgectl register first\n");
    return EXIT_FAILED;
  }
  EntriesLock lock;
  HRESULT hr = lock.Take();
  if (FAILED(hr)) return Fail("cannot take the camera entries lock", hr);
  std::vector<CameraEntry> ours;
  std::vector<std::wstring> others;
  if (FAILED(hr = kb::module::ListCameraEntries(&ours, &others))) return Fail("cannot list the cameras", hr);
  for (const CameraEntry& e : ours) {
    // An entry without a valid channel cannot clash by code, but its name still joins the list
    // compared below.
    if (e.hasChannel && e.channel == code) {
      fprintf(stderr, "bridgectl: channel %s has a camera already: %s (bridgectl camera remove %s takes it away)\n",
              DescribeCode(code).c_str(), Quoted(e.name).c_str(), CodeArgument(code).c_str());
      return EXIT_FAILED;
    }
    others.push_back(e.name);
  }
  for (const std::wstring& other : others) {
    // Names that differ only in case count as the same, so "studio" is refused when "Studio"
    // exists. The list covers this tool's own entries as well as the other cameras.
    if (CompareStringOrdinal(other.c_str(), -1, name.c_str(), -1, TRUE) == CSTR_EQUAL) {
      fprintf(stderr, "bridgectl: a camera named %s exists already: choose another name\n", Quoted(other).c_str());
      return EXIT_FAILED;
    }
  }
  ComPtr<IFilterMapper2> mapper;
  if (FAILED(hr = CreateMapper(&mapper))) return Fail("cannot create the filter mapper", hr);
  if (FAILED(hr = kb::module::AddCameraEntry(mapper.Get(), code, name)))
    return Fail("cannot write the camera entry (nothing was added)", hr);
  printf("added camera %s on channel %s\n", Quoted(name).c_str(), DescribeCode(code).c_str());
  return EXIT_OK;
}

// Goes through all entries instead of stopping at the first match, so several entries on one
// channel are all removed. A failure partway returns at once, and those already removed stay
// removed.
int Remove(WORD code) {
  kb::ComApartment com;
  if (FAILED(com.Result())) return Fail("cannot initialise COM", com.Result());
  EntriesLock lock;
  HRESULT hr = lock.Take();
  if (FAILED(hr)) return Fail("cannot take the camera entries lock", hr);
  std::vector<CameraEntry> ours;
  if (FAILED(hr = kb::module::ListCameraEntries(&ours, nullptr))) return Fail("cannot list the cameras", hr);
  ComPtr<IFilterMapper2> mapper;
  int removed = 0;
  for (const CameraEntry& e : ours) {
    if (!e.hasChannel || e.channel != code) continue;
    // The mapper is created at the first match and then reused, so a channel without a camera is
    // reported without creating it.
    if (!mapper && FAILED(hr = CreateMapper(&mapper))) return Fail("cannot create the filter mapper", hr);
    if (FAILED(hr = kb::module::RemoveCameraEntry(mapper.Get(), e.instance)))
      return Fail("cannot remove the camera " + Quoted(e.name), hr);
    printf("removed camera %s from channel %s\n", Quoted(e.name).c_str(), DescribeCode(code).c_str());
    ++removed;
  }
  if (removed == 0) {
    fprintf(stderr, "bridgectl: channel %s has no camera\n", DescribeCode(code).c_str());
    return EXIT_FAILED;
  }
  return EXIT_OK;
}

int List() {
  kb::ComApartment com;
  if (FAILED(com.Result())) return Fail("cannot initialise COM", com.Result());
  std::vector<CameraEntry> ours;
  const HRESULT hr = kb::module::ListCameraEntries(&ours, nullptr);
  if (FAILED(hr)) return Fail("cannot list the cameras", hr);
  // Having no cameras is a normal answer and exits with EXIT_OK, whereas Remove treats finding
  // none as a failure.
  if (ours.empty()) {
    printf("no cameras (bridgectl camera add [code] [name] adds one)\n");
    return EXIT_OK;
  }
  printf("%-16s %-7s %s\n", "channel", "writer", "name");
  for (const CameraEntry& e : ours) {
    if (e.hasChannel) {
      printf("%-16s %-7s %s\n", DescribeCode(e.channel).c_str(), WriterState(e.channel), Quoted(e.name).c_str());
    } else {
      // Remove matches by channel and so cannot reach such an entry; the line therefore shows its
      // instance and points to unregister.
      printf("%-16s %-7s %s (entry %s has no valid channel: bridgectl unregister removes it)\n", "broken", "-",
             Quoted(e.name).c_str(), Quoted(e.instance).c_str());
    }
  }
  return EXIT_OK;
}

}  // namespace

int RunCamera(const CommandLine& line, int argc, char** argv) {
  switch (line.cameraAction) {
    case CameraAction::List:
      return List();
    case CameraAction::Remove:
      return Remove(line.code);
    case CameraAction::Add:
      break;
  }
  std::wstring name = kb::module::DefaultCameraName(line.code);
  // Index 0 means that no name was typed, so the default stays. WideArguments returns argc words
  // either way, so an index below argc is in range.
  if (line.cameraNameArgument > 0 && line.cameraNameArgument < argc) {
    name = WideArguments(argc, argv)[static_cast<size_t>(line.cameraNameArgument)];
    // A name typed as an empty argument gets through the parser and is refused here, before COM or
    // the lock is touched. The default name does not pass through CheckName.
    if (const char* bad = CheckName(name)) return Usage(bad);
  }
  return Add(line.code, name);
}

}  // namespace bridgectl
