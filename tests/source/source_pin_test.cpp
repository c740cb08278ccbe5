// The source's output pin called directly, unconnected: the offered types and capabilities, the
// acceptance rule, how a set format becomes the output format, buffer negotiation, capture
// category, latency, offsets and stream control; and the filter's own small interfaces.
#include <gtest/gtest.h>

#include <cstring>

#include "source_test_util.h"

#include <dvdmedia.h>

using namespace sourcetest;

namespace {

// Frees the format block and the AM_MEDIA_TYPE itself, because the COM calls used here hand back
// types that the caller owns. unique_ptr skips the deleter for a null pointer, so a failed call
// leaves nothing to free.
struct MediaTypeFree {
  void operator()(AM_MEDIA_TYPE* mt) const { DeleteMediaType(mt); }
};
using TaskType = std::unique_ptr<AM_MEDIA_TYPE, MediaTypeFree>;

// Reads the format block with no check of cbFormat or formattype, so the caller must know that a
// VIDEOINFOHEADER is there. In a VIDEOINFOHEADER2 block AvgTimePerFrame lies at the same offset,
// but bmiHeader starts later, after the interlace and aspect fields, so such a block needs its own
// cast.
const VIDEOINFOHEADER* Vih(const AM_MEDIA_TYPE& mt) { return reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat); }

// Gives each test a fresh, unconnected filter, seen both through its COM interfaces and through
// its concrete classes. The raw pointers are borrowed and not released here; the ComPtr members
// hold the references, and config is released before filter because members are destroyed in
// reverse order.
class SourcePin : public testing::Test {
 protected:
  // The order matters: the pin comes from the filter, and the stream pointer from an interface of
  // the pin. A failed ASSERT here keeps the test body from running with null pointers.
  void SetUp() override {
    ASSERT_EQ(CreateSource(filter, &source), S_OK);
    pin = OutputPin(filter.Get());
    ASSERT_NE(pin, nullptr);
    ASSERT_EQ(pin->QueryInterface(IID_PPV_ARGS(&config)), S_OK);
    // The cast goes down from the interface that QueryInterface returned, so the compiler adjusts
    // the address to the start of the pin object. Reinterpreting the pointer would leave it at the
    // IAMStreamConfig part.
    stream = static_cast<CVCameraSourcePin*>(static_cast<IAMStreamConfig*>(config.Get()));
  }
  HRESULT TypeAt(int position, CMediaType& mt) { return source->GetPinMediaType(position, &mt); }

  ComPtr<IBaseFilter> filter;
  CVCameraSource* source = nullptr;
  IPin* pin = nullptr;
  ComPtr<IAMStreamConfig> config;
  CVCameraSourcePin* stream = nullptr;
};

// Covers the offer before any SetFormat: position 0 is the default type and positions 1 to 22 are
// the size table, 23 types in all. A successful SetFormat shrinks this list to one type, so the
// test needs a pin whose format has not been set.
TEST_F(SourcePin, OffersTheDefaultTypeThenTwentyTwoTableSizes) {
  CMediaType mt;
  ASSERT_EQ(TypeAt(0, mt), S_OK);
  EXPECT_EQ(mt.majortype, MEDIATYPE_Video);
  EXPECT_EQ(mt.subtype, MEDIASUBTYPE_YUY2);
  EXPECT_EQ(mt.formattype, FORMAT_VideoInfo);
  EXPECT_EQ(mt.cbFormat, sizeof(VIDEOINFOHEADER));
  EXPECT_TRUE(mt.bFixedSizeSamples);
  EXPECT_FALSE(mt.bTemporalCompression);
  // 1024 x 768 pixels at 2 bytes each make 1572864 bytes, the same number expected in biSizeImage
  // below.
  EXPECT_EQ(mt.lSampleSize, 1572864u);
  const VIDEOINFOHEADER* v = Vih(mt);
  // Times are in units of 100 ns, so 500000 is 50 ms, or 20 frames a second.
  EXPECT_EQ(v->AvgTimePerFrame, 500000);
  EXPECT_EQ(v->bmiHeader.biSize, 40u);
  EXPECT_EQ(v->bmiHeader.biWidth, 1024);
  EXPECT_EQ(v->bmiHeader.biHeight, 768);
  EXPECT_EQ(v->bmiHeader.biPlanes, 1);
  EXPECT_EQ(v->bmiHeader.biBitCount, 16);
  EXPECT_EQ(v->bmiHeader.biCompression, kFourccYUY2);
  EXPECT_EQ(v->bmiHeader.biSizeImage, 1572864u);
  EXPECT_EQ(v->rcSource.right, 0);
  EXPECT_EQ(v->dwBitRate, 0u);

  // Samples the table at both ends of its two runs: positions 1 to 11 hold 16:9 sizes from 320x180
  // up to 1920x1080, and 12 to 22 hold 4:3 sizes from 320x240 up to 1920x1440.
  struct Row {
    int position;
    LONG width, height;
  } rows[] = {{1, 320, 180},   {2, 480, 270},   {7, 1280, 720},  {11, 1920, 1080},
              {12, 320, 240},  {14, 640, 480},  {19, 1440, 1080}, {22, 1920, 1440}};
  for (const Row& r : rows) {
    CMediaType t;
    ASSERT_EQ(TypeAt(r.position, t), S_OK) << r.position;
    EXPECT_EQ(Vih(t)->bmiHeader.biWidth, r.width) << r.position;
    EXPECT_EQ(Vih(t)->bmiHeader.biHeight, r.height) << r.position;
    // Table types are 16 bits deep like the default one: position 1 gives 320 x 180 x 2 = 115200
    // bytes.
    EXPECT_EQ(t.lSampleSize, static_cast<ULONG>(r.width * r.height * 2)) << r.position;
  }
  CMediaType end;
  // The end of the list is a success code, so a caller that tests with SUCCEEDED would run past
  // it; a negative position is a real error.
  EXPECT_EQ(TypeAt(23, end), VFW_S_NO_MORE_ITEMS);
  EXPECT_EQ(TypeAt(-1, end), E_INVALIDARG);
  EXPECT_EQ(source->GetPinMediaType(0, nullptr), E_POINTER);

  // The pin's own enumerator sees the same list.
  ComPtr<IEnumMediaTypes> types;
  ASSERT_EQ(pin->EnumMediaTypes(&types), S_OK);
  int count = 0;
  AM_MEDIA_TYPE* got = nullptr;
  // Asking for one type at a time allows a null fetched count. Each returned type belongs to the
  // caller and is freed before the next request.
  while (types->Next(1, &got, nullptr) == S_OK) {
    DeleteMediaType(got);
    ++count;
  }
  EXPECT_EQ(count, 23);
}

