// The module's factory template table and the setup data that registration enters with the
// filter mapper. Both filters carry MERIT_DO_NOT_USE: hosts add them explicitly, automatic graph
// building never picks them.
#include <windows.h>
#include <dshow.h>

#include "kb/base/dllsetup.h"
#include "kb/control/filter_ids.h"
#include "kb/sink/vcamera_sink.h"
#include "kb/source/vcamera_source.h"
#include "module_setup.h"

namespace {

// The sink enters the filter category without pins: it is found by name, never by type.
const AMOVIESETUP_FILTER kSinkSetup = {&CLSID_VCameraSink, kSinkFilterName, MERIT_DO_NOT_USE, 0, nullptr};

const AMOVIESETUP_MEDIATYPE kSourcePinTypes[] = {
    {&MEDIATYPE_Video, &MEDIASUBTYPE_YUY2},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_YV12},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_RGB24},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_RGB32},
};

const AMOVIESETUP_PIN kSourcePin = {const_cast<LPWSTR>(L"Output"), FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr,
                                    sizeof(kSourcePinTypes) / sizeof(kSourcePinTypes[0]), kSourcePinTypes};

const AMOVIESETUP_FILTER kSourceSetup = {&CLSID_VCameraSource, kSourceFilterName, MERIT_DO_NOT_USE, 1, &kSourcePin};

// The source once more, under its name, with the capture category on its pin.
const REGFILTERPINS2 kSourceCapturePin = {REG_PINFLAG_B_OUTPUT, 1, sizeof(kSourcePinTypes) / sizeof(kSourcePinTypes[0]),
                                          kSourcePinTypes, 0, nullptr, &PIN_CATEGORY_CAPTURE};

}  // namespace

CFactoryTemplate g_Templates[] = {
    {kSinkFilterName, &CLSID_VCameraSink, CVCameraSink::CreateInstance, nullptr, &kSinkSetup},
    {kSourceFilterName, &CLSID_VCameraSource, CVCameraSource::CreateInstance, nullptr, &kSourceSetup},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

REGFILTER2 SourceCaptureRegistration() {
  REGFILTER2 rf2 = {};
  rf2.dwVersion = 2;
  rf2.dwMerit = MERIT_DO_NOT_USE;
  rf2.cPins2 = 1;
  rf2.rgPins2 = &kSourceCapturePin;
  return rf2;
}
