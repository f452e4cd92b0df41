#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "engine/session/session_action.h"

namespace qx::engine::test {

// Keeps what a session sends; can be told to fail from the n-th send on, as a broken
// connection does.
class RecordingSender : public MessageSender {
 public:
  net::IoResult<void> send(const net::Message& message) override {
    if (fail_from && sent.size() >= *fail_from) {
      return net::io_fail(net::IoKind::BrokenPipe, "connection broken");
    }
    sent.push_back(message);
    return {};
  }
  std::size_t chunk_limit() const override { return piece; }

  std::vector<net::Message> sent;
  std::optional<std::size_t> fail_from;
  // The pieces of file and image data it asks for; 0: none of its own.
  std::size_t piece = 0;
};

}  // namespace qx::engine::test