TEST_F(SourcePin, ReportsCapabilitiesOfBothRows) {
  int count = 0, size = 0;
  EXPECT_EQ(config->GetNumberOfCapabilities(&count, &size), S_OK);
  // The default type counts as a capability too: 1 + 22 sizes. The size of 128 is that of
  // VIDEO_STREAM_CONFIG_CAPS, which callers use to allocate the block for GetStreamCaps.
  EXPECT_EQ(count, 23);
  EXPECT_EQ(size, 128);
  size = 0;
  // Either output may be left out, but not both.
  EXPECT_EQ(config->GetNumberOfCapabilities(nullptr, &size), S_OK);
  EXPECT_EQ(size, 128);
  EXPECT_EQ(config->GetNumberOfCapabilities(nullptr, nullptr), E_INVALIDARG);

  // The limits follow the run that the index falls in: 0 to 11 share the 16:9 limits, 12 to 22 the
  // 4:3 ones. The lowest bit rate is the smallest size at 16 bits and 1 frame a second, 320 x 180
  // x 16 = 921600; the highest is the largest size at 30 frames, 1920 x 1080 x 16 x 30 =
  // 995328000.
  struct Row {
    int index;
    LONG width, height;
    LONG minW, minH, maxW, maxH, granY;
    LONG minBits, maxBits;
  } rows[] = {
      {0, 1024, 768, 320, 180, 1920, 1080, 9, 921600, 995328000},
      {11, 1920, 1080, 320, 180, 1920, 1080, 9, 921600, 995328000},
      {12, 320, 240, 320, 240, 1920, 1440, 12, 1228800, 1327104000},
      {22, 1920, 1440, 320, 240, 1920, 1440, 12, 1228800, 1327104000},
  };
  for (const Row& r : rows) {
    AM_MEDIA_TYPE* raw = nullptr;
    VIDEO_STREAM_CONFIG_CAPS caps;
    // Fills the block with a nonzero pattern so that a field GetStreamCaps failed to write cannot
    // pass the checks for zero below.
    std::memset(&caps, 0xCD, sizeof caps);
    ASSERT_EQ(config->GetStreamCaps(r.index, &raw, reinterpret_cast<BYTE*>(&caps)), S_OK) << r.index;
    TaskType mt(raw);
    EXPECT_EQ(Vih(*mt)->bmiHeader.biWidth, r.width) << r.index;
    EXPECT_EQ(Vih(*mt)->bmiHeader.biHeight, r.height) << r.index;
    EXPECT_EQ(caps.guid, FORMAT_VideoInfo);
    EXPECT_EQ(caps.VideoStandard, 0u);
    // InputSize stays at the default 1024x768 for every row, whatever size the row's own type has.
    EXPECT_EQ(caps.InputSize.cx, 1024);
    EXPECT_EQ(caps.InputSize.cy, 768);
    EXPECT_EQ(caps.MinCroppingSize.cx, r.minW);
    EXPECT_EQ(caps.MinCroppingSize.cy, r.minH);
    EXPECT_EQ(caps.MaxCroppingSize.cx, r.maxW);
    EXPECT_EQ(caps.MaxCroppingSize.cy, r.maxH);
    EXPECT_EQ(caps.MinOutputSize.cx, r.minW);
    EXPECT_EQ(caps.MaxOutputSize.cy, r.maxH);
    EXPECT_EQ(caps.CropGranularityX, 16);
    // The vertical step keeps the shape of the run: 16 by 9 for the wide sizes, 16 by 12 for the
    // 4:3 ones.
    EXPECT_EQ(caps.CropGranularityY, r.granY);
    EXPECT_EQ(caps.OutputGranularityX, 16);
    EXPECT_EQ(caps.OutputGranularityY, r.granY);
    EXPECT_EQ(caps.CropAlignX, 0);
    EXPECT_EQ(caps.StretchTapsX, 0);
    EXPECT_EQ(caps.ShrinkTapsY, 0);
    // 333333 units are about 1/30 second and 10000000 are one second; these are the two frame
    // rates behind the bit rate limits.
    EXPECT_EQ(caps.MinFrameInterval, 333333);
    EXPECT_EQ(caps.MaxFrameInterval, 10000000);
    EXPECT_EQ(caps.MinBitsPerSecond, r.minBits) << r.index;
    EXPECT_EQ(caps.MaxBitsPerSecond, r.maxBits) << r.index;
  }
  AM_MEDIA_TYPE* raw = nullptr;
  // One past the last index gives S_FALSE, which SUCCEEDED also accepts, while a negative index is
  // an error. The caps block may be null, but the place for the type may not.
  EXPECT_EQ(config->GetStreamCaps(23, &raw, nullptr), S_FALSE);
  EXPECT_EQ(config->GetStreamCaps(-1, &raw, nullptr), E_INVALIDARG);
  EXPECT_EQ(config->GetStreamCaps(0, nullptr, nullptr), E_POINTER);
  BYTE* block = nullptr;
  // FillStreamCaps counts the table sizes alone, without the default type, so its index runs from
  // 0 to 21. Index 21 here matches index 22 of GetStreamCaps.
  EXPECT_EQ(source->FillStreamCaps(22, nullptr, &block), E_INVALIDARG);
  ASSERT_EQ(source->FillStreamCaps(21, nullptr, &block), S_OK);
  EXPECT_EQ(reinterpret_cast<VIDEO_STREAM_CONFIG_CAPS*>(block)->MaxOutputSize.cy, 1440);
  // The block was allocated for the caller, who frees it with the COM task allocator.
  CoTaskMemFree(block);
}

// GetFormat must work before any SetFormat or connection. It then answers with the default type
// and also leaves that type in the pin, which the copy taken through CopyPinType shows.
TEST_F(SourcePin, GetFormatOnAFreshPinAdoptsTheDefaultType) {
  CMediaType before;
  ASSERT_EQ(pin->ConnectionMediaType(&before), VFW_E_NOT_CONNECTED);
  AM_MEDIA_TYPE* raw = nullptr;
  ASSERT_EQ(config->GetFormat(&raw), S_OK);
  TaskType mt(raw);
  EXPECT_EQ(Vih(*mt)->bmiHeader.biWidth, 1024);
  CMediaType current;
  ASSERT_EQ(stream->CopyPinType(&current), S_OK);
  EXPECT_EQ(current.majortype, MEDIATYPE_Video);
  EXPECT_EQ(config->GetFormat(nullptr), E_POINTER);
}

// Subtypes made from a FourCC differ in Data1 alone, so a known one serves as the template. For
// example, 0x3231564E in Data1 gives the NV12 subtype.
GUID FourccType(DWORD fourcc) {
  GUID g = MEDIASUBTYPE_YUY2;
  g.Data1 = fourcc;
  return g;
}

