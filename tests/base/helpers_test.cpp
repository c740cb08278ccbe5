// The base layer's small tools: the handle owner, the COM apartment scope and the video type
// built from a VIDEOINFOHEADER.
#include <windows.h>
#include <dshow.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "kb/base/com_apartment.h"
#include "kb/base/unique_handle.h"
#include "kb/base/video_format.h"

TEST(UniqueHandle, ClosesWhatItOwnsAndNothingElse) {
  HANDLE raw = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(raw, nullptr);
  HANDLE copy = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), raw, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
  {
    kb::UniqueHandle owner(raw);
    EXPECT_EQ(owner.get(), raw);
  }
  DWORD flags = 0;
  EXPECT_FALSE(GetHandleInformation(raw, &flags));  // closed with its owner
  EXPECT_TRUE(GetHandleInformation(copy, &flags));  // another handle of the same event stays
  kb::UniqueHandle moved(copy);
  kb::UniqueHandle taker(std::move(moved));
  EXPECT_FALSE(moved);
  taker.reset();
  EXPECT_FALSE(GetHandleInformation(copy, &flags));
  // Failure values of creation functions are empty owners, closed by nobody.
  kb::UniqueHandle none(nullptr), invalid(INVALID_HANDLE_VALUE);
  EXPECT_FALSE(none);
}

TEST(ComApartment, UndoesOnlyItsOwnInitialisation) {
  std::thread([] {
    {
      kb::ComApartment outer;
      EXPECT_EQ(outer.Result(), S_OK);
      {
        kb::ComApartment inner;
        EXPECT_EQ(inner.Result(), S_FALSE);
        kb::ComApartment other(COINIT_APARTMENTTHREADED);
        EXPECT_EQ(other.Result(), RPC_E_CHANGED_MODE);
        EXPECT_TRUE(other.Usable());
      }
      // The inner scopes are gone and COM is still there: a second outer-level init says so.
      kb::ComApartment probe;
      EXPECT_EQ(probe.Result(), S_FALSE);
    }
    // All undone: the thread may now enter the other kind of apartment.
    kb::ComApartment sta(COINIT_APARTMENTTHREADED);
    EXPECT_EQ(sta.Result(), S_OK);
  }).join();
}

TEST(VideoFormat, BuildVideoInfoType) {
  CMediaType mt;
  ASSERT_EQ(kb::BuildVideoInfoType(mt, MEDIASUBTYPE_YV12, 320, -240, 12, kb::FOURCC_YV12, 333333), S_OK);
  EXPECT_EQ(mt.majortype, MEDIATYPE_Video);
  EXPECT_EQ(mt.subtype, MEDIASUBTYPE_YV12);
  EXPECT_EQ(mt.formattype, FORMAT_VideoInfo);
  EXPECT_TRUE(mt.bFixedSizeSamples);
  EXPECT_FALSE(mt.bTemporalCompression);
  EXPECT_EQ(mt.lSampleSize, 115200u);
  ASSERT_EQ(mt.cbFormat, sizeof(VIDEOINFOHEADER));
  VIDEOINFOHEADER vih;
  std::memcpy(&vih, mt.pbFormat, sizeof vih);
  EXPECT_EQ(vih.AvgTimePerFrame, 333333);
  EXPECT_EQ(vih.bmiHeader.biSize, sizeof(BITMAPINFOHEADER));
  EXPECT_EQ(vih.bmiHeader.biWidth, 320);
  EXPECT_EQ(vih.bmiHeader.biHeight, -240);
  EXPECT_EQ(vih.bmiHeader.biPlanes, 1);
  EXPECT_EQ(vih.bmiHeader.biBitCount, 12);
  EXPECT_EQ(vih.bmiHeader.biCompression, kb::FOURCC_YV12);
  EXPECT_EQ(vih.bmiHeader.biSizeImage, 115200u);
  const RECT empty = {};
  EXPECT_EQ(std::memcmp(&vih.rcSource, &empty, sizeof empty), 0);
  EXPECT_EQ(vih.dwBitRate, 0u);

  // A block cut short, or longer than the header with zeros after it; the old block goes.
  ASSERT_EQ(kb::BuildVideoInfoType(mt, MEDIASUBTYPE_YUY2, 64, 16, 16, kb::FOURCC_YUY2, 0, 40), S_OK);
  EXPECT_EQ(mt.cbFormat, 40u);
  ASSERT_EQ(kb::BuildVideoInfoType(mt, MEDIASUBTYPE_YUY2, 64, 16, 16, kb::FOURCC_YUY2, 0, sizeof(VIDEOINFOHEADER) + 8), S_OK);
  ASSERT_EQ(mt.cbFormat, sizeof(VIDEOINFOHEADER) + 8);
  for (size_t i = sizeof(VIDEOINFOHEADER); i < mt.cbFormat; ++i) EXPECT_EQ(mt.pbFormat[i], 0) << i;
  ASSERT_EQ(kb::BuildVideoInfoType(mt, MEDIASUBTYPE_YUY2, 64, 16, 16, kb::FOURCC_YUY2, 0, 0), S_OK);
  EXPECT_EQ(mt.cbFormat, 0u);
  EXPECT_EQ(mt.pbFormat, nullptr);
}
