// Channel codes for tests that run side by side in one namespace of named objects (one wineserver,
// or /dev/shm natively). A code is taken by creating a small named section of the test's own: a
// second process that finds the section already there moves on to the next code, so no two live
// test processes ever meet on a bridge by accident (a hash or a pid slot can collide).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "channel_codes.h"
#include "kb/platform/section.h"

namespace kb::test {

namespace {

constexpr uint32_t TEST_FIRST_CODE = 0xE000;  // private-use characters: valid, and no product uses them
constexpr uint32_t TEST_CODE_COUNT = 0x1800;

}  // namespace

uint16_t UniqueChannelCode() {
  static std::mutex lock;
  static std::vector<kb::platform::NamedSection> taken;  // held for the life of the process
  static uint32_t next = 0;
  std::lock_guard<std::mutex> hold(lock);
#ifdef _WIN32
  const uint32_t pid = GetCurrentProcessId();
#else
  const uint32_t pid = static_cast<uint32_t>(getpid());
#endif
  if (next == 0) next = (pid * 2654435761u) % TEST_CODE_COUNT + 1;
  for (uint32_t tries = 0; tries < TEST_CODE_COUNT; ++tries) {
    const uint16_t code = static_cast<uint16_t>(TEST_FIRST_CODE + next % TEST_CODE_COUNT);
    ++next;
    wchar_t name[64];
    std::swprintf(name, 64, L"KbTestChannelCode%04X", code);
    kb::platform::NamedSection section;
    bool existed = false;
    if (section.CreateOrOpen(name, 4096, existed) != 0 || existed) continue;
    taken.push_back(std::move(section));
    return code;
  }
  std::fprintf(stderr, "test support: every test channel code is taken\n");
  std::abort();
}

}  // namespace kb::test
