// Class objects over a template table, aggregation through them, DllCanUnloadNow and the DLL entry.
#include <windows.h>
#include <dshow.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dshow_test_support.h"
#include "kb/base/com_server.h"
#include "test_source.h"

using kb::test::CountingUnknown;

namespace {

// {5A0C6E2B-3F4D-4B7E-9A61-1E2D3C4B5A11} .. 13: creators that fail in each way a creator can.
const CLSID CLSID_FailsAfterConstruct = {0x5a0c6e2b, 0x3f4d, 0x4b7e, {0x9a, 0x61, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x11}};
const CLSID CLSID_NullWithoutError = {0x5a0c6e2b, 0x3f4d, 0x4b7e, {0x9a, 0x61, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x12}};
const CLSID CLSID_NullWithError = {0x5a0c6e2b, 0x3f4d, 0x4b7e, {0x9a, 0x61, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x13}};
// Deliberately absent from g_Templates, for the lookup that must fail.
const CLSID CLSID_NotInTable = {0x5a0c6e2b, 0x3f4d, 0x4b7e, {0x9a, 0x61, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x1f}};

// Returns a live object together with a failure code, so the factory has to destroy the object
// itself.
CUnknown* WINAPI FailsAfterConstruct(LPUNKNOWN pUnk, HRESULT* phr) {
  CUnknown* p = CTestPushSource::CreateInstance(pUnk, phr);
  *phr = E_ACCESSDENIED;
  return p;
}
// Leaves phr untouched, so the null pointer is the only sign of failure the factory gets.
CUnknown* WINAPI NullWithoutError(LPUNKNOWN, HRESULT*) { return nullptr; }
CUnknown* WINAPI NullWithError(LPUNKNOWN, HRESULT* phr) {
  *phr = E_ABORT;
  return nullptr;
}

// Filled by RecordInit, which the DLL entry calls through the table; the flag is TRUE for loading
// and FALSE for unloading.
std::vector<std::pair<BOOL, CLSID>> g_initCalls;
void CALLBACK RecordInit(BOOL bLoading, const CLSID* rclsid) { g_initCalls.emplace_back(bLoading, *rclsid); }

}  // namespace

// The base layer finds the table and its count by these names, so both stand outside the unnamed
// namespace. Only the first entry has an init routine, and none has filter setup data.
CFactoryTemplate g_Templates[] = {
    {L"KB test push source", &CLSID_KbTestPushSource, CTestPushSource::CreateInstance, RecordInit, nullptr},
    {L"fails after construct", &CLSID_FailsAfterConstruct, FailsAfterConstruct, nullptr, nullptr},
    {L"null without error", &CLSID_NullWithoutError, NullWithoutError, nullptr, nullptr},
    {L"null with error", &CLSID_NullWithError, NullWithError, nullptr, nullptr},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

namespace {

class FactoryTest : public ::testing::Test {
 protected:
  // Runs after each test: an object or server lock left behind fails the test that left it.
  void TearDown() override {
    EXPECT_EQ(CBaseObject::ObjectsActive(), 0);
    EXPECT_EQ(AMovieDllCanUnloadNow(), S_OK);
  }
  // The caller owns the returned reference and must release it before TearDown counts the objects.
  IClassFactory* Factory(REFCLSID clsid) {
    IClassFactory* f = nullptr;
    EXPECT_EQ(DllGetClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&f)), S_OK);
    return f;
  }
};

