// AMovieDllRegisterServer2 through a test server DLL: COM class keys, the DirectShow filter
// category, creation through COM, unloading, and removal again. Runs in the build's own prefix.
#include <windows.h>
#include <dshow.h>
#include <wrl/client.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "regtest_ids.h"

using Microsoft::WRL::ComPtr;

namespace {

// Drives a test server DLL through its registration exports and reads the effect back by other
// routes: raw keys under HKCR, the device enumerator's category lists, filter mapper queries and
// creation through COM. The helpers answer with a string, list, count or bool and treat a failed
// call as absent, leaving the asserting to the tests. The fixture loads the DLL from the test's
// own directory and unregisters it in TearDown, so a test that stops halfway does not leave its
// keys to the next. Registration is shared by the whole prefix, so these tests must not run side
// by side.
std::wstring Guid(REFGUID g) {
  wchar_t s[40];
  StringFromGUID2(g, s, 40);
  return s;
}

// The default (or named) string value of HKCR\<path>; empty optional-like result when absent.
bool ReadString(const std::wstring& path, const wchar_t* name, std::wstring* out) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  wchar_t buf[1024];
  // size goes in as the buffer's bytes, not characters. A longer value fails with ERROR_MORE_DATA
  // and so counts as absent.
  DWORD type = 0, size = sizeof(buf);
  const LONG rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return false;
  *out = std::wstring(buf, size / sizeof(wchar_t)).c_str();
  return true;
}

bool KeyExists(const std::wstring& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// One moniker of a category. A property that could not be read leaves its field zero, empty or
// false, and the entry is listed all the same.
struct CategoryEntry {
  CLSID clsid;
  std::wstring name;
  bool hasFilterData;
};

// What the system device enumerator lists in a category.
std::vector<CategoryEntry> ListCategory(REFCLSID category) {
  std::vector<CategoryEntry> out;
  ComPtr<ICreateDevEnum> devEnum;
  if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                              reinterpret_cast<void**>(devEnum.GetAddressOf()))))
    return out;
  ComPtr<IEnumMoniker> monikers;
  // An empty category gives S_FALSE and a null enumerator, which SUCCEEDED would let through to
  // Next.
  if (devEnum->CreateClassEnumerator(category, &monikers, 0) != S_OK) return out;
  IMoniker* m = nullptr;
  while (monikers->Next(1, &m, nullptr) == S_OK) {
    ComPtr<IPropertyBag> bag;
    if (SUCCEEDED(m->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(bag.GetAddressOf())))) {
      CategoryEntry e = {};
      VARIANT v;
      VariantInit(&v);
      if (SUCCEEDED(bag->Read(L"CLSID", &v, nullptr)) && v.vt == VT_BSTR) CLSIDFromString(v.bstrVal, &e.clsid);
      // Frees the string and sets the type back to VT_EMPTY, so the next Read is not asked to
      // convert to the previous type.
      VariantClear(&v);
      if (SUCCEEDED(bag->Read(L"FriendlyName", &v, nullptr)) && v.vt == VT_BSTR) e.name = v.bstrVal;
      VariantClear(&v);
      e.hasFilterData = SUCCEEDED(bag->Read(L"FilterData", &v, nullptr));
      VariantClear(&v);
      out.push_back(e);
    }
    m->Release();
  }
  return out;
}

// Counts instead of stopping at the first hit, so that a class listed twice shows up as 2. The
// optional outputs take the values of the last match and stay untouched when there is none.
int CountIn(const std::vector<CategoryEntry>& list, REFCLSID clsid, std::wstring* name = nullptr,
            bool* filterData = nullptr) {
  int n = 0;
  for (auto& e : list) {
    if (IsEqualCLSID(e.clsid, clsid)) {
      ++n;
      if (name != nullptr) *name = e.name;
      if (filterData != nullptr) *filterData = e.hasFilterData;
    }
  }
  return n;
}

// Whether the mapper finds the filter for an output of this subtype.
bool MapperFindsOutput(REFCLSID clsid, const GUID& subtype) {
  ComPtr<IFilterMapper2> mapper;
  if (FAILED(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                              reinterpret_cast<void**>(mapper.GetAddressOf()))))
    return false;
  // One major type and subtype pair, hence the count of 1 in the call although the array has two
  // GUIDs. The merit limit of 0 keeps filters registered with MERIT_DO_NOT_USE in the result.
  GUID types[2] = {MEDIATYPE_Video, subtype};
  ComPtr<IEnumMoniker> found;
  if (FAILED(mapper->EnumMatchingFilters(&found, 0, FALSE, 0, FALSE, 0, nullptr, nullptr, nullptr, FALSE, TRUE, 1,
                                         types, nullptr, nullptr)))
    return false;
  bool hit = false;
  IMoniker* m = nullptr;
  while (found->Next(1, &m, nullptr) == S_OK) {
    ComPtr<IPropertyBag> bag;
    if (SUCCEEDED(m->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(bag.GetAddressOf())))) {
      VARIANT v;
      VariantInit(&v);
      CLSID c = {};
      if (SUCCEEDED(bag->Read(L"CLSID", &v, nullptr)) && v.vt == VT_BSTR && SUCCEEDED(CLSIDFromString(v.bstrVal, &c)))
        hit = hit || IsEqualCLSID(c, clsid);
      VariantClear(&v);
    }
    m->Release();
  }
  return hit;
}

