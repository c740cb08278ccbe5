// IKRVirtualCamera: the control interface both filters implement. Its one working method picks
// the channel: the code replaces the first unit of the filter's stream name ("VideoStream1"), so a
// writer and a reader meet only when their codes agree.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include "kb/control/channel.h"
#include "kb/control/filter_ids.h"

MIDL_INTERFACE("00401225-4AAC-4F5C-8EAD-DC7C3E2BBD87")
IKRVirtualCamera : public IUnknown {
 public:
  // Slot 3: kept for binary compatibility; does nothing and returns S_OK.
  virtual HRESULT STDMETHODCALLTYPE Reserved() = 0;
  // Slot 4: stores the channel code, whatever its value; it takes effect at the filter's next
  // attach to the bridge, which a code that cannot name a bridge refuses.
  virtual HRESULT STDMETHODCALLTYPE SetChannelCode(WORD code) = 0;
};

#ifdef __CRT_UUID_DECL
__CRT_UUID_DECL(IKRVirtualCamera, 0x00401225, 0x4aac, 0x4f5c, 0x8e, 0xad, 0xdc, 0x7c, 0x3e, 0x2b, 0xbd, 0x87)
#endif
