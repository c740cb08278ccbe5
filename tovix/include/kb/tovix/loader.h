// Finding FlipHorizontalYUY2Ex: in Kestrune_Tovix64.dll beside our module, else built in.
#pragma once
#include <cstdint>
#ifdef _WIN32
#include <string>
#endif

#ifdef _WIN32
#define KB_TOVIX_CALL __cdecl
#else
#define KB_TOVIX_CALL
#endif

// Kestrune_Tovix64.dll exports, by name and undecorated:
//
//   extern "C" int __cdecl FlipHorizontalYUY2Ex(const unsigned char* src, unsigned char* dst,
//                                               int width, int height);
//
// It mirrors a YUY2 image of width x height pixels, rows of 2 x width bytes, into a destination of
// the same layout that does not overlap the source, exactly as kb::tovix::MirrorYUY2 describes,
// and returns that routine's result (0 done, -1 refused). Callers may ignore the result.
extern "C" {
typedef int(KB_TOVIX_CALL* FlipHorizontalYUY2ExFn)(const unsigned char* src, unsigned char* dst, int width, int height);
}

namespace kb::tovix {

inline constexpr const char TOVIX_FLIP_EXPORT_NAME[] = "FlipHorizontalYUY2Ex";
inline constexpr const wchar_t TOVIX_LIBRARY_FILE_NAME[] = L"Kestrune_Tovix64.dll";

// The built-in routine, with the export's shape.
int KB_TOVIX_CALL BuiltInFlip(const unsigned char* src, unsigned char* dst, int width, int height);

// The routine every YUY2 output frame goes through: the export of Kestrune_Tovix64.dll when that
// file sits in the folder of the module holding this code (Windows), else BuiltInFlip. Looked up
// once, at the first call from any thread; a library found then stays loaded for the life of the
// process because its function pointer is kept.
FlipHorizontalYUY2ExFn ResolvedFlip();

// Whether ResolvedFlip came from the library.
bool FlipFromLibrary();

#ifdef _WIN32
// Ownership of one loaded Kestrune_Tovix64.dll and its export.
class FlipLibrary {
 public:
  FlipLibrary() = default;
  FlipLibrary(FlipLibrary&& other) noexcept;
  FlipLibrary& operator=(FlipLibrary&& other) noexcept;
  FlipLibrary(const FlipLibrary&) = delete;
  FlipLibrary& operator=(const FlipLibrary&) = delete;
  ~FlipLibrary();

  // Loads <folder>\Kestrune_Tovix64.dll by its full path. Empty when the folder is empty, the
  // file is missing or cannot be loaded, or it lacks the export.
  static FlipLibrary LoadFrom(const std::wstring& folder);

  explicit operator bool() const { return m_function != nullptr; }
  FlipHorizontalYUY2ExFn function() const { return m_function; }

  // Gives up ownership: the library stays loaded for good and function() stays valid.
  void Detach();

 private:
  void* m_module = nullptr;  // HMODULE
  FlipHorizontalYUY2ExFn m_function = nullptr;
};

// The folder, without a trailing separator, of the module whose image contains `address`;
// empty when it cannot be found.
std::wstring ModuleFolder(const void* address);
#endif

}  // namespace kb::tovix
