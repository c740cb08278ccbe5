// The module's exports: entry, class objects, unloading, registration and its removal.
#include <windows.h>
#include <dshow.h>

#include "kb/base/dllsetup.h"

namespace {

// COM for the registration calls. A thread already in the multithreaded apartment (a host
// registering from a worker thread) is usable as it is: only our own successful initialisation
// is undone.
class ComScope {
 public:
  ComScope() : m_hr(CoInitialize(nullptr)) {}
  ~ComScope() {
    if (SUCCEEDED(m_hr)) {
      CoUninitialize();
    }
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  HRESULT Result() const { return m_hr == RPC_E_CHANGED_MODE ? S_OK : m_hr; }

 private:
  const HRESULT m_hr;
};

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID pv) {
  return DllEntryPoint(hInstance, dwReason, pv);
}

STDAPI DllGetClassObject(REFCLSID rClsID, REFIID riid, void** pv) { return AMovieDllGetClassObject(rClsID, riid, pv); }

STDAPI DllCanUnloadNow() { return AMovieDllCanUnloadNow(); }

STDAPI DllRegisterServer() {
  ComScope com;
  if (FAILED(com.Result())) {
    return com.Result();
  }
  return AMovieDllRegisterServer2(TRUE);
}

STDAPI DllUnregisterServer() {
  ComScope com;
  if (FAILED(com.Result())) {
    return com.Result();
  }
  return AMovieDllRegisterServer2(FALSE);
}
