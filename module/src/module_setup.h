// Registration data of the module beyond the factory templates.
#pragma once

#include <windows.h>
#include <dshow.h>

// The mapper record that enters the source a second time, under its friendly name, with
// PIN_CATEGORY_CAPTURE on its output pin.
REGFILTER2 SourceCaptureRegistration();
