// How the tool shows a channel code, and the bridge name a code selects.
#pragma once

#include <windows.h>

#include <string>

#include "kb/control/channel.h"

namespace bridgectl {

using kb::control::BridgeName;
// How the tool shows a code: "'1' (0x0031)", or "0xE001" for a code without a printable form.
std::string DescribeCode(WORD code);

}  // namespace bridgectl
