// bridgectl's command line, read strictly into what a command needs (portable: the same reading is
// tested and fuzzed natively).
#pragma once

#include <cstdint>
#include <string>

#include "kb/control/channel.h"

namespace bridgectl {

enum class Command { Help, Register, Unregister, Status, Send, Capture, Camera };
enum class CameraAction { List, Add, Remove };

struct CommandLine {
  Command command = Command::Help;
  uint16_t code = KR_DEFAULT_CHANNEL_CODE;  // a valid channel code
  unsigned seconds = 10;                    // send: 0 = until Ctrl+C
  std::string image;                        // send: a picture file to publish instead of the pattern
  std::string path = "frame.png";           // capture: the PNG file, as given (never empty)
  unsigned width = 0;                       // capture: 1 to 8192 each, or both 0 (the offered size)
  unsigned height = 0;
  CameraAction cameraAction = CameraAction::List;  // camera: what to do on the channel `code`
  int cameraNameArgument = 0;  // camera add: the index in argv of the name, 0 for the default name
};

// The help text, printed for "help" and after every refusal.
extern const char HELP_TEXT[];

// Reads argv[1..argc-1]. On success fills *line and returns true; otherwise returns false with the
// reason in *error (the caller exits with the usage code).
bool ParseCommandLine(int argc, const char* const* argv, CommandLine* line, std::string* error);

}  // namespace bridgectl
