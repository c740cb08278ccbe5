/*
 * Reads the frame size and frame time out of a raw format block at fixed byte offsets, without the
 * platform's header structures. The format type selects where the bitmap header lies and how long
 * the block must be; the fields are read once that length is confirmed, and the size is then
 * checked against the bridge's block.
 */
#include "kb/source/published_frame.h"

#include <climits>
#include <cstring>

namespace kb::source {

const GUID GUID_FORMAT_VIDEOINFO = {0x05589F80, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
const GUID GUID_FORMAT_MPEG_VIDEO = {0x05589F82, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
const GUID GUID_FORMAT_VIDEOINFO2 = {0xF72A76A0, 0xEB0A, 0x11D0, {0xAC, 0xE4, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA}};
const GUID GUID_FORMAT_MPEG2_VIDEO = {0xE06D80E3, 0xDB46, 0x11CF, {0xB4, 0xD1, 0x00, 0x80, 0x5F, 0x6C, 0xBB, 0xEA}};

namespace {
// VIDEOINFOHEADER and VIDEOINFOHEADER2 share their first fields; the bitmap header follows them.
constexpr size_t VIDEOINFO_AVG_TIME_OFFSET = 40;
constexpr size_t VIDEOINFO_BMI_OFFSET = 48;
constexpr size_t VIDEOINFO_SIZE = 88;
constexpr size_t VIDEOINFO2_BMI_OFFSET = 72;
constexpr size_t VIDEOINFO2_SIZE = 112;
constexpr size_t BMI_WIDTH_OFFSET = 4;
constexpr size_t BMI_HEIGHT_OFFSET = 8;

bool Same(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// Copies rather than casts, because the address need not be aligned for T. It checks no bounds:
// the caller must know that offset + sizeof(T) lies inside the block.
template <typename T>
T At(const BYTE* p, size_t offset) {
  T v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}
}  // namespace

bool ReadPublishedFrame(const BridgeMediaType& type, int64_t blockSize, PublishedFrame* out) {
  if (out == nullptr || type.pbFormat == nullptr) return false;
  size_t bmi = 0;
  size_t needed = 0;
  if (Same(type.formattype, GUID_FORMAT_VIDEOINFO) || Same(type.formattype, GUID_FORMAT_MPEG_VIDEO)) {
    bmi = VIDEOINFO_BMI_OFFSET;
    needed = VIDEOINFO_SIZE;
  } else if (Same(type.formattype, GUID_FORMAT_VIDEOINFO2) || Same(type.formattype, GUID_FORMAT_MPEG2_VIDEO)) {
    bmi = VIDEOINFO2_BMI_OFFSET;
    needed = VIDEOINFO2_SIZE;
  } else {
    return false;
  }
  if (type.cbFormat < needed) return false;
  const int32_t width = At<int32_t>(type.pbFormat, bmi + BMI_WIDTH_OFFSET);
  const int32_t height = At<int32_t>(type.pbFormat, bmi + BMI_HEIGHT_OFFSET);
  if (width <= 0 || height == 0 || height == INT32_MIN) return false;
  const int rows = height < 0 ? -height : height;
  const uint64_t frameBytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(rows) * 2;
  // Width and rows are both below 2^31, so frameBytes x 2 cannot wrap 64 bits before it is
  // compared. A 1920x1080 frame needs a block of at least 4147200 bytes.
  if (blockSize <= 0 || frameBytes > static_cast<uint64_t>(blockSize) || frameBytes * 2 > UINT32_MAX) return false;
  // Nothing is written to out until every check has passed, so a false return leaves it as it was.
  out->width = width;
  out->height = rows;
  out->frameBytes = frameBytes;
  out->frameDuration = At<int64_t>(type.pbFormat, VIDEOINFO_AVG_TIME_OFFSET);
  return true;
}

}  // namespace kb::source
