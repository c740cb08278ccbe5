#include "kb/convert/fused.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "kb/convert/convert.h"
#include "kb/convert/copy.h"

namespace kb::convert {

namespace {

// Small enough that a band read by one pass is still in the core's cache for the other.
constexpr int kBandRows = 16;

// The first output row of the band of rows [r, r + rows): bottom-up, the band of the same rows
// counted from the bottom.
size_t BandOutputRow(int r, int rows, int height, int topDown) {
  return static_cast<size_t>(topDown ? r : height - r - rows);
}

// Runs write(firstRow, rows) over the frame's rows a band at a time, each band's bytes copied
// into copy before (copyFirst) or after it; bytes to copy past the rows are copied at the end.
template <typename WriteBand>
void BandsWithCopy(const uint8_t* src, size_t srcPitch, int height, uint8_t* copy, size_t copyBytes, bool copyFirst,
                   WriteBand write) {
  size_t copied = 0;
  auto copyUpTo = [&](size_t end) {
    end = std::min(end, copyBytes);
    if (end > copied) {
      CopyFrame(copy + copied, src + copied, end - copied);
      copied = end;
    }
  };
  for (int r = 0; r < height; r += kBandRows) {
    const int rows = std::min(kBandRows, height - r);
    const size_t end = static_cast<size_t>(r + rows) * srcPitch;
    if (copyFirst) copyUpTo(end);
    write(r, rows);
    if (!copyFirst) copyUpTo(end);
  }
  copyUpTo(copyBytes);
}

}  // namespace

void ConvertYUY2ToRGB24WithCopy(const uint8_t* src, uint8_t* dst, int width, int height, int rowPixels, int topDown,
                                uint8_t* copy, size_t copyBytes) {
  if (src == nullptr || copy == nullptr) return;
  if (dst == nullptr || width <= 0 || height <= 0 || rowPixels < width) {
    CopyFrame(copy, src, copyBytes);
    return;
  }
  const size_t srcPitch = static_cast<size_t>((width - 1) / 2 + 1) * 4;
  const size_t dstPitch = static_cast<size_t>(rowPixels) * 3;
  BandsWithCopy(src, srcPitch, height, copy, copyBytes, false, [&](int r, int rows) {
    ConvertYUY2ToRGB24(src + r * srcPitch, dst + BandOutputRow(r, rows, height, topDown) * dstPitch, width, rows,
                       rowPixels, topDown);
  });
}

void FlipYUY2WithCopy(const uint8_t* src, uint8_t* dst, int width, int height, int rowPixels, uint8_t* copy,
                      size_t copyBytes) {
  if (src == nullptr || copy == nullptr) return;
  if (dst == nullptr || width <= 0 || height <= 0 || rowPixels < width || width % 2 != 0) {
    CopyFrame(copy, src, copyBytes);
    return;
  }
  const size_t srcPitch = static_cast<size_t>(width) * 2;
  const size_t dstPitch = static_cast<size_t>(rowPixels) * 2;
  // The band is mirrored from the copy just made: our own memory, whatever the writer does to its
  // block meanwhile. A band the copy does not reach is mirrored from the source.
  BandsWithCopy(src, srcPitch, height, copy, copyBytes, true, [&](int r, int rows) {
    const size_t at = static_cast<size_t>(r) * srcPitch;
    const uint8_t* from = at + static_cast<size_t>(rows) * srcPitch <= copyBytes ? copy + at : src + at;
    FlipYUY2(from, dst + static_cast<size_t>(r) * dstPitch, width, rows, rowPixels, 1);
  });
}

namespace {

// The scale of ScaleYUY2ToRGB32, output row r at rowAt(r), calling band(firstRow, rows) after each
// band of output rows (rowAt must keep a band and the row before it).
template <typename RowAt, typename Band>
void ScaleYUY2ToRGB32Bands(const uint8_t* src, int srcRows, int srcWidth, int srcHeight, int dstWidth, int dstHeight,
                           RowAt rowAt, Band band) {
  // The row picked for each output row, as the scale picks it (fixed point, the last row past
  // the frame at extreme enlargements).
  const int64_t yStep = (static_cast<int64_t>(srcHeight) << 16) / dstHeight + 1;
  const ptrdiff_t srcPitch = static_cast<ptrdiff_t>((srcWidth + 1) / 2) * 4;
  const size_t dstPitch = static_cast<size_t>(dstWidth) * 4;
  // At the same width the scale's columns are the source's own (the step is 1 + 1/65536, below
  // 65536 columns): each row is converted straight into place.
  const bool sameWidth = srcWidth == dstWidth && srcWidth < 65536;
  // One converted source row, with the room the row scale may read past it.
  std::vector<uint8_t> row(sameWidth ? 0 : static_cast<size_t>(srcWidth) * 4 + 64);
  int64_t yAcc = 0;
  int64_t previous = -1;
  int bandStart = 0;
  for (int r = 0; r < dstHeight; ++r) {
    int64_t sy = yAcc >> 16;
    if (sy > srcHeight - 1) sy = srcHeight - 1;
    uint8_t* out = rowAt(r);
    if (sy == previous) {
      std::memcpy(out, rowAt(r - 1), dstPitch);
    } else {
      uint8_t* converted = sameWidth ? out : row.data();
      if (sy >= srcRows) {
        std::memset(converted, 0, static_cast<size_t>(srcWidth) * 4);
      } else {
        // The conversion leaves each pixel's fourth byte alone: 0 here, as in the row buffer.
        if (sameWidth) std::memset(out, 0, dstPitch);
        ConvertYUY2ToRGB32(src + sy * srcPitch, converted, srcWidth, 1, srcWidth);
      }
      if (!sameWidth) ScaleRGB32(row.data(), out, srcWidth, 1, dstWidth, 1);
    }
    previous = sy;
    yAcc += yStep;
    if (r + 1 - bandStart == kBandRows || r + 1 == dstHeight) {
      band(bandStart, r + 1 - bandStart);
      bandStart = r + 1;
    }
  }
}

}  // namespace

void ScaleYUY2ToRGB32(const uint8_t* src, int srcRows, uint8_t* dst, int srcWidth, int srcHeight, int dstWidth,
                      int dstHeight) {
  if (src == nullptr || dst == nullptr || srcWidth <= 0 || srcHeight <= 0 || dstWidth <= 0 || dstHeight <= 0) return;
  const size_t pitch = static_cast<size_t>(dstWidth) * 4;
  ScaleYUY2ToRGB32Bands(
      src, srcRows, srcWidth, srcHeight, dstWidth, dstHeight, [&](int r) { return dst + r * pitch; }, [](int, int) {});
}

void ScaleYUY2ToRGB32WithRows(const uint8_t* src, int srcRows, uint8_t* dst, int srcWidth, int srcHeight,
                              int dstWidth, int dstHeight, uint8_t* rows, int rowPixels, int topDown) {
  if (src == nullptr || dst == nullptr || srcWidth <= 0 || srcHeight <= 0 || dstWidth <= 0 || dstHeight <= 0) return;
  const bool copyRows = rows != nullptr && rowPixels >= dstWidth;
  const size_t pitch = static_cast<size_t>(dstWidth) * 4;
  const size_t rowsPitch = static_cast<size_t>(rowPixels) * 4;
  ScaleYUY2ToRGB32Bands(
      src, srcRows, srcWidth, srcHeight, dstWidth, dstHeight, [&](int r) { return dst + r * pitch; },
      [&](int r, int n) {
        if (!copyRows) return;
        CopyRGB32Rows(dst + r * pitch, rows + BandOutputRow(r, n, dstHeight, topDown) * rowsPitch, dstWidth, n,
                      rowPixels, topDown);
      });
}

size_t ScaleRowsScratchBytes(int dstWidth) {
  return dstWidth > 0 ? static_cast<size_t>(2 * kBandRows) * static_cast<size_t>(dstWidth) * 4 : 0;
}

void ScaleYUY2ToRGB32Rows(const uint8_t* src, int srcRows, int srcWidth, int srcHeight, int dstWidth, int dstHeight,
                          uint8_t* rows, int rowPixels, int topDown, uint8_t* scratch) {
  if (src == nullptr || rows == nullptr || scratch == nullptr || srcWidth <= 0 || srcHeight <= 0 || dstWidth <= 0 ||
      dstHeight <= 0 || rowPixels < dstWidth) {
    return;
  }
  // Two bands in turn: a band starts at a multiple of kBandRows, so its rows lie together, and the
  // row before it (which a repeated row copies) is still there.
  const size_t pitch = static_cast<size_t>(dstWidth) * 4;
  const size_t rowsPitch = static_cast<size_t>(rowPixels) * 4;
  auto rowAt = [&](int r) { return scratch + static_cast<size_t>(r % (2 * kBandRows)) * pitch; };
  ScaleYUY2ToRGB32Bands(src, srcRows, srcWidth, srcHeight, dstWidth, dstHeight, rowAt, [&](int r, int n) {
    CopyRGB32Rows(rowAt(r), rows + BandOutputRow(r, n, dstHeight, topDown) * rowsPitch, dstWidth, n, rowPixels,
                  topDown);
  });
}

}  // namespace kb::convert
