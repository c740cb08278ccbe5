/*
 * Starts and stops a module whose COM classes are listed in g_Templates, and makes their
 * factories. Attach records the module handle and platform, then runs the templates' init routines
 * with TRUE; detach runs them with FALSE. A class request searches the same table and gets a new
 * factory for the first match, while the unload check combines factory locks with the live object
 * count.
 */
#include <new>

#include "kb/base/com_server.h"

HINSTANCE g_hInst = nullptr;
DWORD g_amPlatform = 0;

BOOL WINAPI DllEntryPoint(HINSTANCE hInstance, ULONG ulReason, LPVOID pv) {
  (void)pv;
  switch (ulReason) {
    case DLL_PROCESS_ATTACH: {
      // Thread notifications are switched off because the switch below does nothing with them.
      DisableThreadLibraryCalls(hInstance);
      g_hInst = hInstance;
      OSVERSIONINFOW version = {};
      version.dwOSVersionInfoSize = sizeof(version);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
      if (GetVersionExW(&version)) {
        g_amPlatform = version.dwPlatformId;
      }
#pragma GCC diagnostic pop
      for (int i = 0; i < g_cTemplates; ++i) {
        if (g_Templates[i].m_lpfnInit != nullptr) {
          g_Templates[i].m_lpfnInit(TRUE, g_Templates[i].m_ClsID);
        }
      }
      break;
    }
    case DLL_PROCESS_DETACH:
      for (int i = 0; i < g_cTemplates; ++i) {
        if (g_Templates[i].m_lpfnInit != nullptr) {
          g_Templates[i].m_lpfnInit(FALSE, g_Templates[i].m_ClsID);
        }
      }
      break;
    default:
      break;
  }
  return TRUE;
}

HRESULT AMovieDllGetClassObject(REFCLSID rClsID, REFIID riid, void** pv) {
  CheckPointer(pv, E_POINTER);
  *pv = nullptr;
  if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) {
    return E_NOINTERFACE;
  }
  for (int i = 0; i < g_cTemplates; ++i) {
    const CFactoryTemplate* pT = &g_Templates[i];
    if (!pT->IsClassID(rClsID)) {
      continue;
    }
    CClassFactory* pFactory = new (std::nothrow) CClassFactory(pT);
    if (pFactory == nullptr) {
      return E_OUTOFMEMORY;
    }
    // This is the caller's reference, handed over with the pointer.
    pFactory->AddRef();
    *pv = static_cast<IClassFactory*>(pFactory);
    return S_OK;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT AMovieDllCanUnloadNow() {
  return (CClassFactory::IsLocked() || CBaseObject::ObjectsActive() != 0) ? S_FALSE : S_OK;
}
