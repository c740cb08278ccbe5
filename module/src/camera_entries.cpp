/*
 * Lists, adds and removes the source's camera entries through COM's device enumeration and the
 * filter mapper. An entry is tied to its channel twice: by an instance name computed from the
 * code, and by a channel value written into the entry's property bag. Adding registers the entry
 * first and then finds it again by display name to write that value, undoing the registration if a
 * step fails. Removing all works from a finished listing, whose instance names are the keys for
 * each removal. No state is kept between calls.
 */
#include "kb/module/camera_entries.h"

#include <dshow.h>
#include <wrl/client.h>

#include <cstdio>

#include "kb/control/camera_entry.h"
#include "kb/control/filter_ids.h"
#include "module_setup.h"

using Microsoft::WRL::ComPtr;

namespace kb::module {

namespace {

constexpr HRESULT HR_NOT_FOUND = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

// Owns a string that COM allocated, so each return path frees it; CoTaskMemFree accepts null,
// which covers a call that failed.
struct TaskString {
  ~TaskString() { CoTaskMemFree(text); }
  LPOLESTR text = nullptr;
};

// The instance name is what follows the category in the display name "@device:sw:{category}\name".
std::wstring InstanceOf(IMoniker* moniker) {
  TaskString name;
  if (FAILED(moniker->GetDisplayName(nullptr, nullptr, &name.text)) || name.text == nullptr) return {};
  const std::wstring text(name.text);
  // The first "}\" ends the category GUID, and adding 2 skips both characters:
  // "@device:sw:{...}\Cam 1" gives "Cam 1". Without it the result is empty, which
  // RemoveCameraEntry refuses.
  const size_t at = text.find(L"}\\");
  return at == std::wstring::npos ? std::wstring() : text.substr(at + 2);
}

bool ReadString(IPropertyBag* bag, const wchar_t* value, std::wstring* out) {
  VARIANT v;
  VariantInit(&v);
  const bool ok = SUCCEEDED(bag->Read(value, &v, nullptr)) && v.vt == VT_BSTR && v.bstrVal != nullptr;
  // Copied before VariantClear frees the BSTR; on failure *out keeps its earlier value.
  if (ok) *out = v.bstrVal;
  VariantClear(&v);
  return ok;
}

// The moniker of an entry, by its display name.
HRESULT EntryMoniker(const std::wstring& instance, ComPtr<IMoniker>* moniker) {
  // A GUID in braces takes 38 characters and a terminator, so 40 is enough.
  wchar_t category[40] = {};
  StringFromGUID2(CLSID_VideoInputDeviceCategory, category, 40);
  const std::wstring display = std::wstring(L"@device:sw:") + category + L"\\" + instance;
  ComPtr<IBindCtx> context;
  HRESULT hr = CreateBindCtx(0, context.GetAddressOf());
  if (FAILED(hr)) return hr;
  ULONG eaten = 0;
  return MkParseDisplayName(context.Get(), display.c_str(), &eaten, moniker->ReleaseAndGetAddressOf());
}

}  // namespace

std::wstring CameraInstanceName(WORD channel) {
  wchar_t text[64];
  // Four hex digits hold any WORD, so different channels never share an instance name: '0' ends in
  // "channel 0030".
  swprintf(text, 64, L"%ls channel %04X", KR_SOURCE_FILTER_NAME, static_cast<unsigned>(channel));
  return text;
}

std::wstring DefaultCameraName(WORD channel) {
  std::wstring name(KR_SOURCE_FILTER_NAME);
  if (channel != KR_DEFAULT_CHANNEL_CODE) {
    name += L' ';
    name += static_cast<wchar_t>(channel);
  }
  return name;
}

HRESULT ListCameraEntries(std::vector<CameraEntry>* ours, std::vector<std::wstring>* others) {
  if (ours != nullptr) ours->clear();
  if (others != nullptr) others->clear();
  ComPtr<ICreateDevEnum> devices;
  HRESULT hr = CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                reinterpret_cast<void**>(devices.GetAddressOf()));
  if (FAILED(hr)) return hr;
  ComPtr<IEnumMoniker> monikers;
  hr = devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, monikers.GetAddressOf(), 0);
  // An empty category is reported as S_FALSE with no enumerator; S_FALSE passes SUCCEEDED, so it
  // must be caught before the loop uses the pointer.
  if (hr == S_FALSE || monikers == nullptr) return FAILED(hr) ? hr : S_OK;  // an empty category
  if (FAILED(hr)) return hr;
  ComPtr<IMoniker> moniker;
  while (monikers->Next(1, moniker.ReleaseAndGetAddressOf(), nullptr) == S_OK) {
    ComPtr<IPropertyBag> bag;
    if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(bag.GetAddressOf()))))
      continue;
    std::wstring clsidText, name;
    // Stays null when the entry has no readable CLSID, which puts the entry among the others.
    CLSID clsid = CLSID_NULL;
    if (ReadString(bag.Get(), L"CLSID", &clsidText)) CLSIDFromString(clsidText.c_str(), &clsid);
    ReadString(bag.Get(), L"FriendlyName", &name);
    if (!IsEqualCLSID(clsid, CLSID_VCameraSource)) {
      if (others != nullptr) others->push_back(name);
      continue;
    }
    if (ours == nullptr) continue;
    CameraEntry entry;
    entry.instance = InstanceOf(moniker.Get());
    entry.name = name;
    // Only S_OK counts as a channel. An entry without one is still listed, so
    // RemoveAllCameraEntries reaches it.
    entry.hasChannel = KrReadCameraChannel(bag.Get(), nullptr, &entry.channel) == S_OK;
    ours->push_back(entry);
  }
  return S_OK;
}

