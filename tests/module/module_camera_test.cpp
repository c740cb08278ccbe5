// The source created through a camera entry: the system device enumerator hands it the entry's
// property bag and the source takes its channel from there, as SetChannelCode would set it; bags
// without a channel value change nothing, broken ones are refused. Unregistration removes every
// camera entry of the source and nothing else. The channel a filter holds is read back through
// IPersistPropertyBag::Save.
#include <windows.h>
#include <dshow.h>
#include <wrl/client.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "kb/control/camera_entry.h"
#include "kb/control/kr_virtual_camera.h"
#include "kb/module/camera_entries.h"
#include "registry_probe.h"

using Microsoft::WRL::ComPtr;
using namespace modtest;

namespace {

// A property bag of our own: values by name; Read of a missing one fails as the platform's does.
class TestBag : public IPropertyBag {
 public:
  ~TestBag() {
    for (auto& v : values_) VariantClear(&v.second);
  }
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IPropertyBag) {
      *ppv = static_cast<IPropertyBag*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP Read(LPCOLESTR name, VARIANT* v, IErrorLog*) override {
    auto it = values_.find(name);
    if (it == values_.end()) return E_INVALIDARG;
    return VariantCopy(v, &it->second);
  }
  STDMETHODIMP Write(LPCOLESTR name, VARIANT* v) override {
    VARIANT& slot = values_[name];
    VariantClear(&slot);
    return VariantCopy(&slot, v);
  }
  void SetI4(LONG value, VARTYPE type = VT_I4) {
    VARIANT v;
    VariantInit(&v);
    v.vt = type;
    if (type == VT_UI4) v.ulVal = static_cast<ULONG>(value);
    else if (type == VT_I2) v.iVal = static_cast<SHORT>(value);
    else v.lVal = value;
    Write(KR_CAMERA_CHANNEL_VALUE, &v);
  }
  void SetString(const wchar_t* text) {
    VARIANT v;
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(text);
    Write(KR_CAMERA_CHANNEL_VALUE, &v);
    VariantClear(&v);
  }
  // The channel value written into the bag, or -1.
  long Channel() const {
    auto it = values_.find(KR_CAMERA_CHANNEL_VALUE);
    return it != values_.end() && it->second.vt == VT_I4 ? it->second.lVal : -1;
  }

 private:
  std::map<std::wstring, VARIANT> values_;
};

class TestLog : public IErrorLog {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IErrorLog) {
      *ppv = static_cast<IErrorLog*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP AddError(LPCOLESTR name, EXCEPINFO* info) override {
    ++errors;
    lastName = name;
    lastCode = info->scode;
    return S_OK;
  }
  int errors = 0;
  std::wstring lastName;
  HRESULT lastCode = S_OK;
};

// The channel the filter holds now.
long ChannelOf(IUnknown* filter) {
  ComPtr<IPersistPropertyBag> persist;
  if (FAILED(filter->QueryInterface(IID_IPersistPropertyBag, reinterpret_cast<void**>(persist.GetAddressOf()))))
    return -2;
  TestBag out;
  if (FAILED(persist->Save(&out, FALSE, TRUE))) return -3;
  return out.Channel();
}

std::wstring InstanceKey(const std::wstring& instance) {
  return L"CLSID\\" + Guid(CLSID_VideoInputDeviceCategory) + L"\\Instance\\" + instance;
}

class ModuleCameraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    path_ = ExeDir() + MODULE_FILE_NAME;
    ASSERT_EQ(Regsvr32(L"/s"), 0u);
    ASSERT_EQ(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                               reinterpret_cast<void**>(mapper_.GetAddressOf())),
              S_OK);
  }
  void TearDown() override {
    RunProcess(L"regsvr32.exe /u /s \"" + path_ + L"\"");
    mapper_.Reset();
    CoFreeUnusedLibraries();
    CoUninitialize();
  }
  DWORD Regsvr32(const wchar_t* flags) { return RunProcess(L"regsvr32.exe " + std::wstring(flags) + L" \"" + path_ + L"\""); }
  // The source as the enumerator creates it through the camera entry of a channel.
  HRESULT BindCamera(WORD channel, ComPtr<IBaseFilter>* filter) {
    const std::wstring suffix = L"\\" + kb::module::CameraInstanceName(channel);
    for (auto& e : EntriesOf(ListCategory(CLSID_VideoInputDeviceCategory), CLSID_VCameraSource)) {
      LPOLESTR display = nullptr;
      if (FAILED(e.moniker->GetDisplayName(nullptr, nullptr, &display)) || display == nullptr) continue;
      const std::wstring name(display);
      CoTaskMemFree(display);
      if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
      return e.moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(filter->GetAddressOf()));
    }
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  }

  std::wstring path_;
  ComPtr<IFilterMapper2> mapper_;
};

