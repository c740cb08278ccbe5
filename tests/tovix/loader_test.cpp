// Finding FlipHorizontalYUY2Ex under Wine. Built twice: beside Kestrune_Tovix64.dll
// (KB_EXPECT_LIBRARY 1), where the export must be used, and alone (0), where the built-in routine
// must take over.
#include "kb/tovix/loader.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kb/tovix/mirror.h"

using namespace kb::tovix;

namespace {

using Bytes = std::vector<uint8_t>;

// The result has no trailing separator, so callers add one before a file name.
std::wstring ExeFolder() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring s(path, n);
  return s.substr(0, s.find_last_of(L"\\/"));
}

// Compares text only and never touches the disk, so the last part of the path may be a made-up
// name. Case is ignored because Windows may report the same folder in different case.
bool SameFolder(const std::wstring& file, const std::wstring& folder) {
  const std::wstring own = file.substr(0, file.find_last_of(L"\\/"));
  return CompareStringOrdinal(own.c_str(), -1, folder.c_str(), -1, TRUE) == CSTR_EQUAL;
}

// The resolved routine mirrors like the built-in one, whichever it is.
void ExpectMirrors(FlipHorizontalYUY2ExFn flip) {
  // The fixed seed gives the same 120 bytes (20 by 3 pixels, two bytes each) on every run, so a
  // failure can be repeated.
  std::mt19937 rng(1);
  Bytes src(20 * 3 * 2);
  for (auto& b : src) b = static_cast<uint8_t>(rng());
  Bytes want(src.size()), got(src.size(), 0xEE);
  // A failed ASSERT leaves only this helper, not the test that called it, and it requires the
  // helper to return void.
  ASSERT_EQ(MirrorYUY2(src.data(), want.data(), 20, 3), 0);
  flip(src.data(), got.data(), 20, 3);
  EXPECT_EQ(got, want);
}

// The address of a function in this program identifies the program's own module. The added "\\x"
// gives SameFolder a last part to cut off, leaving the folder under test.
TEST(FlipLoader, ModuleFolderIsTheProgramsFolder) {
  EXPECT_TRUE(SameFolder(ModuleFolder(reinterpret_cast<const void*>(&ExeFolder)) + L"\\x", ExeFolder()));
}

#if KB_EXPECT_LIBRARY

std::wstring FileNameOfModuleAt(const void* address) {
  HMODULE module = nullptr;
  // FROM_ADDRESS makes the second argument an address inside a module rather than a name.
  // UNCHANGED_REFCOUNT takes no reference, so the handle must not be freed here.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(address), &module)) {
    return L"";
  }
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
  return std::wstring(path, n);
}

bool EndsWithLibraryName(const std::wstring& file) {
  // With no separator find_last_of gives npos, and npos + 1 wraps to 0, so a bare file name is
  // compared whole. The empty string from a failed module lookup simply does not match.
  const std::wstring name = file.substr(file.find_last_of(L"\\/") + 1);
  return CompareStringOrdinal(name.c_str(), -1, TOVIX_LIBRARY_FILE_NAME, -1, TRUE) == CSTR_EQUAL;
}

// Asks the system which module holds the resolved address, so the test does not rest on
// FlipFromLibrary's word alone.
TEST(FlipLoader, UsesTheLibraryBesideTheModule) {
  ASSERT_TRUE(FlipFromLibrary());
  const FlipHorizontalYUY2ExFn flip = ResolvedFlip();
  ASSERT_NE(flip, &BuiltInFlip);
  const std::wstring owner = FileNameOfModuleAt(reinterpret_cast<const void*>(flip));
  EXPECT_TRUE(EndsWithLibraryName(owner));
  EXPECT_TRUE(SameFolder(owner, ExeFolder()));
  // The export is found by name, and the lookup happens once.
  HMODULE library = GetModuleHandleW(TOVIX_LIBRARY_FILE_NAME);
  // GetModuleHandleW finds only modules already loaded and adds no reference, so this also shows
  // that the library stays loaded after the lookup.
  ASSERT_NE(library, nullptr);
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(library, TOVIX_FLIP_EXPORT_NAME)), reinterpret_cast<void*>(flip));
  EXPECT_EQ(ResolvedFlip(), flip);
  ExpectMirrors(flip);
}

// Moving hands the loaded library over: the source then tests false and the target true, leaving
// one owner.
TEST(FlipLoader, LoadFromOwnsItsReference) {
  FlipLibrary lib = FlipLibrary::LoadFrom(ExeFolder());
  ASSERT_TRUE(lib);
  ExpectMirrors(lib.function());
  FlipLibrary moved = std::move(lib);
  EXPECT_FALSE(lib);
  EXPECT_TRUE(moved);
}

#else

TEST(FlipLoader, FallsBackToTheBuiltInRoutine) {
  // A stray copy of the library beside the program would make the checks below fail for a reason
  // unrelated to the fallback, so the test stops here.
  ASSERT_EQ(GetFileAttributesW((ExeFolder() + L"\\" + TOVIX_LIBRARY_FILE_NAME).c_str()), INVALID_FILE_ATTRIBUTES)
      << "this variant must run without the library beside it";
  EXPECT_FALSE(FlipFromLibrary());
  EXPECT_EQ(ResolvedFlip(), &BuiltInFlip);
  EXPECT_EQ(GetModuleHandleW(TOVIX_LIBRARY_FILE_NAME), nullptr) << "nothing found elsewhere on the search path";
  ExpectMirrors(ResolvedFlip());
}

// Covers three ways to fail: an empty folder name, a folder without the file, and a file with the
// right name whose content is no library.
TEST(FlipLoader, DamagedOrMissingFilesGiveNoLibrary) {
  EXPECT_FALSE(FlipLibrary::LoadFrom(L""));
  EXPECT_FALSE(FlipLibrary::LoadFrom(ExeFolder()));
  wchar_t temp[MAX_PATH];
  ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
  // The process id keeps test programs running at the same time out of each other's folder. A
  // leftover folder of the same name makes CreateDirectoryW fail.
  const std::wstring folder = std::wstring(temp) + L"kb_tovix_damaged_" + std::to_wstring(GetCurrentProcessId());
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
  const std::wstring file = folder + L"\\" + TOVIX_LIBRARY_FILE_NAME;
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The text starts with the MZ signature of a Windows executable, but no valid headers follow it.
  const char junk[] = "MZ not really a library";
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(h, junk, sizeof junk, &written, nullptr));
  // The file was opened with no sharing, so it must be closed before the load; otherwise the load
  // would fail on the open handle and not on the content.
  CloseHandle(h);
  EXPECT_FALSE(FlipLibrary::LoadFrom(folder));
  // The file goes first because RemoveDirectoryW removes only an empty folder.
  DeleteFileW(file.c_str());
  RemoveDirectoryW(folder.c_str());
}

#endif

}  // namespace
