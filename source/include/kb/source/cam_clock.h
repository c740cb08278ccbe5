// CCAMClock: the source's private pacing clock. The base clock's time-keeping, unchanged; never
// offered to the filter graph.
#pragma once

#include "kb/base/reference_clock.h"

class CCAMClock : public CBaseReferenceClock {
 public:
  CCAMClock(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr);
};