// A type with a VIDEOINFOHEADER2 (or another format type that begins with one).
CMediaType VideoInfo2Type(const GUID& formatType, const GUID& subtype, LONG width, LONG height, WORD bitCount,
                          DWORD compression, DWORD interlaceFlags = 0) {
  // VideoType builds the type first, so its bitmap header and sample size carry over and just the
  // block around them changes.
  CMediaType mt = VideoType(subtype, width, height, bitCount, compression);
  VIDEOINFOHEADER2 v2 = {};
  v2.AvgTimePerFrame = 333333;
  v2.dwInterlaceFlags = interlaceFlags;
  // Must be read before SetFormat below, which replaces the block that Vih points into.
  v2.bmiHeader = Vih(mt)->bmiHeader;
  mt.formattype = formatType;
  mt.SetFormat(reinterpret_cast<BYTE*>(&v2), sizeof v2);
  return mt;
}

// The pin takes the four layouts it writes exactly (YUY2 under its two subtypes, YV12, RGB24 and
// RGB32), at sizes and frame times of a stated range, and nothing else. SetFormat first repairs what
// a caller may leave out or get wrong, so it takes some types a connection may not propose; a
// refused SetFormat changes nothing.
TEST_F(SourcePin, TakesTheLayoutsItWritesExactlyAndNothingElse) {
  // Two kinds of refusal are kept apart: kInvalid for a type that contradicts itself or that no
  // frame can have, kNotAccepted for one that is well formed but outside what the pin writes.
  // Width 642 is not a multiple of 4 and gets the first; width 4100 is, but exceeds 4096 and gets
  // the second.
  constexpr HRESULT kInvalid = VFW_E_INVALIDMEDIATYPE;
  constexpr HRESULT kNotAccepted = VFW_E_TYPE_NOT_ACCEPTED;
  // A negative height means a top-down image. The default frame time is 333333, about 30 frames a
  // second.
  auto yuy2 = [](LONG w, LONG h, REFERENCE_TIME t = 333333) {
    return VideoType(MEDIASUBTYPE_YUY2, w, h, 16, kFourccYUY2, t);
  };
  // What a popular computer-vision library sends: a bitmap header of a bogus size, no depth, no
  // image size, no frame time, rectangles set.
  auto library = [](const GUID& subtype, DWORD compression, DWORD biSize) {
    // The zero depth and zero frame time passed here are part of the case: SetFormat has to fill
    // both in, the depth from the subtype and the time from the current one.
    CMediaType mt = VideoType(subtype, 640, 480, 0, compression, 0);
    VIDEOINFOHEADER* v = reinterpret_cast<VIDEOINFOHEADER*>(mt.pbFormat);
    v->bmiHeader.biSize = biSize;
    v->bmiHeader.biSizeImage = 0;
    v->rcSource = {0, 0, 640, 480};
    v->rcTarget = {0, 0, 640, 480};
    mt.lSampleSize = 0;
    return mt;
  };
  CMediaType noFormat = yuy2(640, 480);
  // Frees the block and zeroes its size, so the type claims a format type with nothing behind it.
  noFormat.ResetFormatBuffer();
  CMediaType audio = yuy2(640, 480);
  audio.majortype = MEDIATYPE_Audio;
  CMediaType wave = yuy2(640, 480);
  wave.formattype = FORMAT_WaveFormatEx;
  CMediaType shortBlock = yuy2(640, 480);
  // Lowers just the stated size, to 87 of 88 bytes. The check must go by cbFormat, since the
  // memory behind it is still whole.
  shortBlock.cbFormat = sizeof(VIDEOINFOHEADER) - 1;
  CMediaType longBlock = yuy2(640, 480);
  // Keeps the old header at the front and adds 1024 bytes after it. A connection may propose this,
  // and SetFormat stores 88 bytes again.
  longBlock.ReallocFormatBuffer(sizeof(VIDEOINFOHEADER) + 1024);
  CMediaType wideSource = yuy2(640, 480);
  // One pixel beyond the image is enough for CheckVideoType to refuse the type.
  reinterpret_cast<VIDEOINFOHEADER*>(wideSource.pbFormat)->rcSource = {0, 0, 641, 480};
  CMediaType tallSource = yuy2(640, -480);
  // The image here is top-down, so the rectangle must be compared with the absolute height: 481
  // against 480, not against -480.
  reinterpret_cast<VIDEOINFOHEADER*>(tallSource.pbFormat)->rcSource = {0, 0, 640, 481};
  CMediaType yuy2AsYv12 = VideoType(MEDIASUBTYPE_YUY2, 640, 480, 12, kFourccYV12);
  const DWORD kNV12 = 0x3231564E, kI420 = 0x30323449, kUYVY = 0x59565955, kMJPG = 0x47504A4D;
  // The last three fields are read only when SetFormat takes the type, so the refused rows leave
  // them at zero.
  struct Row {
    const char* what;
    CMediaType mt;
    HRESULT check;      // CheckMediaType, as a connection proposes it
    HRESULT setFormat;  // IAMStreamConfig::SetFormat
    WORD bitCount = 0;  // what SetFormat stores, when it takes the type
    DWORD compression = 0;
    REFERENCE_TIME frameTime = 0;
  } rows[] = {
      {"YUY2", yuy2(640, 480), S_OK, S_OK, 16, kFourccYUY2, 333333},
      {"YUY2 top-down", yuy2(640, -480), S_OK, S_OK, 16, kFourccYUY2, 333333},
      {"YUYV, the same bytes", VideoType(MEDIASUBTYPE_YUYV, 320, 240, 16, kFourccYUY2), S_OK, S_OK, 16, kFourccYUY2,
       333333},
      {"YV12", VideoType(MEDIASUBTYPE_YV12, 640, 480, 12, kFourccYV12), S_OK, S_OK, 12, kFourccYV12, 333333},
      {"RGB24", VideoType(MEDIASUBTYPE_RGB24, 320, 240, 24, BI_RGB), S_OK, S_OK, 24, BI_RGB, 333333},
      {"RGB32 top-down", VideoType(MEDIASUBTYPE_RGB32, 320, -240, 32, BI_RGB), S_OK, S_OK, 32, BI_RGB, 333333},
      {"the smallest size, 4x2", yuy2(4, 2), S_OK, S_OK, 16, kFourccYUY2, 333333},
      {"the largest size, 4096x4096", yuy2(4096, -4096), S_OK, S_OK, 16, kFourccYUY2, 333333},
      {"the shortest frame time, 1 ms", yuy2(640, 480, 10000), S_OK, S_OK, 16, kFourccYUY2, 10000},
      {"the longest frame time, 10 s", yuy2(640, 480, 100000000), S_OK, S_OK, 16, kFourccYUY2, 100000000},
      {"no frame time: the current one", yuy2(640, 480, 0), S_OK, S_OK, 16, kFourccYUY2, 500000},
      {"a negative frame time: SetFormat takes the current one", yuy2(640, 480, -1), kNotAccepted, S_OK, 16, kFourccYUY2,
       500000},
      {"a block longer than its header: the rest is cut off", longBlock, S_OK, S_OK, 16, kFourccYUY2, 333333},
      {"YUY2 subtype, YV12 header: SetFormat goes by the subtype", yuy2AsYv12, kNotAccepted, S_OK, 16, kFourccYUY2,
       333333},
      {"the library's YUY2, biSize 165", library(MEDIASUBTYPE_YUY2, kFourccYUY2, 165), kNotAccepted, S_OK, 16, kFourccYUY2,
       500000},
      {"the library's RGB24, biSize 0", library(MEDIASUBTYPE_RGB24, BI_RGB, 0), kNotAccepted, S_OK, 24, BI_RGB, 500000},
      {"VIDEOINFOHEADER2", VideoInfo2Type(FORMAT_VideoInfo2, MEDIASUBTYPE_YUY2, 640, 480, 16, kFourccYUY2), S_OK, S_OK,
       16, kFourccYUY2, 333333},
      // Layouts the camera does not write.
      {"NV12", VideoType(FourccType(kNV12), 640, 480, 12, kNV12), kNotAccepted, kNotAccepted},
      {"I420", VideoType(FourccType(kI420), 640, 480, 12, kI420), kNotAccepted, kNotAccepted},
      {"UYVY", VideoType(FourccType(kUYVY), 640, 480, 16, kUYVY), kNotAccepted, kNotAccepted},
      {"MJPG", VideoType(FourccType(kMJPG), 640, 480, 24, kMJPG), kNotAccepted, kNotAccepted},
      {"RGB565", VideoType(MEDIASUBTYPE_RGB565, 640, 480, 16, BI_RGB), kNotAccepted, kNotAccepted},
      {"RGB8", VideoType(MEDIASUBTYPE_RGB8, 640, 480, 8, BI_RGB), kNotAccepted, kNotAccepted},
      {"ARGB32: black frames would be transparent", VideoType(MEDIASUBTYPE_ARGB32, 640, 480, 32, BI_RGB), kNotAccepted,
       kNotAccepted},
      {"NV12 with a YUY2 FourCC", VideoType(FourccType(kNV12), 640, 480, 16, kFourccYUY2), kNotAccepted, kNotAccepted},
      {"a null subtype of 65535 bits", VideoType(GUID_NULL, 640, 480, 65535, kFourccYUY2), kNotAccepted, kNotAccepted},
      {"MPEG-2 video", VideoInfo2Type(FORMAT_MPEG2Video, MEDIASUBTYPE_YUY2, 640, 480, 16, kFourccYUY2), kNotAccepted,
       kNotAccepted},
      {"interlaced", VideoInfo2Type(FORMAT_VideoInfo2, MEDIASUBTYPE_YUY2, 640, 480, 16, kFourccYUY2,
                                    AMINTERLACE_IsInterlaced),
       kNotAccepted, kNotAccepted},
      // Sizes and frame times out of range.
      {"width 0", yuy2(0, 480), kNotAccepted, kNotAccepted},
      {"height 0", yuy2(640, 0), kNotAccepted, kNotAccepted},
      {"width 4100", yuy2(4100, 480), kNotAccepted, kNotAccepted},
      {"height 4098", yuy2(640, -4098), kNotAccepted, kNotAccepted},
      {"65536x16384, past 32-bit sizes", yuy2(65536, 16384), kNotAccepted, kNotAccepted},
      {"a frame time of 9999", yuy2(640, 480, 9999), kNotAccepted, kNotAccepted},
      {"a frame time over 10 s", yuy2(640, 480, 100000001), kNotAccepted, kNotAccepted},
      {"the largest frame time", yuy2(640, 480, MAX_TIME), kNotAccepted, kNotAccepted},
      // Types no frame can have.
      {"width 642", yuy2(642, 480), kInvalid, kInvalid},
      {"height 481", yuy2(640, 481), kInvalid, kInvalid},
      {"negative width", yuy2(-640, 480), kInvalid, kInvalid},
      {"no format block", noFormat, kInvalid, kInvalid},
      {"not video", audio, kInvalid, kInvalid},
      {"another format type", wave, kInvalid, kInvalid},
      {"a block shorter than its header", shortBlock, kInvalid, kInvalid},
      {"rcSource wider than the image: SetFormat clamps it", wideSource, kInvalid, S_OK, 16, kFourccYUY2, 333333},
      {"rcSource taller than the image: SetFormat clamps it", tallSource, kInvalid, S_OK, 16, kFourccYUY2, 333333},
  };
  // The rows share one pin and run in order, so each accepted row must leave a known state for the
  // next one. The loop variable is not const because the interfaces take a non-const type.
  for (Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(source->CheckVideoType(&r.mt), r.check);
    // QueryAccept reduces both kinds of refusal to S_FALSE, so the precise reason shows only in
    // CheckVideoType above.
    EXPECT_EQ(pin->QueryAccept(&r.mt), r.check == S_OK ? S_OK : S_FALSE);

    // Records the state before the call through GetFormat, GetOutputFormat and the offer, so that
    // a refused SetFormat can be compared on all three.
    AM_MEDIA_TYPE* raw = nullptr;
    ASSERT_EQ(config->GetFormat(&raw), S_OK);
    const TaskType before(raw);
    const CVCameraSource::OutputFormat formatBefore = source->GetOutputFormat();
    CMediaType secondBefore;
    // Position 1 tells whether the offer is still the full table or was fixed by an earlier
    // SetFormat. The first row is accepted, so by the time a refused row runs, the expected answer
    // is already the end of the list.
    const HRESULT secondBeforeResult = source->GetPinMediaType(1, &secondBefore);
    EXPECT_EQ(config->SetFormat(&r.mt), r.setFormat);
    ASSERT_EQ(config->GetFormat(&raw), S_OK);
    const TaskType after(raw);
    if (r.setFormat != S_OK) {
      // Nothing changed: the type, the output format, the offer.
      ASSERT_EQ(after->cbFormat, before->cbFormat);
      EXPECT_EQ(std::memcmp(after->pbFormat, before->pbFormat, after->cbFormat), 0);
      EXPECT_EQ(after->subtype, before->subtype);
      const CVCameraSource::OutputFormat f = source->GetOutputFormat();
      EXPECT_EQ(f.outputWidth, formatBefore.outputWidth);
      EXPECT_EQ(f.outputHeight, formatBefore.outputHeight);
      EXPECT_EQ(f.rowBytes, formatBefore.rowBytes);
      EXPECT_EQ(f.converter, formatBefore.converter);
      EXPECT_EQ(f.frameDuration, formatBefore.frameDuration);
      CMediaType second;
      EXPECT_EQ(source->GetPinMediaType(1, &second), secondBeforeResult);
      continue;
    }
    // Taken as completed: a whole header of its real size, and nothing after it.
    const bool v2 = after->formattype == FORMAT_VideoInfo2;
    // 88 bytes for VIDEOINFOHEADER and 112 for VIDEOINFOHEADER2, whatever length the caller sent.
    EXPECT_EQ(after->cbFormat, v2 ? sizeof(VIDEOINFOHEADER2) : sizeof(VIDEOINFOHEADER));
    const BITMAPINFOHEADER& b =
        v2 ? reinterpret_cast<const VIDEOINFOHEADER2*>(after->pbFormat)->bmiHeader : Vih(*after)->bmiHeader;
    const REFERENCE_TIME frameTime = v2 ? reinterpret_cast<const VIDEOINFOHEADER2*>(after->pbFormat)->AvgTimePerFrame
                                        : Vih(*after)->AvgTimePerFrame;
    EXPECT_EQ(b.biSize, sizeof(BITMAPINFOHEADER));
    EXPECT_EQ(b.biBitCount, r.bitCount);
    EXPECT_EQ(b.biCompression, r.compression);
    // No row padding is needed: accepted widths are multiples of 4, so even RGB24 rows end on a
    // 4-byte boundary. For YV12 at 640x480 this gives 640 x 480 x 12 / 8 = 460800.
    const DWORD image = static_cast<DWORD>(b.biWidth * std::abs(b.biHeight) * r.bitCount / 8);
    EXPECT_EQ(b.biSizeImage, image);
    EXPECT_EQ(after->lSampleSize, image);
    EXPECT_EQ(frameTime, r.frameTime);
    EXPECT_EQ(source->CheckVideoType(after.get()), S_OK) << "what SetFormat keeps, a connection may propose";
    EXPECT_EQ(source->GetOutputFormat().outputWidth, b.biWidth);
    // Back to the default frame time for the next row.
    CMediaType reset = yuy2(640, 480, 500000);
    ASSERT_EQ(config->SetFormat(&reset), S_OK);
  }
  EXPECT_EQ(source->CheckVideoType(nullptr), E_POINTER);
}

