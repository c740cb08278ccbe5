// What a host sees of a registered server: the COM class keys, the entries of a filter category
// (through the system device enumerator) and the merit written in their filter data.
#pragma once

#include <windows.h>
#include <dshow.h>
#include <wrl/client.h>

#include <string>
#include <vector>

namespace modtest {

using Microsoft::WRL::ComPtr;

inline std::wstring Guid(REFGUID g) {
  wchar_t s[40] = {};
  StringFromGUID2(g, s, 40);
  return s;
}

inline std::wstring ClassKey(REFCLSID clsid) { return L"CLSID\\" + Guid(clsid); }

// A string value (null name: the default value) of HKCR\<path>; false when key or value is absent.
inline bool ReadString(const std::wstring& path, const wchar_t* name, std::wstring* out) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  wchar_t buf[1024] = {};
  DWORD type = 0, size = sizeof(buf) - sizeof(wchar_t);
  const LONG rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return false;
  *out = buf;
  return true;
}

inline bool KeyExists(const std::wstring& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

struct CategoryEntry {
  CLSID clsid = {};
  std::wstring name;
  std::vector<BYTE> filterData;  // empty when the entry has none
  ComPtr<IMoniker> moniker;
  // The merit in the filter data (its second DWORD); 0 without data.
  DWORD Merit() const {
    DWORD merit = 0;
    if (filterData.size() >= 8) memcpy(&merit, filterData.data() + 4, 4);
    return merit;
  }
};

inline std::vector<CategoryEntry> ListCategory(REFCLSID category) {
  std::vector<CategoryEntry> out;
  ComPtr<ICreateDevEnum> devEnum;
  if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                              reinterpret_cast<void**>(devEnum.GetAddressOf()))))
    return out;
  ComPtr<IEnumMoniker> monikers;
  if (devEnum->CreateClassEnumerator(category, &monikers, 0) != S_OK) return out;
  ComPtr<IMoniker> m;
  while (monikers->Next(1, m.ReleaseAndGetAddressOf(), nullptr) == S_OK) {
    ComPtr<IPropertyBag> bag;
    if (FAILED(m->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(bag.GetAddressOf()))))
      continue;
    CategoryEntry e;
    e.moniker = m;
    VARIANT v;
    VariantInit(&v);
    if (SUCCEEDED(bag->Read(L"CLSID", &v, nullptr)) && v.vt == VT_BSTR) CLSIDFromString(v.bstrVal, &e.clsid);
    VariantClear(&v);
    if (SUCCEEDED(bag->Read(L"FriendlyName", &v, nullptr)) && v.vt == VT_BSTR) e.name = v.bstrVal;
    VariantClear(&v);
    if (SUCCEEDED(bag->Read(L"FilterData", &v, nullptr)) && v.vt == (VT_ARRAY | VT_UI1)) {
      void* data = nullptr;
      const LONG bytes = static_cast<LONG>(v.parray->rgsabound[0].cElements);
      if (SUCCEEDED(SafeArrayAccessData(v.parray, &data))) {
        e.filterData.assign(static_cast<BYTE*>(data), static_cast<BYTE*>(data) + bytes);
        SafeArrayUnaccessData(v.parray);
      }
    }
    VariantClear(&v);
    out.push_back(e);
  }
  return out;
}

inline std::vector<CategoryEntry> EntriesOf(const std::vector<CategoryEntry>& list, REFCLSID clsid) {
  std::vector<CategoryEntry> out;
  for (auto& e : list)
    if (IsEqualCLSID(e.clsid, clsid)) out.push_back(e);
  return out;
}

// The folder of this executable, with a trailing separator.
inline std::wstring ExeDir() {
  wchar_t exe[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring dir(exe);
  dir.resize(dir.find_last_of(L"\\/") + 1);
  return dir;
}

inline constexpr wchar_t MODULE_FILE_NAME[] = L"Kestrune_Bridge_Video_x64.ax";

// Runs a command line to its end; its exit code, or 0xFFFFFFFF when it did not start or end.
inline DWORD RunProcess(std::wstring cmd, DWORD timeoutMs = 60000) {
  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 0xFFFFFFFF;
  DWORD code = 0xFFFFFFFF;
  if (WaitForSingleObject(pi.hProcess, timeoutMs) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
  else TerminateProcess(pi.hProcess, 0xFFFFFFFF);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code;
}

}  // namespace modtest
