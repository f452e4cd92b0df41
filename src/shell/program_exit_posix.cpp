/*
 * Ends the process at once, after flushing every C stdio output stream.
 */
#include <cstdio>
#include <cstdlib>

#include "shell/program_exit.h"

namespace qx::shell {

void end_process_now(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace qx::shell
