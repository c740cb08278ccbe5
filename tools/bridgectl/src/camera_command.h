// bridgectl camera add|remove|list: the source's entries in the video input device category, the
// list camera applications pick from, one entry per channel.
#pragma once

namespace bridgectl {

// argv as main receives it ("bridgectl", "camera", ...); returns the exit code.
int RunCamera(int argc, char** argv);

}  // namespace bridgectl
