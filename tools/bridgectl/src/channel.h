// Channel codes as a user types them, and the bridge name a code selects.
#pragma once

#include <windows.h>

#include <string>

namespace bridgectl {

// "0" to "9" or any other single printable character: that character's code ("1" is channel 1);
// "0x" and hex digits: that code unit. Refuses 0 (an empty name) and the backslash, which kernel
// object names cannot hold.
bool ParseChannelCode(const char* text, WORD* code);
// The stream name with its first unit replaced by the code, as both filters form it.
std::wstring BridgeName(WORD code);
// How the tool shows a code: "'1' (0x0031)", or "0xE001" for a code without a printable form.
std::string DescribeCode(WORD code);

}  // namespace bridgectl
