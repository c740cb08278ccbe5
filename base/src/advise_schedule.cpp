#include <climits>
#include <exception>

#include "kb/base/advise_schedule.h"

CAMSchedule::CAMSchedule(HANDLE ev) : m_ev(ev) {}

DWORD CAMSchedule::GetAdviseCount() {
  CAutoLock lock(&m_Serialize);
  return static_cast<DWORD>(m_packets.size());
}

REFERENCE_TIME CAMSchedule::GetNextAdviseTime() {
  CAutoLock lock(&m_Serialize);
  return m_packets.empty() ? MAX_TIME : m_packets.front().rtEventTime;
}

void CAMSchedule::Place(List& from, List::iterator node) {
  const bool requeue = &from == &m_packets;
  auto it = m_packets.begin();
  while (it != m_packets.end() && ((requeue && it == node) || it->rtEventTime <= node->rtEventTime)) {
    ++it;
  }
  m_packets.splice(it, from, node);
}

DWORD_PTR CAMSchedule::AddAdvisePacket(const REFERENCE_TIME& time, const REFERENCE_TIME& period, HANDLE h,
                                       BOOL periodic) {
  CAutoLock lock(&m_Serialize);
  List one;
  try {
    one.push_back(Packet{time, periodic ? period : 0, h, m_nextCookie});
  } catch (const std::exception&) {
    return 0;  // no memory for the request: nothing is queued
  }
  if (++m_nextCookie == 0) {
    m_nextCookie = 1;
  }
  const DWORD_PTR cookie = one.front().cookie;
  const bool earliest = m_packets.empty() || time < m_packets.front().rtEventTime;
  Place(one, one.begin());
  if (earliest) {
    // The advise thread sleeps until the old head: let it look again.
    WakeLocked();
    if (m_ev != nullptr) SetEvent(m_ev);
  }
  return cookie;
}

HRESULT CAMSchedule::Unadvise(DWORD_PTR dwAdviseCookie) {
  CAutoLock lock(&m_Serialize);
  for (auto it = m_packets.begin(); it != m_packets.end(); ++it) {
    if (it->cookie == dwAdviseCookie) {
      m_packets.erase(it);
      return S_OK;
    }
  }
  return S_FALSE;
}

void CAMSchedule::WaitForWork(DWORD ms) {
  CAutoLock lock(&m_Serialize);
  if (!m_wakeup && ms != 0) SleepConditionVariableCS(&m_wakeCv, m_Serialize.Native(), ms);
  m_wakeup = false;
}

void CAMSchedule::Wake() {
  CAutoLock lock(&m_Serialize);
  WakeLocked();
}

void CAMSchedule::WakeLocked() {
  m_wakeup = true;
  WakeAllConditionVariable(&m_wakeCv);
}

REFERENCE_TIME CAMSchedule::Advise(const REFERENCE_TIME& rtTime) {
  CAutoLock lock(&m_Serialize);
  while (!m_packets.empty() && m_packets.front().rtEventTime <= rtTime) {
    const auto node = m_packets.begin();
    Packet& p = *node;
    if (p.period == 0) {
      SetEvent(p.hNotify);
      m_packets.erase(node);
      continue;
    }
    // One release per period that has come, so the semaphore's count is the number of periods
    // passed even when the thread was late.
    const REFERENCE_TIME periods = (rtTime - p.rtEventTime) / p.period + 1;
    const LONG count = periods > LONG_MAX ? LONG_MAX : static_cast<LONG>(periods);
    ReleaseSemaphore(p.hNotify, count, nullptr);  // refused on a handle that is no semaphore
    if (p.rtEventTime > MAX_TIME - periods * p.period) {
      m_packets.erase(node);
      continue;  // the next release would lie beyond any time the clock reaches
    }
    p.rtEventTime += periods * p.period;
    Place(m_packets, node);
  }
  return m_packets.empty() ? MAX_TIME : m_packets.front().rtEventTime;
}
