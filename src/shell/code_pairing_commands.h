#pragma once

// Pairing by code on the pages: the own six-digit code, a pairing started with another
// machine's code, and the requests addressed to this machine, which a background thread looks
// for and the user answers.

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "shell/app.h"

namespace qx::shell {

// {"code", "seconds_left"} or {"code": null}; registers the device once when no usable pair
// secret is stored.
std::string get_my_pair_code(App& app);

// Sends the code, waits for the other side's answer and connects to it as a device connect
// does: {"status": "already"} or {"status": "connected"}, or a failure text.
std::expected<std::string, std::string> start_code_pairing(App& app, std::string_view code);

// Answers the held request when it is the one named `request_id` (the one the page showed;
// another request held meanwhile stays); an acceptance stores the asker's grant, records the
// asker and restarts the engine. {"status": "ok"} or a failure text.
std::expected<std::string, std::string> answer_code_pair_request(App& app,
                                                                 std::string_view request_id,
                                                                 bool accept);

// The code-pair poll thread: while a session is stored and no request waits for the user,
// asks the service for requests addressed to this machine and holds the first. Logs a failure
// once until it changes, and once when polling works again. Returns when stop is requested.
void incoming_code_request_poll(App& app, std::stop_token stop);

}  // namespace qx::shell
