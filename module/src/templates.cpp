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
const AMOVIESETUP_FILTER SINK_SETUP = {&CLSID_VCameraSink, KR_SINK_FILTER_NAME, MERIT_DO_NOT_USE, 0, nullptr};

const AMOVIESETUP_PIN SOURCE_PIN = {const_cast<LPWSTR>(L"Output"), FALSE, TRUE, FALSE, FALSE, &CLSID_NULL, nullptr,
                                    SOURCE_PIN_TYPE_COUNT, SOURCE_PIN_TYPES};

const AMOVIESETUP_FILTER SOURCE_SETUP = {&CLSID_VCameraSource, KR_SOURCE_FILTER_NAME, MERIT_DO_NOT_USE, 1, &SOURCE_PIN};

}  // namespace

CFactoryTemplate g_Templates[] = {
    {KR_SINK_FILTER_NAME, &CLSID_VCameraSink, CVCameraSink::CreateInstance, nullptr, &SINK_SETUP},
    {KR_SOURCE_FILTER_NAME, &CLSID_VCameraSource, CVCameraSource::CreateInstance, nullptr, &SOURCE_SETUP},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
