/*
 * Writes and removes the registry entries of a COM server and the filter mapper's entry for a
 * filter. A server gets a class key with its description as default value, and below it a server
 * type key with the file name and threading model. Filter setup goes through IFilterMapper2 and
 * removes an old entry first, whether or not a new one follows.
 */
#include <cstdio>
#include <memory>

#include "kb/base/com_server.h"

namespace {

// HRESULT of a registry call's result (which is a Win32 error code, not GetLastError).
HRESULT FromRegistry(LONG rc) { return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(rc)); }

// Closes its key at the end of the scope, so the early returns below need no cleanup. Copying is
// barred because two owners would close one handle twice.
class RegKey {
 public:
  RegKey() = default;
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  ~RegKey() {
    if (m_hKey != nullptr) {
      RegCloseKey(m_hKey);
    }
  }
  // Meant for an empty RegKey: a handle already held would be overwritten without being closed.
  HKEY* Out() { return &m_hKey; }
  HKEY Get() const { return m_hKey; }

 private:
  HKEY m_hKey = nullptr;
};

LONG SetString(HKEY hKey, LPCWSTR valueName, LPCWSTR value) {
  // The registry wants bytes with the terminator included: "Both" is 5 characters with it, so 10
  // bytes.
  const DWORD bytes = static_cast<DWORD>((wcslen(value) + 1) * sizeof(WCHAR));
  return RegSetValueExW(hKey, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), bytes);
}

// "CLSID\{...}" of a class identifier.
bool ClassKeyName(REFCLSID clsid, WCHAR (&name)[48]) {
  WCHAR guid[40];
  // The GUID text is 38 characters plus a terminator, which fits 40. With the 6 characters of the
  // prefix the name needs 45, which fits 48.
  if (StringFromGUID2(clsid, guid, 40) == 0) {
    return false;
  }
  swprintf(name, 48, L"CLSID\\%ls", guid);
  return true;
}

}  // namespace

// A null array is accepted just where its count is 0, both for the pins and for the media types of
// each pin.
bool SetupPinsValid(const AMOVIESETUP_FILTER& setup) {
  if (setup.nPins > 0 && setup.lpPin == nullptr) {
    return false;
  }
  for (UINT p = 0; p < setup.nPins; ++p) {
    const AMOVIESETUP_PIN& pin = setup.lpPin[p];
    if (pin.nMediaTypes > 0 && pin.lpMediaType == nullptr) {
      return false;
    }
  }
  return true;
}

STDAPI AMovieSetupRegisterServer(CLSID clsServer, LPCWSTR szDescription, LPCWSTR szFileName,
                                 LPCWSTR szThreadingModel, LPCWSTR szServerType) {
  CheckPointer(szDescription, E_POINTER);
  CheckPointer(szFileName, E_POINTER);
  CheckPointer(szThreadingModel, E_POINTER);
  CheckPointer(szServerType, E_POINTER);
  WCHAR keyName[48];
  if (!ClassKeyName(clsServer, keyName)) {
    return E_UNEXPECTED;
  }
  RegKey classKey;
  LONG rc = RegCreateKeyExW(HKEY_CLASSES_ROOT, keyName, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                            classKey.Out(), nullptr);
  if (rc == ERROR_SUCCESS) {
    rc = SetString(classKey.Get(), nullptr, szDescription);
  }
  if (rc != ERROR_SUCCESS) {
    return FromRegistry(rc);
  }
  RegKey serverKey;
  rc = RegCreateKeyExW(classKey.Get(), szServerType, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                       serverKey.Out(), nullptr);
  if (rc == ERROR_SUCCESS) {
    rc = SetString(serverKey.Get(), nullptr, szFileName);
  }
  if (rc == ERROR_SUCCESS) {
    rc = SetString(serverKey.Get(), L"ThreadingModel", szThreadingModel);
  }
  return FromRegistry(rc);
}

STDAPI AMovieSetupUnregisterServer(CLSID clsServer) {
  WCHAR keyName[48];
  if (!ClassKeyName(clsServer, keyName)) {
    return E_UNEXPECTED;
  }
  // Deletes the class key together with its subkeys. A key that is not there counts as removed, so
  // unregistering twice succeeds.
  const LONG rc = RegDeleteTreeW(HKEY_CLASSES_ROOT, keyName);
  if (rc == ERROR_FILE_NOT_FOUND) {
    return S_OK;
  }
  return FromRegistry(rc);
}

STDAPI AMovieSetupRegisterFilter2(const AMOVIESETUP_FILTER* const psetupdata, IFilterMapper2* pIFM2,
                                  BOOL bRegister) {
  CheckPointer(psetupdata, E_POINTER);
  CheckPointer(psetupdata->clsID, E_POINTER);
  CheckPointer(pIFM2, E_POINTER);
  if (!SetupPinsValid(*psetupdata)) {
    return E_INVALIDARG;
  }
  // An entry left by an earlier registration goes first; none there is no failure.
  HRESULT hr = pIFM2->UnregisterFilter(&CLSID_LegacyAmFilterCategory, nullptr, *psetupdata->clsID);
  if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
    hr = S_OK;
  }
  // For unregistering, the removal above is the whole job.
  if (!bRegister) {
    return hr;
  }
  REGFILTER2 rf2 = {};
  // Version 1 selects the cPins and rgPins members of the structure.
  rf2.dwVersion = 1;
  rf2.dwMerit = psetupdata->dwMerit;
  rf2.cPins = psetupdata->nPins;
  rf2.rgPins = psetupdata->lpPin;
  hr = pIFM2->RegisterFilter(*psetupdata->clsID, psetupdata->strName, nullptr, &CLSID_LegacyAmFilterCategory,
                             nullptr, &rf2);
  if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
    hr = S_OK;
  }
  return hr;
}
