// bridgectl run as a real process with its output kept, and the channel codes tests give it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "channel_codes.h"
#include "child_process.h"
#include "registry_probe.h"

namespace tooltest {

// bridgectl started with its output captured in a file: a pipe would stay open as long as any
// service that the child's COM starts inherits it.
class Tool {
 public:
  ~Tool() {
    if (process_ != nullptr) Finish(0);
    if (!outPath_.empty()) DeleteFileW(outPath_.c_str());
  }
  bool Start(const std::wstring& exe, const std::string& args) {
    wchar_t dir[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, dir);
    outPath_ = std::wstring(dir) + kb::test::UniqueName(L"bridgectl_out") + L".txt";
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    HANDLE out = CreateFileW(outPath_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (out == INVALID_HANDLE_VALUE) return false;
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = out;
    std::wstring cmd = L"\"" + exe + L"\" " + std::wstring(args.begin(), args.end());
    PROCESS_INFORMATION pi = {};
    const BOOL ok = CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    CloseHandle(out);
    if (!ok) return false;
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    return true;
  }
  // The exit code, or -1 when it has not ended in time (it is then ended).
  int Finish(DWORD timeoutMs) {
    if (process_ == nullptr) return -1;
    DWORD code = static_cast<DWORD>(-1);
    if (WaitForSingleObject(process_, timeoutMs) != WAIT_OBJECT_0) {
      TerminateProcess(process_, static_cast<UINT>(-1));
      WaitForSingleObject(process_, 5000);
      code = static_cast<DWORD>(-1);
    } else {
      GetExitCodeProcess(process_, &code);
    }
    CloseHandle(process_);
    process_ = nullptr;
    HANDLE in = CreateFileW(outPath_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
    if (in != INVALID_HANDLE_VALUE) {
      char buf[512];
      DWORD n = 0;
      while (ReadFile(in, buf, sizeof(buf), &n, nullptr) && n > 0) output_.append(buf, n);
      CloseHandle(in);
    }
    return static_cast<int>(code);
  }
  const std::string& Output() const { return output_; }

 private:
  HANDLE process_ = nullptr;
  std::wstring outPath_;
  std::string output_;
};

inline std::wstring ToolPath() { return modtest::ExeDir() + L"bridgectl.exe"; }

inline int RunTool(const std::string& args, std::string* output, const std::wstring& exe = ToolPath()) {
  Tool tool;
  if (!tool.Start(exe, args)) return -2;
  const int code = tool.Finish(60000);
  *output = tool.Output();
  return code;
}

inline uint32_t Fnv1a(const BYTE* p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

// A private-use channel code no other test process picks at the same time.
inline WORD UniqueCode() { return kb::test::UniqueChannelCode(); }

inline std::string CodeArg(WORD code) {
  char text[8];
  snprintf(text, sizeof(text), "0x%04X", code);
  return text;
}

}  // namespace tooltest
