// Push source: a filter of output pins, each with a streaming thread that fills and delivers samples.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <vector>

#include "kb/base/filters_and_pins.h"
#include "kb/base/locks_and_threads.h"

class CSourceStream;

class CSource : public CBaseFilter {
 public:
  CSource(LPCTSTR pName, LPUNKNOWN lpunk, CLSID clsid, HRESULT* phr);
  CSource(LPCTSTR pName, LPUNKNOWN lpunk, CLSID clsid);
  // Deletes the pins still attached.
  ~CSource() override;

  int GetPinCount() override;
  CBasePin* GetPin(int n) override;
  // Takes the identifier QueryId of our pins gives (the pin's number from 1) or a pin name.
  STDMETHODIMP FindPin(LPCWSTR Id, IPin** ppPin) override;

  CCritSec* pStateLock() { return &m_cStateLock; }

  // Called by CSourceStream's constructor and destructor.
  HRESULT AddPin(CSourceStream* pStream);
  HRESULT RemovePin(CSourceStream* pStream);
  // Index of the pin, -1 when it is not ours.
  int FindPinNumber(IPin* iPin);

 protected:
  int m_iPins = 0;
  CSourceStream** m_paStreams = nullptr;  // view of m_streams for derived classes
  CCritSec m_cStateLock;

 private:
  std::vector<CSourceStream*> m_streams;
};

class CSourceStream : public CAMThread, public CBaseOutputPin {
 public:
  CSourceStream(LPCTSTR pObjectName, HRESULT* phr, CSource* pms, LPCWSTR pName);
  ~CSourceStream() override;

 protected:
  CSource* m_pFilter;

  // Fills one sample: S_OK delivers it, S_FALSE ends the stream, a failure ends it with an error.
  virtual HRESULT FillBuffer(IMediaSample* pSample) = 0;

  // On the streaming thread: when it starts, when it ends, and each time delivery begins.
  virtual HRESULT OnThreadCreate() { return S_OK; }
  virtual HRESULT OnThreadDestroy() { return S_OK; }
  virtual HRESULT OnThreadStartPlay() { return S_OK; }

 public:
  // Commits the allocator and starts the thread delivering; Inactive decommits and ends it.
  HRESULT Active() override;
  HRESULT Inactive() override;

  enum Command { CMD_INIT, CMD_PAUSE, CMD_RUN, CMD_STOP, CMD_EXIT };
  HRESULT Init() { return static_cast<HRESULT>(CallWorker(CMD_INIT)); }
  HRESULT Exit() { return static_cast<HRESULT>(CallWorker(CMD_EXIT)); }
  HRESULT Run() { return static_cast<HRESULT>(CallWorker(CMD_RUN)); }
  HRESULT Pause() { return static_cast<HRESULT>(CallWorker(CMD_PAUSE)); }
  HRESULT Stop() { return static_cast<HRESULT>(CallWorker(CMD_STOP)); }
  using CBasePin::Run;

  // The pin's number from 1, as a string FindPin of the filter takes back.
  STDMETHODIMP QueryId(LPWSTR* Id) override;

 protected:
  Command GetRequest() { return static_cast<Command>(CAMThread::GetRequest()); }
  BOOL CheckRequest(Command* pCom);

  // One type by default: the one GetMediaType(CMediaType*) gives, and only that one accepted.
  HRESULT CheckMediaType(const CMediaType* pMediaType) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
  virtual HRESULT GetMediaType(CMediaType* pMediaType) {
    (void)pMediaType;
    return E_UNEXPECTED;
  }

  // The command loop of the streaming thread.
  DWORD ThreadProc() override;
  // Fills and delivers samples until a command comes or the stream ends.
  virtual HRESULT DoBufferProcessingLoop();
};
