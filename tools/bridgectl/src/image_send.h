// bridgectl send --image: a still picture published through the sender library.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bridgectl {

// A decoded picture: 32-bit BGRX rows, top row first, no padding.
struct Picture {
  UINT width = 0;
  UINT height = 0;
  std::vector<BYTE> bgrx;
};

// Decodes a PNG, JPEG or BMP file (any format the system's codecs know) with WIC; an odd width
// is made even by repeating the last column. COM must be initialised on the calling thread.
HRESULT ReadPicture(const std::wstring& path, Picture* picture);

// Publishes the picture at 30 fps on the channel for `seconds` (0: until Ctrl+C).
int RunSendImage(uint16_t code, unsigned seconds, const std::wstring& path);

}  // namespace bridgectl