// SetUp stops at the first thing missing, yet gtest runs TearDown even then, so unreg_ starts out
// null and is tested before the call.
class RegisterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring dir(exe);
    // Keeps the last separator: C:\t\a.exe becomes C:\t\, ready for the DLL name.
    dir.resize(dir.find_last_of(L"\\/") + 1);
    // The handle is kept for the whole test, so the exports stay callable even after COM has let
    // go of its own use of the DLL.
    module_ = LoadLibraryW((dir + L"kb_regtest_filters.dll").c_str());
    ASSERT_NE(module_, nullptr) << "test server not found next to the test";
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(module_, path, MAX_PATH);
    modulePath_ = path;
    reg_ = Export("DllRegisterServer");
    unreg_ = Export("DllUnregisterServer");
    canUnload_ = Export("DllCanUnloadNow");
    ASSERT_TRUE(reg_ && unreg_ && canUnload_);
  }
  void TearDown() override {
    if (unreg_) unreg_();
    CoFreeUnusedLibraries();
    CoUninitialize();
  }

  using Entry = HRESULT(STDAPICALLTYPE*)();
  Entry Export(const char* name) {
    return reinterpret_cast<Entry>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
  }

  HMODULE module_ = nullptr;
  std::wstring modulePath_;
  HRESULT(STDAPICALLTYPE* reg_)() = nullptr;
  HRESULT(STDAPICALLTYPE* unreg_)() = nullptr;
  HRESULT(STDAPICALLTYPE* canUnload_)() = nullptr;
};

TEST_F(RegisterTest, RegistersClassesAndFiltersAndRemovesThemAgain) {
  // Twice: a second registration replaces the first instead of adding to it.
  ASSERT_EQ(reg_(), S_OK);
  ASSERT_EQ(reg_(), S_OK);

  const struct {
    const CLSID* clsid;
    const wchar_t* name;
    int inCategory;  // entries in the DirectShow filter category
  } filters[] = {
      {&CLSID_KbRegTestSource, kRegTestSourceName, 1},
      {&CLSID_KbRegTestPinless, kRegTestPinlessName, 1},
      {&CLSID_KbRegTestComOnly, kRegTestComOnlyName, 0},  // no setup record: COM class only
  };
  // Taken once after both registrations, so a second entry left by the repeat would be counted as
  // 2.
  const auto category = ListCategory(CLSID_LegacyAmFilterCategory);
  for (auto& f : filters) {
    SCOPED_TRACE(testing::Message() << f.name);
    const std::wstring key = L"CLSID\\" + Guid(*f.clsid);
    std::wstring value;
    ASSERT_TRUE(ReadString(key, nullptr, &value));
    EXPECT_EQ(value, f.name);
    ASSERT_TRUE(ReadString(key + L"\\InprocServer32", nullptr, &value));
    EXPECT_EQ(lstrcmpiW(value.c_str(), modulePath_.c_str()), 0);
    ASSERT_TRUE(ReadString(key + L"\\InprocServer32", L"ThreadingModel", &value));
    EXPECT_EQ(value, L"Both");
    std::wstring listedName;
    bool filterData = false;
    // For the class without a setup record the count is 0 and both outputs keep their initial
    // values, hence the check on inCategory below.
    EXPECT_EQ(CountIn(category, *f.clsid, &listedName, &filterData), f.inCategory);
    if (f.inCategory > 0) {
      EXPECT_EQ(listedName, f.name);
      EXPECT_TRUE(filterData);
    }
  }
  EXPECT_EQ(CountIn(ListCategory(CLSID_VideoInputDeviceCategory), CLSID_KbRegTestSource), 0);
  // The pin and its two types went to the mapper.
  EXPECT_TRUE(MapperFindsOutput(CLSID_KbRegTestSource, MEDIASUBTYPE_YUY2));
  EXPECT_TRUE(MapperFindsOutput(CLSID_KbRegTestSource, MEDIASUBTYPE_RGB32));
  // RGB24 is not among the registered types, so this shows that the mapper tells subtypes apart.
  EXPECT_FALSE(MapperFindsOutput(CLSID_KbRegTestSource, MEDIASUBTYPE_RGB24));

  // COM finds the server through the keys and creates the filter with our class factory.
  {
    // The block ends the filter's life before the second canUnload_ call, which must then find no
    // object left.
    ComPtr<IBaseFilter> filter;
    ASSERT_EQ(CoCreateInstance(CLSID_KbRegTestSource, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               reinterpret_cast<void**>(filter.GetAddressOf())),
              S_OK);
    CLSID clsid = {};
    EXPECT_EQ(filter->GetClassID(&clsid), S_OK);
    EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_KbRegTestSource));
    EXPECT_EQ(canUnload_(), S_FALSE) << "a live filter";
  }
  EXPECT_EQ(canUnload_(), S_OK);

  ASSERT_EQ(unreg_(), S_OK);
  const auto after = ListCategory(CLSID_LegacyAmFilterCategory);
  for (auto& f : filters) {
    SCOPED_TRACE(testing::Message() << f.name);
    EXPECT_FALSE(KeyExists(L"CLSID\\" + Guid(*f.clsid)));
    EXPECT_EQ(CountIn(after, *f.clsid), 0);
  }
  EXPECT_FALSE(MapperFindsOutput(CLSID_KbRegTestSource, MEDIASUBTYPE_YUY2));
  // Removing what is not there is no failure.
  EXPECT_EQ(unreg_(), S_OK);
}

