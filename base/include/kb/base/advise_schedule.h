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
  // As Advise, except that one release of one period of a periodic request whose handle has
  // taken a release before (so it is a semaphore) may be left to the caller, the advise thread:
  // *deferred is then that semaphore, which the thread releases once in the call that starts its
  // next wait (one call into the system a period instead of two), and reports with
  // DeferredReleaseDone. Until then Unadvise of that request waits for it, waking the thread: no
  // release comes after Unadvise returns.
  REFERENCE_TIME Advise(const REFERENCE_TIME& rtTime, HANDLE* deferred);
  void DeferredReleaseDone();

 private:
  struct Packet {
    REFERENCE_TIME rtEventTime;
    REFERENCE_TIME period;  // 0 for a one-shot request
    HANDLE hNotify;
    DWORD_PTR cookie;
    bool released = false;  // a release of ours succeeded: the handle is a semaphore
  };
  using List = std::list<Packet>;
  // Moves `node` of `from` to its place in time order, after any of equal time. A splice moves
  // the node itself: re-queuing a periodic request every period allocates nothing.
  void Place(List& from, List::iterator node);

  CCritSec m_Serialize;
  List m_packets;  // ordered by rtEventTime, equal times in arrival order
  DWORD_PTR m_nextCookie = 1;
  DWORD_PTR m_deferredCookie = 0;  // the request whose release the advise thread has still to make
  CONDITION_VARIABLE m_deferredDone = CONDITION_VARIABLE_INIT;
  HANDLE m_ev;  // not owned
};
