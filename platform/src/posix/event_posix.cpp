/*
 * In-process events made of a pthread mutex, a condition variable and a flag, with the clock
 * helpers beside them. Set and Reset change the flag under the mutex; Wait sleeps until it sees
 * the flag set or its deadline passes.
 */
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "kb/platform/event.h"

namespace kb::platform {

struct Event::State {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  bool manual;
  bool set;
};

namespace {
uint32_t g_tickBias = 0;

timespec DeadlineAfter(uint32_t ms) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  // Carry, because pthread_cond_timedwait refuses a tv_nsec of a full second: 1500 ms from 10.7 s
  // gives 11 s and 1200000000 ns, stored as 12 s and 200000000 ns.
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}
}  // namespace

Event::Event(ResetMode reset, bool initiallySet) : m_state(std::make_unique<State>()) {
  pthread_mutex_init(&m_state->mutex, nullptr);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Must be the clock DeadlineAfter reads; the default is the wall clock, which would misjudge
  // these deadlines.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&m_state->cond, &attr);
  pthread_condattr_destroy(&attr);
  m_state->manual = reset == ResetMode::Manual;
  m_state->set = initiallySet;
}

Event::~Event() {
  pthread_cond_destroy(&m_state->cond);
  pthread_mutex_destroy(&m_state->mutex);
}

bool Event::IsValid() const { return m_state != nullptr; }

void Event::Set() {
  pthread_mutex_lock(&m_state->mutex);
  m_state->set = true;
  if (m_state->manual)
    pthread_cond_broadcast(&m_state->cond);
  else
    pthread_cond_signal(&m_state->cond);
  pthread_mutex_unlock(&m_state->mutex);
}

void Event::Reset() {
  pthread_mutex_lock(&m_state->mutex);
  m_state->set = false;
  pthread_mutex_unlock(&m_state->mutex);
}

bool Event::Wait(uint32_t timeoutMs) {
  pthread_mutex_lock(&m_state->mutex);
  const timespec deadline = DeadlineAfter(timeoutMs);
  // Loops over spurious wakeups and signals another waiter took first; the deadline is absolute,
  // so retries do not lengthen the wait.
  while (!m_state->set) {
    int rc = timeoutMs == WAIT_INFINITE ? pthread_cond_wait(&m_state->cond, &m_state->mutex)
                                    : pthread_cond_timedwait(&m_state->cond, &m_state->mutex, &deadline);
    if (rc == ETIMEDOUT) break;
  }
  // The flag decides, not rc, so a Set that arrives just as the wait times out still counts.
  const bool signalled = m_state->set;
  if (signalled && !m_state->manual) m_state->set = false;
  pthread_mutex_unlock(&m_state->mutex);
  return signalled;
}

uint32_t TickCount() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  // Wraps at 2^32 ms, about 49.7 days, so measure intervals by unsigned subtraction.
  return static_cast<uint32_t>(ms) + __atomic_load_n(&g_tickBias, __ATOMIC_RELAXED);
}

void SleepMs(uint32_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

uint32_t ProcessId() { return static_cast<uint32_t>(getpid()); }

void SetTickBiasForTesting(uint32_t bias) { __atomic_store_n(&g_tickBias, bias, __ATOMIC_RELAXED); }

}  // namespace kb::platform
