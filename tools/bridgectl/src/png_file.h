// A 32-bit BGR image written as PNG through WIC.
#pragma once

#include <windows.h>

#include <string>

namespace bridgectl {

// Writes height rows of width pixels (blue, green, red, unused), top row first, stride bytes apart.
// COM must be initialised on the calling thread.
HRESULT WritePng(const std::wstring& path, const BYTE* pixels, UINT width, UINT height, UINT stride);

}  // namespace bridgectl
