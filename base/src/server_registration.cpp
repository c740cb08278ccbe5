/*
 * Registers or removes the COM classes and filters listed in g_Templates. Registration writes the
 * class entries first and the filter data second; removal goes the other way round. Filter data
 * goes through IFilterMapper2, or through the older IFilterMapper when the newer one cannot be
 * created. The first failure ends the run, and the steps already done are not rolled back.
 */
#include <memory>
#include <new>

#include "kb/base/com_server.h"

namespace {

constexpr HRESULT HR_NOT_FOUND = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

HRESULT LastError() {
  const DWORD e = GetLastError();
  // HRESULT_FROM_WIN32 turns ERROR_SUCCESS into S_OK, which would make a failed call look
  // successful.
  return e == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(e);
}

// The module's full path, however long.
HRESULT ModulePath(std::unique_ptr<WCHAR[]>& path) {
  if (g_hInst == nullptr) {
    // DllEntryPoint never ran: the null handle would name the host's executable as our server.
    return E_UNEXPECTED;
  }
  for (DWORD size = MAX_PATH; size <= 32768; size *= 2) {
    path.reset(new (std::nothrow) WCHAR[size]);
    if (!path) {
      return E_OUTOFMEMORY;
    }
    // Cleared so that LastError cannot pick up a stale code from an earlier call.
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetModuleFileNameW(g_hInst, path.get(), size);
    if (n == 0) {
      return LastError();
    }
    // A path that does not fit is cut and the count equals the buffer size, so only a smaller
    // count proves it whole. Otherwise the next round doubles the buffer, from 260 to 520
    // characters and so on.
    if (n < size) {
      return S_OK;
    }
  }
  return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
}

template <class T>
struct ComRelease {
  void operator()(T* p) const { p->Release(); }
};

// The old mapper, for a system without IFilterMapper2: the same data, one call per part.
HRESULT RegisterWithMapper1(IFilterMapper* pFM, const AMOVIESETUP_FILTER* pSetup, BOOL bRegister) {
  // Checked before anything is removed, so an invalid record leaves the existing registration
  // untouched.
  if (!SetupPinsValid(*pSetup)) {
    return E_INVALIDARG;
  }
  // Registration also starts by removing the old entry, so pins from an earlier setup do not
  // linger. A filter that was not registered is no error.
  HRESULT hr = pFM->UnregisterFilter(*pSetup->clsID);
  if (hr == HR_NOT_FOUND) {
    hr = S_OK;
  }
  if (!bRegister) {
    return hr;
  }
  hr = pFM->RegisterFilter(*pSetup->clsID, pSetup->strName, pSetup->dwMerit);
  for (UINT p = 0; SUCCEEDED(hr) && p < pSetup->nPins; ++p) {
    const AMOVIESETUP_PIN& pin = pSetup->lpPin[p];
    hr = pFM->RegisterPin(*pSetup->clsID, pin.strName, pin.bRendered, pin.bOutput, pin.bZero, pin.bMany,
                          pin.clsConnectsToFilter != nullptr ? *pin.clsConnectsToFilter : CLSID_NULL,
                          pin.strConnectsToPin);
    // Types are filed under the pin's name, so the pin must be registered before them.
    for (UINT t = 0; SUCCEEDED(hr) && t < pin.nMediaTypes; ++t) {
      const AMOVIESETUP_MEDIATYPE& type = pin.lpMediaType[t];
      hr = pFM->RegisterPinType(*pSetup->clsID, pin.strName,
                                type.clsMajorType != nullptr ? *type.clsMajorType : GUID_NULL,
                                type.clsMinorType != nullptr ? *type.clsMinorType : GUID_NULL);
    }
  }
  return hr == HR_NOT_FOUND ? S_OK : hr;
}

// Every template's setup record with the filter mapper.
HRESULT RegisterAllFilters(BOOL bRegister) {
  IFilterMapper2* pRaw2 = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                reinterpret_cast<void**>(&pRaw2));
  std::unique_ptr<IFilterMapper2, ComRelease<IFilterMapper2>> pFM2(SUCCEEDED(hr) ? pRaw2 : nullptr);
  std::unique_ptr<IFilterMapper, ComRelease<IFilterMapper>> pFM1;
  if (!pFM2) {
    IFilterMapper* pRaw1 = nullptr;
    hr = CoCreateInstance(CLSID_FilterMapper, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper,
                          reinterpret_cast<void**>(&pRaw1));
    if (FAILED(hr)) {
      return hr;
    }
    pFM1.reset(pRaw1);
  }
  for (int i = 0; i < g_cTemplates; ++i) {
    const AMOVIESETUP_FILTER* pSetup = g_Templates[i].m_pAMovieSetup_Filter;
    // A template without setup data has nothing to tell the mapper and is skipped, not treated as
    // a failure.
    if (pSetup == nullptr || pSetup->clsID == nullptr) {
      continue;
    }
    hr = pFM2 ? AMovieSetupRegisterFilter2(pSetup, pFM2.get(), bRegister)
              : RegisterWithMapper1(pFM1.get(), pSetup, bRegister);
    if (FAILED(hr)) {
      return hr;
    }
  }
  return S_OK;
}

}  // namespace

STDAPI AMovieDllRegisterServer2(BOOL bRegister) {
  std::unique_ptr<WCHAR[]> path;
  HRESULT hr = ModulePath(path);
  if (FAILED(hr)) {
    return hr;
  }
  if (bRegister) {
    for (int i = 0; i < g_cTemplates; ++i) {
      const CFactoryTemplate& t = g_Templates[i];
      if (t.m_ClsID == nullptr || t.m_Name == nullptr) {
        continue;
      }
      hr = AMovieSetupRegisterServer(*t.m_ClsID, t.m_Name, path.get(), L"Both", L"InprocServer32");
      if (FAILED(hr)) {
        return hr;
      }
    }
  }
  hr = RegisterAllFilters(bRegister);
  // Registration is complete here. When removing, a mapper failure returns before any class entry
  // is deleted.
  if (FAILED(hr) || bRegister) {
    return hr;
  }
  for (int i = 0; i < g_cTemplates; ++i) {
    if (g_Templates[i].m_ClsID == nullptr) {
      continue;
    }
    hr = AMovieSetupUnregisterServer(*g_Templates[i].m_ClsID);
    if (FAILED(hr)) {
      return hr;
    }
  }
  return S_OK;
}
