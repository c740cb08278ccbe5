// The owner of one kernel handle (event, semaphore, mutex, thread, process): closes it when it goes.
#pragma once

#include <windows.h>

#include <memory>

namespace kb {

struct HandleCloser {
  void operator()(HANDLE h) const noexcept {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
// Empty when null; a creation function's failure value (null, or INVALID_HANDLE_VALUE for files)
// is never closed.
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

}  // namespace kb
