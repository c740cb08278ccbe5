/*
 * Lets a test executable start itself again as a child process that plays a named role.
 * RegisterChildRole fills a table; Spawn runs the same executable with --kb-child, the role and
 * its arguments; in the child, RunChildIfRequested finds the role and returns its result, which
 * main makes the exit code. Roles must therefore be registered before main asks for them. The
 * Windows and POSIX halves give the same operations over their own Impl, and destroying a
 * ChildProcess kills a child that is still running.
 */
#include "child_process.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace kb::test {

namespace {
// A static inside a function is built on first use, so roles can be registered from static
// initializers in other files, whatever order those run in.
std::map<std::string, ChildMain>& Roles() {
  static std::map<std::string, ChildMain> roles;
  return roles;
}
}  // namespace

bool RegisterChildRole(const char* role, ChildMain fn) {
  // Registering a role a second time replaces the first function.
  Roles()[role] = std::move(fn);
  return true;
}

int RunChildIfRequested(int argc, char** argv) {
  // -1 tells main that this is an ordinary test run.
  if (argc < 3 || std::strcmp(argv[1], "--kb-child") != 0) return -1;
  auto it = Roles().find(argv[2]);
  if (it == Roles().end()) {
    std::fprintf(stderr, "unknown child role %s\n", argv[2]);
    return 125;
  }
  std::vector<std::string> args(argv + 3, argv + argc);
  // A role has to return 0 or more, since main takes a negative result for no child request and
  // goes on to run the tests.
  return it->second(args);
}

std::wstring UniqueName(const wchar_t* stem) {
  static std::atomic<unsigned> counter{0};
#ifdef _WIN32
  const unsigned long pid = GetCurrentProcessId();
#else
  const unsigned long pid = static_cast<unsigned long>(getpid());
#endif
  wchar_t buf[128];
  // The process id separates processes and the counter separates calls: stem Abc in process 412
  // gives AbcT412N0, then AbcT412N1.
  std::swprintf(buf, 128, L"%lsT%luN%u", stem, pid, counter.fetch_add(1));
  return buf;
}

#ifdef _WIN32
struct ChildProcess::Impl {
  // Zeroed, so that after a failed start the destructor finds no handles to close.
  PROCESS_INFORMATION pi{};
  ~Impl() {
    if (pi.hThread) CloseHandle(pi.hThread);
    if (pi.hProcess) CloseHandle(pi.hProcess);
  }
};

std::unique_ptr<ChildProcess> ChildProcess::Spawn(const std::string& role, const std::vector<std::string>& args) {
  wchar_t exe[MAX_PATH];
  if (GetModuleFileNameW(nullptr, exe, MAX_PATH) == 0) return nullptr;
  std::wstring cmd = L"\"" + std::wstring(exe) + L"\" --kb-child";
  // Widens byte by byte, and the quotes below are added without escaping, so roles and arguments
  // must be plain ASCII without quotation marks.
  auto widen = [](const std::string& s) { return std::wstring(s.begin(), s.end()); };
  cmd += L" \"" + widen(role) + L"\"";
  for (const auto& a : args) cmd += L" \"" + widen(a) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->m_impl = std::make_unique<Impl>();
  // Under Wine a process start fails now and then while others start and end around it: one more
  // try after a pause, and both errors on the test's output when that fails too.
  if (!CreateProcessW(exe, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &child->m_impl->pi)) {
    const DWORD first = GetLastError();
    Sleep(500);
    if (!CreateProcessW(exe, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &child->m_impl->pi)) {
      std::fprintf(stderr, "CreateProcessW failed with %lu, then %lu\n", first, GetLastError());
      return nullptr;
    }
  }
  return child;
}

ChildProcess::~ChildProcess() {
  if (m_impl && Wait(0) < 0) {
    Kill();
    Wait(5000);
  }
}

int ChildProcess::Wait(uint32_t timeoutMs) {
  if (WaitForSingleObject(m_impl->pi.hProcess, timeoutMs) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  GetExitCodeProcess(m_impl->pi.hProcess, &code);
  return static_cast<int>(code);
}

// 137 is 128 + 9, the value the POSIX Wait gives for a child ended by SIGKILL.
void ChildProcess::Kill() { TerminateProcess(m_impl->pi.hProcess, 137); }

// Works thread by thread. The snapshot covers the whole system, hence the filter on the owner, and
// a thread started after it is missed. Windows counts suspensions for each thread, so every
// Suspend needs its own Resume.
static void ForEachThread(DWORD pid, bool suspend) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return;
  THREADENTRY32 te{};
  te.dwSize = sizeof te;
  for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te)) {
    if (te.th32OwnerProcessID != pid) continue;
    HANDLE t = OpenThread(THREAD_SUSPEND_RESUME, FALSE, te.th32ThreadID);
    if (!t) continue;
    if (suspend)
      SuspendThread(t);
    else
      ResumeThread(t);
    CloseHandle(t);
  }
  CloseHandle(snap);
}

void ChildProcess::Suspend() { ForEachThread(m_impl->pi.dwProcessId, true); }
void ChildProcess::Resume() { ForEachThread(m_impl->pi.dwProcessId, false); }
int ChildProcess::Pid() const { return static_cast<int>(m_impl->pi.dwProcessId); }

#else
struct ChildProcess::Impl {
  pid_t pid = -1;
  bool reaped = false;
  int status = 0;
};

std::unique_ptr<ChildProcess> ChildProcess::Spawn(const std::string& role, const std::vector<std::string>& args) {
  char exe[4096];
  // readlink adds no terminator, so one byte is kept free for it.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return nullptr;
  exe[n] = 0;
  std::vector<std::string> all = {exe, "--kb-child", role};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of all, which must stay unchanged until posix_spawn has
  // returned.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->m_impl = std::make_unique<Impl>();
  if (posix_spawn(&child->m_impl->pid, exe, nullptr, nullptr, argv.data(), environ) != 0) return nullptr;
  return child;
}

ChildProcess::~ChildProcess() {
  if (m_impl && !m_impl->reaped) {
    Kill();
    Wait(5000);
  }
}

int ChildProcess::Wait(uint32_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // A child can be reaped just once, so the status is kept and later calls answer from it.
  while (!m_impl->reaped) {
    const pid_t r = waitpid(m_impl->pid, &m_impl->status, WNOHANG);
    if (r == m_impl->pid) {
      m_impl->reaped = true;
      break;
    }
    // Checked after waitpid, so a timeout of 0 still polls once.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFEXITED(m_impl->status)) return WEXITSTATUS(m_impl->status);
  if (WIFSIGNALED(m_impl->status)) return 128 + WTERMSIG(m_impl->status);
  return 126;
}

void ChildProcess::Kill() {
  // Once the child is reaped its pid may belong to another process, so no signal is sent.
  if (!m_impl->reaped) kill(m_impl->pid, SIGKILL);
}
void ChildProcess::Suspend() {
  if (!m_impl->reaped) kill(m_impl->pid, SIGSTOP);
}
void ChildProcess::Resume() {
  if (!m_impl->reaped) kill(m_impl->pid, SIGCONT);
}
int ChildProcess::Pid() const { return static_cast<int>(m_impl->pid); }
#endif

}  // namespace kb::test
