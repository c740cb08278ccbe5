// How UTF-16 kernel object names map onto POSIX shared-memory names.
#pragma once
#include <cstddef>
#include "kb/platform/errors.h"

namespace kb::platform {

enum class ObjectKind { Section, Mutex, Event };

// Writes "/kb<kind>.<escaped name>" into out; letters and digits stay, every other code unit
// becomes "_xxxx" (hex), so distinct names never collide. Refuses an empty name, a code unit above
// 0xFFFF (ERROR_INVALID_NAME) and a result longer than NAME_MAX (ERROR_FILENAME_EXCED_RANGE).
Win32Error PosixObjectName(ObjectKind kind, const wchar_t* name, char* out, size_t outSize);

}  // namespace kb::platform
