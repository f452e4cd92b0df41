#pragma once

#include "platform/input_sink.h"

namespace qx::platform {

// Synthetic input for the Windows desktop: each batch of records goes into the input stream
// with one SendInput call, so its records are never interleaved with other input. The records
// already carry the Windows flags and normalised coordinates; they pass through unchanged.
class WindowsInputSink : public InputSink {
 public:
  std::size_t inject(std::span<const SyntheticInput> batch) override;
  // The primary screen, which absolute moves span.
  ScreenSize screen_size() const override;
  std::optional<ScreenPoint> cursor_position() const override;
};

}  // namespace qx::platform
