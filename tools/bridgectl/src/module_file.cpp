/*
 * Loads the module that lies beside the running program, looks up its exports, and turns wide text
 * and HRESULTs into printable UTF-8. Load has to succeed before Export can return anything but
 * null. The destructor unloads the module, so pointers taken from it must not be used after the
 * ModuleFile is gone.
 */
#include "module_file.h"

#include <cstdio>
#include <vector>

namespace bridgectl {

ModuleFile::~ModuleFile() {
  if (m_module != nullptr) FreeLibrary(m_module);
}

HRESULT ModuleFile::Load() {
  std::vector<wchar_t> exe(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
    if (n == 0) return HRESULT_FROM_WIN32(GetLastError());
    // A result equal to the buffer size means the path was cut off, so the buffer is doubled and
    // the call repeated.
    if (n < exe.size()) break;
    if (exe.size() >= 32768) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    exe.resize(exe.size() * 2);
  }
  m_path = exe.data();
  const size_t slash = m_path.find_last_of(L"\\/");
  // Keeps the separator: "C:\a\b.exe" becomes "C:\a\".
  m_path.resize(slash == std::wstring::npos ? 0 : slash + 1);
  m_path += MODULE_FILE_NAME;
  // Its own folder first for what the module loads itself.
  m_module = LoadLibraryExW(m_path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (m_module == nullptr) {
    const DWORD e = GetLastError();
    // HRESULT_FROM_WIN32(0) would be S_OK, so a failed load without an error code is reported as
    // E_FAIL.
    return e == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(e);
  }
  return S_OK;
}

FARPROC ModuleFile::Export(const char* name) const {
  return m_module == nullptr ? nullptr : GetProcAddress(m_module, name);
}

std::string Narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
  return out;
}

std::string DescribeResult(HRESULT hr) {
  char code[16];
  snprintf(code, sizeof(code), "0x%08lX", static_cast<unsigned long>(hr));
  std::string out = code;
  wchar_t* message = nullptr;
  // The system allocates the text, which LocalFree releases below. Inserts are ignored because no
  // arguments are passed for them.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  if (n > 0 && message != nullptr) {
    std::wstring text(message, n);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
    if (!text.empty()) out += " (" + Narrow(text) + ")";
  }
  if (message != nullptr) LocalFree(message);
  return out;
}

}  // namespace bridgectl
