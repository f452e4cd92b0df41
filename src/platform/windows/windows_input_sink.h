#pragma once

#include <cstdint>

#include "platform/input_sink.h"

namespace qx::platform {

// Puts the records into the input stream with one SendInput call, each carrying `extra_info`
// (what the low-level hooks see as dwExtraInfo); returns how many went in.
std::size_t send_input_records(std::span<const SyntheticInput> batch, std::uintptr_t extra_info);

// Synthetic input for the Windows desktop: each batch of records goes into the input stream
// with one SendInput call, so its records are never interleaved with other input. The records
// already carry the Windows flags and normalised coordinates; they pass through unchanged, marked
// with kOwnInjectionMark so that this program's own capture lets them by.
class WindowsInputSink : public InputSink {
 public:
  std::size_t inject(std::span<const SyntheticInput> batch) override;
  // The primary screen, which absolute moves span.
  ScreenSize screen_size() const override;
  std::optional<ScreenPoint> cursor_position() const override;
  // Windows keeps one key state for all input and cannot say whether a key is down by a hand
  // or by injection. Released are the modifier keys and mouse buttons that GetAsyncKeyState
  // shows down: held by a program that ended, they turn every later key into a capital or a
  // shortcut and every move into a drag. Other keys are left alone, as a key stuck down by
  // injection changes nothing else while releasing one that a hand holds would cut it off.
  ReleasedHolds release_injected_holds() override;
};

}  // namespace qx::platform
