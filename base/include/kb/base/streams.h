// Everything a filter of ours builds on, in one include.
#pragma once

#include <windows.h>
#include <dshow.h>

#include "kb/base/allocator.h"
#include "kb/base/amfilter.h"
#include "kb/base/combase.h"
#include "kb/base/dllsetup.h"
#include "kb/base/mtype.h"
#include "kb/base/refclock.h"
#include "kb/base/reftime.h"
#include "kb/base/renbase.h"
#include "kb/base/schedule.h"
#include "kb/base/source.h"
#include "kb/base/wxutil.h"
