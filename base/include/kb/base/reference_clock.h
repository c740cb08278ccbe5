// Reference clock on the system millisecond timer, with one-shot and periodic advises.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <memory>

#include "kb/base/com_object.h"
#include "kb/base/advise_schedule.h"
#include "kb/base/unique_handle.h"
#include "kb/base/locks_and_threads.h"

class CBaseReferenceClock : public CUnknown, public IReferenceClock, public CCritSec {
 public:
  // Without a scheduler of the caller's the clock makes its own. The advise thread that serves
  // the schedule starts with the first advise request.
  CBaseReferenceClock(LPCTSTR pName, LPUNKNOWN pUnk, HRESULT* phr, CAMSchedule* pSched = nullptr);
  ~CBaseReferenceClock() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // IReferenceClock. GetTime never goes backwards: S_FALSE when the time has not moved since the
  // last call.
  STDMETHODIMP GetTime(REFERENCE_TIME* pTime) override;
  STDMETHODIMP AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT hEvent,
                          DWORD_PTR* pdwAdviseCookie) override;
  STDMETHODIMP AdvisePeriodic(REFERENCE_TIME StartTime, REFERENCE_TIME PeriodTime,
                              HSEMAPHORE hSemaphore, DWORD_PTR* pdwAdviseCookie) override;
  STDMETHODIMP Unadvise(DWORD_PTR dwAdviseCookie) override;

  // The clock's own time: the millisecond timer accumulated in 100-ns units, so the 49-day wrap
  // of the timer does not show. Called with the clock's lock held.
  virtual REFERENCE_TIME GetPrivateTime();
  // Moves the clock by a delta (for clocks slaved to another time source); refuses going back
  // before zero.
  STDMETHODIMP SetTimeDelta(const REFERENCE_TIME& TimeDelta);

  CAMSchedule* GetSchedule() const { return m_pSchedule; }
  // Wakes the advise thread so that it looks at the schedule again.
  void TriggerThread();

 protected:
  REFERENCE_TIME m_rtPrivateTime = 0;
  DWORD m_dwPrevSystemTime;
  REFERENCE_TIME m_rtLastGotTime = 0;

 private:

  HRESULT StartAdviseThread();
  // Puts a checked request on the schedule, starting the advise thread first.
  HRESULT AddAdvise(REFERENCE_TIME time, REFERENCE_TIME period, HANDLE h, BOOL periodic, DWORD_PTR* pdwAdviseCookie);
  static DWORD WINAPI AdviseThreadFunction(LPVOID p);
  DWORD AdviseThread();

  std::unique_ptr<CAMEvent> m_pOwnEvent;
  std::unique_ptr<CAMSchedule> m_pOwnSchedule;
  CAMSchedule* m_pSchedule = nullptr;
  kb::UniqueHandle m_hThread;
  volatile LONG m_bAbort = FALSE;
};