// A class object that can make nothing: registered for CLSID_FilterMapper2 in this process it hides
// the system's, as on a system without that mapper.
class RefusingFactory : public IClassFactory {
 public:
  // Only these two interfaces are admitted. No AddRef is needed before handing out the pointer
  // because the count is not kept.
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The object lives on the test's stack, so the counts are fixed and Release deletes nothing; it
  // must outlast its registration with COM.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP CreateInstance(IUnknown*, REFIID, void** ppv) override {
    *ppv = nullptr;
    return REGDB_E_CLASSNOTREG;
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

TEST_F(RegisterTest, FallsBackToTheOldMapperWithoutIFilterMapper2) {
  RefusingFactory refusing;
  DWORD cookie = 0;
  // From here to CoRevokeClassObject nothing may return early, or COM would keep a pointer to a
  // dead stack object. The results are therefore gathered in locals and asserted only after the
  // revocation.
  ASSERT_EQ(CoRegisterClassObject(CLSID_FilterMapper2, &refusing, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  IUnknown* probe = nullptr;
  const HRESULT hidden = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                                          reinterpret_cast<void**>(&probe));
  HRESULT hrReg = E_FAIL, hrUnreg = E_FAIL;
  std::wstring merit;
  bool hadFilterKey = false, hadPinTypes = false;
  if (hidden == REGDB_E_CLASSNOTREG) {
    hrReg = reg_();
    hadFilterKey = KeyExists(L"Filter\\" + Guid(CLSID_KbRegTestSource));
    // Builds CLSID\{filter}\Pins\Output\Types\{major type}; the subtypes are keys one level below.
    const std::wstring types = L"CLSID\\" + Guid(CLSID_KbRegTestSource) + L"\\Pins\\Output\\Types\\" + Guid(MEDIATYPE_Video);
    hadPinTypes = KeyExists(types + L"\\" + Guid(MEDIASUBTYPE_YUY2)) && KeyExists(types + L"\\" + Guid(MEDIASUBTYPE_RGB32));
    // Removal too runs while the newer mapper is hidden, so it has to take the same fallback.
    hrUnreg = unreg_();
  } else if (probe != nullptr) {
    probe->Release();
  }
  CoRevokeClassObject(cookie);
  ASSERT_EQ(hidden, REGDB_E_CLASSNOTREG) << "the system mapper could not be hidden";
  EXPECT_EQ(hrReg, S_OK);
  EXPECT_TRUE(hadFilterKey);
  EXPECT_TRUE(hadPinTypes) << "the pin and its types through RegisterPin / RegisterPinType";
  EXPECT_EQ(hrUnreg, S_OK);
  EXPECT_FALSE(KeyExists(L"Filter\\" + Guid(CLSID_KbRegTestSource)));
  EXPECT_FALSE(KeyExists(L"CLSID\\" + Guid(CLSID_KbRegTestSource)));
}

// regsvr32 as a user runs it: it finds the exports by name through the module's .def.
DWORD RunRegsvr32(const std::wstring& args) {
  std::wstring cmd = L"regsvr32.exe " + args;
  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi = {};
  // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
  // constant.
  if (!CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 0xFFFFFFFF;
  DWORD code = 0xFFFFFFFF;
  // After a minute without an end, or if the wait fails, code keeps 0xFFFFFFFF, which the callers
  // do not take for success.
  if (WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code;
}

TEST_F(RegisterTest, Regsvr32RegistersAndRemovesTheServer) {
  const std::wstring key = L"CLSID\\" + Guid(CLSID_KbRegTestSource);
  // The quotes keep a path with spaces in one argument; /s suppresses the message box, which would
  // otherwise wait for a click.
  ASSERT_EQ(RunRegsvr32(L"/s \"" + modulePath_ + L"\""), 0u);
  std::wstring value;
  EXPECT_TRUE(ReadString(key + L"\\InprocServer32", nullptr, &value));
  EXPECT_EQ(lstrcmpiW(value.c_str(), modulePath_.c_str()), 0);
  EXPECT_EQ(CountIn(ListCategory(CLSID_LegacyAmFilterCategory), CLSID_KbRegTestSource), 1);
  ASSERT_EQ(RunRegsvr32(L"/u /s \"" + modulePath_ + L"\""), 0u);
  EXPECT_FALSE(KeyExists(key));
  EXPECT_EQ(CountIn(ListCategory(CLSID_LegacyAmFilterCategory), CLSID_KbRegTestSource), 0);
}

}  // namespace