HRESULT AddCameraEntry(IFilterMapper2* mapper, WORD channel, const std::wstring& name) {
  if (mapper == nullptr) return E_POINTER;
  if (!kb::control::IsValidChannelCode(channel) || name.empty() || name.size() > KR_CAMERA_NAME_MAX) return E_INVALIDARG;
  const std::wstring instance = CameraInstanceName(channel);
  const REGFILTER2 record = SourceCaptureRegistration();
  HRESULT hr = mapper->RegisterFilter(CLSID_VCameraSource, name.c_str(), nullptr, &CLSID_VideoInputDeviceCategory,
                                      instance.c_str(), &record);
  if (SUCCEEDED(hr)) {
    ComPtr<IMoniker> moniker;
    ComPtr<IPropertyBag> bag;
    hr = EntryMoniker(instance, &moniker);
    if (SUCCEEDED(hr))
      hr = moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(bag.GetAddressOf()));
    if (SUCCEEDED(hr)) hr = KrWriteCameraChannel(bag.Get(), channel);
    if (SUCCEEDED(hr)) return S_OK;
  }
  // Whatever part of the entry was written goes again; the first failure is what counts.
  mapper->UnregisterFilter(&CLSID_VideoInputDeviceCategory, instance.c_str(), CLSID_VCameraSource);
  return hr;
}

HRESULT RemoveCameraEntry(IFilterMapper2* mapper, const std::wstring& instance) {
  if (mapper == nullptr) return E_POINTER;
  if (instance.empty()) return E_INVALIDARG;
  return mapper->UnregisterFilter(&CLSID_VideoInputDeviceCategory, instance.c_str(), CLSID_VCameraSource);
}

HRESULT RemoveAllCameraEntries(IFilterMapper2* mapper) {
  std::vector<CameraEntry> entries;
  // The listing is complete before the first removal, so the category is not changed while it is
  // being enumerated.
  HRESULT hr = ListCameraEntries(&entries, nullptr);
  if (FAILED(hr)) return hr;
  HRESULT first = S_OK;
  for (const CameraEntry& entry : entries) {
    hr = RemoveCameraEntry(mapper, entry.instance);
    // An entry that vanished since the listing counts as removed. Later failures don't replace the
    // first, and the loop goes on regardless.
    if (FAILED(hr) && hr != HR_NOT_FOUND && SUCCEEDED(first)) first = hr;
  }
  return first;
}

}  // namespace kb::module
