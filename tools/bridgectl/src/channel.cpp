/*
 * Builds a code's display text: 0x21 to 0x7E show the character too, a space only hex.
 */
#include "channel.h"

#include <cstdio>

namespace bridgectl {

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
