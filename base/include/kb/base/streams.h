// Everything a filter of ours builds on, in one include.
#pragma once

#include <windows.h>
#include <dshow.h>

#include "kb/base/allocator.h"
#include "kb/base/filters_and_pins.h"
#include "kb/base/com_object.h"
#include "kb/base/com_server.h"
#include "kb/base/media_type.h"
#include "kb/base/reference_clock.h"
#include "kb/base/reference_time.h"
#include "kb/base/base_renderer.h"
#include "kb/base/advise_schedule.h"
#include "kb/base/push_source.h"
#include "kb/base/locks_and_threads.h"
