// The module's factory template table and the setup data that registration enters with the
// filter mapper. Both filters carry MERIT_DO_NOT_USE: hosts add them explicitly, automatic graph
// building never picks them.
#include <windows.h>
#include <dshow.h>

#include "kb/base/com_server.h"
#include "kb/control/filter_ids.h"
#include "kb/sink/vcamera_sink.h"
#include "kb/source/vcamera_source.h"
#include "module_setup.h"

namespace {

// The sink enters the filter category without pins: it is found by name, never by type.
const AMOVIESETUP_FILTER kSinkSetup = {&CLSID_VCameraSink, kSinkFilterName, MERIT_DO_NOT_USE, 0, nullptr};

const AMOVIESETUP_PIN kSourcePin = {const_cast<LPWSTR>(L"Output"), FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr,
                                    kSourcePinTypeCount, kSourcePinTypes};

const AMOVIESETUP_FILTER kSourceSetup = {&CLSID_VCameraSource, kSourceFilterName, MERIT_DO_NOT_USE, 1, &kSourcePin};

}  // namespace

CFactoryTemplate g_Templates[] = {
    {kSinkFilterName, &CLSID_VCameraSink, CVCameraSink::CreateInstance, nullptr, &kSinkSetup},
    {kSourceFilterName, &CLSID_VCameraSource, CVCameraSource::CreateInstance, nullptr, &kSourceSetup},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