TEST_F(ModuleCameraTest, LoadTakesTheChannelOfTheBagAsSetChannelCodeWouldAndRefusesBrokenOnes) {
  const struct {
    const char* what;
    int kind;  // 0 none, 1 VT_I4, 2 VT_UI4, 3 VT_BSTR, 4 VT_I2
    LONG value;
    HRESULT result;
    long channel;  // what the filter holds after Load
  } rows[] = {
      {"VT_I4 '1'", 1, 0x31, S_OK, 0x31},
      {"VT_UI4 private-use code", 2, 0xE123, S_OK, 0xE123},
      {"no channel value", 0, 0, S_OK, 0x30},
      {"a string", 3, 0, DISP_E_TYPEMISMATCH, 0x30},
      {"VT_I2", 4, 0x31, DISP_E_TYPEMISMATCH, 0x30},
      {"code 0", 1, 0, E_INVALIDARG, 0x30},
      {"backslash", 1, L'\\', E_INVALIDARG, 0x30},
      {"a control character", 1, 0x0A, E_INVALIDARG, 0x30},
      {"above 16 bits", 1, 0x10031, E_INVALIDARG, 0x30},
      {"negative", 1, -1, E_INVALIDARG, 0x30},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ComPtr<IBaseFilter> filter;
    ASSERT_EQ(CoCreateInstance(CLSID_VCameraSource, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                               reinterpret_cast<void**>(filter.GetAddressOf())),
              S_OK);
    EXPECT_EQ(ChannelOf(filter.Get()), 0x30) << "made without a bag: the default";
    ComPtr<IPersistPropertyBag> persist;
    ASSERT_EQ(filter.As(&persist), S_OK);
    TestBag bag;
    if (r.kind == 1) bag.SetI4(r.value);
    if (r.kind == 2) bag.SetI4(r.value, VT_UI4);
    if (r.kind == 3) bag.SetString(L"1");
    if (r.kind == 4) bag.SetI4(r.value, VT_I2);
    TestLog log;
    EXPECT_EQ(persist->Load(&bag, &log), r.result);
    EXPECT_EQ(ChannelOf(filter.Get()), r.channel);
    EXPECT_EQ(log.errors, FAILED(r.result) ? 1 : 0);
    if (FAILED(r.result)) {
      EXPECT_EQ(log.lastName, KR_CAMERA_CHANNEL_VALUE);
      EXPECT_EQ(log.lastCode, r.result);
    }
    // The control interface still sets the channel afterwards.
    ComPtr<IKRVirtualCamera> camera;
    ASSERT_EQ(filter.As(&camera), S_OK);
    EXPECT_EQ(camera->SetChannelCode(0x0035), S_OK);
    EXPECT_EQ(ChannelOf(filter.Get()), 0x35);
  }
  ComPtr<IPersistPropertyBag> persist;
  ASSERT_EQ(CoCreateInstance(CLSID_VCameraSource, nullptr, CLSCTX_INPROC_SERVER, IID_IPersistPropertyBag,
                             reinterpret_cast<void**>(persist.GetAddressOf())),
            S_OK);
  EXPECT_EQ(persist->Load(nullptr, nullptr), E_POINTER);
  EXPECT_EQ(persist->InitNew(), S_OK);
  CLSID clsid = {};
  EXPECT_EQ(persist->GetClassID(&clsid), S_OK);
  EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_VCameraSource));
}

