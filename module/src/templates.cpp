// The module's factory template table and the setup data that registration enters with the
// filter mapper. Both filters carry MERIT_DO_NOT_USE: hosts add them explicitly, automatic graph
// building never picks them.
#include <windows.h>
#include <dshow.h>

#include "kb/base/dllsetup.h"
#include "kb/module/filter_ids.h"
#include "kb/sink/vcamera_sink.h"

namespace {

// The sink enters the filter category without pins: it is found by name, never by type.
const AMOVIESETUP_FILTER kSinkSetup = {&CLSID_VCameraSink, kSinkFilterName, MERIT_DO_NOT_USE, 0, nullptr};

}  // namespace

CFactoryTemplate g_Templates[] = {
    {kSinkFilterName, &CLSID_VCameraSink, CVCameraSink::CreateInstance, nullptr, &kSinkSetup},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);
