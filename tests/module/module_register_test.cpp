// Registration as a user and a host see it: regsvr32 on the module, the COM class keys, the
// DirectShow filter category with the setup data, creation through COM, the system device
// enumerator and the filter mapper, unloading, and removal of everything again.
#include <windows.h>
#include <dshow.h>
#include <wrl/client.h>

#include <gtest/gtest.h>

#include <thread>

#include "kb/module/kr_virtual_camera.h"
#include "registry_probe.h"

using Microsoft::WRL::ComPtr;
using namespace modtest;

namespace {

class ModuleRegisterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    path_ = ExeDir() + kModuleFile;
    ASSERT_NE(GetFileAttributesW(path_.c_str()), INVALID_FILE_ATTRIBUTES) << "module not found beside the test";
  }
  void TearDown() override {
    RunProcess(L"regsvr32.exe /u /s \"" + path_ + L"\"");
    CoFreeUnusedLibraries();
    CoUninitialize();
  }
  DWORD Regsvr32(const wchar_t* flags) { return RunProcess(L"regsvr32.exe " + std::wstring(flags) + L" \"" + path_ + L"\""); }

  std::wstring path_;
};

void ExpectClassKeys(REFCLSID clsid, const wchar_t* name, const std::wstring& path) {
  std::wstring value;
  ASSERT_TRUE(ReadString(ClassKey(clsid), nullptr, &value));
  EXPECT_EQ(value, name);
  ASSERT_TRUE(ReadString(ClassKey(clsid) + L"\\InprocServer32", nullptr, &value));
  EXPECT_EQ(lstrcmpiW(value.c_str(), path.c_str()), 0) << "server path";
  ASSERT_TRUE(ReadString(ClassKey(clsid) + L"\\InprocServer32", L"ThreadingModel", &value));
  EXPECT_EQ(value, L"Both");
}

TEST_F(ModuleRegisterTest, Regsvr32EntersTheSinkAsClassAndInTheFilterCategoryOnly) {
  ASSERT_EQ(Regsvr32(L"/s"), 0u);
  ExpectClassKeys(CLSID_VCameraSink, kSinkFilterName, path_);

  const auto sink = EntriesOf(ListCategory(CLSID_LegacyAmFilterCategory), CLSID_VCameraSink);
  ASSERT_EQ(sink.size(), 1u);
  EXPECT_EQ(sink[0].name, kSinkFilterName);
  ASSERT_GE(sink[0].filterData.size(), 16u) << "setup data went to the mapper";
  EXPECT_EQ(sink[0].Merit(), static_cast<DWORD>(MERIT_DO_NOT_USE));
  DWORD pins = 0xFFFFFFFF;
  memcpy(&pins, sink[0].filterData.data() + 8, 4);
  EXPECT_EQ(pins, 0u);
  // Not a camera.
  EXPECT_TRUE(EntriesOf(ListCategory(CLSID_VideoInputDeviceCategory), CLSID_VCameraSink).empty());

  // Registering again replaces the entries instead of adding to them.
  ASSERT_EQ(Regsvr32(L"/s"), 0u);
  EXPECT_EQ(EntriesOf(ListCategory(CLSID_LegacyAmFilterCategory), CLSID_VCameraSink).size(), 1u);
}

