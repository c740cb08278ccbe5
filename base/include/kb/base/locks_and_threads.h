// Locks, events and the worker thread with its request/reply channel.
#pragma once

#include <atomic>

#include <windows.h>

class CCritSec {
 public:
  CCritSec() { InitializeCriticalSection(&m_CritSec); }
  ~CCritSec() { DeleteCriticalSection(&m_CritSec); }
  CCritSec(const CCritSec&) = delete;
  CCritSec& operator=(const CCritSec&) = delete;

  void Lock() { EnterCriticalSection(&m_CritSec); }
  void Unlock() { LeaveCriticalSection(&m_CritSec); }
  // For a condition variable's wait, which leaves and enters the section itself.
  CRITICAL_SECTION* Native() { return &m_CritSec; }

 private:
  CRITICAL_SECTION m_CritSec;
};

class CAutoLock {
 public:
  explicit CAutoLock(CCritSec* plock) : m_pLock(plock) { m_pLock->Lock(); }
  ~CAutoLock() { m_pLock->Unlock(); }
  CAutoLock(const CAutoLock&) = delete;
  CAutoLock& operator=(const CAutoLock&) = delete;

 protected:
  CCritSec* m_pLock;
};

// An unnamed Win32 event; automatic reset unless asked otherwise.
class CAMEvent {
 public:
  explicit CAMEvent(BOOL fManualReset = FALSE, HRESULT* phr = nullptr);
  ~CAMEvent();
  CAMEvent(const CAMEvent&) = delete;
  CAMEvent& operator=(const CAMEvent&) = delete;

  operator HANDLE() const { return m_hEvent; }
  void Set() { SetEvent(m_hEvent); }
  void Reset() { ResetEvent(m_hEvent); }
  BOOL Wait(DWORD dwTimeout = INFINITE) { return WaitForSingleObject(m_hEvent, dwTimeout) == WAIT_OBJECT_0; }
  // Non-blocking test; consumes the signal of an automatic-reset event.
  BOOL Check() { return Wait(0); }

 protected:
  HANDLE m_hEvent;
};

// A worker thread that a client drives with requests: CallWorker(request) blocks until the worker
// answers with Reply(value); the worker takes requests with GetRequest or peeks with CheckRequest.
class CAMThread {
 public:
  explicit CAMThread(HRESULT* phr = nullptr);
  virtual ~CAMThread();
  CAMThread(const CAMThread&) = delete;
  CAMThread& operator=(const CAMThread&) = delete;

  CCritSec m_AccessLock;  // serialises the clients of the worker
  CCritSec m_WorkerLock;  // for the worker's own use

  // Starts the worker (FALSE when one already runs or it could not be started).
  BOOL Create();
  BOOL ThreadExists() const { return m_hThread != nullptr; }
  // Waits for the worker to end and closes its handle.
  void Close();

  // Client side: hands the worker a request and waits for its reply (E_FAIL without a worker).
  DWORD CallWorker(DWORD dwParam);

  // Worker side.
  void Reply(DWORD dw);
  DWORD GetRequest();
  BOOL CheckRequest(DWORD* pParam);
  DWORD GetRequestParam() const { return m_dwParam; }
  HANDLE GetRequestHandle() const { return m_EventSend; }

  static HRESULT CoInitializeHelper();

 protected:
  virtual DWORD ThreadProc() = 0;

 private:
  static DWORD WINAPI InitialThreadProc(LPVOID pv);

  CAMEvent m_EventSend{TRUE};  // manual reset: CheckRequest peeks, GetRequest takes
  // Set before m_EventSend and cleared after it is reset: a worker that peeks between frames
  // asks the system only when a request may be there.
  std::atomic<bool> m_bRequestSent{false};
  CAMEvent m_EventComplete;
  DWORD m_dwParam = 0;
  DWORD m_dwReturnVal = 0;
  HANDLE m_hThread = nullptr;
};
