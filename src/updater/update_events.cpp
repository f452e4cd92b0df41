/*
 * Holds the names and default messages of the installation phases and builds the JSON payloads of
 * progress and state events. The emit helpers build a payload and hand it to the sink under the
 * matching event name.
 */
#include "updater/update_events.h"

#include "core/json.h"

namespace qx::updater {

std::string_view update_phase_name(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::Downloading:
      return "downloading";
    case UpdatePhase::Verifying:
      return "verifying";
    case UpdatePhase::Installing:
      return "installing";
    case UpdatePhase::Error:
      // Error, or any value outside the enum, falls through to "error".
      break;
  }
  return "error";
}

std::string_view update_phase_message(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::Downloading:
      return "正在下载安装包…";
    case UpdatePhase::Verifying:
      return "正在校验安装包…";
    case UpdatePhase::Installing:
      return "校验通过，正在重启并完成安装…";
    case UpdatePhase::Error:
      break;
  }
  // Error has no default message, so it gets an empty text.
  return "";
}

std::string update_progress_json(const UpdateProgress& progress) {
  return core::to_pretty_json(
      core::json_object({{"downloaded", progress.downloaded}, {"total", progress.total}}));
}

std::string update_state_json(const UpdateState& state) {
  return core::to_pretty_json(
      core::json_object({{"phase", update_phase_name(state.phase)}, {"message", state.message}}));
}

void emit_update_progress(UpdateEventSink& sink, std::uint64_t downloaded, std::uint64_t total) {
  sink.emit(kUpdateProgressEvent, update_progress_json({downloaded, total}));
}

void emit_update_state(UpdateEventSink& sink, UpdatePhase phase, std::string_view message) {
  // An empty message takes the phase's default; for Error that default is empty as well.
  const std::string text(message.empty() ? update_phase_message(phase) : message);
  sink.emit(kUpdateStateEvent, update_state_json({phase, text}));
}

}  // namespace qx::updater
