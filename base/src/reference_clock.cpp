/*
 * Runs a reference clock on the millisecond system timer and signals events or semaphores when
 * requested times arrive. GetPrivateTime adds the timer's progress to a running time, and GetTime
 * reports it without ever going backwards. Requests go into the schedule, and the first one starts
 * a thread that waits until the earliest is due, has the schedule serve it and works out the next
 * wait. The object's own lock guards the times and the creation of the thread; waking the schedule
 * makes the thread look again.
 */
#include <new>

#include "kb/base/reference_clock.h"

#include <mmsystem.h>

namespace {
constexpr REFERENCE_TIME UNITS_PER_MS = UNITS / MILLISECONDS;
}

CBaseReferenceClock::CBaseReferenceClock(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr, CAMSchedule* pSched)
    : CUnknown(pName, pUnk), m_dwPrevSystemTime(timeGetTime()) {
  // Start from the timer's own reading, so that two clocks of a process tell nearly the same time.
  m_rtPrivateTime = static_cast<REFERENCE_TIME>(m_dwPrevSystemTime) * UNITS_PER_MS;
  // A schedule passed in is only borrowed: it must outlive this clock, whose destructor may still
  // wake the thread through it.
  if (pSched != nullptr) {
    m_pSchedule = pSched;
    return;
  }
  HRESULT hr = S_OK;
  m_pOwnEvent.reset(new (std::nothrow) CAMEvent(FALSE, &hr));
  if (m_pOwnEvent && SUCCEEDED(hr)) {
    m_pOwnSchedule.reset(new (std::nothrow) CAMSchedule(*m_pOwnEvent));
  }
  m_pSchedule = m_pOwnSchedule.get();
  if (m_pSchedule == nullptr && phr != nullptr && SUCCEEDED(*phr)) {
    *phr = E_OUTOFMEMORY;
  }
}

CBaseReferenceClock::~CBaseReferenceClock() {
  if (m_hThread) {
    // The flag must be set before the wake-up, or the thread could find it clear and go back to an
    // endless wait. The join that follows is needed because the thread uses this object until it
    // returns.
    InterlockedExchange(&m_bAbort, TRUE);
    TriggerThread();
    WaitForSingleObject(m_hThread.get(), INFINITE);
    m_hThread.reset();
  }
}

STDMETHODIMP CBaseReferenceClock::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  CheckPointer(ppv, E_POINTER);
  if (riid == IID_IReferenceClock) {
    return GetInterface(static_cast<IReferenceClock*>(this), ppv);
  }
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

REFERENCE_TIME CBaseReferenceClock::GetPrivateTime() {
  // GetTime, SetTimeDelta and the advise thread call this with the lock already held, which works
  // because a critical section can be entered again by its owner.
  CAutoLock lock(this);
  // If the last reading was 0xFFFFFFF0 and this one is 0x10, the difference is 0x20, so 32 ms are
  // added. Readings must be less than one full wrap apart, about 49.7 days.
  const DWORD now = timeGetTime();
  // Unsigned difference: right across the wrap of the 32-bit timer.
  m_rtPrivateTime += static_cast<REFERENCE_TIME>(static_cast<DWORD>(now - m_dwPrevSystemTime)) * UNITS_PER_MS;
  m_dwPrevSystemTime = now;
  return m_rtPrivateTime;
}

STDMETHODIMP CBaseReferenceClock::GetTime(REFERENCE_TIME* pTime) {
  CheckPointer(pTime, E_POINTER);
  CAutoLock lock(this);
  const REFERENCE_TIME now = GetPrivateTime();
  HRESULT hr = S_FALSE;
  // After SetTimeDelta has moved the private time back, callers get the same value with S_FALSE
  // until the private time passes it again.
  if (now > m_rtLastGotTime) {
    m_rtLastGotTime = now;
    hr = S_OK;
  }
  *pTime = m_rtLastGotTime;
  return hr;
}

STDMETHODIMP CBaseReferenceClock::AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                                             DWORD_PTR* pdwAdviseCookie) {
  CheckPointer(pdwAdviseCookie, E_POINTER);
  *pdwAdviseCookie = 0;
  // Testing the signs first keeps MAX_TIME - streamTime from overflowing, and the last test then
  // keeps the sum below from doing so.
  if (hEvent == 0 || baseTime < 0 || streamTime < 0 || baseTime > MAX_TIME - streamTime) {
    return E_INVALIDARG;
  }
  const REFERENCE_TIME when = baseTime + streamTime;
  // MAX_TIME is refused because the advise thread reads it as an empty schedule.
  if (when <= 0 || when == MAX_TIME) {
    return E_INVALIDARG;
  }
  return AddAdvise(when, 0, reinterpret_cast<HANDLE>(hEvent), FALSE, pdwAdviseCookie);
}

