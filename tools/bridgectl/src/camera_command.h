// bridgectl camera add|remove|list: the source's entries in the video input device category, the
// list camera applications pick from, one entry per channel.
#pragma once

#include "command_line.h"

namespace bridgectl {

// The command as read from argv (which holds the name, read again in UTF-16); returns the exit code.
int RunCamera(const CommandLine& line, int argc, char** argv);

}  // namespace bridgectl
