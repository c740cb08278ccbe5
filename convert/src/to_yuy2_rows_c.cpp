// Reference rows into YUY2.
#include <cstring>

#include "to_yuy2_rows.h"

namespace kb::convert::detail {
namespace {

// Pixels of `bytes` bytes with red, green and blue at offsets r, g, b.
template <int bytes, int r, int g, int b>
void PackedRgbRow(const uint8_t* src, uint8_t* dst, int pairs) {
  for (int i = 0; i < pairs; ++i) {
    // A pair is two neighbouring pixels, so pair i starts 2 * bytes * i into the source: byte 6i
    // for 3-byte pixels, 8i for 4-byte ones. A zero or negative count writes nothing.
    const uint8_t* p = src + 2 * bytes * i;
    const uint8_t* q = p + bytes;
    RgbPairToYUY2(p[r], p[g], p[b], q[r], q[g], q[b], dst + 4 * i);
  }
}

}  // namespace

// The template arguments are the pixel size, then the offsets of red, green and blue. The fourth
// byte of a 4-byte pixel is never read.
void BGRAToYUY2Row_C(const uint8_t* src, uint8_t* dst, int pairs) { PackedRgbRow<4, 2, 1, 0>(src, dst, pairs); }
void RGBAToYUY2Row_C(const uint8_t* src, uint8_t* dst, int pairs) { PackedRgbRow<4, 0, 1, 2>(src, dst, pairs); }
void BGR24ToYUY2Row_C(const uint8_t* src, uint8_t* dst, int pairs) { PackedRgbRow<3, 2, 1, 0>(src, dst, pairs); }
void RGB24ToYUY2Row_C(const uint8_t* src, uint8_t* dst, int pairs) { PackedRgbRow<3, 0, 1, 2>(src, dst, pairs); }

void YUY2ToYUY2Row_C(const uint8_t* src, uint8_t* dst, int pairs) {
  // A negative count cast to size_t would become a huge length, so the guard must come before the
  // cast.
  if (pairs > 0) std::memcpy(dst, src, static_cast<size_t>(pairs) * 4);
}

void UYVYToYUY2Row_C(const uint8_t* src, uint8_t* dst, int pairs) {
  for (int i = 0; i < pairs; ++i) {
    const uint8_t* p = src + 4 * i;
    uint8_t* o = dst + 4 * i;
    // U Y0 V Y1 becomes Y0 U Y1 V. The rows must not overlap: in place, this store would destroy
    // p[0] before the next line reads it.
    o[0] = p[1];
    o[1] = p[0];
    o[2] = p[3];
    o[3] = p[2];
  }
}

void NV12ToYUY2Row_C(const uint8_t* y, const uint8_t* uv, uint8_t* dst, int pairs) {
  for (int i = 0; i < pairs; ++i) {
    uint8_t* o = dst + 4 * i;
    o[0] = y[2 * i];
    o[1] = uv[2 * i];
    o[2] = y[2 * i + 1];
    o[3] = uv[2 * i + 1];
  }
}

void I420ToYUY2Row_C(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* dst, int pairs) {
  for (int i = 0; i < pairs; ++i) {
    uint8_t* o = dst + 4 * i;
    o[0] = y[2 * i];
    o[1] = u[i];
    o[2] = y[2 * i + 1];
    o[3] = v[i];
  }
}

}  // namespace kb::convert::detail