TEST_F(SourcePin, ASetFormatBecomesTheOutputFormat) {
  using kb::convert::FrameConverter;
  // Bytes per row follow from the depth: 640 x 3 = 1920 for RGB24, 640 x 4 = 2560 for RGB32, 640 x
  // 12 / 8 = 960 for YV12 and 320 x 2 = 640 for YUY2. A null converter is expected for top-down
  // RGB32 and YUY2, while their bottom-up forms get a function that reorders the rows.
  struct Row {
    const char* what;
    CMediaType mt;
    int width, height, rowPixels, rowBytes, topDown, yuv;
    FrameConverter converter;
  } rows[] = {
      {"RGB24", VideoType(MEDIASUBTYPE_RGB24, 640, 480, 24, BI_RGB), 640, 480, 640, 1920, 0, 0,
       &kb::convert::ConvertRGB32ToRGB24},
      {"RGB32 bottom-up", VideoType(MEDIASUBTYPE_RGB32, 640, 480, 32, BI_RGB), 640, 480, 640, 2560, 0, 0,
       &kb::convert::CopyRGB32Rows},
      {"RGB32 top-down", VideoType(MEDIASUBTYPE_RGB32, 640, -480, 32, BI_RGB), 640, 480, 640, 2560, 1, 0, nullptr},
      {"YV12", VideoType(MEDIASUBTYPE_YV12, 640, 480, 12, kFourccYV12), 640, 480, 640, 960, 0, 1,
       &kb::convert::ConvertToYV12},
      {"YUY2 bottom-up", VideoType(MEDIASUBTYPE_YUY2, 320, 240, 16, kFourccYUY2), 320, 240, 320, 640, 0, 1,
       &kb::convert::FlipYUY2},
      {"YUY2 top-down", VideoType(MEDIASUBTYPE_YUY2, 320, -240, 16, kFourccYUY2), 320, 240, 320, 640, 1, 1, nullptr},
  };
  for (Row& r : rows) {
    ASSERT_EQ(config->SetFormat(&r.mt), S_OK) << r.what;
    const CVCameraSource::OutputFormat f = source->GetOutputFormat();
    // The output height is stored as a positive number and the direction separately in topDown:
    // -480 becomes height 480 with topDown 1.
    EXPECT_EQ(f.outputWidth, r.width) << r.what;
    EXPECT_EQ(f.outputHeight, r.height) << r.what;
    EXPECT_EQ(f.rowPixels, r.rowPixels) << r.what;
    EXPECT_EQ(f.rowBytes, r.rowBytes) << r.what;
    EXPECT_EQ(f.topDown, r.topDown) << r.what;
    EXPECT_EQ(f.yuvOutput, r.yuv) << r.what;
    EXPECT_EQ(f.converter, r.converter) << r.what;
    EXPECT_EQ(f.frameDuration, 333333) << r.what;
  }
}

