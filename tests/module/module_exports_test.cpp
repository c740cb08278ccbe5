// The module's exports called directly, without registration: class object lookup, creation
// through the class factory, aggregation and the unload test following live objects and locks.
#include <windows.h>
#include <dshow.h>
#include <wrl/client.h>

#include <gtest/gtest.h>

#include <cwchar>
#include <string>

#include "kb/control/kr_virtual_camera.h"
#include "registry_probe.h"

using Microsoft::WRL::ComPtr;

namespace {

using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
using EntryFn = HRESULT(STDAPICALLTYPE*)();

// {0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0}: in no table.
const CLSID kUnknownClsid = {0x0f1e2d3c, 0x4b5a, 0x4968, {0x87, 0x76, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0}};

// Class objects come straight from the loaded module's exports, so these tests need no registry
// entry and never go through CoCreateInstance. The ComPtr locals of a test body are gone before
// TearDown runs, so no interface call reaches the module after FreeLibrary.
class ModuleExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    module_ = LoadLibraryW((modtest::ExeDir() + modtest::MODULE_FILE_NAME).c_str());
    ASSERT_NE(module_, nullptr) << "module not found beside the test";
    // The step through void* keeps compilers from warning about a cast between unlike function
    // pointer types.
    getClassObject_ = reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void*>(GetProcAddress(module_, "DllGetClassObject")));
    canUnload_ = reinterpret_cast<EntryFn>(reinterpret_cast<void*>(GetProcAddress(module_, "DllCanUnloadNow")));
    ASSERT_NE(getClassObject_, nullptr);
    ASSERT_NE(canUnload_, nullptr);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when an ASSERT in SetUp failed, so the handle can still be
    // null here.
    if (module_ != nullptr) FreeLibrary(module_);
    CoUninitialize();
  }

  // GetAddressOf does not release what the pointer already holds, so factory must be empty on
  // entry; a held factory would leak and keep the module busy. Reset it before a second call.
  HRESULT SinkFactory(ComPtr<IClassFactory>& factory) {
    return getClassObject_(CLSID_VCameraSink, IID_IClassFactory, reinterpret_cast<void**>(factory.GetAddressOf()));
  }

  HMODULE module_ = nullptr;
  GetClassObjectFn getClassObject_ = nullptr;
  EntryFn canUnload_ = nullptr;
};

// GetProcAddress matches names exactly, including case, so a decorated export such as one with a
// leading underscore would fail here.
TEST_F(ModuleExportsTest, ExportsTheFourServerEntriesByName) {
  for (const char* name : {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer", "DllUnregisterServer"}) {
    EXPECT_NE(GetProcAddress(module_, name), nullptr) << name;
  }
}

TEST_F(ModuleExportsTest, ClassObjectLookup) {
  const struct {
    const char* what;
    const CLSID* clsid;
    const IID* iid;
    HRESULT expected;
  } cases[] = {
      {"sink, IClassFactory", &CLSID_VCameraSink, &IID_IClassFactory, S_OK},
      {"sink, IUnknown", &CLSID_VCameraSink, &IID_IUnknown, S_OK},
      {"sink, an interface a class object has not", &CLSID_VCameraSink, &IID_IBaseFilter, E_NOINTERFACE},
      {"source, IClassFactory", &CLSID_VCameraSource, &IID_IClassFactory, S_OK},
      {"source, IUnknown", &CLSID_VCameraSource, &IID_IUnknown, S_OK},
      {"a class not in the table", &kUnknownClsid, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
      {"the interface identifier is no class", &IID_IKRVirtualCamera, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts as a non-null dummy, so the null check in the failure branch proves that the call
    // itself cleared the pointer.
    IUnknown* out = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(getClassObject_(*c.clsid, *c.iid, reinterpret_cast<void**>(&out)), c.expected);
    if (c.expected == S_OK) {
      ASSERT_NE(out, nullptr);
      // Release returns the remaining count: 0 means the lookup left no extra reference behind,
      // which would otherwise hold the module in memory.
      EXPECT_EQ(out->Release(), 0u) << "handed out with exactly one reference";
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
  EXPECT_EQ(getClassObject_(CLSID_VCameraSink, IID_IClassFactory, nullptr), E_POINTER);
}

TEST_F(ModuleExportsTest, FactoryMakesTheSinkWithItsIdentityAndControlInterface) {
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(SinkFactory(factory), S_OK);
  ComPtr<IBaseFilter> filter;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(filter.GetAddressOf())), S_OK);
  CLSID clsid = {};
  ASSERT_EQ(filter->GetClassID(&clsid), S_OK);
  EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_VCameraSink));
  ComPtr<IPin> in;
  EXPECT_EQ(filter->FindPin(L"In", in.GetAddressOf()), S_OK);
  ComPtr<IKRVirtualCamera> camera;
  ASSERT_EQ(filter.As(&camera), S_OK);
  EXPECT_EQ(camera->Reserved(), S_OK);
  EXPECT_EQ(camera->SetChannelCode(0x0031), S_OK);
  // An interface the sink does not have.
  ComPtr<IAMStreamConfig> config;
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IAMStreamConfig, reinterpret_cast<void**>(config.GetAddressOf())),
            E_NOINTERFACE);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IBaseFilter, nullptr), E_POINTER);
}

