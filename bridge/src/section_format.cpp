/*
 * Computes how many bytes a section needs and builds the names of the section, its mutex and its
 * block mutexes. The name functions share one pattern: Start empties the caller's buffer, then
 * Append calls chained with && add the parts and stop at the first that does not fit.
 */
#include "kb/bridge/section_format.h"

#include <cwchar>

namespace kb::bridge {

bool SectionSize(int64_t streamSize, int32_t streamCount, uint32_t formatSize, uint64_t& size) {
  size = 0;
  if (streamSize < 1 || streamCount < 1) return false;
  const uint64_t block = static_cast<uint64_t>(streamSize) + STREAM_HEADER_SIZE;
  if (block < static_cast<uint64_t>(streamSize)) return false;
  const uint64_t count = static_cast<uint64_t>(streamCount);
  // Dividing the room left keeps the test itself from overflowing; count is at least 1 here.
  if (block > (UINT64_MAX - SECTION_HEADER_SIZE - formatSize) / count) return false;
  size = SECTION_HEADER_SIZE + formatSize + block * count;
  // Offsets inside the view are signed 64-bit on every platform.
  return size <= static_cast<uint64_t>(INT64_MAX);
}

namespace {

// Appends src at out[pos]; false when the terminator would not fit.
bool Append(wchar_t* out, size_t outUnits, size_t& pos, const wchar_t* src) {
  for (; *src != 0; ++src) {
    // Keeps one unit for the terminator: with outUnits 4, three characters fit and a fourth fails.
    if (pos + 1 >= outUnits) return false;
    out[pos++] = *src;
  }
  out[pos] = 0;
  return true;
}

bool Start(wchar_t* out, size_t outUnits, size_t& pos) {
  if (out == nullptr || outUnits == 0) return false;
  pos = 0;
  out[0] = 0;
  return true;
}

}  // namespace

bool FormatPrefixedName(const wchar_t* mappingName, wchar_t* out, size_t outUnits) {
  size_t pos;
  if (mappingName == nullptr || !Start(out, outUnits, pos)) return false;
  return Append(out, outUnits, pos, SECTION_NAME_PREFIX) && Append(out, outUnits, pos, mappingName);
}

// prefixedName must not lie in out, since Start zeroes out[0] before the name is read.
bool FormatSectionMutexName(const wchar_t* prefixedName, wchar_t* out, size_t outUnits) {
  size_t pos;
  if (prefixedName == nullptr || !Start(out, outUnits, pos)) return false;
  return Append(out, outUnits, pos, prefixedName) && Append(out, outUnits, pos, L"Mutex");
}

bool FormatStreamMutexName(const wchar_t* prefixedName, int32_t index, wchar_t* out, size_t outUnits) {
  size_t pos;
  if (prefixedName == nullptr || index < 0 || !Start(out, outUnits, pos)) return false;
  wchar_t digits[12];
  size_t n = 0;
  uint32_t v = static_cast<uint32_t>(index);
  // Digits come out lowest first, so 120 is stored as 0, 2, 1 and reversed below; do-while gives
  // index 0 its one digit.
  do {
    digits[n++] = static_cast<wchar_t>(L'0' + v % 10);
    v /= 10;
  } while (v != 0);
  wchar_t decimal[12];
  for (size_t i = 0; i < n; ++i) decimal[i] = digits[n - 1 - i];
  decimal[n] = 0;
  return Append(out, outUnits, pos, prefixedName) && Append(out, outUnits, pos, L"MutexStream") &&
         Append(out, outUnits, pos, decimal);
}

}  // namespace kb::bridge