STDMETHODIMP CBaseReferenceClock::AdvisePeriodic(REFERENCE_TIME StartTime, REFERENCE_TIME PeriodTime,
                                                 HSEMAPHORE hSemaphore, DWORD_PTR* pdwAdviseCookie) {
  CheckPointer(pdwAdviseCookie, E_POINTER);
  *pdwAdviseCookie = 0;
  if (hSemaphore == 0 || StartTime <= 0 || PeriodTime <= 0 || StartTime == MAX_TIME) {
    return E_INVALIDARG;
  }
  return AddAdvise(StartTime, PeriodTime, reinterpret_cast<HANDLE>(hSemaphore), TRUE, pdwAdviseCookie);
}

HRESULT CBaseReferenceClock::AddAdvise(REFERENCE_TIME time, REFERENCE_TIME period, HANDLE h, BOOL periodic,
                                       DWORD_PTR* pdwAdviseCookie) {
  if (m_pSchedule == nullptr) {
    return E_OUTOFMEMORY;
  }
  // The thread comes first, so a failure to start it leaves no request behind in the schedule.
  const HRESULT hr = StartAdviseThread();
  if (FAILED(hr)) {
    return hr;
  }
  *pdwAdviseCookie = m_pSchedule->AddAdvisePacket(time, period, h, periodic);
  return *pdwAdviseCookie != 0 ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CBaseReferenceClock::Unadvise(DWORD_PTR dwAdviseCookie) {
  if (m_pSchedule == nullptr) {
    return S_FALSE;
  }
  return m_pSchedule->Unadvise(dwAdviseCookie);
}

STDMETHODIMP CBaseReferenceClock::SetTimeDelta(const REFERENCE_TIME& TimeDelta) {
  {
    CAutoLock lock(this);
    const REFERENCE_TIME now = GetPrivateTime();
    if (TimeDelta < 0 && now + TimeDelta < 0) {
      return E_INVALIDARG;
    }
    // Written as a subtraction because now + TimeDelta could itself overflow.
    if (TimeDelta > 0 && now > MAX_TIME - TimeDelta) {
      return E_INVALIDARG;
    }
    m_rtPrivateTime += TimeDelta;
  }
  // Requests may have come due (or moved away): the advise thread recomputes its wait.
  TriggerThread();
  return S_OK;
}

void CBaseReferenceClock::TriggerThread() {
  if (m_pSchedule != nullptr) m_pSchedule->Wake();
}

HRESULT CBaseReferenceClock::StartAdviseThread() {
  CAutoLock lock(this);
  // Checked under the lock, so two first requests arriving together start only one thread.
  if (m_hThread) {
    return S_OK;
  }
  if (m_pSchedule->GetEvent() == nullptr) {
    return E_UNEXPECTED;  // refused as ever: the event is how a schedule tells its owner of a new head
  }
  DWORD threadId = 0;
  m_hThread.reset(CreateThread(nullptr, 0, &CBaseReferenceClock::AdviseThreadFunction, this, 0, &threadId));
  if (!m_hThread) {
    return HRESULT_FROM_WIN32(GetLastError());
  }
  // Releases must come on time even when the streaming threads keep the processor busy.
  SetThreadPriority(m_hThread.get(), THREAD_PRIORITY_TIME_CRITICAL);
  return S_OK;
}

DWORD WINAPI CBaseReferenceClock::AdviseThreadFunction(LPVOID p) {
  return static_cast<CBaseReferenceClock*>(p)->AdviseThread();
}

DWORD CBaseReferenceClock::AdviseThread() {
  // One-millisecond timer resolution while we serve requests, so waits end close to their time.
  const bool fineTimer = timeBeginPeriod(1) == TIMERR_NOERROR;
  DWORD wait = INFINITE;
  for (;;) {
    m_pSchedule->WaitForWork(wait);
    // Exchanging FALSE for FALSE changes nothing; it is an atomic read of the flag.
    if (InterlockedCompareExchange(&m_bAbort, FALSE, FALSE)) {
      break;
    }
    REFERENCE_TIME now;
    {
      // The lock covers only the reading of the time and is free again while the schedule signals
      // its requests.
      CAutoLock lock(this);
      now = GetPrivateTime();
    }
    const REFERENCE_TIME next = m_pSchedule->Advise(now);
    if (next == MAX_TIME) {
      wait = INFINITE;
    } else {
      // Round up: waking early only costs another round, but the timer has millisecond steps.
      const REFERENCE_TIME ms = (next - now + UNITS_PER_MS - 1) / UNITS_PER_MS;
      // With 25,000 units to go, (25,000 + 9,999) / 10,000 gives a wait of 3 ms. An overdue time
      // gives 0, and a very distant one is capped just below INFINITE, which would never time out.
      wait = ms <= 0 ? 0 : (ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms));
    }
  }
  if (fineTimer) {
    timeEndPeriod(1);
  }
  return 0;
}
