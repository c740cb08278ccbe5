// Section sizes, object names and media type copies.
#include <gtest/gtest.h>

#include <cstring>

#include "kb/bridge/media_type.h"
#include "kb/bridge/section_format.h"

using namespace kb::bridge;

// Checks the helpers that describe a shared section: mutex names, total size, the order of two
// tick stamps and deep copies of a media type. Names are built in steps, since the mutex helpers
// append to a name that already has its prefix. Refusal shows in the return value, so the tests
// set inputs that just fit beside ones that just don't. The media type tests also follow who owns
// the format block.
TEST(BridgeFormat, NamesOfTheDefaultStream) {
  wchar_t prefixed[MAX_OBJECT_NAME];
  wchar_t name[MAX_OBJECT_NAME];
  ASSERT_TRUE(FormatPrefixedName(L"0ideoStream1", prefixed, MAX_OBJECT_NAME));
  EXPECT_STREQ(prefixed, L"R640ideoStream1");
  ASSERT_TRUE(FormatSectionMutexName(prefixed, name, MAX_OBJECT_NAME));
  EXPECT_STREQ(name, L"R640ideoStream1Mutex");
  const wchar_t* expected[] = {L"R640ideoStream1MutexStream0", L"R640ideoStream1MutexStream1",
                               L"R640ideoStream1MutexStream2"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(FormatStreamMutexName(prefixed, i, name, MAX_OBJECT_NAME));
    EXPECT_STREQ(name, expected[i]);
  }
  ASSERT_TRUE(FormatStreamMutexName(prefixed, 2147483647, name, MAX_OBJECT_NAME));
  EXPECT_STREQ(name, L"R640ideoStream1MutexStream2147483647");
}

TEST(BridgeFormat, NamesThatDoNotFitAreRefused) {
  // 259 units and the terminator fit; one more does not.
  std::wstring base(259 - 3 - 5, L'x');
  wchar_t prefixed[MAX_OBJECT_NAME];
  wchar_t name[MAX_OBJECT_NAME];
  ASSERT_TRUE(FormatPrefixedName(base.c_str(), prefixed, MAX_OBJECT_NAME));
  EXPECT_TRUE(FormatSectionMutexName(prefixed, name, MAX_OBJECT_NAME));
  EXPECT_EQ(std::wcslen(name), 259u);
  base.push_back(L'x');
  // The prefixed name is now 255 units and still fits; the five of "Mutex" make it 260, which
  // leaves no place for the terminator.
  ASSERT_TRUE(FormatPrefixedName(base.c_str(), prefixed, MAX_OBJECT_NAME));
  EXPECT_FALSE(FormatSectionMutexName(prefixed, name, MAX_OBJECT_NAME));
  EXPECT_FALSE(FormatStreamMutexName(prefixed, 0, name, MAX_OBJECT_NAME));
  // The name is short here, so it is the negative index that gets refused.
  EXPECT_FALSE(FormatStreamMutexName(L"R64a", -1, name, MAX_OBJECT_NAME));
  std::wstring tooLong(MAX_OBJECT_NAME, L'y');
  EXPECT_FALSE(FormatPrefixedName(tooLong.c_str(), prefixed, MAX_OBJECT_NAME));
}

TEST(BridgeFormat, SectionSizes) {
  struct Case {
    int64_t streamSize;
    int32_t streamCount;
    uint32_t formatSize;
    bool ok;
    uint64_t size;
  };
  // The size is 40 + format + count * (stream + 40). In the first row that is 40 + 176 + 3 *
  // 614440 = 1843536. INT64_MAX / 2 times 3 would still fit an unsigned 64-bit value, so the limit
  // lies below that; 2^54 * 1024 is exactly 2^64 and would wrap to 0.
  const Case cases[] = {
      {640 * 480 * 2, 3, 176, true, 1843536},
      {1, 1, 0, true, 81},
      {100, 2, 88, true, 40 + 88 + 2 * 140},
      {0, 3, 0, false, 0},
      {-1, 3, 0, false, 0},
      {100, 0, 0, false, 0},
      {100, -2, 0, false, 0},
      {INT64_MAX, 1, 0, false, 0},
      {INT64_MAX / 2, 3, 0, false, 0},
      {(int64_t(1) << 54), 1024, 0xFFFF, false, 0},
      {(int64_t(1) << 40), 1024, 0xFFFF, true, 40 + 0xFFFF + 1024 * ((uint64_t(1) << 40) + 40)},
  };
  for (const Case& c : cases) {
    uint64_t size = 7;
    EXPECT_EQ(SectionSize(c.streamSize, c.streamCount, c.formatSize, size), c.ok) << c.streamSize << " " << c.streamCount;
    if (c.ok) {
      EXPECT_EQ(size, c.size);
    }
  }
}

TEST(BridgeFormat, TickOrderAcrossTheWrap) {
  EXPECT_TRUE(TickAfter(200, 180));
  EXPECT_FALSE(TickAfter(180, 200));
  EXPECT_FALSE(TickAfter(5, 5));
  // Order goes by the difference modulo 2^32: 3 lies 19 ticks after 0xFFFFFFF0 although it is the
  // smaller number.
  EXPECT_TRUE(TickAfter(3, 0xFFFFFFF0u));
  EXPECT_FALSE(TickAfter(0xFFFFFFF0u, 3));
}

TEST(BridgeMediaTypeCopy, DeepCopyAndFree) {
  BYTE format[16];
  for (int i = 0; i < 16; ++i) format[i] = static_cast<BYTE>(i * 7);
  BridgeMediaType src = {};
  src.majortype.Data1 = 0x73646976;
  src.lSampleSize = 614400;
  src.cbFormat = sizeof format;
  src.pbFormat = format;
  BridgeMediaType* copy = BridgeCreateMediaType(&src);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->majortype.Data1, src.majortype.Data1);
  EXPECT_EQ(copy->lSampleSize, 614400u);
  ASSERT_EQ(copy->cbFormat, 16u);
  EXPECT_NE(copy->pbFormat, format);
  EXPECT_EQ(std::memcmp(copy->pbFormat, format, 16), 0);
  // Frees the format block and clears its two fields; the struct itself stays allocated until the
  // delete below.
  BridgeFreeMediaType(*copy);
  EXPECT_EQ(copy->cbFormat, 0u);
  EXPECT_EQ(copy->pbFormat, nullptr);
  BridgeDeleteMediaType(copy);
  BridgeDeleteMediaType(nullptr);

  BridgeMediaType empty = {};
  BridgeMediaType* e = BridgeCreateMediaType(&empty);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->pbFormat, nullptr);
  BridgeDeleteMediaType(e);
}

TEST(BridgeMediaTypeCopy, RefusesWhatItCannotCopy) {
  BridgeMediaType target = {};
  BridgeMediaType lying = {};
  lying.cbFormat = 40;  // a length without a block
  EXPECT_EQ(BridgeCopyMediaType(&target, &lying), E_INVALIDARG);
  EXPECT_EQ(BridgeCreateMediaType(&lying), nullptr);
  // The source is bad here too, but the null target decides the result.
  EXPECT_EQ(BridgeCopyMediaType(nullptr, &lying), E_POINTER);
  EXPECT_EQ(BridgeCopyMediaType(&target, nullptr), E_POINTER);
  EXPECT_EQ(BridgeCreateMediaType(nullptr), nullptr);
}
