#include <algorithm>
#include <cwchar>
#include <cwctype>

#include "kb/base/push_source.h"

// ---- CSource ----

CSource::CSource(LPCTSTR pName, LPUNKNOWN lpunk, CLSID clsid, HRESULT* phr)
    : CBaseFilter(pName, lpunk, &m_cStateLock, clsid, phr) {}

CSource::CSource(LPCTSTR pName, LPUNKNOWN lpunk, CLSID clsid) : CBaseFilter(pName, lpunk, &m_cStateLock, clsid) {}

CSource::~CSource() {
  // Each pin's destructor takes itself off the list.
  while (!m_streams.empty()) {
    CSourceStream* pStream = m_streams.back();
    const size_t before = m_streams.size();
    delete pStream;
    if (m_streams.size() == before) {
      m_streams.pop_back();  // a pin that did not remove itself is not deleted twice
    }
  }
}

int CSource::GetPinCount() {
  CAutoLock lock(&m_cStateLock);
  return m_iPins;
}

CBasePin* CSource::GetPin(int n) {
  CAutoLock lock(&m_cStateLock);
  if (n < 0 || n >= m_iPins) {
    return nullptr;
  }
  return m_paStreams[n];
}

HRESULT CSource::AddPin(CSourceStream* pStream) {
  CheckPointer(pStream, E_POINTER);
  CAutoLock lock(&m_cStateLock);
  try {
    m_streams.push_back(pStream);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  m_iPins = static_cast<int>(m_streams.size());
  m_paStreams = m_streams.data();
  IncrementPinVersion();
  return S_OK;
}

HRESULT CSource::RemovePin(CSourceStream* pStream) {
  CAutoLock lock(&m_cStateLock);
  auto it = std::find(m_streams.begin(), m_streams.end(), pStream);
  if (it == m_streams.end()) {
    return S_FALSE;
  }
  m_streams.erase(it);
  m_iPins = static_cast<int>(m_streams.size());
  m_paStreams = m_streams.empty() ? nullptr : m_streams.data();
  IncrementPinVersion();
  return S_OK;
}

int CSource::FindPinNumber(IPin* iPin) {
  if (iPin == nullptr) {
    return -1;
  }
  CAutoLock lock(&m_cStateLock);
  for (int i = 0; i < m_iPins; ++i) {
    if (static_cast<IPin*>(m_paStreams[i]) == iPin) {
      return i;
    }
  }
  return -1;
}

STDMETHODIMP CSource::FindPin(LPCWSTR Id, IPin** ppPin) {
  CheckPointer(ppPin, E_POINTER);
  *ppPin = nullptr;
  CheckPointer(Id, E_POINTER);
  CAutoLock lock(&m_cStateLock);
  // A decimal number in range names the pin by position.
  bool digits = Id[0] != L'\0' && wcslen(Id) <= 9;
  for (const WCHAR* p = Id; digits && *p != L'\0'; ++p) {
    digits = *p >= L'0' && *p <= L'9';
  }
  if (digits) {
    const long n = wcstol(Id, nullptr, 10);
    if (n >= 1 && n <= m_iPins) {
      IPin* pPin = m_paStreams[n - 1];
      pPin->AddRef();
      *ppPin = pPin;
      return S_OK;
    }
  }
  return CBaseFilter::FindPin(Id, ppPin);
}

// ---- CSourceStream ----

CSourceStream::CSourceStream(LPCTSTR pObjectName, HRESULT* phr, CSource* pms, LPCWSTR pName)
    : CAMThread(phr), CBaseOutputPin(pObjectName, pms, pms->pStateLock(), phr, pName), m_pFilter(pms) {
  const HRESULT hr = m_pFilter->AddPin(this);
  if (phr != nullptr && SUCCEEDED(*phr) && FAILED(hr)) {
    *phr = hr;
  }
}

CSourceStream::~CSourceStream() {
  // FillBuffer belongs to the derived part, gone by now: a thread still running here would call
  // into it. Filters end it in Stop; this is the last resort for one destroyed while active.
  if (ThreadExists()) {
    Stop();
    Exit();
    Close();
  }
  m_pFilter->RemovePin(this);
}

BOOL CSourceStream::CheckRequest(Command* pCom) {
  DWORD dw = 0;
  const BOOL got = CAMThread::CheckRequest(&dw);
  if (got && pCom != nullptr) {
    *pCom = static_cast<Command>(dw);
  }
  return got;
}

HRESULT CSourceStream::Active() {
  CAutoLock lock(m_pFilter->pStateLock());
  if (m_pFilter->IsActive()) {
    return S_FALSE;  // already streaming
  }
  if (!IsConnected()) {
    return S_OK;
  }
  HRESULT hr = CBaseOutputPin::Active();
  if (FAILED(hr)) {
    return hr;
  }
  if (!Create()) {
    CBaseOutputPin::Inactive();
    return E_FAIL;
  }
  hr = Init();
  if (FAILED(hr)) {
    // OnThreadCreate refused: the thread has ended after its reply.
    Close();
    CBaseOutputPin::Inactive();
    return hr;
  }
  return Pause();
}

HRESULT CSourceStream::Inactive() {
  CAutoLock lock(m_pFilter->pStateLock());
  if (!IsConnected()) {
    return S_OK;
  }
  // Decommit first: a thread waiting in GetDeliveryBuffer comes back and sees the command.
  const HRESULT hrDecommit = CBaseOutputPin::Inactive();
  if (ThreadExists()) {
    // E_FAIL from CallWorker: the worker has already ended; its handle must still go, or the
    // pin could never start a thread again.
    HRESULT hr = Stop();
    if (SUCCEEDED(hr) || hr == E_FAIL) {
      hr = Exit();
    }
    if (FAILED(hr) && hr != E_FAIL) {
      return hr;  // the worker refused and still runs
    }
    Close();
  }
  return hrDecommit;
}

STDMETHODIMP CSourceStream::QueryId(LPWSTR* Id) {
  CheckPointer(Id, E_POINTER);
  *Id = nullptr;
  const int i = 1 + m_pFilter->FindPinNumber(this);
  if (i < 1) {
    return VFW_E_NOT_FOUND;
  }
  WCHAR buffer[16];
  swprintf(buffer, 16, L"%d", i);
  return AMGetWideString(buffer, Id);
}

HRESULT CSourceStream::CheckMediaType(const CMediaType* pMediaType) {
  CheckPointer(pMediaType, E_POINTER);
  CAutoLock lock(m_pFilter->pStateLock());
  CMediaType mt;
  const HRESULT hr = GetMediaType(&mt);
  if (FAILED(hr)) {
    return hr;
  }
  return mt == *pMediaType ? S_OK : E_FAIL;
}

HRESULT CSourceStream::GetMediaType(int iPosition, CMediaType* pMediaType) {
  CheckPointer(pMediaType, E_POINTER);
  CAutoLock lock(m_pFilter->pStateLock());
  if (iPosition < 0) {
    return E_INVALIDARG;
  }
  if (iPosition > 0) {
    return VFW_S_NO_MORE_ITEMS;
  }
  return GetMediaType(pMediaType);
}

DWORD CSourceStream::ThreadProc() {
  Command com;
  do {
    com = GetRequest();
    if (com != CMD_INIT) {
      Reply(static_cast<DWORD>(E_UNEXPECTED));
    }
  } while (com != CMD_INIT);

  HRESULT hr = OnThreadCreate();
  if (FAILED(hr)) {
    OnThreadDestroy();
    Reply(static_cast<DWORD>(hr));
    return 1;
  }
  Reply(S_OK);

  Command cmd;
  do {
    cmd = GetRequest();
    switch (cmd) {
      case CMD_EXIT:
      case CMD_STOP:
        Reply(S_OK);
        break;
      case CMD_RUN:
      case CMD_PAUSE:
        Reply(S_OK);
        DoBufferProcessingLoop();
        break;
      default:
        Reply(static_cast<DWORD>(E_NOTIMPL));
        break;
    }
  } while (cmd != CMD_EXIT);

  OnThreadDestroy();
  return 0;
}

HRESULT CSourceStream::DoBufferProcessingLoop() {
  OnThreadStartPlay();
  Command com;
  do {
    while (!CheckRequest(&com)) {
      IMediaSample* pSample = nullptr;
      HRESULT hr = GetDeliveryBuffer(&pSample, nullptr, nullptr, 0);
      if (FAILED(hr) || pSample == nullptr) {
        // Decommitted on the way to stopped: the command that ends the loop is coming.
        Sleep(1);
        continue;
      }
      hr = FillBuffer(pSample);
      if (hr == S_OK) {
        hr = Deliver(pSample);
        pSample->Release();
        if (hr != S_OK) {
          // Downstream wants no more (S_FALSE) or is stopping or flushing: stop pushing until
          // the next command; a real downstream error is reported by downstream itself.
          return S_OK;
        }
      } else if (hr == S_FALSE) {
        pSample->Release();
        DeliverEndOfStream();
        return S_OK;
      } else {
        pSample->Release();
        DeliverEndOfStream();
        m_pFilter->NotifyEvent(EC_ERRORABORT, hr, 0);
        return hr;
      }
    }
    // Run and pause keep us delivering; stop and exit are left for ThreadProc to answer.
    if (com == CMD_RUN || com == CMD_PAUSE) {
      Reply(S_OK);
    } else if (com != CMD_STOP && com != CMD_EXIT) {
      Reply(static_cast<DWORD>(E_UNEXPECTED));
    }
  } while (com != CMD_STOP && com != CMD_EXIT);
  return S_FALSE;
}
