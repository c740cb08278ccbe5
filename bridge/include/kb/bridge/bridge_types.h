// The few Win32/COM scalar types the bridge interface uses, without any DirectShow header.
#pragma once
#include <cstdint>

#include "kb/platform/errors.h"

#ifndef _WIN32
typedef int32_t BOOL;
typedef uint8_t BYTE;
#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif
#ifndef GUID_DEFINED
#define GUID_DEFINED
struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
#endif
#endif

static_assert(sizeof(GUID) == 16, "GUID must be 16 bytes");

// REFERENCE_TIME: 100-ns units.
typedef int64_t BridgeTime;

// DirectShow's results the endpoint returns, written by value.
constexpr HRESULT BRIDGE_E_ALREADY_CONNECTED = (HRESULT)0x80040204L;  // media type fixed while open
constexpr HRESULT BRIDGE_E_NO_TYPES = (HRESULT)0x80040206L;           // no media type held
// A section whose headers do not fit the mapping: HRESULT_FROM_WIN32(ERROR_INVALID_DATA).
constexpr HRESULT BRIDGE_E_BAD_SECTION = (HRESULT)0x8007000DL;
// A name whose mutex names would not fit their 260-unit buffer.
constexpr HRESULT BRIDGE_E_NAME_TOO_LONG = (HRESULT)0x800700CEL;