TEST_F(SourcePin, SetFormatCompletesTheTypeAndFixesTheOffer) {
  // YUYV with a wrong depth, no frame time, and a source rectangle of one empty side.
  CMediaType mt = VideoType(MEDIASUBTYPE_YUYV, 640, 480, 24, 0, 0);
  // With a height of 0 the rectangle is empty, so it is cleared altogether rather than having its
  // width cut from 700 to 640. The target rectangle must come out the same.
  reinterpret_cast<VIDEOINFOHEADER*>(mt.pbFormat)->rcSource = {0, 0, 700, 0};
  mt.lSampleSize = 1;
  ASSERT_EQ(config->SetFormat(&mt), S_OK);
  AM_MEDIA_TYPE* raw = nullptr;
  ASSERT_EQ(config->GetFormat(&raw), S_OK);
  TaskType got(raw);
  const VIDEOINFOHEADER* v = Vih(*got);
  EXPECT_EQ(got->subtype, MEDIASUBTYPE_YUYV);
  EXPECT_EQ(v->bmiHeader.biCompression, kFourccYUY2);
  EXPECT_EQ(v->bmiHeader.biBitCount, 16);
  // 640 x 480 x 2 bytes; the caller's sample size of 1 is overwritten.
  EXPECT_EQ(v->bmiHeader.biSizeImage, 614400u);
  EXPECT_EQ(got->lSampleSize, 614400u);
  EXPECT_EQ(v->AvgTimePerFrame, 500000);  // the latency, that is the frame duration
  EXPECT_EQ(v->rcSource.right, 0);
  EXPECT_EQ(v->rcSource.bottom, 0);
  EXPECT_EQ(std::memcmp(&v->rcSource, &v->rcTarget, sizeof(RECT)), 0);

  CMediaType first;
  // After SetFormat the pin offers exactly the completed type at position 0 and nothing behind it,
  // so a connection cannot settle on another size.
  ASSERT_EQ(source->GetPinMediaType(0, &first), S_OK);
  EXPECT_EQ(first.cbFormat, got->cbFormat);
  EXPECT_EQ(std::memcmp(first.pbFormat, got->pbFormat, got->cbFormat), 0);
  CMediaType second;
  EXPECT_EQ(source->GetPinMediaType(1, &second), VFW_S_NO_MORE_ITEMS);
  int count = 0;
  // The capabilities still list all 23 entries, so a caller can go on choosing among them after a
  // format was set.
  EXPECT_EQ(config->GetNumberOfCapabilities(&count, nullptr), S_OK);
  EXPECT_EQ(count, 23);
  AM_MEDIA_TYPE* caps = nullptr;
  ASSERT_EQ(config->GetStreamCaps(22, &caps, nullptr), S_OK);
  DeleteMediaType(caps);

  // A refused type changes nothing.
  CMediaType odd = VideoType(MEDIASUBTYPE_YUY2, 642, 480, 16, kFourccYUY2);
  EXPECT_EQ(config->SetFormat(&odd), VFW_E_INVALIDMEDIATYPE);
  // Still the 640 of the earlier accepted type; a partly applied 642 would show here.
  EXPECT_EQ(source->GetOutputFormat().outputWidth, 640);
  EXPECT_EQ(config->SetFormat(nullptr), E_POINTER);
}

