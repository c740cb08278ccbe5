// bridgectl: registers the bridge module beside it, shows a channel's bridge, and publishes a
// test pattern through the sink so that a camera application can be tried.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "camera_command.h"
#include "channel.h"
#include "commands.h"

namespace {

const char kHelp[] =
    "usage: bridgectl <command> [arguments]\n"
    "\n"
    "  register              register Kestrune_Bridge_Video_x64.ax from this program's folder\n"
    "  unregister            remove that registration\n"
    "  status [code]         show the bridge of a channel: format, blocks, readers, owner, stopped\n"
    "  send [code] [seconds] publish a 640x480 YUY2 test pattern at 30 fps through the sink on a\n"
    "                        channel, for 10 seconds by default; 0 seconds: until Ctrl+C\n"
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
    "code: the channel, one character (\"0\" to \"9\", default \"0\") or a code unit such as 0x0031;\n"
    "the bridge of code c is named \"VideoStream1\" with its first character replaced by c.\n"
    "\n"
    "Camera entries and registration are machine-wide: on Windows run those commands from an\n"
    "elevated prompt.\n"
    "\n"
    "exit status: 0 done, 1 failed (reason on stderr), 2 bad command line, 3 status found no bridge\n";

int Usage(const char* message) {
  fprintf(stderr, "bridgectl: %s\n\n%s", message, kHelp);
  return bridgectl::kExitUsage;
}

bool ParseSeconds(const char* text, unsigned* seconds) {
  if (text == nullptr || *text == '\0' || strlen(text) > 6) return false;
  char* end = nullptr;
  const unsigned long value = strtoul(text, &end, 10);
  if (*end != '\0' || text[0] == '-' || text[0] == '+') return false;
  *seconds = static_cast<unsigned>(value);
  return true;
}

bool ParseDimension(const char* text, UINT* value) {
  if (text == nullptr || *text < '1' || *text > '9' || strlen(text) > 5) return false;
  char* end = nullptr;
  const unsigned long v = strtoul(text, &end, 10);
  if (*end != '\0' || v == 0 || v > 8192) return false;
  *value = static_cast<UINT>(v);
  return true;
}

std::wstring Widen(const char* text) {
  const int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  if (n <= 1) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text, -1, &out[0], n);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage("no command");
  const char* command = argv[1];
  if (strcmp(command, "help") == 0 || strcmp(command, "--help") == 0 || strcmp(command, "-h") == 0 ||
      strcmp(command, "/?") == 0) {
    fputs(kHelp, stdout);
    return bridgectl::kExitOk;
  }
  if (strcmp(command, "register") == 0 || strcmp(command, "unregister") == 0) {
    if (argc != 2) return Usage("register and unregister take no arguments");
    return bridgectl::RunRegister(command[0] == 'r');
  }
  if (strcmp(command, "camera") == 0) return bridgectl::RunCamera(argc, argv);
  uint16_t code = KR_DEFAULT_CHANNEL_CODE;
  if (strcmp(command, "status") == 0) {
    if (argc > 3) return Usage("too many arguments");
    if (argc == 3 && !kb::control::ParseChannelArgument(argv[2], &code)) return Usage("bad channel code");
    return bridgectl::RunStatus(code);
  }
  if (strcmp(command, "send") == 0) {
    unsigned seconds = 10;
    if (argc > 4) return Usage("too many arguments");
    if (argc >= 3 && !kb::control::ParseChannelArgument(argv[2], &code)) return Usage("bad channel code");
    if (argc == 4 && !ParseSeconds(argv[3], &seconds)) return Usage("bad number of seconds");
    return bridgectl::RunSend(code, seconds);
  }
  if (strcmp(command, "capture") == 0) {
    if (argc > 6) return Usage("too many arguments");
    if (argc == 5) return Usage("capture takes both a width and a height or neither");
    if (argc >= 3 && !kb::control::ParseChannelArgument(argv[2], &code)) return Usage("bad channel code");
    std::wstring path = L"frame.png";
    if (argc >= 4) {
      path = Widen(argv[3]);
      if (path.empty()) return Usage("bad file name");
    }
    UINT width = 0, height = 0;
    if (argc == 6 && (!ParseDimension(argv[4], &width) || !ParseDimension(argv[5], &height)))
      return Usage("bad width or height (1 to 8192)");
    return bridgectl::RunCapture(code, path, width, height);
  }
  return Usage("unknown command");
}
