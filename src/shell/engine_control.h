#pragma once

// The shell's control over the two services that live beside the user interface: the engine
// and LAN discovery. Each operation takes one AppState lock at a time.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "core/local_machine.h"
#include "core/settings.h"
#include "engine/pairing/consent_peer.h"
#include "shell/app.h"

namespace qx::shell {

// Starts a new engine with a copy of the live settings and stores its handle, stopping any
// engine still in the slot.
void start_engine_service(App& app);

// Stops the running discovery, if any, and starts a new one when the settings want it and
// the socket can be set up; otherwise the slot stays empty, silently.
void start_discovery_service(App& app);

// After the settings' machines changed: the running discovery learns which machines are now
// paired, and an engine that runs is replaced by one that takes up the current settings.
void restart_engine_if_running(App& app);

// Takes the engine out of its slot and stops it; nothing when none runs.
void stop_engine_service(App& app);

// Under the live copy's lock: `change` edits a copy of the live settings, the result is saved
// to "settings.json" and becomes the live copy. An address that the engine healed in the file
// meanwhile, or an install id that a session tied to a record, is kept for a machine whose
// field the change left as it was. When the save
// fails the live copy stays as it was, unless keep_unsaved (then it takes the change, which
// reaches the file with the next save). Gives the document as saved.
std::expected<core::Settings, std::error_code> change_live_settings(
    const std::filesystem::path& config_folder, const core::LocalMachine& local,
    SharedSettings& live, const std::function<void(core::Settings&)>& change,
    bool keep_unsaved = false);

// The same for a change that tells whether it changed anything: when it did not, nothing is
// written and the live copy stays. Gives whether the document was saved.
std::expected<bool, std::error_code> change_live_settings_if_changed(
    const std::filesystem::path& config_folder, const core::LocalMachine& local,
    SharedSettings& live, const std::function<bool(core::Settings&)>& change,
    bool keep_unsaved = false);

// The engine's responder callback: records a peer that the local user accepted over the LAN
// and saves the settings; a failed save is logged and the peer stays in the live copy.
void on_responder_paired(const std::filesystem::path& config_folder,
                         const core::LocalMachine& local, SharedSettings& live,
                         const engine::ConsentPairedPeer& peer);

}  // namespace qx::shell
