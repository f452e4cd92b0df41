#pragma once

#include <string>

#include "net/message.h"

namespace qx::engine {

// How a received message is named in the log: the kind with its plain numeric fields. What a
// user typed or copied never goes there: key codes, clipboard text, file names, data chunks,
// digests and pairing texts are left out, leaving the kind name (and any harmless numbers).
std::string message_log_text(const net::Message& message);

}  // namespace qx::engine
