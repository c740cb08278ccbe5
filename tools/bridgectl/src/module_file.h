// The module file beside this program, loaded for the time of one command.
#pragma once

#include <windows.h>

#include <string>

namespace bridgectl {

inline constexpr wchar_t MODULE_FILE_NAME[] = L"Kestrune_Bridge_Video_x64.ax";

using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);

class ModuleFile {
 public:
  ModuleFile() = default;
  ~ModuleFile();
  ModuleFile(const ModuleFile&) = delete;
  ModuleFile& operator=(const ModuleFile&) = delete;

  // Loads the module from this program's folder; on failure the HRESULT of the load error.
  HRESULT Load();
  // An export of the loaded module; null when it has none.
  FARPROC Export(const char* name) const;
  // The module's DllGetClassObject; null when it has none.
  GetClassObjectFn ClassObjectEntry() const {
    return reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void*>(Export("DllGetClassObject")));
  }
  const std::wstring& Path() const { return m_path; }

 private:
  HMODULE m_module = nullptr;
  std::wstring m_path;
};

// A short text for an HRESULT: "0x80070002 (The system cannot find the file specified.)".
std::string DescribeResult(HRESULT hr);
std::string Narrow(const std::wstring& text);

}  // namespace bridgectl
