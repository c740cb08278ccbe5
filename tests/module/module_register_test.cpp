// Registration as a user and a host see it: regsvr32 on the module, the COM class keys of both
// filters, the DirectShow filter category with the setup data, creation through COM, the system
// device enumerator and the filter mapper, unloading, and removal of everything again.
#include <windows.h>
#include <dshow.h>
#include <wrl/client.h>

#include <gtest/gtest.h>

#include <thread>

#include "kb/control/kr_virtual_camera.h"
#include "registry_probe.h"

using Microsoft::WRL::ComPtr;
using namespace modtest;

namespace {

// Installs the real module into the registry with regsvr32, then checks the outcome through the
// registry, the filter category, COM creation and the filter mapper. SetUp only enters a
// single-threaded apartment and locates the module, so a test has to register before it looks at
// anything. TearDown unregisters whatever the test's outcome was. The state under test lives in
// the system registry and not in the fixture, so two runs must not overlap on one machine. The
// free helpers read one fact from an entry, a moniker or a filter, and the tests combine them.
class ModuleRegisterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    path_ = ExeDir() + MODULE_FILE_NAME;
    // A fatal failure in SetUp keeps the test body from running, so a missing module shows up here
    // and not as a puzzling regsvr32 exit code.
    ASSERT_NE(GetFileAttributesW(path_.c_str()), INVALID_FILE_ATTRIBUTES) << "module not found beside the test";
  }
  void TearDown() override {
    // The result is ignored on purpose: a test may have unregistered already, and one that stopped
    // halfway must still leave no entries behind.
    RunProcess(L"regsvr32.exe /u /s \"" + path_ + L"\"");
    // Must come before CoUninitialize. The filters were held by locals of the test body and are
    // released by now, so COM may drop the server.
    CoFreeUnusedLibraries();
    CoUninitialize();
  }
  // The flags precede the quoted path, and the quotes keep a path with spaces one argument.
  // Without /s regsvr32 shows a message box and waits for somebody to close it.
  DWORD Regsvr32(const wchar_t* flags) { return RunProcess(L"regsvr32.exe " + std::wstring(flags) + L" \"" + path_ + L"\""); }

  std::wstring path_;
};

// A null value name reads the key's default value, where COM keeps the class name and the server
// path. A failed ASSERT leaves only this helper: the calling test is marked failed but goes on.
void ExpectClassKeys(REFCLSID clsid, const wchar_t* name, const std::wstring& path) {
  std::wstring value;
  ASSERT_TRUE(ReadString(ClassKey(clsid), nullptr, &value));
  EXPECT_EQ(value, name);
  ASSERT_TRUE(ReadString(ClassKey(clsid) + L"\\InprocServer32", nullptr, &value));
  // Compared without regard to case, because Windows paths that differ only in case name the same
  // file.
  EXPECT_EQ(lstrcmpiW(value.c_str(), path.c_str()), 0) << "server path";
  ASSERT_TRUE(ReadString(ClassKey(clsid) + L"\\InprocServer32", L"ThreadingModel", &value));
  // "Both" lets COM create the object directly in the caller's apartment, single-threaded or
  // multithreaded, with no proxy in between.
  EXPECT_EQ(value, L"Both");
}

// The display name of a category entry ends with its instance name.
std::wstring InstanceOf(const CategoryEntry& e) {
  LPOLESTR name = nullptr;
  if (FAILED(e.moniker->GetDisplayName(nullptr, nullptr, &name)) || name == nullptr) return {};
  std::wstring text(name);
  // The moniker allocates the string with the COM task allocator and the caller owns it, so it is
  // copied first and then freed here.
  CoTaskMemFree(name);
  const size_t slash = text.find_last_of(L"\\");
  // "x\y" gives "y"; text without a backslash is returned whole.
  return slash == std::wstring::npos ? text : text.substr(slash + 1);
}

DWORD PinCount(const CategoryEntry& e) {
  DWORD pins = 0xFFFFFFFF;
  // The pin count is the third 32-bit field, bytes 8 to 11, so at least 12 bytes are needed.
  // Shorter data leaves 0xFFFFFFFF, which cannot be mistaken for the sink's expected count of 0.
  if (e.filterData.size() >= 12) memcpy(&pins, e.filterData.data() + 8, 4);
  return pins;
}

