#include "shell/program_exit.h"

#include <fmt/format.h>

#include "core/engine_log.h"

namespace qx::shell {

// When app.quit() returns false, work is still running; the job count is logged and the process
// ends on the spot with code.
int finish_program(App& app, const std::filesystem::path& config_folder, int code) {
  if (app.quit()) return code;
  core::append_engine_log(
      config_folder,
      fmt::format("quit: {} job(s) still running; ending without them", app.running_jobs()));
  end_process_now(code);
}

}  // namespace qx::shell
