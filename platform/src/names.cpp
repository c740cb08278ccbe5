#include "kb/platform/names.h"

#include <cstdio>
#include <cstring>

namespace kb::platform {

namespace {
constexpr size_t SHM_NAME_MAX = 255;  // one path component under /dev/shm

bool IsPlain(wchar_t c) {
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9');
}
}  // namespace

Win32Error PosixObjectName(ObjectKind kind, const wchar_t* name, char* out, size_t outSize) {
  if (name == nullptr || name[0] == 0) return ERROR_INVALID_NAME;
  // Sections and mutexes live in one namespace on Windows but never share a name there either;
  // separate prefixes keep their backing objects apart here.
  const char* prefix = kind == ObjectKind::Section ? "/kbs." : kind == ObjectKind::Mutex ? "/kbm." : "/kbe.";
  char buf[SHM_NAME_MAX + 2];
  size_t n = std::strlen(prefix);
  std::memcpy(buf, prefix, n);
  for (const wchar_t* p = name; *p; ++p) {
    const unsigned long c = static_cast<unsigned long>(*p);
    if (c > 0xFFFF) return ERROR_INVALID_NAME;  // not a UTF-16 code unit
    if (IsPlain(*p)) {
      if (n + 1 > SHM_NAME_MAX) return ERROR_FILENAME_EXCED_RANGE;
      buf[n++] = static_cast<char>(c);
    } else {
      if (n + 5 > SHM_NAME_MAX) return ERROR_FILENAME_EXCED_RANGE;
      std::snprintf(buf + n, 6, "_%04lx", c);
      n += 5;
    }
  }
  buf[n] = 0;
  if (n + 1 > outSize) return ERROR_FILENAME_EXCED_RANGE;
  std::memcpy(out, buf, n + 1);
  return ERROR_SUCCESS;
}

}  // namespace kb::platform
