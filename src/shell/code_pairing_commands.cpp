/*
 * Carries the code-pairing commands between the pages and the account service. The poll thread
 * fills the single code_request slot of AppState with a request addressed to this machine. The
 * page reads that slot through get_code_pair_request_json, and answer_code_pair_request takes the
 * request out and answers it, storing the asker's grant on acceptance. start_code_pairing works
 * the other direction: it blocks until the other side answers, then connects as a device connect
 * does.
 */
#include "shell/code_pairing_commands.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "account/code_pairing.h"
#include "account/device_registration.h"
#include "account/http_request.h"
#include "account/session_store.h"
#include "core/engine_log.h"
#include "engine/pairing/grants.h"
#include "shell/account_commands.h"
#include "shell/device_commands.h"
#include "shell/engine_control.h"
#include "shell/replies.h"

namespace qx::shell {
namespace {

// Sleeps for the duration unless stop is requested first; gives whether to go on.
bool pause(std::stop_token stop, std::chrono::milliseconds duration) {
  // The mutex exists only for the wait. The predicate never holds, so the wait ends at the timeout
  // or when stop is requested, and the return value tells which of the two happened.
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  wake.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

std::string get_my_pair_code(App& app) {
  return account::pair_code_reply(
      account::own_pair_code(*app.account(), account::auth_api_base(), app.services.local));
}

std::expected<std::string, std::string> start_code_pairing(App& app, std::string_view code) {
  // The wait callback sleeps the full interval each time and always says to go on, so this command
  // blocks for as long as the code_pairing timings let the exchange run.
  const auto target = account::start_code_pairing_blocking(*app.account(), account::auth_api_base(),
                                                           code, app.services.timings.code_pairing,
                                                           [](std::chrono::milliseconds wait) {
                                                             std::this_thread::sleep_for(wait);
                                                             return true;
                                                           });
  if (!target) return std::unexpected(target.error());
  // An account machine is recorded as "acct-" plus its device id, so device 42 is looked up as
  // "acct-42", together with its LAN address.
  if (already_paired(*app.state().settings, fmt::format("acct-{}", target->device_id),
                     target->lan_ip)) {
    return status_json("already");
  }
  return finish_device_connect(app, target->device_id, target->name, target->os, target->lan_ip,
                               target->token);
}

std::expected<std::string, std::string> answer_code_pair_request(App& app,
                                                                 std::string_view request_id,
                                                                 bool accept) {
  std::optional<IncomingCodeRequest> request;
  // The request leaves the slot only when its id matches. The slot is emptied before the service
  // is asked, so the poll thread may hold the next request meanwhile.
  app.state().code_request.with([&](std::optional<IncomingCodeRequest>& slot) {
    if (!slot || slot->id != request_id) return;
    request = std::move(slot);
    slot.reset();
  });
  if (!request) return std::unexpected(std::string("没有待答复的验证码连接请求"));
  // digest carries an inner value only when there is a credential to keep. An empty inner value
  // stores nothing and still replies ok.
  const auto digest = account::answer_code_pair_request_blocking(
      *app.account(), account::auth_api_base(), request->id, accept);
  if (!digest) return std::unexpected(digest.error());
  if (*digest) {
    const auto saved = engine::save_grants(
        app.config_dir(), engine::Grant{request->from_device_id, **digest, request->from_name});
    // The answer has already reached the service at this point, so the failure text tells the user
    // that the acceptance went out.
    if (!saved) {
      core::append_engine_log(app.config_dir(),
                              fmt::format("code pair: preauth save failed: {}", saved.error()));
      return std::unexpected(fmt::format("同意已发出，但本机保存对方凭据失败：{}", saved.error()));
    }
    // The asker is recorded without an address, and the engine restarts only when the grant was
    // saved.
    apply_grants(app, engine::GrantingDevice{request->from_device_id, request->from_name,
                                             request->from_os, ""});
    restart_engine_if_running(app);
  }
  return status_json("ok");
}

void incoming_code_request_poll(App& app, std::stop_token stop) {
  account::AccountContext& account = *app.account();
  const std::string base = account::auth_api_base();
  std::optional<std::string> last_failure;
  // pause returns false once stop is requested, which ends the loop. Each round waits first, so
  // the first poll comes one interval after start.
  while (pause(stop, app.services.timings.code_pairing.incoming_poll)) {
    // Without a stored session there is nothing to poll for.
    if (!account::load_session(account.config_dir)) continue;
    const bool held = app.state().code_request.with(
        [](const std::optional<IncomingCodeRequest>& slot) { return slot.has_value(); });
    // A request still waiting for the user blocks new polls, so at most one is held.
    if (held) continue;
    auto requests = account::incoming_code_requests(account, base);
    if (!requests) {
      // The log line is written only when the failure text differs from the previous one, so a
      // steady outage logs once.
      if (last_failure != requests.error()) {
        core::append_engine_log(app.config_dir(),
                                fmt::format("code pair poll: {}", requests.error()));
        last_failure = requests.error();
      }
      continue;
    }
    if (last_failure) {
      last_failure.reset();
      core::append_engine_log(app.config_dir(), "code pair poll: recovered");
    }
    if (requests->empty()) continue;
    app.state().code_request.with([&](std::optional<IncomingCodeRequest>& slot) {
      // Only the first request is taken, and only if the slot is still empty after the fetch,
      // which ran without the slot's guard.
      if (!slot) slot = std::move(requests->front());
    });
  }
}

}  // namespace qx::shell
