// Field access to a SharedStreamHeader that may sit at any byte offset of the view.
#pragma once
#include <cstddef>
#include <cstring>

#include "kb/bridge/section_format.h"

namespace kb::bridge::detail {

template <typename T>
inline T Load(const BYTE* base, size_t offset) {
  T v;
  std::memcpy(&v, base + offset, sizeof v);
  return v;
}

template <typename T>
inline void Store(BYTE* base, size_t offset, T v) {
  std::memcpy(base + offset, &v, sizeof v);
}

#define KB_STREAM_FIELD(name) offsetof(SharedStreamHeader, name)

}  // namespace kb::bridge::detail
