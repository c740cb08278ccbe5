// The source's pin types and the mapper record with the capture category on its pin: used by
// registration and by every camera entry.
#include <windows.h>
#include <dshow.h>

#include "module_setup.h"

const REGPINTYPES SOURCE_PIN_TYPES[SOURCE_PIN_TYPE_COUNT] = {
    {&MEDIATYPE_Video, &MEDIASUBTYPE_YUY2},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_YV12},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_RGB24},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_RGB32},
};

namespace {

const REGFILTERPINS2 SOURCE_CAPTURE_PIN = {REG_PINFLAG_B_OUTPUT, 1, SOURCE_PIN_TYPE_COUNT, SOURCE_PIN_TYPES,
                                          0, nullptr, &PIN_CATEGORY_CAPTURE};

}  // namespace

REGFILTER2 SourceCaptureRegistration() {
  REGFILTER2 rf2 = {};
  rf2.dwVersion = 2;
  rf2.dwMerit = MERIT_DO_NOT_USE;
  rf2.cPins2 = 1;
  rf2.rgPins2 = &SOURCE_CAPTURE_PIN;
  return rf2;
}
