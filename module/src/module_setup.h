// Registration data of the module beyond the factory templates.
#pragma once

#include <windows.h>
#include <dshow.h>

// The source's output pin types, in the order every registration record lists them.
inline constexpr UINT SOURCE_PIN_TYPE_COUNT = 4;
extern const REGPINTYPES SOURCE_PIN_TYPES[SOURCE_PIN_TYPE_COUNT];

// The mapper record that enters the source a second time, under its friendly name, with
// PIN_CATEGORY_CAPTURE on its output pin; camera entries carry it too.
REGFILTER2 SourceCaptureRegistration();
