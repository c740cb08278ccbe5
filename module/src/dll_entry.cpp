// The module's exports: entry, class objects, unloading, registration and its removal.
#include <windows.h>
#include <dshow.h>
#include <wrl/client.h>

#include "kb/base/com_apartment.h"
#include "kb/base/com_server.h"
#include "kb/control/filter_ids.h"
#include "kb/module/camera_entries.h"
#include "module_setup.h"

using Microsoft::WRL::ComPtr;

namespace {

constexpr HRESULT HR_NOT_FOUND = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

HRESULT CreateMapper(ComPtr<IFilterMapper2>& mapper) {
  return CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                          reinterpret_cast<void**>(mapper.GetAddressOf()));
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID pv) {
  return DllEntryPoint(hInstance, dwReason, pv);
}

STDAPI DllGetClassObject(REFCLSID rClsID, REFIID riid, void** pv) { return AMovieDllGetClassObject(rClsID, riid, pv); }

STDAPI DllCanUnloadNow() { return AMovieDllCanUnloadNow(); }

STDAPI DllRegisterServer() {
  // COM for the registration calls. A thread already in the multithreaded apartment (a host
  // registering from a worker thread) is usable as it is.
  kb::ComApartment com(COINIT_APARTMENTTHREADED);
  if (!com.Usable()) {
    return com.Result();
  }
  HRESULT hr = AMovieDllRegisterServer2(TRUE);
  if (FAILED(hr)) {
    return hr;
  }
  ComPtr<IFilterMapper2> mapper;
  if (FAILED(hr = CreateMapper(mapper))) {
    return hr;
  }
  const REGFILTER2 rf2 = SourceCaptureRegistration();
  return mapper->RegisterFilter(CLSID_VCameraSource, KR_SOURCE_FILTER_NAME, nullptr, &CLSID_LegacyAmFilterCategory,
                                KR_SOURCE_FILTER_NAME, &rf2);
}

STDAPI DllUnregisterServer() {
  // COM for the registration calls. A thread already in the multithreaded apartment (a host
  // registering from a worker thread) is usable as it is.
  kb::ComApartment com(COINIT_APARTMENTTHREADED);
  if (!com.Usable()) {
    return com.Result();
  }
  HRESULT hr = AMovieDllRegisterServer2(FALSE);
  if (FAILED(hr)) {
    return hr;
  }
  ComPtr<IFilterMapper2> mapper;
  if (FAILED(hr = CreateMapper(mapper))) {
    return hr;
  }
  // The entry under the source's name that registration made; an entry that is not there is
  // already removed.
  hr = mapper->UnregisterFilter(&CLSID_LegacyAmFilterCategory, KR_SOURCE_FILTER_NAME, CLSID_VCameraSource);
  if (hr == HR_NOT_FOUND) hr = S_OK;
  // Every camera entry of the source too: none may be left pointing at a module that is gone.
  const HRESULT cameras = kb::module::RemoveAllCameraEntries(mapper.Get());
  return FAILED(hr) ? hr : cameras;
}
