/*
 * Packs 32-bit pixels into 24-bit rows in memory and has WIC encode them into a PNG file.
 * Arguments are checked before the file is opened, so a refused call leaves an existing file
 * alone. The WIC calls build on each other: stream, encoder, frame, frame settings, pixels, then
 * the two commits.
 */
#include "png_file.h"

#include <wincodec.h>
#include <wrl/client.h>

#include <vector>

using Microsoft::WRL::ComPtr;

namespace bridgectl {

HRESULT WritePng(const std::wstring& path, const BYTE* pixels, UINT width, UINT height, UINT stride) {
  if (pixels == nullptr) return E_POINTER;
  // The limit of 16384 a side keeps the packed image at no more than 49152 * 16384 bytes, which
  // fits the UINT passed to WritePixels.
  if (width == 0 || height == 0 || width > 0x4000 || height > 0x4000 || stride < width * 4) return E_INVALIDARG;
  // 24-bit BGR is a layout every PNG encoder takes as it is; the fourth byte carries nothing.
  const UINT outStride = (width * 3 + 3) & ~3u;
  // Rows are padded to a multiple of 4 bytes: width 5 needs 15 and takes 16.
  std::vector<BYTE> rgb(static_cast<size_t>(outStride) * height);
  for (UINT y = 0; y < height; ++y) {
    const BYTE* in = pixels + static_cast<size_t>(y) * stride;
    BYTE* out = rgb.data() + static_cast<size_t>(y) * outStride;
    for (UINT x = 0; x < width; ++x) {
      out[x * 3 + 0] = in[x * 4 + 0];
      out[x * 3 + 1] = in[x * 4 + 1];
      out[x * 3 + 2] = in[x * 4 + 2];
    }
  }
  ComPtr<IWICImagingFactory> factory;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                reinterpret_cast<void**>(factory.GetAddressOf()));
  if (FAILED(hr)) return hr;
  ComPtr<IWICStream> stream;
  if (FAILED(hr = factory->CreateStream(&stream))) return hr;
  if (FAILED(hr = stream->InitializeFromFilename(path.c_str(), GENERIC_WRITE))) return hr;
  ComPtr<IWICBitmapEncoder> encoder;
  if (FAILED(hr = factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder))) return hr;
  if (FAILED(hr = encoder->Initialize(stream.Get(), WICBitmapEncoderNoCache))) return hr;
  ComPtr<IWICBitmapFrameEncode> frame;
  if (FAILED(hr = encoder->CreateNewFrame(&frame, nullptr))) return hr;
  if (FAILED(hr = frame->Initialize(nullptr))) return hr;
  if (FAILED(hr = frame->SetSize(width, height))) return hr;
  WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
  if (FAILED(hr = frame->SetPixelFormat(&format))) return hr;
  // SetPixelFormat succeeds even when it substitutes another format and writes that back; the
  // packed rows would then be misread.
  if (!IsEqualGUID(format, GUID_WICPixelFormat24bppBGR)) return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
  if (FAILED(hr = frame->WritePixels(height, outStride, static_cast<UINT>(rgb.size()), rgb.data()))) return hr;
  // The frame must be committed before the encoder, whose own commit completes the file.
  if (FAILED(hr = frame->Commit())) return hr;
  return encoder->Commit();
}

}  // namespace bridgectl
