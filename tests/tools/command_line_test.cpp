// bridgectl's command line as the tool reads it: what each command takes, and every refusal with
// its reason.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "command_line.h"

using bridgectl::Command;
using bridgectl::CommandLine;

namespace {

// Splits on '|' (arguments may hold spaces); "''" stands for an empty argument.
std::vector<std::string> Words(const std::string& text) {
  // Index 0 stands in for the program name, as in a real argv, so the first word of the text lands
  // at index 1. An empty text gives the program name alone.
  std::vector<std::string> words{"bridgectl"};
  std::istringstream in(text);
  // A trailing '|' adds no word, because getline finds nothing left to read. An empty last
  // argument therefore has to be written as '', which becomes an empty string here.
  for (std::string w; std::getline(in, w, '|');) words.push_back(w == "''" ? std::string() : w);
  return words;
}

// The argv array holds pointers into words, so words must stay alive and unchanged for the whole
// call. The closing null mirrors what main receives and is not counted in argc, which is
// words.size().
bool Parse(const std::vector<std::string>& words, CommandLine* line, std::string* error) {
  std::vector<const char*> argv;
  for (const auto& w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);
  return bridgectl::ParseCommandLine(static_cast<int>(words.size()), argv.data(), line, error);
}

}  // namespace

// Each row spells out the full result, so the defaults are checked along with what was typed: code
// 0x30, 10 seconds, frame.png and a 0 by 0 size. A one-character code stands for the character's
// own value ("7" gives 0x37), while 0xE001 is read as a hexadecimal number.
TEST(BridgectlCommandLine, WhatEachCommandTakes) {
  const struct {
    const char* args;
    Command command;
    uint16_t code;
    unsigned seconds;
    const char* path;
    unsigned width, height;
  } rows[] = {
      {"help", Command::Help, 0x30, 10, "frame.png", 0, 0},
      {"--help", Command::Help, 0x30, 10, "frame.png", 0, 0},
      {"-h", Command::Help, 0x30, 10, "frame.png", 0, 0},
      {"/?", Command::Help, 0x30, 10, "frame.png", 0, 0},
      {"register", Command::Register, 0x30, 10, "frame.png", 0, 0},
      {"unregister", Command::Unregister, 0x30, 10, "frame.png", 0, 0},
      {"status", Command::Status, 0x30, 10, "frame.png", 0, 0},
      {"status|7", Command::Status, 0x37, 10, "frame.png", 0, 0},
      {"status|0xE001", Command::Status, 0xE001, 10, "frame.png", 0, 0},
      {"send", Command::Send, 0x30, 10, "frame.png", 0, 0},
      {"send|1|0", Command::Send, 0x31, 0, "frame.png", 0, 0},
      {"send|0x32|999999", Command::Send, 0x32, 999999, "frame.png", 0, 0},
      {"send|1|007", Command::Send, 0x31, 7, "frame.png", 0, 0},
      {"capture", Command::Capture, 0x30, 10, "frame.png", 0, 0},
      {"capture|2|out.png", Command::Capture, 0x32, 10, "out.png", 0, 0},
      {"capture|2|a.png|1|1", Command::Capture, 0x32, 10, "a.png", 1, 1},
      {"capture|2|a.png|8192|480", Command::Capture, 0x32, 10, "a.png", 8192, 480},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args);
    // A fresh CommandLine for each row keeps a value parsed in one row from passing as a default
    // in the next.
    CommandLine line;
    // The preset text shows that a successful parse leaves the error string alone; an empty start
    // could not tell "not written" from "cleared".
    std::string error = "untouched";
    ASSERT_TRUE(Parse(Words(row.args), &line, &error)) << error;
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(line.command, row.command);
    EXPECT_EQ(line.code, row.code);
    EXPECT_EQ(line.seconds, row.seconds);
    EXPECT_EQ(line.path, row.path);
    EXPECT_EQ(line.width, row.width);
    EXPECT_EQ(line.height, row.height);
  }
}

// The parser only splits the camera command into action, code and the position of the name.
// Judging the name is left to the command itself, which is why an empty name still parses.
TEST(BridgectlCommandLine, WhatTheCameraCommandTakes) {
  const struct {
    const char* args;
    bridgectl::CameraAction action;
    uint16_t code;
    // The name's index in argv, not the name: in "camera|add|0xE001|Studio Camera" the words count
    // bridgectl 0, camera 1, add 2, the code 3 and the name 4. Zero means that no name was given.
    int nameArgument;
  } rows[] = {
      {"camera|list", bridgectl::CameraAction::List, 0x30, 0},
      {"camera|add", bridgectl::CameraAction::Add, 0x30, 0},
      {"camera|add|1", bridgectl::CameraAction::Add, 0x31, 0},
      {"camera|add|0xE001|Studio Camera", bridgectl::CameraAction::Add, 0xE001, 4},
      {"camera|add|2|''", bridgectl::CameraAction::Add, 0x32, 4},  // the camera command refuses it
      {"camera|remove", bridgectl::CameraAction::Remove, 0x30, 0},
      {"camera|remove|9", bridgectl::CameraAction::Remove, 0x39, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args);
    CommandLine line;
    std::string error;
    ASSERT_TRUE(Parse(Words(row.args), &line, &error)) << error;
    EXPECT_EQ(line.command, Command::Camera);
    EXPECT_EQ(line.cameraAction, row.action);
    EXPECT_EQ(line.code, row.code);
    EXPECT_EQ(line.cameraNameArgument, row.nameArgument);
  }
}

