/*
 * Turns argv into a CommandLine, or into a reason for refusing it, without running anything.
 * ParseCommandLine chooses a branch by the first word; the branch checks the number of arguments,
 * then their values, and fills a local result that reaches the caller only when everything was
 * accepted. Channel codes are left to the control library's parser, numbers go through the small
 * parsers here, and refusals leave through Fail. The help text lives here too, beside the syntax
 * it describes.
 */
#include "command_line.h"

#include <cstring>

namespace bridgectl {

// Defaults and limits are written out as plain text: the 10 seconds and frame.png repeat
// CommandLine's initial values, and the 10 s of capture repeats its timeout. A change there has to
// be made here as well.
const char HELP_TEXT[] =
    "usage: bridgectl <command> [arguments]\n"
    "\n"
    "  register              register Kestrune_Bridge_Video_x64.ax from this program's folder\n"
    "  unregister            remove that registration\n"
    "  status [code]         show the bridge of a channel: format, blocks, readers, owner, stopped\n"
    "  send [code] [seconds] publish a 640x480 YUY2 test pattern at 30 fps through the sink on a\n"
    "                        channel, for 10 seconds by default; 0 seconds: until Ctrl+C\n"
    "  send [code] [seconds] --image FILE\n"
    "                        publish a PNG, JPEG or BMP picture at 30 fps (at its own size, an\n"
    "                        odd width made even by repeating the last column) through the\n"
    "                        sender library instead\n"
    "  capture [code] [file.png] [width height]\n"
    "                        run the camera source on a channel as RGB32 (at that size, or the\n"
    "                        size it offers), write its first frame that is not black as PNG\n"
    "                        (default frame.png); fails after 10 s without one\n"
    "  camera add [code] [name]\n"
    "                        enter the camera source in the list of cameras that applications\n"
    "                        show, as a camera of that name bound to a channel (default name:\n"
    "                        \"Kestrune Bridge Video Source\", plus \" <code>\" for channels but 0)\n"
    "  camera remove [code]  take the channel's camera out of that list\n"
    "  camera list           the cameras of the source: channel, whether a writer is live, name\n"
    "  help                  this text\n"
    "\n"
    "code: the channel, one character (\"0\" to \"9\" or another printable ASCII character but\n"
    "\"\\\", default \"0\") or 0x and 1 to 4 hex digits (0x0031); the bridge of code c is named\n"
    "\"VideoStream1\" with its first character replaced by c, so codes that cannot begin a name\n"
    "(0, \"\\\", control characters, lone surrogates, noncharacters) are refused.\n"
    "\n"
    "Camera entries and registration are machine-wide: on Windows run those commands from an\n"
    "elevated prompt.\n"
    "\n"
    "exit status: 0 done, 1 failed (reason on stderr), 2 bad command line, 3 status found no bridge\n";

namespace {

// An exact comparison that heeds case: "Send" is an unknown command.
bool Is(const char* text, const char* word) { return std::strcmp(text, word) == 0; }

// Decimal digits only, no sign and no space, at most 6 of them.
bool ParseDecimal(const char* text, size_t maxDigits, unsigned* value) {
  // The length is checked first, so the sum cannot overflow: six digits reach 999999 at most.
  // "120" builds up as 1, 12, 120, and leading zeros are accepted. *value is written only on
  // success.
  const size_t n = std::strlen(text);
  if (n == 0 || n > maxDigits) return false;
  unsigned v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(text[i] - '0');
  }
  *value = v;
  return true;
}

// Stricter than ParseDecimal: a leading zero is refused, so "0640" fails, and so does "8193",
// which has four digits but exceeds the limit.
bool ParseDimension(const char* text, unsigned* value) {
  unsigned v = 0;
  if (text[0] == '0' || !ParseDecimal(text, 4, &v) || v == 0 || v > 8192) return false;
  *value = v;
  return true;
}

// Its result is always false, so a refusal can store its reason and return in one statement.
bool Fail(std::string* error, const char* reason) {
  *error = reason;
  return false;
}

}  // namespace

