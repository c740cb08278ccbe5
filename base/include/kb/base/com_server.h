// Class factories over the module's template table, the DLL entry helpers and registration.
#pragma once

#include <windows.h>
#include <dshow.h>

#include "kb/base/filters_and_pins.h"
#include "kb/base/com_object.h"

class CFactoryTemplate {
 public:
  const WCHAR* m_Name;
  const CLSID* m_ClsID;
  LPFNNewCOMObject m_lpfnNew;
  LPFNInitRoutine m_lpfnInit;
  const AMOVIESETUP_FILTER* m_pAMovieSetup_Filter;

  BOOL IsClassID(REFCLSID rclsid) const { return m_ClsID != nullptr && IsEqualCLSID(*m_ClsID, rclsid); }
  CUnknown* CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) const { return m_lpfnNew(pUnk, phr); }
};

// The module defines the table; the class objects, unloading and registration read it.
extern CFactoryTemplate g_Templates[];
extern int g_cTemplates;
// The module handle and platform that DllEntryPoint records at process attach.
extern HINSTANCE g_hInst;
extern DWORD g_amPlatform;

// The class object of one template entry. It counts as a live object of the module.
class CClassFactory : public IClassFactory, public CBaseObject {
 public:
  explicit CClassFactory(const CFactoryTemplate* pTemplate);

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  STDMETHODIMP CreateInstance(LPUNKNOWN pUnkOuter, REFIID riid, void** pv) override;
  STDMETHODIMP LockServer(BOOL fLock) override;

  static BOOL IsLocked();

 private:
  const CFactoryTemplate* const m_pTemplate;
  volatile LONG m_cRef = 0;
  static volatile LONG m_cLocked;
};

// What the module's DllMain calls: records the module handle, runs the templates' init routines.
BOOL WINAPI DllEntryPoint(HINSTANCE hInstance, ULONG ulReason, LPVOID pv);
// The class object lookup and the unload test over g_Templates. This library also defines the
// exports DllGetClassObject and DllCanUnloadNow on them (taken only when the module has none of
// its own); the module's .def names them.
HRESULT AMovieDllGetClassObject(REFCLSID rClsID, REFIID riid, void** pv);
HRESULT AMovieDllCanUnloadNow();

// COM class key CLSID\{clsid} with the description, the server path and the threading model.
STDAPI AMovieSetupRegisterServer(CLSID clsServer, LPCWSTR szDescription, LPCWSTR szFileName,
                                 LPCWSTR szThreadingModel = L"Both",
                                 LPCWSTR szServerType = L"InprocServer32");
// Removes CLSID\{clsid} with all its subkeys; a key that is not there counts as removed.
STDAPI AMovieSetupUnregisterServer(CLSID clsServer);
// Whether the pin and type arrays of a setup record are there for the counts it gives.
bool SetupPinsValid(const AMOVIESETUP_FILTER& setup);
// Registers (or removes) one filter's setup data in the DirectShow filter category.
STDAPI AMovieSetupRegisterFilter2(const AMOVIESETUP_FILTER* const psetupdata, IFilterMapper2* pIFM2,
                                  BOOL bRegister);
// Every template: COM class keys and the filter mapper entries (bRegister TRUE), or their removal.
// The caller has initialised COM.
STDAPI AMovieDllRegisterServer2(BOOL bRegister);