TEST_F(ModuleRegisterTest, HostsCreateTheSinkThroughComTheDeviceEnumeratorAndTheMapper) {
  ASSERT_EQ(Regsvr32(L"/s"), 0u);
  {
    ComPtr<IBaseFilter> filter;
    ASSERT_EQ(CoCreateInstance(CLSID_VCameraSink, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               reinterpret_cast<void**>(filter.GetAddressOf())),
              S_OK);
    CLSID clsid = {};
    ASSERT_EQ(filter->GetClassID(&clsid), S_OK);
    EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_VCameraSink));
    ComPtr<IKRVirtualCamera> camera;
    EXPECT_EQ(filter.As(&camera), S_OK);

    // The server COM loaded is the registered file, and it knows its filter is alive.
    HMODULE loaded = GetModuleHandleW(path_.c_str());
    ASSERT_NE(loaded, nullptr);
    auto canUnload = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
        reinterpret_cast<void*>(GetProcAddress(loaded, "DllCanUnloadNow")));
    ASSERT_NE(canUnload, nullptr);
    EXPECT_EQ(canUnload(), S_FALSE);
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
    CLSID clsid = {};
    ASSERT_EQ(filter->GetClassID(&clsid), S_OK);
    EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_VCameraSink));
  }
  {
    // The mapper lists the sink for a request that names no pin type and admits its merit.
    ComPtr<IFilterMapper2> mapper;
    ASSERT_EQ(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                               reinterpret_cast<void**>(mapper.GetAddressOf())),
              S_OK);
    ComPtr<IEnumMoniker> found;
    ASSERT_EQ(mapper->EnumMatchingFilters(&found, 0, FALSE, MERIT_DO_NOT_USE, FALSE, 0, nullptr, nullptr, nullptr,
                                          FALSE, FALSE, 0, nullptr, nullptr, nullptr),
              S_OK);
    ComPtr<IMoniker> m;
    int hits = 0;
    while (found->Next(1, m.ReleaseAndGetAddressOf(), nullptr) == S_OK) {
      ComPtr<IBaseFilter> filter;
      ComPtr<IPropertyBag> bag;
      if (FAILED(m->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(bag.GetAddressOf()))))
        continue;
      VARIANT v;
      VariantInit(&v);
      CLSID c = {};
      const bool ours = SUCCEEDED(bag->Read(L"CLSID", &v, nullptr)) && v.vt == VT_BSTR &&
                        SUCCEEDED(CLSIDFromString(v.bstrVal, &c)) && IsEqualCLSID(c, CLSID_VCameraSink);
      VariantClear(&v);
      if (!ours) continue;
      ++hits;
      ASSERT_EQ(m->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(filter.GetAddressOf())),
                S_OK);
    }
    EXPECT_EQ(hits, 1);
    // Above its merit the sink is not offered.
    ASSERT_EQ(mapper->EnumMatchingFilters(found.ReleaseAndGetAddressOf(), 0, FALSE, MERIT_DO_NOT_USE + 1, FALSE, 0,
                                          nullptr, nullptr, nullptr, FALSE, FALSE, 0, nullptr, nullptr, nullptr),
              S_OK);
    while (found->Next(1, m.ReleaseAndGetAddressOf(), nullptr) == S_OK) {
      ComPtr<IPropertyBag> bag;
      if (FAILED(m->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(bag.GetAddressOf()))))
        continue;
      VARIANT v;
      VariantInit(&v);
      CLSID c = {};
      if (SUCCEEDED(bag->Read(L"CLSID", &v, nullptr)) && v.vt == VT_BSTR && SUCCEEDED(CLSIDFromString(v.bstrVal, &c)))
        EXPECT_FALSE(IsEqualCLSID(c, CLSID_VCameraSink));
      VariantClear(&v);
    }
  }
}

TEST_F(ModuleRegisterTest, UnregistrationRemovesEverythingAndMayRunTwice) {
  ASSERT_EQ(Regsvr32(L"/s"), 0u);
  ASSERT_TRUE(KeyExists(ClassKey(CLSID_VCameraSink)));
  ASSERT_EQ(Regsvr32(L"/u /s"), 0u);
  EXPECT_FALSE(KeyExists(ClassKey(CLSID_VCameraSink)));
  EXPECT_TRUE(EntriesOf(ListCategory(CLSID_LegacyAmFilterCategory), CLSID_VCameraSink).empty());
  ComPtr<IBaseFilter> filter;
  EXPECT_EQ(CoCreateInstance(CLSID_VCameraSink, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             reinterpret_cast<void**>(filter.GetAddressOf())),
            REGDB_E_CLASSNOTREG);
  // Nothing left to remove is no failure.
  EXPECT_EQ(Regsvr32(L"/u /s"), 0u);
}

// A host thread already in the multithreaded apartment calls the exports directly.
TEST_F(ModuleRegisterTest, ExportsRegisterFromAMultithreadedThread) {
  HRESULT reg = E_FAIL, unreg = E_FAIL;
  bool keysBetween = false;
  const std::wstring path = path_;
  std::thread([&] {
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return;
    HMODULE module = LoadLibraryW(path.c_str());
    if (module != nullptr) {
      auto fn = [&](const char* name) {
        return reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(reinterpret_cast<void*>(GetProcAddress(module, name)));
      };
      reg = fn("DllRegisterServer")();
      keysBetween = KeyExists(ClassKey(CLSID_VCameraSink)) &&
                    EntriesOf(ListCategory(CLSID_LegacyAmFilterCategory), CLSID_VCameraSink).size() == 1;
      unreg = fn("DllUnregisterServer")();
      FreeLibrary(module);
    }
    CoUninitialize();
  }).join();
  EXPECT_EQ(reg, S_OK);
  EXPECT_TRUE(keysBetween);
  EXPECT_EQ(unreg, S_OK);
  EXPECT_FALSE(KeyExists(ClassKey(CLSID_VCameraSink)));
}

}  // namespace
