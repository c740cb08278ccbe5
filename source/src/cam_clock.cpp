/*
 * Passes clock construction to the DirectShow base class.
 */
#include "kb/source/cam_clock.h"

// Given a null schedule, the base creates its own.
CCAMClock::CCAMClock(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr) : CBaseReferenceClock(pName, pUnk, phr, nullptr) {}