TEST_F(ModuleCameraTest, TheDeviceEnumeratorCreatesEachCameraOnItsEntrysChannel) {
  const WORD channels[] = {0x0031, 0xE0A7};
  for (WORD c : channels) ASSERT_EQ(kb::module::AddCameraEntry(mapper_.Get(), c, kb::module::DefaultCameraName(c)), S_OK);
  for (WORD c : channels) {
    SCOPED_TRACE(c);
    ComPtr<IBaseFilter> filter;
    ASSERT_EQ(BindCamera(c, &filter), S_OK);
    EXPECT_EQ(ChannelOf(filter.Get()), c);
  }
  // Entries of the filter category carry no channel: those filters start on the default.
  for (auto& e : EntriesOf(ListCategory(CLSID_LegacyAmFilterCategory), CLSID_VCameraSource)) {
    ComPtr<IBaseFilter> filter;
    ASSERT_EQ(e.moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(filter.GetAddressOf())),
              S_OK);
    EXPECT_EQ(ChannelOf(filter.Get()), 0x30);
  }
  // An entry whose channel value someone changed into a string: the application sees the refusal.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, InstanceKey(kb::module::CameraInstanceName(0x0031)).c_str(), 0,
                          KEY_SET_VALUE, &key),
            ERROR_SUCCESS);
  const wchar_t text[] = L"1";
  ASSERT_EQ(RegSetValueExW(key, KR_CAMERA_CHANNEL_VALUE, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof(text)),
            ERROR_SUCCESS);
  RegCloseKey(key);
  ComPtr<IBaseFilter> broken;
  EXPECT_EQ(BindCamera(0x0031, &broken), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(broken, nullptr);
}

TEST_F(ModuleCameraTest, UnregistrationRemovesEveryCameraOfTheSourceAndNoOtherCamera) {
  // Another program's camera beside ours, under a class of its own.
  const CLSID other = {0x5e0b2a61, 0x1c55, 0x4f0e, {0x9a, 0x17, 0x3d, 0x21, 0x6b, 0x44, 0x80, 0x0c}};
  REGFILTER2 rf2 = {};
  rf2.dwVersion = 1;
  rf2.dwMerit = MERIT_DO_NOT_USE;
  ASSERT_EQ(mapper_->RegisterFilter(other, L"Another Camera", nullptr, &CLSID_VideoInputDeviceCategory, L"Another Camera",
                                    &rf2),
            S_OK);
  for (WORD c : {WORD{0x0030}, WORD{0x0032}, WORD{0xE0A8}})
    ASSERT_EQ(kb::module::AddCameraEntry(mapper_.Get(), c, kb::module::DefaultCameraName(c)), S_OK);
  // A broken one of ours too (no channel value at all).
  ASSERT_EQ(mapper_->RegisterFilter(CLSID_VCameraSource, L"Broken Camera", nullptr, &CLSID_VideoInputDeviceCategory,
                                    L"Broken Camera", &rf2),
            S_OK);
  ASSERT_EQ(EntriesOf(ListCategory(CLSID_VideoInputDeviceCategory), CLSID_VCameraSource).size(), 4u);

  ASSERT_EQ(Regsvr32(L"/u /s"), 0u);
  const auto cameras = ListCategory(CLSID_VideoInputDeviceCategory);
  EXPECT_TRUE(EntriesOf(cameras, CLSID_VCameraSource).empty());
  ASSERT_EQ(EntriesOf(cameras, other).size(), 1u);
  EXPECT_EQ(EntriesOf(cameras, other)[0].name, L"Another Camera");
  // Nothing left to remove: unregistering again still succeeds.
  EXPECT_EQ(Regsvr32(L"/u /s"), 0u);
  EXPECT_EQ(mapper_->UnregisterFilter(&CLSID_VideoInputDeviceCategory, L"Another Camera", other), S_OK);
}

}  // namespace
