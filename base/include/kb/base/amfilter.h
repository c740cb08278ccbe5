// The filter, its pins and their enumerators.
#pragma once

#include "kb/base/basefilter.h"
#include "kb/base/basepin.h"
#include "kb/base/enumerators.h"
#include "kb/base/inputpin.h"
#include "kb/base/outputpin.h"
