/*
 * Wraps an unnamed, initially unsignalled Win32 event; a failed creation never overwrites an
 * earlier error in phr.
 */
#include "kb/base/locks_and_threads.h"

#include <objbase.h>

CAMEvent::CAMEvent(BOOL fManualReset, HRESULT* phr) {
  m_hEvent = CreateEventW(nullptr, fManualReset, FALSE, nullptr);
  if (m_hEvent == nullptr && phr != nullptr && SUCCEEDED(*phr)) {
    *phr = E_OUTOFMEMORY;
  }
}

CAMEvent::~CAMEvent() {
  if (m_hEvent != nullptr) {
    CloseHandle(m_hEvent);
  }
}
