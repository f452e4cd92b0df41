#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qx::updater {

// Names of the events that the updater sends to the pages.
inline constexpr std::string_view kUpdateAvailableEvent = "update-available";
inline constexpr std::string_view kUpdateProgressEvent = "update-progress";
inline constexpr std::string_view kUpdateStateEvent = "update-state";

// Where the updater's events go, and how it ends the application once the helper has taken
// over. The desktop shell implements it; tests record what arrives.
class UpdateEventSink {
 public:
  virtual ~UpdateEventSink() = default;
  // Sends one event with its JSON payload to the pages. A send that fails is dropped.
  virtual void emit(std::string_view event, const std::string& payload) = 0;
  virtual void exit_application(int exit_code) = 0;
};

// How much of the package is on disk.
struct UpdateProgress {
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
};

enum class UpdatePhase { Downloading, Verifying, Installing, Error };

// A step of the installation, or its failure, as the page shows it.
struct UpdateState {
  UpdatePhase phase = UpdatePhase::Downloading;
  std::string message;
};

std::string_view update_phase_name(UpdatePhase phase);
// The message the page shows for a phase other than Error.
std::string_view update_phase_message(UpdatePhase phase);

std::string update_progress_json(const UpdateProgress& progress);
std::string update_state_json(const UpdateState& state);

void emit_update_progress(UpdateEventSink& sink, std::uint64_t downloaded, std::uint64_t total);
// message empty: the phase's own message.
void emit_update_state(UpdateEventSink& sink, UpdatePhase phase, std::string_view message = {});

}  // namespace qx::updater