TEST_F(SourcePin, AVideoInfo2TypeIsCompletedAndSizedByItsOwnBitmapHeader) {
  // Depth, image size and frame time are left at zero. The bitmap header must be found at its
  // VIDEOINFOHEADER2 offset, or the width and height would be read from the wrong bytes.
  VIDEOINFOHEADER2 v2 = {};
  v2.AvgTimePerFrame = 0;
  // Larger than the image but not empty, so it is clamped to 640 x 480 instead of being cleared.
  // The clamp has to use 480 although the header says -480.
  v2.rcSource = {0, 0, 2000, 2000};
  v2.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  v2.bmiHeader.biWidth = 640;
  v2.bmiHeader.biHeight = -480;
  v2.bmiHeader.biPlanes = 1;
  CMediaType mt;
  mt.majortype = MEDIATYPE_Video;
  mt.subtype = MEDIASUBTYPE_RGB32;
  mt.formattype = FORMAT_VideoInfo2;
  mt.SetFormat(reinterpret_cast<BYTE*>(&v2), sizeof v2);
  ASSERT_EQ(config->SetFormat(&mt), S_OK);
  CMediaType current;
  ASSERT_EQ(stream->CopyPinType(&current), S_OK);
  const VIDEOINFOHEADER2* got = reinterpret_cast<const VIDEOINFOHEADER2*>(current.pbFormat);
  EXPECT_EQ(got->bmiHeader.biCompression, static_cast<DWORD>(BI_RGB));
  EXPECT_EQ(got->bmiHeader.biBitCount, 32);
  // The depth of 32 comes from the RGB32 subtype, which gives 1228800 bytes; the buffer size asked
  // for below must be the same.
  EXPECT_EQ(got->bmiHeader.biSizeImage, 640u * 480 * 4);
  EXPECT_EQ(got->AvgTimePerFrame, 500000);
  EXPECT_EQ(got->rcSource.right, 640);
  EXPECT_EQ(got->rcSource.bottom, 480);
  const CVCameraSource::OutputFormat f = source->GetOutputFormat();
  EXPECT_EQ(f.yuvOutput, 0);
  EXPECT_EQ(f.topDown, 1);
  EXPECT_EQ(f.converter, nullptr);
  ComPtr<IAMBufferNegotiation> neg;
  ASSERT_EQ(pin->QueryInterface(IID_PPV_ARGS(&neg)), S_OK);
  ALLOCATOR_PROPERTIES p = {};
  ASSERT_EQ(neg->GetAllocatorProperties(&p), S_OK);
  EXPECT_EQ(p.cbBuffer, 640 * 480 * 4);
}

// Calls ApplyOutputType directly, without SetFormat. A frame time of zero means keep the current
// one, so the 333333 of the first type outlives the second.
TEST_F(SourcePin, AFrameTimeOfAnAppliedTypeIsCarriedByEveryLaterType) {
  CMediaType mt = VideoType(MEDIASUBTYPE_YUY2, 640, 480, 16, kFourccYUY2, 333333);
  ASSERT_EQ(source->ApplyOutputType(&mt), S_OK);
  CMediaType zero = VideoType(MEDIASUBTYPE_YUY2, 640, 480, 16, kFourccYUY2, 0);
  ASSERT_EQ(source->ApplyOutputType(&zero), S_OK);
  EXPECT_EQ(source->GetOutputFormat().frameDuration, 333333);
  for (int position : {0, 5, 22}) {
    CMediaType t;
    // The table types take their frame time from the output format now in force, not from the
    // 500000 of a fresh pin.
    ASSERT_EQ(source->GetMediaTypeAt(position, &t), S_OK);
    EXPECT_EQ(Vih(t)->AvgTimePerFrame, 333333) << position;
  }
  REFERENCE_TIME latency = 0;
  ComPtr<IAMLatency> lat;
  ASSERT_EQ(pin->QueryInterface(IID_PPV_ARGS(&lat)), S_OK);
  EXPECT_EQ(lat->GetLatency(&latency), S_OK);
  // The reported latency is one frame, so it follows the frame time of the applied type.
  EXPECT_EQ(latency, 333333);
}

