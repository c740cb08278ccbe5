// Time-ordered list of advise requests that a clock's advise thread serves.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <list>

#include "kb/base/com_object.h"
#include "kb/base/locks_and_threads.h"

class CAMSchedule {
 public:
  // ev is set whenever a request is added ahead of the one the advise thread waits for.
  explicit CAMSchedule(HANDLE ev);
  CAMSchedule(const CAMSchedule&) = delete;
  CAMSchedule& operator=(const CAMSchedule&) = delete;
  ~CAMSchedule() = default;

  HANDLE GetEvent() const { return m_ev; }
  DWORD GetAdviseCount();
  // Time of the earliest request, MAX_TIME when there is none.
  REFERENCE_TIME GetNextAdviseTime();

  // A one-shot request sets the event h at time; a periodic one releases the semaphore h at time
  // and once every period after it. Returns the cookie, never 0 for a request taken; 0 when there
  // was no memory for it.
  DWORD_PTR AddAdvisePacket(const REFERENCE_TIME& time, const REFERENCE_TIME& period, HANDLE h,
                            BOOL periodic);
  // S_OK when the request was found and removed, S_FALSE when there was none with this cookie.
  HRESULT Unadvise(DWORD_PTR dwAdviseCookie);

  // Fires every request due at rtTime and returns the time of the next one (MAX_TIME if none).
  REFERENCE_TIME Advise(const REFERENCE_TIME& rtTime);
  // The advise thread's sleep: ms milliseconds (INFINITE: no limit), cut short by Wake or by a
  // request added ahead of the others; one that came since the last sleep ends it at once. A
  // condition variable, not the event: under Wine such a sleep is no call into the server, and
  // its timer wakes the thread itself.
  void WaitForWork(DWORD ms);
  void Wake();

 private:
  struct Packet {
    REFERENCE_TIME rtEventTime;
    REFERENCE_TIME period;  // 0 for a one-shot request
    HANDLE hNotify;
    DWORD_PTR cookie;
  };
  using List = std::list<Packet>;
  // Moves `node` of `from` to its place in time order, after any of equal time. A splice moves
  // the node itself: re-queuing a periodic request every period allocates nothing.
  void Place(List& from, List::iterator node);
  void WakeLocked();  // with m_Serialize held

  CCritSec m_Serialize;
  List m_packets;  // ordered by rtEventTime, equal times in arrival order
  DWORD_PTR m_nextCookie = 1;
  bool m_wakeup = false;  // under m_Serialize: the next WaitForWork returns at once
  CONDITION_VARIABLE m_wakeCv = CONDITION_VARIABLE_INIT;
  HANDLE m_ev;  // not owned
};
