/*
 * Picks the routine that mirrors YUY2 frames: the export of a library beside this module if it can
 * be loaded, else the built-in one. The first call to ResolvedFlip or FlipFromLibrary runs
 * Resolve, and later calls read the stored answer. During the search a FlipLibrary owns the
 * module, so a failed lookup unloads it again.
 */
#include "kb/tovix/loader.h"

#include <cstring>
#include <utility>

#include "kb/tovix/mirror.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kb::tovix {

int KB_TOVIX_CALL BuiltInFlip(const unsigned char* src, unsigned char* dst, int width, int height) {
  return MirrorYUY2(src, dst, width, height);
}

#ifdef _WIN32

// The source is left empty, so only one object ever frees the module.
FlipLibrary::FlipLibrary(FlipLibrary&& other) noexcept
    : m_module(std::exchange(other.m_module, nullptr)), m_function(std::exchange(other.m_function, nullptr)) {}

FlipLibrary& FlipLibrary::operator=(FlipLibrary&& other) noexcept {
  if (this != &other) {
    // Takes over the current module and frees it at the end of this block, after the new one is in
    // place.
    FlipLibrary old(std::move(*this));
    m_module = std::exchange(other.m_module, nullptr);
    m_function = std::exchange(other.m_function, nullptr);
  }
  return *this;
}

FlipLibrary::~FlipLibrary() {
  if (m_module != nullptr) FreeLibrary(static_cast<HMODULE>(m_module));
}

// m_function is kept, so the object still tests true while its destructor has nothing to free.
void FlipLibrary::Detach() { m_module = nullptr; }

FlipLibrary FlipLibrary::LoadFrom(const std::wstring& folder) {
  FlipLibrary lib;
  // An empty folder would otherwise give a path at the root of the current drive.
  if (folder.empty()) return lib;
  const std::wstring path = folder + L"\\" + TOVIX_LIBRARY_FILE_NAME;
  // No error box for a damaged file: a host must not stall on a dialog.
  DWORD oldMode = 0;
  // The mode is set for this thread only, so the host's other threads keep theirs.
  const BOOL modeSet = SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &oldMode);
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (modeSet) SetThreadErrorMode(oldMode, nullptr);
  if (module == nullptr) return lib;
  lib.m_module = module;
  const FARPROC proc = GetProcAddress(module, TOVIX_FLIP_EXPORT_NAME);
  if (proc == nullptr) return FlipLibrary();  // `lib` frees the module
  static_assert(sizeof(proc) == sizeof(lib.m_function), "function pointers differ in size");
  std::memcpy(&lib.m_function, &proc, sizeof(proc));
  return lib;
}

std::wstring ModuleFolder(const void* address) {
  HMODULE module = nullptr;
  // The reference count is left unchanged, so the handle needs no FreeLibrary.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(address), &module)) {
    return {};
  }
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    if (path.size() >= 32768) return {};  // longer than any Windows path
    path.resize(path.size() * 2);
  }
  const size_t slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return {};
  // Drops the separator, which LoadFrom adds again: "C:\app\x.dll" gives "C:\app".
  path.resize(slash);
  return path;
}

#endif  // _WIN32

namespace {

struct Resolution {
  FlipHorizontalYUY2ExFn function;
  bool fromLibrary;
};

// Any object of this module's image locates the module.
const char LOADER_ANCHOR = 0;

Resolution Resolve() {
#ifdef _WIN32
  // The address lies in this module, so the folder is right even when the host program is
  // elsewhere.
  FlipLibrary lib = FlipLibrary::LoadFrom(ModuleFolder(&LOADER_ANCHOR));
  if (lib) {
    const FlipHorizontalYUY2ExFn function = lib.function();
    lib.Detach();  // the pointer is cached for the life of the process
    return {function, true};
  }
#else
  (void)LOADER_ANCHOR;
#endif
  return {BuiltInFlip, false};
}

const Resolution& Resolved() {
  static const Resolution resolution = Resolve();  // thread-safe once
  return resolution;
}

}  // namespace

FlipHorizontalYUY2ExFn ResolvedFlip() { return Resolved().function; }

bool FlipFromLibrary() { return Resolved().fromLibrary; }

}  // namespace kb::tovix