TEST_F(SourcePin, BufferNegotiationKeepsOneMergedSuggestion) {
  ComPtr<IAMBufferNegotiation> neg;
  ASSERT_EQ(pin->QueryInterface(IID_PPV_ARGS(&neg)), S_OK);
  CMediaType mt = VideoType(MEDIASUBTYPE_YUY2, 640, 480, 16, kFourccYUY2);
  // The buffer size in the checks below depends on this format: 640 x 480 x 2 = 614400 bytes.
  ASSERT_EQ(config->SetFormat(&mt), S_OK);
  ALLOCATOR_PROPERTIES p = {};
  ASSERT_EQ(neg->GetAllocatorProperties(&p), S_OK);
  EXPECT_EQ(p.cBuffers, 3) << "a tee's, a renderer's and the one being filled";
  EXPECT_EQ(p.cbBuffer, 614400);
  EXPECT_EQ(p.cbAlign, 1);
  EXPECT_EQ(p.cbPrefix, 0);

  // A value of -1 means no preference. Merging changes only the buffer count, from 3 to 4, and the
  // other values stay the pin's own.
  const ALLOCATOR_PROPERTIES four = {4, -1, -1, -1};
  ASSERT_EQ(neg->SuggestAllocatorProperties(&four), S_OK);
  ASSERT_EQ(neg->GetAllocatorProperties(&p), S_OK);
  EXPECT_EQ(p.cBuffers, 4);
  EXPECT_EQ(p.cbBuffer, 614400);
  EXPECT_EQ(p.cbAlign, 1);
  EXPECT_EQ(p.cbPrefix, 0);

  // One reason for refusal in each: an alignment other than 1, no buffers at all, a buffer of 1000
  // bytes that cannot hold the 614400-byte frame, and a prefix.
  const ALLOCATOR_PROPERTIES refused[] = {{-1, -1, 16, -1}, {0, -1, -1, -1}, {-1, 1000, -1, -1}, {-1, -1, -1, 8}};
  for (const ALLOCATOR_PROPERTIES& s : refused) {
    // Stored again before each refusal, so that a count of 3 afterwards proves the kept 4 was
    // dropped. Without it, later rows would pass even if nothing was dropped.
    ASSERT_EQ(neg->SuggestAllocatorProperties(&four), S_OK);
    EXPECT_EQ(neg->SuggestAllocatorProperties(&s), E_FAIL);
    ASSERT_EQ(neg->GetAllocatorProperties(&p), S_OK);
    EXPECT_EQ(p.cBuffers, 3) << "a refused suggestion drops the kept one";
  }
  // An alignment of 1 and a prefix of 0 are accepted when stated outright, since they equal the
  // pin's own values. A buffer larger than the frame is accepted as well.
  const ALLOCATOR_PROPERTIES bigger = {2, 1000000, 1, 0};
  ASSERT_EQ(neg->SuggestAllocatorProperties(&bigger), S_OK);
  ASSERT_EQ(neg->GetAllocatorProperties(&p), S_OK);
  EXPECT_EQ(p.cbBuffer, 1000000);
  EXPECT_EQ(neg->SuggestAllocatorProperties(nullptr), E_POINTER);
  EXPECT_EQ(neg->GetAllocatorProperties(nullptr), E_POINTER);
  ALLOCATOR_PROPERTIES req = {1, 0, 1, 0};
  EXPECT_EQ(stream->DecideBufferSize(nullptr, &req), E_POINTER);
}

TEST_F(SourcePin, NamesItsCategoryCapture) {
  ComPtr<IKsPropertySet> ks;
  ASSERT_EQ(pin->QueryInterface(IID_PPV_ARGS(&ks)), S_OK);
  // Serves only as a property set id that differs from AMPROPSETID_Pin.
  const GUID other = PIN_CATEGORY_PREVIEW;
  // Covers the usual two-step call: a null buffer with a count pointer asks for the size, then a
  // 16-byte buffer receives the GUID. A buffer that is too short fails but still reports the 16
  // bytes needed, while a wrong set or id reports 0.
  struct Row {
    const char* what;
    const GUID* set;
    DWORD id;
    DWORD size;
    bool data, returned;
    HRESULT expected;
    DWORD expectedReturned;
    bool capture;
  } rows[] = {
      {"16-byte buffer", &AMPROPSETID_Pin, 0, 16, true, true, S_OK, 16, true},
      {"15-byte buffer", &AMPROPSETID_Pin, 0, 15, true, true, E_UNEXPECTED, 16, false},
      {"only the count", &AMPROPSETID_Pin, 0, 0, false, true, S_OK, 16, false},
      {"nothing to fill", &AMPROPSETID_Pin, 0, 16, false, false, E_POINTER, 0, false},
      {"another set", &other, 0, 16, true, true, E_PROP_SET_UNSUPPORTED, 0, false},
      {"id 1", &AMPROPSETID_Pin, 1, 16, true, true, E_PROP_ID_UNSUPPORTED, 0, false},
  };
  for (const Row& r : rows) {
    // Both outputs start cleared, so a refused call that wrote the category anyway would be
    // noticed.
    GUID data = GUID_NULL;
    DWORD returned = 0;
    EXPECT_EQ(ks->Get(*r.set, r.id, nullptr, 0, r.data ? &data : nullptr, r.size, r.returned ? &returned : nullptr),
              r.expected)
        << r.what;
    EXPECT_EQ(returned, r.expectedReturned) << r.what;
    EXPECT_EQ(data == PIN_CATEGORY_CAPTURE, r.capture) << r.what;
  }
  DWORD support = 0;
  EXPECT_EQ(ks->QuerySupported(AMPROPSETID_Pin, 0, &support), S_OK);
  // The value 1 is the flag for reading, which agrees with Set being refused below.
  EXPECT_EQ(support, 1u);
  EXPECT_EQ(ks->QuerySupported(other, 0, &support), E_PROP_SET_UNSUPPORTED);
  EXPECT_EQ(ks->QuerySupported(AMPROPSETID_Pin, 1, &support), E_PROP_ID_UNSUPPORTED);
  EXPECT_EQ(ks->Set(AMPROPSETID_Pin, 0, nullptr, 0, nullptr, 0), E_NOTIMPL);
}

