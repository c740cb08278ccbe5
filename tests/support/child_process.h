// Test helper: runs this test executable again as a child process playing a named role.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kb::test {

using ChildMain = std::function<int(const std::vector<std::string>& args)>;

// Registers a role that a child process can play; use through KB_CHILD_ROLE.
bool RegisterChildRole(const char* role, ChildMain fn);

class ChildProcess {
 public:
  // Starts "<this exe> --kb-child <role> <args...>". Returns null when it cannot start.
  static std::unique_ptr<ChildProcess> Spawn(const std::string& role, const std::vector<std::string>& args = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The exit code; -1 when the child is still running after timeoutMs.
  int Wait(uint32_t timeoutMs);
  // Ends the child at once (SIGKILL / TerminateProcess), as a crash would.
  void Kill();
  // Suspends / resumes the child (SIGSTOP / SIGCONT; Windows: every thread).
  void Suspend();
  void Resume();
  int Pid() const;

 private:
  ChildProcess() = default;
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// Called first by the test main: runs the role when this process is a child.
// Returns -1 when the process is not a child.
int RunChildIfRequested(int argc, char** argv);

// A name no other test process uses at the same time (for named kernel objects).
std::wstring UniqueName(const wchar_t* stem);

}  // namespace kb::test

#define KB_CHILD_ROLE_CAT2(a, b) a##b
#define KB_CHILD_ROLE_CAT(a, b) KB_CHILD_ROLE_CAT2(a, b)
#define KB_CHILD_ROLE(role)                                                                            \
  static int KB_CHILD_ROLE_CAT(kbChildRole_, __LINE__)(const std::vector<std::string>& args);           \
  static const bool KB_CHILD_ROLE_CAT(kbChildRoleReg_, __LINE__) =                                      \
      ::kb::test::RegisterChildRole(role, KB_CHILD_ROLE_CAT(kbChildRole_, __LINE__));                   \
  static int KB_CHILD_ROLE_CAT(kbChildRole_, __LINE__)([[maybe_unused]] const std::vector<std::string>& args)