TEST_F(ModuleRegisterTest, Regsvr32EntersBothFiltersAsClassesAndInTheFilterCategory) {
  ASSERT_EQ(Regsvr32(L"/s"), 0u);
  ExpectClassKeys(CLSID_VCameraSink, KR_SINK_FILTER_NAME, path_);
  ExpectClassKeys(CLSID_VCameraSource, KR_SOURCE_FILTER_NAME, path_);

  const auto category = ListCategory(CLSID_LegacyAmFilterCategory);
  const auto sink = EntriesOf(category, CLSID_VCameraSink);
  // Has to be fatal, since the lines below index the first element.
  ASSERT_EQ(sink.size(), 1u);
  EXPECT_EQ(sink[0].name, KR_SINK_FILTER_NAME);
  EXPECT_EQ(InstanceOf(sink[0]), Guid(CLSID_VCameraSink));
  ASSERT_GE(sink[0].filterData.size(), 16u) << "setup data went to the mapper";
  EXPECT_EQ(sink[0].Merit(), static_cast<DWORD>(MERIT_DO_NOT_USE));
  EXPECT_EQ(PinCount(sink[0]), 0u);

  // The source twice: under its class identifier from its setup record, and under its name.
  const auto source = EntriesOf(category, CLSID_VCameraSource);
  ASSERT_EQ(source.size(), 2u);
  // The order of the two entries is not relied on. Each flag gathers its match over the whole
  // loop, and together with the count of two they show one entry of each kind.
  bool byClass = false, byName = false;
  for (auto& e : source) {
    const std::wstring instance = InstanceOf(e);
    SCOPED_TRACE(testing::Message() << "instance " << std::string(instance.begin(), instance.end()));
    EXPECT_EQ(e.name, KR_SOURCE_FILTER_NAME);
    EXPECT_EQ(e.Merit(), static_cast<DWORD>(MERIT_DO_NOT_USE));
    EXPECT_EQ(PinCount(e), 1u);
    byClass = byClass || instance == Guid(CLSID_VCameraSource);
    byName = byName || instance == KR_SOURCE_FILTER_NAME;
  }
  EXPECT_TRUE(byClass);
  EXPECT_TRUE(byName);
  // Neither is a camera device, and automatic graph building never picks them.
  const auto cameras = ListCategory(CLSID_VideoInputDeviceCategory);
  EXPECT_TRUE(EntriesOf(cameras, CLSID_VCameraSink).empty());
  EXPECT_TRUE(EntriesOf(cameras, CLSID_VCameraSource).empty());

  // Registering again replaces the entries instead of adding to them.
  ASSERT_EQ(Regsvr32(L"/s"), 0u);
  // The earlier list was read before the second registration, so the category has to be listed
  // afresh.
  const auto again = ListCategory(CLSID_LegacyAmFilterCategory);
  EXPECT_EQ(EntriesOf(again, CLSID_VCameraSink).size(), 1u);
  EXPECT_EQ(EntriesOf(again, CLSID_VCameraSource).size(), 2u);
}

// The class a mapper's or the enumerator's moniker names in its property bag; false when it names none.
bool ClsidOf(IMoniker* m, CLSID* clsid) {
  ComPtr<IPropertyBag> bag;
  if (FAILED(m->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(bag.GetAddressOf()))))
    return false;
  VARIANT v;
  VariantInit(&v);
  // The type is tested before bstrVal is read, since another variant type would hold something
  // else in that union. The answer is worked out before VariantClear frees the string.
  const bool named =
      SUCCEEDED(bag->Read(L"CLSID", &v, nullptr)) && v.vt == VT_BSTR && SUCCEEDED(CLSIDFromString(v.bstrVal, clsid));
  VariantClear(&v);
  return named;
}

// The filter reports this class as its own.
void ExpectClass(IBaseFilter* filter, REFCLSID clsid) {
  CLSID actual = {};
  ASSERT_EQ(filter->GetClassID(&actual), S_OK);
  EXPECT_TRUE(IsEqualCLSID(actual, clsid));
}

// Whether the mapper offers the source for an output of this video subtype.
bool MapperOffersSourceFor(const GUID& subtype) {
  ComPtr<IFilterMapper2> mapper;
  if (FAILED(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                              reinterpret_cast<void**>(mapper.GetAddressOf()))))
    return false;
  // The mapper takes types as pairs of major type and subtype, so these two GUIDs are passed with
  // a count of 1.
  GUID types[2] = {MEDIATYPE_Video, subtype};
  ComPtr<IEnumMoniker> found;
  // Asks for filters with an output pin of this type and puts no condition on inputs. The merit
  // floor has to be as low as MERIT_DO_NOT_USE, because the source is registered with exactly that
  // merit. A failed call also reads as "not offered"; the cases that expect an offer would expose
  // that.
  if (FAILED(mapper->EnumMatchingFilters(&found, 0, FALSE, MERIT_DO_NOT_USE, FALSE, 0, nullptr, nullptr, nullptr,
                                         FALSE, TRUE, 1, types, nullptr, nullptr)))
    return false;
  bool hit = false;
  ComPtr<IMoniker> m;
  // ReleaseAndGetAddressOf lets go of the previous moniker before Next overwrites the pointer;
  // otherwise each round would leak one.
  while (found->Next(1, m.ReleaseAndGetAddressOf(), nullptr) == S_OK) {
    CLSID c = {};
    if (ClsidOf(m.Get(), &c)) hit = hit || IsEqualCLSID(c, CLSID_VCameraSource);
  }
  return hit;
}

