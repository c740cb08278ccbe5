/*
 * Checks 16-bit channel codes, builds bridge names from them and parses the codes users type. The
 * parser finishes with the validity check; the name functions take a code as it is.
 */
#include "kb/control/channel.h"

#include <cstring>

namespace kb::control {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool IsValidChannelCode(uint16_t code) {
  if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) return false;  // C0, DEL and C1 controls
  if (code == u'\\') return false;
  if (code >= 0xD800 && code <= 0xDFFF) return false;               // surrogates
  if ((code >= 0xFDD0 && code <= 0xFDEF) || code >= 0xFFFE) return false;  // noncharacters
  return true;
}

void WriteChannelCode(wchar_t* streamName, uint16_t code) { streamName[0] = static_cast<wchar_t>(code); }

std::wstring BridgeName(uint16_t code) {
  std::wstring name(KR_STREAM_NAME);
  WriteChannelCode(&name[0], code);
  return name;
}

bool ParseChannelArgument(const char* text, uint16_t* code) {
  if (text == nullptr || code == nullptr) return false;
  const size_t length = std::strlen(text);
  uint32_t value = 0;
  // A single character stands for itself, so "0" is the code 0x0030, not zero.
  if (length == 1) {
    const unsigned char c = static_cast<unsigned char>(text[0]);
    if (c <= 0x20 || c >= 0x7F) return false;  // a lone space is a quoting slip, not a channel
    value = c;
  } else if (length >= 3 && length <= 6 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    // Four digits at most keep the value within 16 bits, so the casts below lose nothing. "0x5C"
    // gives 5 * 16 + 12 = 92, the backslash, which the validity check refuses.
    for (size_t i = 2; i < length; ++i) {
      const int digit = HexDigit(text[i]);
      if (digit < 0) return false;
      value = value * 16 + static_cast<uint32_t>(digit);
    }
  } else {
    return false;
  }
  if (!IsValidChannelCode(static_cast<uint16_t>(value))) return false;
  *code = static_cast<uint16_t>(value);
  return true;
}

}  // namespace kb::control
