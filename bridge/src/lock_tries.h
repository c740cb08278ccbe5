// How long and how often the bridge tries a named mutex before it goes on without it.
#pragma once
#include <cstdint>

namespace kb::bridge::detail {

// Tries at a mutex that must be held (creation, attach, a block's header). A try that finds the
// mutex abandoned fails at once and leaves it free, so a second try normally succeeds.
constexpr int LOCK_TRIES = 3;
// A frame's or a signal's lock waits at most this long for a holder: our own peers hold these
// mutexes for a few field reads, so only a stuck or hostile process keeps one longer, and it must
// cost us a frame, never the caller's thread.
constexpr uint32_t FRAME_LOCK_WAIT_MS = 20;
// Open waits longer: a creator holds the section mutex while it lays the section out.
constexpr uint32_t OPEN_LOCK_WAIT_MS = 1000;
// Teardown must end whatever a peer does: each of its tries waits at most this long ...
constexpr uint32_t TEARDOWN_LOCK_WAIT_MS = 100;
// ... and all of one teardown's waits together at most this long, however many blocks there are.
constexpr uint32_t TEARDOWN_BUDGET_MS = 1500;

}  // namespace kb::bridge::detail
