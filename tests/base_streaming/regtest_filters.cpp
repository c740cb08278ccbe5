// A small COM server of test filters on our class factory, entry and registration.
#include <windows.h>
#include <dshow.h>

#include "kb/base/com_server.h"
#include "regtest_ids.h"
#include "test_source.h"

namespace {

// Describes three filter classes to the class factory and forwards the DLL's entry points to the
// shared code. g_Templates ties a name, class id and creation function to an optional setup
// record, and AMovieDllRegisterServer2 works from that table. The setup records refer to pins and
// media types by address, so all of them have static storage. CreateSource serves all three
// entries, which differ in their setup record: one pin, no pins, or no record.
const AMOVIESETUP_MEDIATYPE kOutputTypes[] = {
    {&MEDIATYPE_Video, &MEDIASUBTYPE_YUY2},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_RGB32},
};

// The 2 must equal the number of entries in kOutputTypes.
const AMOVIESETUP_PIN kSourcePins[] = {
    {const_cast<LPWSTR>(L"Output"), FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr, 2, kOutputTypes},
};

const AMOVIESETUP_FILTER kSourceSetup = {&CLSID_KbRegTestSource, kRegTestSourceName, MERIT_DO_NOT_USE, 1,
                                         kSourcePins};
const AMOVIESETUP_FILTER kPinlessSetup = {&CLSID_KbRegTestPinless, kRegTestPinlessName, MERIT_DO_NOT_USE, 0,
                                          nullptr};

CUnknown* WINAPI CreateSource(LPUNKNOWN pUnk, HRESULT* phr) {
  CUnknown* p = new (std::nothrow) CTestPushSource(pUnk, phr, {}, nullptr, CLSID_KbRegTestSource);
  if (p == nullptr) {
    *phr = E_OUTOFMEMORY;
  }
  return p;
}

}  // namespace

CFactoryTemplate g_Templates[] = {
    {kRegTestSourceName, &CLSID_KbRegTestSource, CreateSource, nullptr, &kSourceSetup},
    {kRegTestPinlessName, &CLSID_KbRegTestPinless, CreateSource, nullptr, &kPinlessSetup},
    {kRegTestComOnlyName, &CLSID_KbRegTestComOnly, CreateSource, nullptr, nullptr},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID pv) {
  return DllEntryPoint(hInstance, dwReason, pv);
}

STDAPI DllRegisterServer() { return AMovieDllRegisterServer2(TRUE); }

STDAPI DllUnregisterServer() { return AMovieDllRegisterServer2(FALSE); }
