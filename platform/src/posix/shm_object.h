// Named objects under /dev/shm with the lifetime of Windows kernel objects: an object exists while
// any process holds a handle on it and disappears with the last handle, crashes included.
//
// Every handle holds a shared OFD lock on byte 0 of the object's file; the kernel drops it when the
// handle's process dies. A closing handle that can turn its lock exclusive is the last one and
// unlinks the name; closers serialise on byte 1 so that two last handles closing at once cannot
// both miss it. An object found with no lock holder belongs to processes that died: it is stale and
// the next opener removes it. New objects are built unnamed (O_TMPFILE) and published with linkat,
// so nobody ever sees one half made.
#pragma once
#include <cstdint>
#include <functional>

#include "kb/platform/errors.h"

namespace kb::platform::posix {

struct ShmObject {
  int fd = -1;
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t size = 0;
};

// Opens the object at `path` (a /dev/shm path), or creates it when `create` is set and none exists:
// `init` then fills the new file (size and contents) before anyone can see it. `expectedSize`, when
// not 0, is the size an existing object must have to be usable.
Win32Error ShmOpen(const char* path, bool create, const std::function<Win32Error(int fd)>& init,
                   uint64_t expectedSize, bool& existed, ShmObject& out);

// Drops the handle; unlinks the name when it was the last one.
void ShmClose(const char* path, ShmObject& obj);

// A small object of `size` bytes that begins with a 32-bit magic, opened (or, with create, made)
// and mapped read/write. A new one is set up by init on its mapping (init returns false when it
// cannot) before anyone can see it, and gets the magic after; one that does not begin with the
// magic is refused (ERROR_INVALID_HANDLE).
Win32Error OpenMapped(const char* path, bool create, size_t size, uint32_t magic, bool (*init)(void* view),
                      ShmObject& out, void*& view);
// Unmaps and drops the handle.
void CloseMapped(const char* path, ShmObject& obj, void*& view, size_t size);

}  // namespace kb::platform::posix