TEST_F(SourcePin, KeepsLatencyOffsetsAndStreamControl) {
  ComPtr<IAMPushSource> push;
  ASSERT_EQ(pin->QueryInterface(IID_PPV_ARGS(&push)), S_OK);
  ComPtr<IAMLatency> latency;
  ASSERT_EQ(pin->QueryInterface(IID_PPV_ARGS(&latency)), S_OK);
  // IAMPushSource derives from IAMLatency, so both queries must lead to the same interface pointer
  // and thus to one stored latency.
  EXPECT_EQ(static_cast<IAMLatency*>(push.Get()), latency.Get());
  REFERENCE_TIME t = 0;
  EXPECT_EQ(push->GetLatency(&t), S_OK);
  EXPECT_EQ(t, 500000);
  EXPECT_EQ(push->GetMaxStreamOffset(&t), S_OK);
  // Until an offset is set, the largest offset equals the latency of one frame, 50 ms.
  EXPECT_EQ(t, 500000);
  // An offset above the current maximum is not refused; it raises the maximum from 500000 to
  // 2000000.
  EXPECT_EQ(push->SetStreamOffset(2000000), S_OK);
  EXPECT_EQ(push->GetStreamOffset(&t), S_OK);
  EXPECT_EQ(t, 2000000);
  EXPECT_EQ(push->GetMaxStreamOffset(&t), S_OK);
  EXPECT_EQ(t, 2000000);
  // The maximum may not fall below the offset in use: 1000000 is less than 2000000 and is refused,
  // while 3000000 is taken.
  EXPECT_EQ(push->SetMaxStreamOffset(1000000), E_INVALIDARG);
  EXPECT_EQ(push->SetMaxStreamOffset(3000000), S_OK);
  EXPECT_EQ(push->GetMaxStreamOffset(&t), S_OK);
  EXPECT_EQ(t, 3000000);
  // Starts at a nonzero value so that the 0 read back must have been written by the call.
  ULONG flags = 7;
  EXPECT_EQ(push->GetPushSourceFlags(&flags), S_OK);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(push->SetPushSourceFlags(1), E_NOTIMPL);
  EXPECT_EQ(push->GetLatency(nullptr), E_POINTER);

  ComPtr<IAMStreamControl> control;
  ASSERT_EQ(pin->QueryInterface(IID_PPV_ARGS(&control)), S_OK);
  AM_STREAM_INFO info;
  const REFERENCE_TIME start = 10000000;
  ASSERT_EQ(control->StartAt(&start, 5), S_OK);
  ASSERT_EQ(control->GetInfo(&info), S_OK);
  // With a start time set and not yet reached, the stream reports that it is discarding samples.
  EXPECT_EQ(info.dwFlags, static_cast<DWORD>(AM_STREAM_INFO_START_DEFINED | AM_STREAM_INFO_DISCARDING));
  EXPECT_EQ(info.tStart, start);
  EXPECT_EQ(info.dwStartCookie, 5u);
  const REFERENCE_TIME never = MAX_TIME;
  // A null pointer and MAX_TIME both cancel the start. It is set again on every pass so that each
  // form has something to cancel, and the cookie of 5 passed with the cancelling call must not be
  // kept.
  for (const REFERENCE_TIME* clear : {static_cast<const REFERENCE_TIME*>(nullptr), &never}) {
    ASSERT_EQ(control->StartAt(&start, 5), S_OK);
    ASSERT_EQ(control->StartAt(clear, 5), S_OK);
    ASSERT_EQ(control->GetInfo(&info), S_OK);
    EXPECT_EQ(info.dwFlags & AM_STREAM_INFO_START_DEFINED, 0u);
    EXPECT_EQ(info.dwStartCookie, 0u);
  }
  const REFERENCE_TIME stop = 4000000;
  ASSERT_EQ(control->StopAt(&stop, TRUE, 7), S_OK);
  ASSERT_EQ(control->GetInfo(&info), S_OK);
  // The start was cancelled above, so only the stop flags may appear; a leftover start or
  // discarding flag would fail this exact comparison.
  EXPECT_EQ(info.dwFlags, static_cast<DWORD>(AM_STREAM_INFO_STOP_DEFINED | AM_STREAM_INFO_STOP_SEND_EXTRA));
  EXPECT_EQ(info.tStop, stop);
  EXPECT_EQ(info.dwStopCookie, 7u);
  // Cancelling the stop also clears the send-extra flag, although TRUE is passed again.
  ASSERT_EQ(control->StopAt(nullptr, TRUE, 7), S_OK);
  ASSERT_EQ(control->GetInfo(&info), S_OK);
  EXPECT_EQ(info.dwFlags, 0u);
  EXPECT_EQ(control->GetInfo(nullptr), E_POINTER);
}

TEST_F(SourcePin, AnswersItsInterfacesAndTheFilterIsASource) {
  for (const IID* iid : {&IID_IAMStreamControl, &IID_IAMPushSource, &IID_IAMLatency, &IID_IKsPropertySet,
                         &IID_IAMStreamConfig, &IID_IAMBufferNegotiation, &IID_IPin}) {
    ComPtr<IUnknown> unk;
    EXPECT_EQ(pin->QueryInterface(*iid, reinterpret_cast<void**>(unk.GetAddressOf())), S_OK);
  }
  ComPtr<IReferenceClock> clock;
  // The filter offers no clock of its own, so the query must fail.
  EXPECT_EQ(filter->QueryInterface(IID_PPV_ARGS(&clock)), E_NOINTERFACE);
  ComPtr<IAMFilterMiscFlags> misc;
  ASSERT_EQ(filter->QueryInterface(IID_PPV_ARGS(&misc)), S_OK);
  // The value 2 is AM_FILTER_MISC_FLAGS_IS_SOURCE, which marks the filter as a live source for the
  // graph.
  EXPECT_EQ(misc->GetMiscFlags(), 2u);
  ComPtr<IKRVirtualCamera> camera;
  ASSERT_EQ(filter->QueryInterface(IID_IKRVirtualCamera, reinterpret_cast<void**>(camera.GetAddressOf())), S_OK);
  EXPECT_EQ(camera->Reserved(), S_OK);
  EXPECT_EQ(camera->SetChannelCode(0x31), S_OK);
  // Through the control interface the filter's own count moves.
  const ULONG before = filter->AddRef();
  filter->Release();
  EXPECT_EQ(camera->AddRef(), before);
  camera->Release();
  PIN_INFO info;
  ASSERT_EQ(pin->QueryPinInfo(&info), S_OK);
  EXPECT_STREQ(info.achName, L"Capture");
  EXPECT_EQ(info.dir, PINDIR_OUTPUT);
  // QueryPinInfo returns the filter with a reference added, which the caller must release or the
  // filter would stay alive after the test.
  info.pFilter->Release();
  EXPECT_EQ(CVCameraSource::CreateInstance(nullptr, nullptr), nullptr);
}

TEST(SourceReader, MarginsAndPollIntervals) {
  // The picture is fitted whole with its shape kept, and the rest is split evenly on two sides.
  // 1280x720 in 640x480 becomes 640x360, leaving (480 - 360) / 2 = 60 above and below; 1280x1024
  // in 1920x1080 becomes 1350 wide, leaving 285 left and right.
  struct Row {
    int inW, inH, outW, outH, mx, my;
  } rows[] = {
      {1280, 720, 640, 480, 0, 60},  {640, 480, 1280, 720, 160, 0}, {1280, 1024, 1920, 1080, 285, 0},
      {640, 480, 320, 240, 0, 0},    {1920, 1080, 1280, 720, 0, 0}, {640, 480, 640, 480, 0, 0},
  };
  for (const Row& r : rows) {
    // Starts at -1, which no row expects, so a margin of 0 has to be written by the call.
    int mx = -1, my = -1;
    CVCameraSource::ComputeMargins(r.inW, r.inH, r.outW, r.outH, &mx, &my);
    EXPECT_EQ(mx, r.mx) << r.inW << "x" << r.inH << " in " << r.outW << "x" << r.outH;
    EXPECT_EQ(my, r.my) << r.inW << "x" << r.inH << " in " << r.outW << "x" << r.outH;
  }
  // A fraction of the writer's period, never its rate read as milliseconds.
  const struct {
    REFERENCE_TIME duration;
    DWORD ms;
  } polls[] = {{500000, 6}, {333333, 4}, {400000, 5}, {166666, 2}, {83333, 1}, {20000, 1}, {10000000, 8}, {0, 8}};
  for (const auto& p : polls) EXPECT_EQ(CVCameraSource::PollInterval(p.duration), p.ms) << p.duration;
}

}  // namespace
