// bridgectl's command line: the input's bytes, cut at zero bytes, are the arguments after the
// program name. Whatever they are, the reading ends with a command whose values the tool can use
// as they are, or with a reason.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "command_line.h"
#include "kb/control/channel.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words{"bridgectl"};
  std::string word;
  for (size_t i = 0; i < size && words.size() < 16; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0 && words.size() < 16) words.push_back(word);
  std::vector<const char*> argv;
  for (const auto& w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);

  bridgectl::CommandLine line;
  line.code = 0xBEEF;
  std::string error;
  if (!bridgectl::ParseCommandLine(static_cast<int>(words.size()), argv.data(), &line, &error)) {
    Check(!error.empty());
    Check(line.code == 0xBEEF);
    return 0;
  }
  Check(kb::control::IsValidChannelCode(line.code));
  Check(line.code != 0 && line.code != u'\\');
  Check(!line.path.empty());
  Check((line.width == 0) == (line.height == 0));
  Check(line.width <= 8192 && line.height <= 8192);
  Check(line.seconds <= 999999);
  // A code taken from the line names the same bridge as its own hex spelling (camera takes its
  // action first, then the code; an option may stand in the code's place).
  const size_t codeAt = line.command == bridgectl::Command::Camera ? 3 : 2;
  if (words.size() > codeAt && line.command != bridgectl::Command::Help && words[codeAt].rfind("--", 0) != 0) {
    uint16_t again = 0;
    Check(kb::control::ParseChannelArgument(words[codeAt].c_str(), &again) && again == line.code);
  }
  if (line.command == bridgectl::Command::Camera) {
    Check(line.cameraNameArgument == 0 || (line.cameraAction == bridgectl::CameraAction::Add &&
                                          line.cameraNameArgument == 4 && words.size() == 5));
  }
  return 0;
}
