#include "channel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kb/module/kr_virtual_camera.h"

namespace bridgectl {

bool ParseChannelCode(const char* text, WORD* code) {
  if (text == nullptr || code == nullptr || text[0] == '\0') return false;
  unsigned long value = 0;
  if (text[1] == '\0') {
    value = static_cast<unsigned char>(text[0]);
    if (value < 0x21 || value > 0x7E) return false;
  } else if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && text[2] != '\0') {
    if (strlen(text) > 6) return false;
    char* end = nullptr;
    value = strtoul(text + 2, &end, 16);
    if (*end != '\0') return false;
  } else {
    return false;
  }
  if (value == 0 || value > 0xFFFF || value == '\\') return false;
  *code = static_cast<WORD>(value);
  return true;
}

std::wstring BridgeName(WORD code) {
  std::wstring name(KR_STREAM_NAME);
  name[0] = static_cast<wchar_t>(code);
  return name;
}

std::string DescribeCode(WORD code) {
  char text[32];
  if (code >= 0x21 && code <= 0x7E) {
    snprintf(text, sizeof(text), "'%c' (0x%04X)", static_cast<char>(code), code);
  } else {
    snprintf(text, sizeof(text), "0x%04X", code);
  }
  return text;
}

}  // namespace bridgectl
