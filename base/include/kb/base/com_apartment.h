// The calling thread in a COM apartment for the life of a scope.
#pragma once

#include <objbase.h>

namespace kb {

class ComApartment {
 public:
  explicit ComApartment(DWORD model = COINIT_MULTITHREADED) noexcept : m_hr(CoInitializeEx(nullptr, model)) {}
  // Only an initialisation of this scope's own is undone.
  ~ComApartment() {
    if (SUCCEEDED(m_hr)) CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

  // What the initialisation returned: S_OK, S_FALSE (the thread was in that apartment already),
  // RPC_E_CHANGED_MODE (it is in the other kind) or a failure.
  HRESULT Result() const { return m_hr; }
  // Whether COM can be used on this thread now, in an apartment of either kind.
  bool Usable() const { return SUCCEEDED(m_hr) || m_hr == RPC_E_CHANGED_MODE; }

 private:
  const HRESULT m_hr;
};

}  // namespace kb
