// A camera entry: the source entered in the video input device category under a name of its own,
// bound to one channel. The channel is a value of the entry; the source reads it from the property
// bag that the system device enumerator hands it when an application creates the camera, and the
// tools write and list it the same way.
#pragma once

#include <windows.h>
#include <ocidl.h>
#include <oleauto.h>

#include <cstddef>

#include "kb/control/channel.h"

// The entry's channel code, a REG_DWORD (VT_I4 through the property bag).
inline constexpr wchar_t KR_CAMERA_CHANNEL_VALUE[] = L"ChannelCode";
// The longest camera name, in UTF-16 units.
inline constexpr size_t KR_CAMERA_NAME_MAX = 128;


namespace kr_detail {

struct ScopedVariant {
  ScopedVariant() { VariantInit(&v); }
  ~ScopedVariant() { VariantClear(&v); }
  ScopedVariant(const ScopedVariant&) = delete;
  ScopedVariant& operator=(const ScopedVariant&) = delete;
  VARIANT v;
};

inline HRESULT RefuseChannel(IErrorLog* log, HRESULT hr, const wchar_t* why) {
  if (log != nullptr) {
    EXCEPINFO info = {};
    info.scode = hr;
    info.bstrSource = SysAllocString(L"Kestrune Bridge Video Source");
    info.bstrDescription = SysAllocString(why);
    // The log is the caller's: what it does with the report does not change the answer.
    (void)log->AddError(KR_CAMERA_CHANNEL_VALUE, &info);
    SysFreeString(info.bstrSource);
    SysFreeString(info.bstrDescription);
  }
  return hr;
}

}  // namespace kr_detail

// Reads an entry's channel value into *code: S_OK. A bag without one (an entry of the filter
// category, a host's own bag) leaves *code alone: S_FALSE. A value that is not an integer (VT_I4
// or VT_UI4) or not a valid code leaves *code alone and is refused, so that a broken camera entry
// shows in the application that opens it: DISP_E_TYPEMISMATCH or E_INVALIDARG, also reported to
// the error log when one is given. E_POINTER for null.
inline HRESULT KrReadCameraChannel(IPropertyBag* bag, IErrorLog* log, WORD* code) {
  if (bag == nullptr || code == nullptr) return E_POINTER;
  kr_detail::ScopedVariant value;  // VT_EMPTY: the bag's own type, so a value of another type shows
  if (FAILED(bag->Read(KR_CAMERA_CHANNEL_VALUE, &value.v, nullptr))) return S_FALSE;
  unsigned long number = 0;
  if (value.v.vt == VT_I4 && value.v.lVal >= 0) {
    number = static_cast<unsigned long>(value.v.lVal);
  } else if (value.v.vt == VT_UI4) {
    number = value.v.ulVal;
  } else if (value.v.vt != VT_I4) {
    return kr_detail::RefuseChannel(log, DISP_E_TYPEMISMATCH, L"the camera entry's channel value is not a number");
  }
  if (number > 0xFFFF || !kb::control::IsValidChannelCode(static_cast<uint16_t>(number)))
    return kr_detail::RefuseChannel(log, E_INVALIDARG, L"the camera entry's channel is not a valid code");
  *code = static_cast<WORD>(number);
  return S_OK;
}

// Writes the channel value as an entry holds it.
inline HRESULT KrWriteCameraChannel(IPropertyBag* bag, WORD code) {
  if (bag == nullptr) return E_POINTER;
  kr_detail::ScopedVariant value;
  value.v.vt = VT_I4;
  value.v.lVal = code;
  return bag->Write(KR_CAMERA_CHANNEL_VALUE, &value.v);
}
