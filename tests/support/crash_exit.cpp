// Linked into every Windows test program: a crash on any thread ends the program with a failing
// exit code and a line saying where. Under Wine a crash on a thread other than the main one
// otherwise ends the process with exit code 0, and the test would count as passed.
#include <windows.h>

#include <cstdio>

namespace {

LONG WINAPI EndOnCrash(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* r = info != nullptr ? info->ExceptionRecord : nullptr;
  std::fprintf(stderr, "unhandled exception 0x%08lx at %p on thread %lu\n",
               r != nullptr ? static_cast<unsigned long>(r->ExceptionCode) : 0ul,
               r != nullptr ? r->ExceptionAddress : nullptr, static_cast<unsigned long>(GetCurrentThreadId()));
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), 3);
  return EXCEPTION_EXECUTE_HANDLER;
}

const bool CRASH_FILTER_INSTALLED = (SetUnhandledExceptionFilter(&EndOnCrash), true);

}  // namespace
