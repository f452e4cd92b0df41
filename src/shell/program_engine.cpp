/*
 * Wires the controller and relay parts of the engine context to the account context, input capture
 * and local machine record that the program owns.
 */
#include "shell/program_engine.h"

#include "account/account_devices.h"
#include "account/http_request.h"
#include "engine/controller/connect_loop.h"
#include "engine/relay/relay_bridge.h"
#include "engine/relay/relay_responder.h"

namespace qx::shell {

void install_controller(engine::EngineContext& engine, account::AccountContext& account,
                        std::shared_ptr<platform::InputCapture> capture, core::LocalMachine local) {
  engine.workers.connect_loop = engine::controller_attempt_loop;
  engine.controller.capture = std::move(capture);
  engine.controller.local = std::move(local);
  // The lambda holds account by reference, so the account context must outlive the engine context;
  // each call fetches the device list anew from the auth API base.
  engine.controller.account_devices = [&account] {
    return account::list_account_devices(account, account::auth_api_base());
  };
}

void install_relay(engine::EngineContext& engine, account::AccountContext& account) {
  engine.relay.account = &account;
  engine.workers.relay_responder = engine::relay_responder_worker;
  // relay_bridge_opener is given the whole engine context, whose relay account is set just above.
  engine.controller.open_relay_bridge = engine::relay_bridge_opener(engine);
}

}  // namespace qx::shell