// Several rows sit just past a limit the accepting tests reach: 999999 seconds passes and 1000000
// does not, and 8192 is a valid width where 8193 is not a valid height. Leading zeros are treated
// differently by field: 007 is accepted as seconds, 0320 is refused as a width. The texts are
// compared whole, so rewording a message means changing its rows.
TEST(BridgectlCommandLine, RefusalsSayWhy) {
  const struct {
    const char* args;
    const char* reason;
  } rows[] = {
      {"frobnicate", "unknown command"},
      {"''", "unknown command"},
      {"register|now", "register and unregister take no arguments"},
      {"unregister|''", "register and unregister take no arguments"},
      {"status|0|1", "too many arguments"},
      {"status|12", "bad channel code"},
      {"status|''", "bad channel code"},
      {"status|0x+31", "bad channel code"},
      {"status|0x 31", "bad channel code"},
      {"status| 1", "bad channel code"},
      {"status|0x0001", "bad channel code"},
      {"status|0xD800", "bad channel code"},
      {"status|0xFFFF", "bad channel code"},
      {"status|\\", "bad channel code"},
      {"send|0|1|2", "too many arguments"},
      {"send|0x0000", "bad channel code"},
      {"send|0|-1", "bad number of seconds"},
      {"send|0|+1", "bad number of seconds"},
      {"send|0|ten", "bad number of seconds"},
      {"send|0|''", "bad number of seconds"},
      {"send|0|1000000", "bad number of seconds"},
      {"capture|0|f.png|320|240|1", "too many arguments"},
      {"capture|0|f.png|320", "capture takes both a width and a height or neither"},
      {"capture|0x1F", "bad channel code"},
      {"capture|0|''", "bad file name"},
      {"capture|0|f.png|0|240", "bad width or height (1 to 8192)"},
      {"capture|0|f.png|320|8193", "bad width or height (1 to 8192)"},
      {"capture|0|f.png|0320|240", "bad width or height (1 to 8192)"},
      {"capture|0|f.png|320|-240", "bad width or height (1 to 8192)"},
      {"camera", "camera needs add, remove or list"},
      {"camera|frob", "unknown camera command (add, remove or list)"},
      {"camera|list|1", "camera list takes no arguments"},
      {"camera|add|12", "bad channel code"},
      {"camera|add|0x0000", "bad channel code"},
      {"camera|add|1|two|words", "too many arguments (quote a name that holds spaces)"},
      {"camera|remove|\\", "bad channel code"},
      {"camera|remove|1|2", "too many arguments"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args);
    CommandLine line;
    // This value differs from the default 0x30, so the check below catches both a half-finished
    // parse and a reset to defaults.
    line.code = 0xBEEF;
    std::string error;
    EXPECT_FALSE(Parse(Words(row.args), &line, &error));
    EXPECT_EQ(error, row.reason);
    EXPECT_EQ(line.code, 0xBEEF);  // nothing written on a refusal
  }
  CommandLine line;
  std::string error;
  // Here argc is 1, the program name alone, a shape that no row above has.
  EXPECT_FALSE(Parse({"bridgectl"}, &line, &error));
  EXPECT_EQ(error, "no command");
}

// The words left once --image and its file are set aside are read in order as code and seconds:
// "--image|x.bmp|2|0" gives code 0x32 and 0 seconds. The word after --image is taken as the file
// whatever it looks like, so "--image|--image" names a file called --image.
TEST(BridgectlCommandLine, SendTakesAPictureAnywhereAfterTheCommand) {
  const struct {
    const char* args;
    bool ok;
    uint16_t code;
    unsigned seconds;
    // Holds the expected picture path when ok is true, where an empty string means none was given,
    // and the expected error text when ok is false.
    const char* imageOrReason;
  } rows[] = {
      {"send|--image|a.png", true, 0x30, 10, "a.png"},
      {"send|1|5|--image|b c.jpg", true, 0x31, 5, "b c.jpg"},
      {"send|--image|x.bmp|2|0", true, 0x32, 0, "x.bmp"},
      {"send|3|--image|--image", true, 0x33, 10, "--image"},
      {"send|1", true, 0x31, 10, ""},
      {"send|--image", false, 0, 0, "--image needs a file"},
      {"send|1|--image|''", false, 0, 0, "bad file name"},
      {"send|--image|a.png|--image|b.png", false, 0, 0, "--image given twice"},
      {"send|1|2|3|--image|a.png", false, 0, 0, "too many arguments"},
      {"send|--image|a.png|zz", false, 0, 0, "bad channel code"},
      {"send|1|x|--image|a.png", false, 0, 0, "bad number of seconds"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args);
    CommandLine line;
    std::string error;
    ASSERT_EQ(Parse(Words(row.args), &line, &error), row.ok) << error;
    if (row.ok) {
      EXPECT_EQ(line.command, Command::Send);
      EXPECT_EQ(line.code, row.code);
      EXPECT_EQ(line.seconds, row.seconds);
      EXPECT_EQ(line.image, row.imageOrReason);
    } else {
      // Only the reason is compared for a refused row; its code and seconds are fillers.
      EXPECT_EQ(error, row.imageOrReason);
    }
  }
}