TEST_F(FactoryTest, ClassObjectLookup) {
  void* p = reinterpret_cast<void*>(1);
  const struct {
    const char* what;
    REFCLSID clsid;
    REFIID iid;
    HRESULT hr;
  } cases[] = {
      {"class factory", CLSID_KbTestPushSource, IID_IClassFactory, S_OK},
      {"unknown", CLSID_KbTestPushSource, IID_IUnknown, S_OK},
      {"another interface", CLSID_KbTestPushSource, IID_IBaseFilter, E_NOINTERFACE},
      {"class not in the table", CLSID_NotInTable, IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A value other than null goes in each time, which proves that a failing call clears the
    // pointer itself.
    p = reinterpret_cast<void*>(1);
    EXPECT_EQ(DllGetClassObject(c.clsid, c.iid, &p), c.hr);
    EXPECT_EQ(p != nullptr, c.hr == S_OK);
    if (p != nullptr) {
      // Alive, the class object keeps the module loaded.
      EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
      static_cast<IUnknown*>(p)->Release();
    }
    // Holds for the failing cases too: a refused request must not leave a class object behind.
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
  }
  EXPECT_EQ(DllGetClassObject(CLSID_KbTestPushSource, IID_IClassFactory, nullptr), E_POINTER);
}

TEST_F(FactoryTest, CreatesObjectsAndRefusesInterfacesTheyDoNotHave) {
  IClassFactory* f = Factory(CLSID_KbTestPushSource);
  ASSERT_NE(f, nullptr);
  IClassFactory* again = nullptr;
  EXPECT_EQ(f->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&again)), S_OK);
  again->Release();
  IBaseFilter* filter = nullptr;
  ASSERT_EQ(f->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter)), S_OK);
  CLSID clsid = {};
  EXPECT_EQ(filter->GetClassID(&clsid), S_OK);
  EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_KbTestPushSource));
  // The factory goes first, so that the check below depends on the filter alone.
  f->Release();
  // The object alone keeps the module loaded.
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  // Zero shows that this was the last reference and that the factory kept none.
  EXPECT_EQ(filter->Release(), 0u);
  EXPECT_EQ(DllCanUnloadNow(), S_OK);

  f = Factory(CLSID_KbTestPushSource);
  void* p = reinterpret_cast<void*>(1);
  // The filter is constructed before it can be asked for the interface, so a refusal has to delete
  // it again.
  EXPECT_EQ(f->CreateInstance(nullptr, IID_IMemInputPin, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(CBaseObject::ObjectsActive(), 1) << "the refused object must be gone; only the factory lives";
  EXPECT_EQ(f->CreateInstance(nullptr, IID_IBaseFilter, nullptr), E_POINTER);
  f->Release();
}

// The three creators cover each mix of object and error code that counts as a failure. The
// creator's own code wins; without one, a null object is reported as E_OUTOFMEMORY.
TEST_F(FactoryTest, FailingCreatorsGiveTheirErrorAndLeaveNothingBehind) {
  const struct {
    const char* what;
    REFCLSID clsid;
    HRESULT hr;
  } cases[] = {
      {"object with a failure", CLSID_FailsAfterConstruct, E_ACCESSDENIED},
      {"no object, no failure", CLSID_NullWithoutError, E_OUTOFMEMORY},
      {"no object with a failure", CLSID_NullWithError, E_ABORT},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    IClassFactory* f = Factory(c.clsid);
    ASSERT_NE(f, nullptr);
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(f->CreateInstance(nullptr, IID_IUnknown, &p), c.hr);
    EXPECT_EQ(p, nullptr);
    f->Release();
    // With the factory released, anything still counted would be the object that
    // FailsAfterConstruct returned.
    EXPECT_EQ(CBaseObject::ObjectsActive(), 0);
  }
}

TEST_F(FactoryTest, AggregatedObjectDelegatesToItsOwner) {
  IClassFactory* f = Factory(CLSID_KbTestPushSource);
  ASSERT_NE(f, nullptr);
  CountingUnknown outer;
  void* p = reinterpret_cast<void*>(1);
  // COM lets an aggregated object be created only through IUnknown, since the owner needs the
  // inner object's own, non-delegating one.
  EXPECT_EQ(f->CreateInstance(&outer, IID_IBaseFilter, &p), E_NOINTERFACE) << "only IUnknown when aggregated";
  EXPECT_EQ(p, nullptr);
  // The one object left is the factory; the refused inner object is gone.
  EXPECT_EQ(CBaseObject::ObjectsActive(), 1);
  ASSERT_EQ(f->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)), S_OK);
  f->Release();
  EXPECT_EQ(outer.refs, 1) << "the inner object holds no reference on its owner";

  // Through the owner: the inner object's interface, whose IUnknown is the owner's.
  IBaseFilter* filter = nullptr;
  ASSERT_EQ(outer.QueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&filter)), S_OK);
  // One reference is the owner's initial one, the other belongs to the filter pointer, because the
  // inner object's interfaces count on the owner.
  EXPECT_EQ(outer.refs, 2);
  filter->AddRef();
  EXPECT_EQ(outer.refs, 3);
  filter->Release();
  IUnknown* unk = nullptr;
  EXPECT_EQ(filter->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
  // COM identity: whichever interface is asked, IUnknown must be the owner's pointer.
  EXPECT_EQ(unk, static_cast<IUnknown*>(&outer));
  unk->Release();
  // A pin of the aggregated filter counts on the owner as well.
  IEnumPins* pins = nullptr;
  ASSERT_EQ(filter->EnumPins(&pins), S_OK);
  IPin* pin = nullptr;
  ASSERT_EQ(pins->Next(1, &pin, nullptr), S_OK);
  // The enumerator is released before the count is read, so that a reference it may hold on the
  // filter doesn't disturb it.
  pins->Release();
  // The initial reference, the filter pointer and the pin make three.
  EXPECT_EQ(outer.refs, 3);
  pin->Release();
  filter->Release();
  EXPECT_EQ(outer.refs, 1);

  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  // This is the non-delegating IUnknown, so it counts the inner object's own references and leaves
  // outer.refs alone.
  EXPECT_EQ(outer.inner->Release(), 0u);  // the owner releases its inner object: gone
  outer.inner = nullptr;
}

