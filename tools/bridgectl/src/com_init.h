// COM for the time of one command, on the calling thread.
#pragma once

#include <objbase.h>

namespace bridgectl {

class ComInit {
 public:
  ComInit() : hr(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComInit() {
    if (SUCCEEDED(hr)) CoUninitialize();
  }
  ComInit(const ComInit&) = delete;
  ComInit& operator=(const ComInit&) = delete;
  const HRESULT hr;
};

}  // namespace bridgectl
