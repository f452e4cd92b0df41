/*
 * Assembles a complete program for the shell tests. It has a temporary configuration folder, an
 * engine bound to a loopback port chosen by the system, a recording input sink, a scripted process
 * runner for the updater, and an XdgAutostart folder. The App takes references to the engine,
 * updater, autostart and shell, so those are built first, and the updater's stop token comes from
 * the App afterwards. run() drives the shell loop on a thread, and the destructor ends that loop
 * before destroying the App. HeardPeers reaches the running discovery over UDP and reads back what
 * discover_peers lists.
 */
#include "shell/shell_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/engine_log.h"
#include "core/private_file.h"
#include "core/settings_store.h"
#include "net/discovery.h"
#include "net/udp_socket.h"
#include "platform/fake/recording_input_sink.h"
#include "shell/app_context.h"
#include "shell/app_setup.h"

namespace qx::shell::testing {

core::LocalMachine test_machine() {
  return {"test-pc", "linux", 1920, 1080};
}

core::Settings paired_settings() {
  core::Settings settings = core::default_settings(test_machine());
  settings.install_id = "install-1";
  // Discovery and autostart are off, so tests that need them switch them on.
  settings.general.discovery = false;
  settings.general.autostart = false;
  core::Machine peer;
  peer.id = "peer-10-0-0-2";
  peer.name = "Beside";
  peer.os = "windows";
  peer.role = "controlled";
  peer.resolution = {2560, 1440};
  peer.addr = "10.0.0.2:24801";
  peer.token = std::string(64, 'a');
  settings.machines.push_back(peer);
  return settings;
}

ShellFixture::ShellFixture() {
  config = dir / "config";
  executable = dir / "Program Files" / "quorvex";
  engine::EngineTimings timings;
  // Port 0 lets the system choose. The short retry and read limits keep the tests fast.
  timings.listen_port = 0;
  timings.bind_ip = "127.0.0.1";
  timings.bind_retry_window = std::chrono::milliseconds(300);
  timings.bind_retry_interval = std::chrono::milliseconds(20);
  timings.session_read_timeout = std::chrono::milliseconds(50);
  engine = std::make_unique<engine::EngineContext>(
      config, std::make_shared<platform::fake::RecordingInputSink>(), timings);
  updater = std::make_unique<updater::UpdaterContext>(config, runner);
  // The only manifest address is on loopback, so no update is found unless a test scripts one.
  updater->manifest_urls = {"https://127.0.0.1:9/none.json"};
  updater->own_executable = [this]() -> std::expected<std::filesystem::path, std::string> {
    return executable;
  };
  autostart = std::make_unique<XdgAutostart>(dir / "autostart");
  shell = std::make_unique<platform::HeadlessShell>(build_generated_context());
  AppServices services{*shell, config, test_machine(), *engine, *updater, *autostart};
  services.discovery.bind_address = "127.0.0.1";
  services.discovery.port = 0;
  services.discovery.broadcast_target = "127.0.0.1:9";
  services.timings.float_period = std::chrono::milliseconds(5);
  app = std::make_unique<App>(std::move(services));
  // The updater stops its work on the App's quitting signal. That signal exists only once the App
  // has been built.
  updater->stop = app->quitting();
}

ShellFixture::~ShellFixture() {
  // A loop that is still running is told to exit and joined before the App is destroyed, so the
  // loop thread never uses a destroyed App.
  if (loop_.joinable()) {
    shell->exit(0);
    loop_.join();
  }
  app.reset();
}

void ShellFixture::write_settings(const core::Settings& settings) {
  ASSERT_TRUE(core::store_settings(config, settings).has_value());
}

void ShellFixture::run() {
  loop_ = std::thread([this] {
    (void)shell->run(app_hooks(*app));
    // The flag is set only after run() returns, which loop_returned() reports to tests.
    loop_returned_.store(true);
  });
  // If the shell does not report running within 10 s, the test fails here.
  ASSERT_TRUE(shell->wait_until_running(std::chrono::seconds(10)));
}

void ShellFixture::quit_from_tray() {
  shell->choose_tray_item("quit");
  // The join makes quit_from_tray wait for the loop. It is skipped when the loop already ended.
  if (loop_.joinable()) loop_.join();
}

platform::CommandOutcome ShellFixture::invoke(std::string_view name, std::string args_json) {
  return shell->invoke(name, std::move(args_json));
}

std::string ShellFixture::text_of(const platform::CommandOutcome& outcome) {
  if (!outcome) {
    // ADD_FAILURE does not stop the test, so an empty text is returned to let callers go on.
    ADD_FAILURE() << "command failed: " << outcome.error();
    return {};
  }
  if (const auto* text = std::get_if<std::string>(&*outcome)) return *text;
  ADD_FAILURE() << "the reply is no text";
  return {};
}

std::string ShellFixture::log_text() const {
  // A missing log reads as empty text.
  return core::read_text_file(core::engine_log_path(config)).value_or("");
}

core::Settings ShellFixture::stored_settings() const {
  return core::load_settings(config, test_machine());
}

std::shared_ptr<engine::EngineShared> ShellFixture::engine_shared() {
  return app->state().engine.with([](const std::optional<engine::EngineHandle>& handle) {
    // Returns null while no engine is running.
    return handle ? handle->shared : nullptr;
  });
}

HeardPeers HeardPeers::of(ShellFixture& fx) {
  const std::uint16_t port = fx.app->state().discovery.with(
      [](auto& slot) -> std::uint16_t { return slot ? slot->port() : 0; });
  EXPECT_NE(port, 0) << "discovery does not run";
  return HeardPeers(fx, port);
}

void HeardPeers::send_from(net::SocketAddress from, std::string_view line) const {
  // A new socket is bound at `from` for each line, so the datagram's source is the address given.
  auto socket = net::UdpSocket::bind(from);
  // ASSERT_TRUE only ends this function, not the test.
  ASSERT_TRUE(socket.has_value()) << socket.error().text;
  (void)socket->send_to({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()},
                        net::SocketAddress::loopback_v4(port_));
}

void HeardPeers::flood_from(net::SocketAddress from, std::string_view name) const {
  for (std::size_t i = 0; i < 2 * net::kDiscoveryMaxPeers; ++i) {
    // {:03} pads the index to three digits, for example fake-007.
    send_from(from, fmt::format("QXAN/1 fake-{:03} windows 24801 {}", i, name));
  }
  EXPECT_TRUE(eventually([&] {
    // The final announcement is resent until it is listed, which shows the flood has been taken in
    // before the caller checks the table.
    send_from(from, fmt::format("QXAN/1 fake-zzz windows 24801 {}", name));
    return listed("fake-zzz");
  }));
}

std::optional<std::string> HeardPeers::address_of(std::string_view id) const {
  // Each call parses a fresh discover_peers reply and matches entries on their "id".
  const auto peers = nlohmann::json::parse(fx_.text_of(fx_.invoke("discover_peers")));
  for (const auto& p : peers) {
    if (p.value("id", "") == id) return p.value("ip", "");
  }
  return std::nullopt;
}

}  // namespace qx::shell::testing
