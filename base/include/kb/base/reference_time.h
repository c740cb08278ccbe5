// REFERENCE_TIME with arithmetic and millisecond conversion.
#pragma once

#include <windows.h>
#include <dshow.h>

// Holds a time as 100-ns units and converts implicitly to and from REFERENCE_TIME, so it mixes
// with plain 64-bit values.
class CRefTime {
 public:
  REFERENCE_TIME m_time;

  CRefTime() : m_time(0) {}
  // A LONG counts milliseconds and a 64-bit value counts units: CRefTime(5L) holds 50000,
  // CRefTime(5LL) holds 5.
  explicit CRefTime(LONG msecs) : m_time(static_cast<REFERENCE_TIME>(msecs) * 10000) {}
  CRefTime(REFERENCE_TIME rt) : m_time(rt) {}

  operator REFERENCE_TIME() const { return m_time; }
  CRefTime& operator=(const CRefTime& rt) = default;
  CRefTime& operator=(const LONGLONG ll) {
    m_time = ll;
    return *this;
  }
  CRefTime& operator+=(const CRefTime& rt) {
    m_time += rt.m_time;
    return *this;
  }
  CRefTime& operator-=(const CRefTime& rt) {
    m_time -= rt.m_time;
    return *this;
  }
  LONG Millisecs() const { return static_cast<LONG>(m_time / 10000); }
  LONGLONG GetUnits() const { return m_time; }
};
