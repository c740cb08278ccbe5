// CVCameraSink: the writer side of the bridge. A renderer whose input pin "In" takes YUY2 (or
// YUYV) video; once connected it owns the bridge section named after its channel code and copies
// every rendered sample into it with the sample's times and flags. It never waits for a reader.
#pragma once

#include <windows.h>
#include <dshow.h>

#include <atomic>
#include <cstdint>

#include "kb/base/streams.h"
#include "kb/bridge/shared_memory.h"
#include "kb/control/kr_virtual_camera.h"

class CVCameraSink : public CBaseRenderer, public IKRVirtualCamera {
 public:
  // The creation function of the sink's factory template.
  static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);
  ~CVCameraSink() override;

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  // CBaseRenderer
  HRESULT BeginFlush() override;
  HRESULT BreakConnect() override;
  HRESULT SetMediaType(const CMediaType* pmt) override;
  HRESULT CompleteConnect(IPin* pReceivePin) override;
  HRESULT DoRenderSample(IMediaSample* pMediaSample) override;
  HRESULT CheckMediaType(const CMediaType* pmt) override;

  // IBaseFilter
  STDMETHODIMP Stop() override;
  STDMETHODIMP Pause() override;

  // IKRVirtualCamera
  STDMETHODIMP Reserved() override;
  STDMETHODIMP SetChannelCode(WORD code) override;

 private:
  CVCameraSink(LPUNKNOWN pUnk, HRESULT* phr);

  int32_t m_frameWidth = 0;   // biWidth of the input type
  int32_t m_frameHeight = 0;  // |biHeight| of the input type
  // Set from any thread without a lock; read when the bridge is attached.
  std::atomic<uint16_t> m_channelCode{KR_DEFAULT_CHANNEL_CODE};
  REFERENCE_TIME m_frameDuration = 0;
  CSharedMemory m_bridge;
  // Its first unit becomes the channel code at each connection.
  wchar_t m_streamName[KR_STREAM_NAME_UNITS] = {};
  // Where a sample that carries no time starts. Under m_RendererLock, which DoRenderSample runs in.
  REFERENCE_TIME m_lastStopTime = 0;
};