TEST_F(ModuleRegisterTest, TheMapperOffersTheSourceForItsFourOutputTypes) {
  ASSERT_EQ(Regsvr32(L"/s"), 0u);
  const struct {
    const char* name;
    const GUID* subtype;
    // The false rows are the control: they show that the mapper really selects by subtype and does
    // not return the source for any video request.
    bool offered;
  } cases[] = {
      {"YUY2", &MEDIASUBTYPE_YUY2, true},   {"YV12", &MEDIASUBTYPE_YV12, true},
      {"RGB24", &MEDIASUBTYPE_RGB24, true}, {"RGB32", &MEDIASUBTYPE_RGB32, true},
      {"UYVY", &MEDIASUBTYPE_UYVY, false},  {"RGB565", &MEDIASUBTYPE_RGB565, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MapperOffersSourceFor(*c.subtype), c.offered);
  }
}

TEST_F(ModuleRegisterTest, HostsCreateTheSourceThroughCom) {
  ASSERT_EQ(Regsvr32(L"/s"), 0u);
  ComPtr<IBaseFilter> filter;
  ASSERT_EQ(CoCreateInstance(CLSID_VCameraSource, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             reinterpret_cast<void**>(filter.GetAddressOf())),
            S_OK);
  // ExpectClass can only return from itself on a fatal failure, so this wrapper is what stops the
  // test.
  ASSERT_NO_FATAL_FAILURE(ExpectClass(filter.Get(), CLSID_VCameraSource));
  ComPtr<IPin> capture;
  EXPECT_EQ(filter->FindPin(L"Capture", capture.GetAddressOf()), S_OK);
  ComPtr<IKRVirtualCamera> camera;
  EXPECT_EQ(filter.As(&camera), S_OK);
  // Through both entries of the filter category as well.
  for (auto& e : EntriesOf(ListCategory(CLSID_LegacyAmFilterCategory), CLSID_VCameraSource)) {
    // Binding the moniker makes COM create a new filter, so each entry must lead to the right
    // class by itself.
    ComPtr<IBaseFilter> bound;
    ASSERT_EQ(e.moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(bound.GetAddressOf())),
              S_OK);
    ASSERT_NO_FATAL_FAILURE(ExpectClass(bound.Get(), CLSID_VCameraSource));
  }
}

TEST_F(ModuleRegisterTest, HostsCreateTheSinkThroughComTheDeviceEnumeratorAndTheMapper) {
  ASSERT_EQ(Regsvr32(L"/s"), 0u);
  {
    ComPtr<IBaseFilter> filter;
    ASSERT_EQ(CoCreateInstance(CLSID_VCameraSink, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               reinterpret_cast<void**>(filter.GetAddressOf())),
              S_OK);
    ASSERT_NO_FATAL_FAILURE(ExpectClass(filter.Get(), CLSID_VCameraSink));
    ComPtr<IKRVirtualCamera> camera;
    EXPECT_EQ(filter.As(&camera), S_OK);

    // The server COM loaded is the registered file, and it knows its filter is alive.
    HMODULE loaded = GetModuleHandleW(path_.c_str());
    ASSERT_NE(loaded, nullptr);
    auto canUnload = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
        reinterpret_cast<void*>(GetProcAddress(loaded, "DllCanUnloadNow")));
    ASSERT_NE(canUnload, nullptr);
    EXPECT_EQ(canUnload(), S_FALSE);
    // Both pointers refer to the same filter, so both must be released before the module can
    // report that it is unused. The module stays loaded meanwhile, which keeps canUnload callable.
    camera.Reset();
    filter.Reset();
    EXPECT_EQ(canUnload(), S_OK);
  }
  {
    const auto sink = EntriesOf(ListCategory(CLSID_LegacyAmFilterCategory), CLSID_VCameraSink);
    ASSERT_EQ(sink.size(), 1u);
    ComPtr<IBaseFilter> filter;
    ASSERT_EQ(sink[0].moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter,
                                            reinterpret_cast<void**>(filter.GetAddressOf())),
              S_OK);
    ASSERT_NO_FATAL_FAILURE(ExpectClass(filter.Get(), CLSID_VCameraSink));
  }
  {
    // The mapper lists the sink for a request that names no pin type and admits its merit.
    ComPtr<IFilterMapper2> mapper;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                               reinterpret_cast<void**>(mapper.GetAddressOf())),
              S_OK);
    ComPtr<IEnumMoniker> found;
    // Neither an input nor an output pin is required here. The sink is registered with 0 pins, so
    // a request that needed a pin type could not find it.
    ASSERT_EQ(mapper->EnumMatchingFilters(&found, 0, FALSE, MERIT_DO_NOT_USE, FALSE, 0, nullptr, nullptr, nullptr,
                                          FALSE, FALSE, 0, nullptr, nullptr, nullptr),
              S_OK);
    ComPtr<IMoniker> m;
    int hits = 0;
    while (found->Next(1, m.ReleaseAndGetAddressOf(), nullptr) == S_OK) {
      ComPtr<IBaseFilter> filter;
      CLSID c = {};
      // Other filters on the machine are skipped before binding, so their servers are not loaded
      // by this test.
      if (!ClsidOf(m.Get(), &c) || !IsEqualCLSID(c, CLSID_VCameraSink)) continue;
      ++hits;
      ASSERT_EQ(m->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(filter.GetAddressOf())),
                S_OK);
    }
    EXPECT_EQ(hits, 1);
    // Above its merit the sink is not offered.
    ASSERT_EQ(mapper->EnumMatchingFilters(found.ReleaseAndGetAddressOf(), 0, FALSE, MERIT_DO_NOT_USE + 1, FALSE, 0,
                                          nullptr, nullptr, nullptr, FALSE, FALSE, 0, nullptr, nullptr, nullptr),
              S_OK);
    // The floor was raised by just one, to MERIT_DO_NOT_USE + 1, which is enough to drop the sink
    // from this second list.
    while (found->Next(1, m.ReleaseAndGetAddressOf(), nullptr) == S_OK) {
      CLSID c = {};
      if (ClsidOf(m.Get(), &c)) {
        EXPECT_FALSE(IsEqualCLSID(c, CLSID_VCameraSink));
      }
    }
  }
}

