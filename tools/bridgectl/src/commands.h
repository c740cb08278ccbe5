// The commands of bridgectl. Each returns the process exit code and prints what it did.
#pragma once

#include <windows.h>

#include <string>

namespace bridgectl {

enum ExitCode : int {
  EXIT_OK = 0,
  EXIT_FAILED = 1,    // the operation failed; the reason is printed
  EXIT_USAGE = 2,     // bad command line
  EXIT_NO_BRIDGE = 3,  // status: no writer has created the bridge of that channel
};

int RunRegister(bool registerServer);
int RunStatus(WORD code);
// seconds 0: until Ctrl+C.
int RunSend(WORD code, unsigned seconds);
// width 0: the size the camera offers. Fails after 10 s without a frame that is not black.
int RunCapture(WORD code, const std::wstring& path, UINT width, UINT height);

}  // namespace bridgectl
