// The channel unit: which codes can name a bridge, the name a code gives, and a channel argument
// read strictly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>

#include "kb/control/channel.h"

using kb::control::BridgeName;
using kb::control::IsValidChannelCode;
using kb::control::ParseChannelArgument;
using kb::control::WriteChannelCode;

// Most rows sit in pairs on both sides of an edge, so a range check that is off by one fails:
// 0x001F is refused and 0x0020 accepted, 0xD7FF accepted and 0xD800 refused. 0x005C, the backslash
// that separates parts of a kernel object name, is refused alone between two accepted neighbours.
TEST(ChannelCode, ValidCodesAreThoseThatCanBeginAKernelObjectName) {
  const struct {
    uint16_t code;
    bool valid;
  } rows[] = {
      {0x0000, false}, {0x0001, false}, {0x001F, false}, {0x0020, true},  {0x0021, true},
      {0x0030, true},  {0x005B, true},  {0x005C, false}, {0x005D, true},  {0x007E, true},
      {0x007F, false}, {0x0080, false}, {0x0085, false}, {0x009F, false}, {0x00A0, true},
      {0x00E9, true},  {0xD7FF, true},  {0xD800, false}, {0xDBFF, false}, {0xDC00, false},
      {0xDFFF, false}, {0xE000, true},  {0xF8FF, true},  {0xFDCF, true},  {0xFDD0, false},
      {0xFDEF, false}, {0xFDF0, true},  {0xFFFD, true},  {0xFFFE, false}, {0xFFFF, false},
  };
  // The code is printed in hex so that a failure can be matched to its row.
  for (const auto& row : rows) EXPECT_EQ(IsValidChannelCode(row.code), row.valid) << std::hex << row.code;
}

TEST(ChannelCode, TheCodeReplacesTheFirstUnitOfTheStreamName) {
  EXPECT_EQ(BridgeName(KR_DEFAULT_CHANNEL_CODE), L"0ideoStream1");
  EXPECT_EQ(BridgeName(0x0031), L"1ideoStream1");
  // 0xE001 has no readable literal, so the expected name is built from one wide character and the
  // unchanged rest.
  EXPECT_EQ(BridgeName(0xE001), std::wstring(1, static_cast<wchar_t>(0xE001)) + L"ideoStream1");

  // In a filter's buffer the rest of the name and the buffer stay as they are.
  wchar_t buffer[KR_STREAM_NAME_UNITS] = {};
  std::copy(std::begin(KR_STREAM_NAME), std::end(KR_STREAM_NAME), buffer);
  // This mark lies beyond the end of the 12-character name, so the string comparison below cannot
  // see it; it needs its own check.
  buffer[20] = L'#';
  WriteChannelCode(buffer, 0x0037);
  EXPECT_EQ(std::wstring(buffer), L"7ideoStream1");
  EXPECT_EQ(buffer[20], L'#');
}

// A single character stands for its own code, so "1" gives 0x0031, while "0x1" is well formed but
// gives the control code 0x0001 and is refused. The digit count matters apart from the value:
// "0x0041" is taken, "0x00031" is not, though its value would be valid.
TEST(ChannelArgument, OneCharacterOrZeroXAndOneToFourHexDigitsAndNothingElse) {
  const struct {
    const char* text;
    bool taken;
    uint16_t code;
  } rows[] = {
      {"0", true, 0x0030},      {"1", true, 0x0031},       {"9", true, 0x0039},     {"a", true, 0x0061},
      {"~", true, 0x007E},      {"!", true, 0x0021},       {"0x31", true, 0x0031},  {"0X31", true, 0x0031},
      {"0x1", false, 0},        {"0xA", false, 0},         {"0x41", true, 0x0041},  {"0x041", true, 0x0041},
      {"0x0041", true, 0x0041}, {"0xe001", true, 0xE001},  {"0xE001", true, 0xE001}, {"0xFFFD", true, 0xFFFD},
      {"0x20", true, 0x0020},   {"0xA0", true, 0x00A0},
      // What the code cannot be: empty name, separator, controls, surrogates, noncharacters.
      {"0x0", false, 0},        {"0x0000", false, 0},      {"0x0001", false, 0},    {"0x5C", false, 0},
      {"\\", false, 0},         {"0x7F", false, 0},        {"0x85", false, 0},      {"0xD800", false, 0},
      {"0xDFFF", false, 0},     {"0xFDD0", false, 0},      {"0xFFFE", false, 0},    {"0xFFFF", false, 0},
      // How it cannot be written: signs, spaces, other bases, too many or no digits, trailing text.
      {"", false, 0},           {" ", false, 0},           {" 1", false, 0},        {"1 ", false, 0},
      {"0x+31", false, 0},      {"0x-31", false, 0},       {"0x 31", false, 0},     {"0x31 ", false, 0},
      {"0x", false, 0},         {"0X", false, 0},          {"0x10000", false, 0},   {"0x00031", false, 0},
      {"x31", false, 0},        {"031", false, 0},         {"31", false, 0},        {"00x31", false, 0},
      {"0x3g", false, 0},       {"0x0x31", false, 0},      {"0b1", false, 0},       {"\x7f", false, 0},
      {"\t", false, 0},         {"\xc3\xa9", false, 0},    {"\xe9", false, 0},      {"0x31\n", false, 0},
  };
  for (const auto& row : rows) {
    // Set afresh for each row, to a value no row expects, so a result left by an earlier row
    // cannot pass for this one.
    uint16_t code = 0xBEEF;
    EXPECT_EQ(ParseChannelArgument(row.text, &code), row.taken) << '"' << row.text << '"';
    // A refused argument must leave the caller's code untouched; the 0 in those rows is not
    // compared.
    EXPECT_EQ(code, row.taken ? row.code : 0xBEEF) << '"' << row.text << '"';
  }
  uint16_t code = 0xBEEF;
  EXPECT_FALSE(ParseChannelArgument(nullptr, &code));
  EXPECT_EQ(code, 0xBEEF);
  // "1" is taken in the table above, so only the null output can cause this refusal.
  EXPECT_FALSE(ParseChannelArgument("1", nullptr));
}