bool ParseCommandLine(int argc, const char* const* argv, CommandLine* line, std::string* error) {
  if (argc < 2 || argv == nullptr || argv[1] == nullptr) return Fail(error, "no command");
  // Null entries are refused up front, so the branches below can read every argument without
  // testing it.
  for (int i = 2; i < argc; ++i) {
    if (argv[i] == nullptr) return Fail(error, "bad arguments");
  }
  // Starts from the defaults, which stay in place for arguments left out. The caller's *line is
  // untouched on failure.
  CommandLine out;
  const char* command = argv[1];
  if (Is(command, "help") || Is(command, "--help") || Is(command, "-h") || Is(command, "/?")) {
    out.command = Command::Help;
  } else if (Is(command, "register") || Is(command, "unregister")) {
    if (argc != 2) return Fail(error, "register and unregister take no arguments");
    // Only two words reach this line, and their first letters tell them apart.
    out.command = command[0] == 'r' ? Command::Register : Command::Unregister;
  } else if (Is(command, "status")) {
    if (argc > 3) return Fail(error, "too many arguments");
    // argc counts the program and the command too, so 3 means that one argument was given.
    if (argc == 3 && !kb::control::ParseChannelArgument(argv[2], &out.code)) return Fail(error, "bad channel code");
    out.command = Command::Status;
  } else if (Is(command, "send")) {
    // "--image FILE" may stand anywhere after the command; the rest are [code] [seconds].
    const char* positional[2] = {};
    int count = 0;
    bool image = false;
    // Sorts the arguments in one pass: "send 1 --image a.png 5" yields the file a.png and the
    // positionals "1" and "5".
    for (int i = 2; i < argc; ++i) {
      if (Is(argv[i], "--image")) {
        if (image) return Fail(error, "--image given twice");
        if (i + 1 >= argc) return Fail(error, "--image needs a file");
        // Steps over the file name, so that the next round does not take it for a code or a number
        // of seconds.
        if (argv[++i][0] == '\0') return Fail(error, "bad file name");
        out.image = argv[i];
        image = true;
      } else {
        if (count == 2) return Fail(error, "too many arguments");
        positional[count++] = argv[i];
      }
    }
    // A single positional is always the code: "send 5" means channel 5 for the default time, not
    // five seconds.
    if (count >= 1 && !kb::control::ParseChannelArgument(positional[0], &out.code)) return Fail(error, "bad channel code");
    if (count == 2 && !ParseDecimal(positional[1], 6, &out.seconds)) return Fail(error, "bad number of seconds");
    out.command = Command::Send;
  } else if (Is(command, "capture")) {
    if (argc > 6) return Fail(error, "too many arguments");
    // Five entries would be a width without a height, so this count is refused although six are
    // allowed.
    if (argc == 5) return Fail(error, "capture takes both a width and a height or neither");
    if (argc >= 3 && !kb::control::ParseChannelArgument(argv[2], &out.code)) return Fail(error, "bad channel code");
    if (argc >= 4) {
      if (argv[3][0] == '\0') return Fail(error, "bad file name");
      out.path = argv[3];
    }
    if (argc == 6 && (!ParseDimension(argv[4], &out.width) || !ParseDimension(argv[5], &out.height))) {
      return Fail(error, "bad width or height (1 to 8192)");
    }
    out.command = Command::Capture;
  } else if (Is(command, "camera")) {
    // The name is read again as UTF-16 and checked by the camera command itself.
    if (argc < 3) return Fail(error, "camera needs add, remove or list");
    const char* action = argv[2];
    if (Is(action, "list")) {
      if (argc != 3) return Fail(error, "camera list takes no arguments");
      out.cameraAction = CameraAction::List;
    } else if (Is(action, "remove")) {
      if (argc > 4) return Fail(error, "too many arguments");
      if (argc == 4 && !kb::control::ParseChannelArgument(argv[3], &out.code)) return Fail(error, "bad channel code");
      out.cameraAction = CameraAction::Remove;
    } else if (Is(action, "add")) {
      if (argc > 5) return Fail(error, "too many arguments (quote a name that holds spaces)");
      if (argc >= 4 && !kb::control::ParseChannelArgument(argv[3], &out.code)) return Fail(error, "bad channel code");
      out.cameraAction = CameraAction::Add;
      // Keeps the position and not the text: in "bridgectl camera add 1 Desk" the name is at 4. 0
      // can mean "no name" because argv[0] is never an argument.
      out.cameraNameArgument = argc == 5 ? 4 : 0;
    } else {
      return Fail(error, "unknown camera command (add, remove or list)");
    }
    out.command = Command::Camera;
  } else {
    return Fail(error, "unknown command");
  }
  *line = out;
  return true;
}

}  // namespace bridgectl
