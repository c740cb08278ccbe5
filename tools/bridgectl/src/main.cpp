// bridgectl: registers the bridge module beside it, shows a channel's bridge, publishes a test
// pattern through the sink so that a camera application can be tried, and lists the camera.
#include <windows.h>

#include <cstdio>
#include <string>

#include "camera_command.h"
#include "command_line.h"
#include "commands.h"
#include "image_send.h"

namespace {

// The length -1 makes both calls count the terminating null: "a.png" gives n = 6 and is cut back
// to 5 characters. An n of 1 is empty text and 0 is a failed conversion; both return an empty
// string, which main treats as a bad file name.
std::wstring Widen(const std::string& text) {
  const int n = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
  if (n <= 1) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, &out[0], n);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

// Returns the exit code so that main can print the message and leave in one statement.
int Usage(const std::string& message) {
  fprintf(stderr, "bridgectl: %s\n\n%s", message.c_str(), bridgectl::HELP_TEXT);
  return bridgectl::EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
  bridgectl::CommandLine line;
  std::string error;
  if (!bridgectl::ParseCommandLine(argc, argv, &line, &error)) return Usage(error);
  switch (line.command) {
    case bridgectl::Command::Help:
      // Help that was asked for goes to stdout with a success code, unlike Usage, which writes to
      // stderr.
      fputs(bridgectl::HELP_TEXT, stdout);
      return bridgectl::EXIT_OK;
    case bridgectl::Command::Register:
      return bridgectl::RunRegister(true);
    case bridgectl::Command::Unregister:
      return bridgectl::RunRegister(false);
    case bridgectl::Command::Status:
      return bridgectl::RunStatus(line.code);
    case bridgectl::Command::Send: {
      // Without a picture name the test pattern is sent instead.
      if (line.image.empty()) return bridgectl::RunSend(line.code, line.seconds);
      const std::wstring image = Widen(line.image);
      if (image.empty()) return Usage("bad file name");
      return bridgectl::RunSendImage(line.code, line.seconds, image);
    }
    case bridgectl::Command::Capture: {
      const std::wstring path = Widen(line.path);
      if (path.empty()) return Usage("bad file name");
      return bridgectl::RunCapture(line.code, path, line.width, line.height);
    }
    case bridgectl::Command::Camera:
      return bridgectl::RunCamera(line, argc, argv);
  }
  // Reached only when the command matches none of the cases above.
  return Usage("unknown command");
}