TEST_F(ModuleRegisterTest, UnregistrationRemovesEverythingAndMayRunTwice) {
  ASSERT_EQ(Regsvr32(L"/s"), 0u);
  // Without this check first, the missing keys below could simply mean that registration had
  // written nothing.
  ASSERT_TRUE(KeyExists(ClassKey(CLSID_VCameraSink)));
  ASSERT_TRUE(KeyExists(ClassKey(CLSID_VCameraSource)));
  ASSERT_EQ(Regsvr32(L"/u /s"), 0u);
  EXPECT_FALSE(KeyExists(ClassKey(CLSID_VCameraSink)));
  EXPECT_FALSE(KeyExists(ClassKey(CLSID_VCameraSource)));
  const auto category = ListCategory(CLSID_LegacyAmFilterCategory);
  EXPECT_TRUE(EntriesOf(category, CLSID_VCameraSink).empty());
  EXPECT_TRUE(EntriesOf(category, CLSID_VCameraSource).empty()) << "both entries of the source, the named one too";
  ComPtr<IBaseFilter> filter;
  EXPECT_EQ(CoCreateInstance(CLSID_VCameraSink, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             reinterpret_cast<void**>(filter.GetAddressOf())),
            REGDB_E_CLASSNOTREG);
  // Nothing left to remove is no failure.
  EXPECT_EQ(Regsvr32(L"/u /s"), 0u);
}

// A host thread already in the multithreaded apartment calls the exports directly.
TEST_F(ModuleRegisterTest, ExportsRegisterFromAMultithreadedThread) {
  // Starting from failure values means that any early way out of the thread, such as a module that
  // does not load, fails the checks below.
  HRESULT reg = E_FAIL, unreg = E_FAIL;
  bool keysBetween = false;
  const std::wstring path = path_;
  // A separate thread is needed because the fixture has already put this one in a single-threaded
  // apartment, which cannot be changed. The join comes before the results are read, so the
  // captured locals need no locking.
  std::thread([&] {
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return;
    HMODULE module = LoadLibraryW(path.c_str());
    if (module != nullptr) {
      auto fn = [&](const char* name) {
        return reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(reinterpret_cast<void*>(GetProcAddress(module, name)));
      };
      reg = fn("DllRegisterServer")();
      // Looked up between the two calls, while the entries should exist; 2 stands for the source's
      // class entry and its named entry.
      keysBetween = KeyExists(ClassKey(CLSID_VCameraSink)) && KeyExists(ClassKey(CLSID_VCameraSource)) &&
                    EntriesOf(ListCategory(CLSID_LegacyAmFilterCategory), CLSID_VCameraSource).size() == 2;
      unreg = fn("DllUnregisterServer")();
      FreeLibrary(module);
    }
    CoUninitialize();
  }).join();
  EXPECT_EQ(reg, S_OK);
  EXPECT_TRUE(keysBetween);
  EXPECT_EQ(unreg, S_OK);
  EXPECT_FALSE(KeyExists(ClassKey(CLSID_VCameraSink)));
  EXPECT_FALSE(KeyExists(ClassKey(CLSID_VCameraSource)));
}

}  // namespace
