// The source's camera entries in the video input device category (CLSID_VideoInputDeviceCategory):
// what camera applications list. Each entry has a name, an instance name derived from its channel
// and the channel value the source reads when it is created through the entry. The caller holds
// COM initialised.
#pragma once

#include <windows.h>
#include <strmif.h>

#include <string>
#include <vector>

namespace kb::module {

struct CameraEntry {
  std::wstring instance;  // the entry's instance name in the category
  std::wstring name;      // FriendlyName, what applications show
  bool hasChannel = false;  // false: the channel value is missing or not a valid code
  WORD channel = 0;
};

// The instance name of the entry of a channel.
std::wstring CameraInstanceName(WORD channel);
// The name a channel's camera gets unless the user gives one: the source's name, followed for
// every channel but '0' by a space and the channel character.
std::wstring DefaultCameraName(WORD channel);

// Every entry of the category: of our class in *ours, the friendly names of all others in *others
// (either may be null).
HRESULT ListCameraEntries(std::vector<CameraEntry>* ours, std::vector<std::wstring>* others);
// Enters the source under name, bound to channel. Either the whole entry is written or none of it.
HRESULT AddCameraEntry(IFilterMapper2* mapper, WORD channel, const std::wstring& name);
// Removes one entry of our class by its instance name.
HRESULT RemoveCameraEntry(IFilterMapper2* mapper, const std::wstring& instance);
// Removes every entry of our class; the first failure is returned after all were tried.
HRESULT RemoveAllCameraEntries(IFilterMapper2* mapper);

}  // namespace kb::module
