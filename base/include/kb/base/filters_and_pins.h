// The filter, its pins and their enumerators.
#pragma once

#include "kb/base/base_filter.h"
#include "kb/base/base_pin.h"
#include "kb/base/enumerators.h"
#include "kb/base/input_pin.h"
#include "kb/base/output_pin.h"