// The lock count goes 1, 2, then 1, 0 in the second round; the stray unlock leaves it at 0 and the
// next lock makes it 1. Had it dropped to -1, that lock would only bring it back to 0 and the
// module could be unloaded.
TEST_F(FactoryTest, LockServerKeepsTheModuleLoadedAndCannotGoBelowZero) {
  IClassFactory* f = Factory(CLSID_KbTestPushSource);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->LockServer(TRUE), S_OK);
  EXPECT_EQ(f->LockServer(TRUE), S_OK);
  // Without the factory, only the two locks keep the module loaded.
  f->Release();
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  f = Factory(CLSID_KbTestPushSource);
  EXPECT_EQ(f->LockServer(FALSE), S_OK);
  EXPECT_EQ(f->LockServer(FALSE), S_OK);
  // A stray unlock must not cancel the next lock.
  EXPECT_EQ(f->LockServer(FALSE), S_OK);
  EXPECT_EQ(f->LockServer(TRUE), S_OK);
  f->Release();
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  f = Factory(CLSID_KbTestPushSource);
  EXPECT_EQ(f->LockServer(FALSE), S_OK);
  f->Release();
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST_F(FactoryTest, DllEntryRecordsTheModuleAndRunsInitRoutines) {
  // The list is global, so entries from earlier calls must go before the count below means
  // anything.
  g_initCalls.clear();
  // The test executable plays the part of the DLL module.
  HINSTANCE self = GetModuleHandleW(nullptr);
  EXPECT_TRUE(DllEntryPoint(self, DLL_PROCESS_ATTACH, nullptr));
  EXPECT_EQ(g_hInst, self);
  EXPECT_EQ(g_amPlatform, static_cast<DWORD>(VER_PLATFORM_WIN32_NT));
  EXPECT_TRUE(DllEntryPoint(self, DLL_THREAD_ATTACH, nullptr));
  EXPECT_TRUE(DllEntryPoint(self, DLL_PROCESS_DETACH, nullptr));
  // One call each for process attach and detach. The thread attach adds none, nor do the templates
  // without an init routine.
  ASSERT_EQ(g_initCalls.size(), 2u);
  EXPECT_TRUE(g_initCalls[0].first);
  EXPECT_FALSE(g_initCalls[1].first);
  EXPECT_TRUE(IsEqualCLSID(g_initCalls[0].second, CLSID_KbTestPushSource));
}

TEST_F(FactoryTest, RegistrationRefusesToRunBeforeTheEntryRecordedTheModule) {
  // Other tests share this global, so it is put back right after the call. Null stands for an
  // entry point that hasn't run.
  const HINSTANCE saved = g_hInst;
  g_hInst = nullptr;
  EXPECT_EQ(AMovieDllRegisterServer2(TRUE), E_UNEXPECTED);
  g_hInst = saved;
  HKEY key = nullptr;
  const std::wstring path = L"CLSID\\{5A0C6E2B-3F4D-4B7E-9A61-1E2D3C4B5A01}";
  // Registration must stop before it writes anything, so the class key must not exist.
  EXPECT_NE(RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS)
      << "the host executable was registered as our server";
  if (key != nullptr) RegCloseKey(key);
}

TEST_F(FactoryTest, FilterSetupWithMissingArraysIsRefusedBeforeTheMapperSeesIt) {
  // SUCCEEDED also admits S_FALSE, for a thread already initialised; that result needs its
  // CoUninitialize just the same.
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  {
    IFilterMapper2* mapper = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                               reinterpret_cast<void**>(&mapper)),
              S_OK);
    // Claims two media types but gives no list; pinsMissing does the same one level up, with one
    // pin counted and a null array.
    const AMOVIESETUP_PIN noTypes = {const_cast<LPWSTR>(L"Out"), FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr, 2,
                                     nullptr};
    const AMOVIESETUP_FILTER pinsMissing = {&CLSID_KbTestPushSource, L"x", MERIT_DO_NOT_USE, 1, nullptr};
    const AMOVIESETUP_FILTER typesMissing = {&CLSID_KbTestPushSource, L"x", MERIT_DO_NOT_USE, 1, &noTypes};
    const AMOVIESETUP_FILTER noClass = {nullptr, L"x", MERIT_DO_NOT_USE, 0, nullptr};
    // The case without a mapper uses a setup that is itself invalid, yet expects E_POINTER: null
    // arguments are reported before the arrays are examined.
    const struct {
      const char* what;
      const AMOVIESETUP_FILTER* setup;
      IFilterMapper2* mapper;
      HRESULT hr;
    } cases[] = {
        {"no setup", nullptr, mapper, E_POINTER},
        {"no class", &noClass, mapper, E_POINTER},
        {"no mapper", &pinsMissing, nullptr, E_POINTER},
        {"pins counted, none given", &pinsMissing, mapper, E_INVALIDARG},
        {"types counted, none given", &typesMissing, mapper, E_INVALIDARG},
    };
    for (auto& c : cases) {
      EXPECT_EQ(AMovieSetupRegisterFilter2(c.setup, c.mapper, TRUE), c.hr) << c.what;
    }
    // The mapper has to be released before CoUninitialize closes COM on this thread.
    mapper->Release();
  }
  HKEY key = nullptr;
  const std::wstring instance =
      L"CLSID\\{083863F1-70DE-11d0-BD40-00A0C911CE86}\\Instance\\{5A0C6E2B-3F4D-4B7E-9A61-1E2D3C4B5A01}";
  // None of the refused setups may have left a filter entry in the registry.
  EXPECT_NE(RegOpenKeyExW(HKEY_CLASSES_ROOT, instance.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
  if (key != nullptr) RegCloseKey(key);
  CoUninitialize();
}

}  // namespace