// Each class identifier must lead to its own filter: the reported CLSID and the pin name together
// would expose two swapped table entries.
TEST_F(ModuleExportsTest, EachFactoryMakesItsFilter) {
  const struct {
    const CLSID* clsid;
    const wchar_t* pin;
  } filters[] = {{&CLSID_VCameraSink, L"In"}, {&CLSID_VCameraSource, L"Capture"}};
  for (auto& f : filters) {
    // Narrows the pin name character by character, which is enough for these ASCII names.
    SCOPED_TRACE(testing::Message() << std::string(f.pin, f.pin + wcslen(f.pin)));
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(getClassObject_(*f.clsid, IID_IClassFactory, reinterpret_cast<void**>(factory.GetAddressOf())), S_OK);
    ComPtr<IBaseFilter> filter;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(filter.GetAddressOf())), S_OK);
    CLSID clsid = {};
    ASSERT_EQ(filter->GetClassID(&clsid), S_OK);
    EXPECT_TRUE(IsEqualCLSID(clsid, *f.clsid));
    ComPtr<IPin> pin;
    EXPECT_EQ(filter->FindPin(f.pin, pin.GetAddressOf()), S_OK);
    ComPtr<IKRVirtualCamera> camera;
    EXPECT_EQ(filter.As(&camera), S_OK);
    // Factory and filter are both still held here; they are released at the end of each pass, so
    // the check after the loop finds the module free again.
    EXPECT_EQ(canUnload_(), S_FALSE);
  }
  EXPECT_EQ(canUnload_(), S_OK);
}

// A minimal owner for aggregation: it only keeps itself alive.
class Owner : public IUnknown {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The count starts at 1 for the local variable itself, and Release never deletes, because the
  // object lives on the stack.
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&ref_)); }
  STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(InterlockedDecrement(&ref_)); }
  LONG ref_ = 1;
};

// COM lets an aggregated object be created only through IUnknown, since the owner needs the inner
// object's own unknown to control its lifetime. The request for IBaseFilter with an owner must
// therefore fail and clear the pointer. The owner is declared before inner, so it outlives the
// sink that points back to it.
TEST_F(ModuleExportsTest, AggregationHandsOutOnlyTheInnerUnknown) {
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(SinkFactory(factory), S_OK);
  Owner owner;
  IUnknown* out = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(factory->CreateInstance(&owner, IID_IBaseFilter, reinterpret_cast<void**>(&out)), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(canUnload_(), S_FALSE) << "the factory lives";
  ComPtr<IUnknown> inner;
  ASSERT_EQ(factory->CreateInstance(&owner, IID_IUnknown, reinterpret_cast<void**>(inner.GetAddressOf())), S_OK);
  // The control interface of the aggregated sink counts on the owner.
  IKRVirtualCamera* camera = nullptr;
  ASSERT_EQ(inner->QueryInterface(IID_IKRVirtualCamera, reinterpret_cast<void**>(&camera)), S_OK);
  // One reference from the variable and one from the control interface. A count of 3 would mean
  // that creation had kept a reference on the owner, a cycle that would stop both from ever going
  // away.
  EXPECT_EQ(owner.ref_, 2);
  camera->Release();
  EXPECT_EQ(owner.ref_, 1);
}

// Holders are added and dropped in turn so that each check has a known reason: factory, then
// filter with lock, then lock alone, then factory alone, then nothing.
TEST_F(ModuleExportsTest, CanUnloadFollowsFactoriesFiltersAndServerLocks) {
  ASSERT_EQ(canUnload_(), S_OK);
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(SinkFactory(factory), S_OK);
  EXPECT_EQ(canUnload_(), S_FALSE) << "a class factory";
  ComPtr<IBaseFilter> filter;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(filter.GetAddressOf())), S_OK);
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  // Dropped while the lock is held: the lock must belong to the module, not to the factory that
  // took it.
  factory.Reset();
  EXPECT_EQ(canUnload_(), S_FALSE) << "a filter and a lock";
  filter.Reset();
  EXPECT_EQ(canUnload_(), S_FALSE) << "a server lock alone";
  ASSERT_EQ(SinkFactory(factory), S_OK);
  // The unlock goes through a different factory object than the lock did, so it balances only if
  // both work on one module-wide count.
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(canUnload_(), S_FALSE) << "the factory again";
  factory.Reset();
  EXPECT_EQ(canUnload_(), S_OK);
}

}  // namespace
