// Identifiers and names of the registration test server's filters.
#pragma once

#include <windows.h>

// {5A0C6E2B-3F4D-4B7E-9A61-1E2D3C4B5A21}, ...22, ...23
inline const CLSID CLSID_KbRegTestSource = {0x5a0c6e2b, 0x3f4d, 0x4b7e, {0x9a, 0x61, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x21}};
// inline lets several source files include the header without clashing definitions; the test and
// the DLL each carry their own equal copy.
inline const CLSID CLSID_KbRegTestPinless = {0x5a0c6e2b, 0x3f4d, 0x4b7e, {0x9a, 0x61, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x22}};
inline const CLSID CLSID_KbRegTestComOnly = {0x5a0c6e2b, 0x3f4d, 0x4b7e, {0x9a, 0x61, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x23}};

// Registered by the DLL and expected by the test, so both have to be built from the same strings.
inline constexpr const wchar_t* kRegTestSourceName = L"KB Registration Test Source";
inline constexpr const wchar_t* kRegTestPinlessName = L"KB Registration Test Pinless";
inline constexpr const wchar_t* kRegTestComOnlyName = L"KB Registration Test COM Only";
