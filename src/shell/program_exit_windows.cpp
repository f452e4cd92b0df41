#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "shell/program_exit.h"

namespace qx::shell {

void end_process_now(int code) {
  std::fflush(nullptr);
  // Not ExitProcess: it lets the libraries' detach handlers run while other threads of ours
  // may hold their locks. The job objects' last handles close with the process, which ends
  // every child in them.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
  std::_Exit(code);
}

}  // namespace qx::shell
