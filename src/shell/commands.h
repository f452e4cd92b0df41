#pragma once

// The one command handler of the pages: 35 named commands. Twenty-one are answered at once on the
// thread that delivers the call; fourteen run their work on a thread of their own and answer
// when it ends, any number at once. Replies follow one convention: JSON text (pretty unless the
// command is known to answer compactly), plain text, nothing, a boolean, or one failure text that
// the page shows as it stands.

#include <optional>
#include <string>
#include <string_view>

#include "platform/shell_api.h"
#include "shell/app.h"

namespace qx::shell {

// Every command name the handler knows, in the order of the command table.
std::span<const std::string_view> command_names();

// The commands that apply settings of a page as they are handed over (save_settings: the page's
// whole document), which the shell therefore hands over in the order they were sent. Those that
// record a machine (pairing, a connect) change the settings under their lock when their network
// work ends, however long that takes; the order of their arrival decides nothing there.
std::span<const std::string_view> ordered_commands();

// Takes the call and resolves it; false for a name it does not know, leaving the call to the
// shell. Missing or mistyped arguments fail the call before any command body runs.
bool dispatch_ui_command(App& app, platform::CommandCall& call);

// The bodies of the inline commands that have no home of their own.
std::string get_settings_json(App& app);
std::expected<void, std::string> save_settings(App& app, std::string_view document);
std::string get_status_json(App& app);
void start_engine_command(App& app);
std::string app_install_state_json(const std::optional<std::filesystem::path>& executable);
std::string get_code_pair_request_json(AppState& state);

}  // namespace qx::shell
