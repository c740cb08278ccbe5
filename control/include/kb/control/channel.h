// Channel codes: a filter's 16-bit code replaces the first unit of its stream name, and the result
// names the bridge it writes or reads, so a writer and a reader meet only when their codes agree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The default code, the digit zero: the bridge is then named "0ideoStream1".
inline constexpr uint16_t KR_DEFAULT_CHANNEL_CODE = 0x0030;
// The stream name the code is written into, and the size of the buffer that holds it.
inline constexpr wchar_t KR_STREAM_NAME[] = L"VideoStream1";
inline constexpr size_t KR_STREAM_NAME_UNITS = 50;
static_assert(sizeof(KR_STREAM_NAME) / sizeof(wchar_t) <= KR_STREAM_NAME_UNITS, "stream name fits its buffer");

namespace kb::control {

// Whether a code can stand as the first unit of a kernel object name: not 0 (the name would be
// empty), not the backslash (the namespace separator), no control character, no lone surrogate
// (the next unit is never a low surrogate) and no noncharacter.
bool IsValidChannelCode(uint16_t code);

// Makes a stream name buffer the bridge name of a code: its first unit becomes the code.
void WriteChannelCode(wchar_t* streamName, uint16_t code);
// The bridge name of a code: the stream name with its first unit replaced by the code.
std::wstring BridgeName(uint16_t code);

// A channel as a user writes it, strictly: one printable ASCII character other than space and
// backslash ("1" is the code 0x0031), or "0x" (or "0X") and 1 to 4 hex digits, nothing before,
// between or after. Only valid codes are taken; *code is untouched when the text is refused.
bool ParseChannelArgument(const char* text, uint16_t* code);

}  // namespace kb::control
