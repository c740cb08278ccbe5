#include <objbase.h>

#include "kb/base/locks_and_threads.h"

CAMThread::CAMThread(HRESULT* phr) {
  if (phr != nullptr && SUCCEEDED(*phr) &&
      (static_cast<HANDLE>(m_EventSend) == nullptr || static_cast<HANDLE>(m_EventComplete) == nullptr)) {
    *phr = E_OUTOFMEMORY;
  }
}

// A derived class must have ended its worker before its own members go (its ThreadProc uses them);
// this only catches a worker that is still running when the base part is destroyed.
CAMThread::~CAMThread() { Close(); }

DWORD WINAPI CAMThread::InitialThreadProc(LPVOID pv) {
  // Workers call into other filters' pins without pumping messages: the multithreaded apartment.
  const HRESULT hrCoInit = CoInitializeHelper();
  const DWORD result = static_cast<CAMThread*>(pv)->ThreadProc();
  if (SUCCEEDED(hrCoInit)) {
    CoUninitialize();
  }
  return result;
}

HRESULT CAMThread::CoInitializeHelper() { return CoInitializeEx(nullptr, COINIT_MULTITHREADED); }

BOOL CAMThread::Create() {
  CAutoLock lock(&m_AccessLock);
  if (ThreadExists()) {
    return FALSE;
  }
  if (static_cast<HANDLE>(m_EventSend) == nullptr || static_cast<HANDLE>(m_EventComplete) == nullptr) {
    return FALSE;
  }
  m_EventSend.Reset();
  m_bRequestSent.store(false);
  m_EventComplete.Reset();
  DWORD threadId = 0;
  m_hThread = CreateThread(nullptr, 0, &CAMThread::InitialThreadProc, this, 0, &threadId);
  return m_hThread != nullptr;
}

void CAMThread::Close() {
  HANDLE hThread = static_cast<HANDLE>(InterlockedExchangePointer(&m_hThread, nullptr));
  if (hThread != nullptr) {
    WaitForSingleObject(hThread, INFINITE);
    CloseHandle(hThread);
  }
}

DWORD CAMThread::CallWorker(DWORD dwParam) {
  CAutoLock lock(&m_AccessLock);
  if (!ThreadExists()) {
    return static_cast<DWORD>(E_FAIL);
  }
  m_dwParam = dwParam;
  m_bRequestSent.store(true);
  m_EventSend.Set();
  // A worker that returns from ThreadProc without replying must not leave the caller waiting.
  HANDLE waits[2] = {m_EventComplete, m_hThread};
  const DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
  if (r != WAIT_OBJECT_0) {
    m_EventSend.Reset();
    m_bRequestSent.store(false);
    return static_cast<DWORD>(E_FAIL);
  }
  return m_dwReturnVal;
}

void CAMThread::Reply(DWORD dw) {
  m_dwReturnVal = dw;
  // A request only peeked at with CheckRequest is answered here: it must not be seen again.
  m_EventSend.Reset();
  m_bRequestSent.store(false);
  m_EventComplete.Set();
}

DWORD CAMThread::GetRequest() {
  m_EventSend.Wait(INFINITE);
  m_EventSend.Reset();
  m_bRequestSent.store(false);
  return m_dwParam;
}

BOOL CAMThread::CheckRequest(DWORD* pParam) {
  if (!m_bRequestSent.load() || WaitForSingleObject(m_EventSend, 0) != WAIT_OBJECT_0) {
    return FALSE;
  }
  if (pParam != nullptr) {
    *pParam = m_dwParam;
  }
  return TRUE;
}
