// Quitting the running program from the tray ends it within one second, whatever runs at that
// moment: a session, an update download, an update check, a pairing request this machine sent,
// and one that waits for this machine's user.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <nlohmann/json.hpp>

#include "core/engine_log.h"
#include "core/private_file.h"
#include "core/settings_store.h"
#include "engine_node.h"
#include "net/conn.h"
#include "platform/fake/scripted_process_runner.h"
#include "platform/headless_shell.h"
#include "shell/app.h"
#include "shell/app_context.h"
#include "shell/app_setup.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <signal.h>

#include "support/netns.h"
#endif

namespace qx::integration {
namespace {

using namespace std::chrono_literals;

// The program's parts as main puts them together, over the headless shell, with this machine's
// engine being a node of the test.
struct Program {
  explicit Program(EngineNode& node) : updater(node.dir.path(), runner), autostart(node.dir / "a") {
    shell = std::make_unique<platform::HeadlessShell>(shell::build_generated_context());
    updater.own_executable = [&]() -> std::expected<std::filesystem::path, std::string> {
      return node.dir / "quorvex";
    };
    updater.manifest_urls = {"https://127.0.0.1:9/latest.json"};
    shell::AppServices services{*shell,        node.dir.path(), {node.name, "windows", 1920, 1080},
                                *node.context, updater,         autostart};
    services.discovery.bind_address = node.ip;
    services.discovery.port = 0;
    services.discovery.broadcast_target = node.ip + ":9";
    services.pairing_port = 0;
    updater.stop = services.quit.get_token();
    app = std::make_unique<shell::App>(std::move(services));
  }

  void run() {
    loop = std::thread([this] { (void)shell->run(shell::app_hooks(*app)); });
    ASSERT_TRUE(shell->wait_until_running(10s));
  }

  platform::fake::ScriptedProcessRunner runner;
  updater::UpdaterContext updater;
  shell::XdgAutostart autostart;
  std::unique_ptr<platform::HeadlessShell> shell;
  std::unique_ptr<shell::App> app;
  std::thread loop;
};

// A download that lasts until it is stopped, and so does a manifest fetch that starts while
// it runs; the manifest offers a newer version.
void script_slow_download(platform::fake::ScriptedProcessRunner& runner,
                          std::atomic<bool>& downloading) {
  const nlohmann::json manifest = {{"version", "9.0.0"},
                                   {"packages",
                                    {{"windows",
                                      {{"url", "https://127.0.0.1/Quorvex-9.0.0.exe"},
                                       {"sha256", std::string(64, 'a')},
                                       {"size", 1000}}}}}};
  runner.set_script([&downloading, text = manifest.dump()](const platform::ProcessRequest& request)
                        -> std::expected<platform::ProcessResult, platform::ProcessError> {
    const bool download = std::ranges::find(request.args, "-o") != request.args.end();
    // The install's own manifest fetch answers; a check once the download runs waits too.
    if (!download && !downloading) {
      return platform::ProcessResult{platform::ProcessEnd::Exited, 0, 0, text, ""};
    }
    if (download) downloading = true;
    std::mutex mu;
    std::condition_variable_any wake;
    std::unique_lock lock(mu);
    wake.wait_for(lock, request.stop, 60s, [] { return false; });
    return platform::ProcessResult{platform::ProcessEnd::Stopped};
  });
}

struct QuitCase {
  std::string_view name;
  bool busy;  // session, download, check and both pairing requests
};

TEST(Quit, FromTheTrayEndsTheProgramWithinOneSecond) {
  for (const QuitCase c : {QuitCase{"idle", false}, QuitCase{"everything at once", true}}) {
    SCOPED_TRACE(c.name);
    EngineNode controller{"a", "Alpha", "127.0.0.2"};
    EngineNode self{"b", "Bravo", "127.0.0.3"};
    // The pairing peer accepts the connection and never answers.
    auto silent = net::TcpListener::bind(*net::SocketAddress::parse("127.0.0.4:0"));
    ASSERT_TRUE(silent);
    std::atomic<bool> held{false};
    std::optional<net::Socket> held_socket;
    std::jthread acceptor;
    if (c.busy) {
      acceptor = std::jthread([&] {
        if (auto accepted = silent->accept()) {
          held_socket = std::move(accepted->socket);
          held = true;
        }
      });
    }

    auto program = std::make_unique<Program>(self);
    program->app->services.pairing_port = silent->local_address()->port;
    ASSERT_TRUE(core::store_settings(self.dir.path(),
                                     self.settings_with({controller.record(-192, "tok", false)}))
                    .has_value());
    std::atomic<bool> downloading{false};
    if (c.busy) script_slow_download(program->runner, downloading);
    program->run();

    std::future<platform::CommandOutcome> pairing;
    std::future<platform::CommandOutcome> checking;
    std::optional<net::Conn> asking;
    if (c.busy) {
      controller.start(controller.settings_with({self.record(192, "tok")}));
      ASSERT_TRUE(controller.eventually_phase("connected"));
      ASSERT_TRUE(program->shell->invoke("install_update"));
      ASSERT_TRUE(eventually([&] { return downloading.load(); }));
      checking =
          std::async(std::launch::async, [&] { return program->shell->invoke("check_update"); });
      ASSERT_TRUE(eventually([&] { return program->runner.runs().size() >= 3; }));
      pairing = std::async(std::launch::async, [&] {
        return program->shell->invoke("start_pairing_request_ip", R"({"ip":"127.0.0.4"})");
      });
      ASSERT_TRUE(eventually([&] { return held.load(); }));
      auto connected = net::connect_peer(self.address(), 2s);
      ASSERT_TRUE(connected);
      asking = std::move(*connected);
      ASSERT_TRUE(net::conn_send(*asking, net::PairRequest{"Asker", "asker-1"}));
      ASSERT_TRUE(eventually([&] {
        const auto pending = program->shell->invoke("get_pair_request");
        return pending && std::get<std::string>(*pending) != "null";
      }));
    }

    const auto start = std::chrono::steady_clock::now();
    program->shell->choose_tray_item("quit");
    program->loop.join();
    EXPECT_TRUE(program->app->quit()) << "work was still running after the grace";
    program->app.reset();
    self.context.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms";
    if (c.busy) {
      EXPECT_EQ(pairing.wait_for(0s), std::future_status::ready);
      EXPECT_EQ(checking.wait_for(0s), std::future_status::ready);
      EXPECT_TRUE(program->runner.detached().empty()) << "the update helper was started";
    }
  }
}

#ifndef _WIN32
// The program itself, headless, ended by SIGTERM: with a loopback, and without one (as where
// the network is not up), where no connection to itself can wake what waits for connections.
TEST(Quit, ASignalEndsTheProgramWhateverTheNetwork) {
  const std::string program = QX_BINARY_DIR "/quorvex";
  ASSERT_TRUE(std::filesystem::exists(program)) << "build the program first";
  struct Case {
    std::string_view name;
    test::Loopback loopback;
  };
  for (const Case c :
       {Case{"loopback up", test::Loopback::Up}, Case{"no loopback", test::Loopback::Down}}) {
    SCOPED_TRACE(c.name);
    // Its own folders: nothing of this user's is read or written (autostart goes under HOME).
    test::TempDir home("qx-quit");
    const std::string config = (home / "config").string();
    std::vector<std::string> env = {"HOME=" + home.path().string(),
                                    "XDG_CONFIG_HOME=" + (home / "xdg").string(),
                                    "QUORVEX_CONFIG_DIR=" + config, "PATH=/usr/bin:/bin"};
    const pid_t child = test::fork_into_private_netns(c.loopback, [&] {
      std::vector<char*> envp;
      for (std::string& e : env)
        envp.push_back(e.data());
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
      ::execve(program.c_str(), argv, envp.data());  // no DISPLAY: headless
      return 127;
    });
    ASSERT_GT(child, 0);
    const bool listening = eventually([&] {
      return core::read_text_file(core::engine_log_path(config))
          .value_or("")
          .contains("engine listening on");
    });
    if (!listening) {
      const std::optional<int> code = test::wait_child(child, 0ms);
      if (code == test::kNoNetns) GTEST_SKIP() << "no private network namespace (needs root)";
      FAIL() << "the program never listened";
    }
    ::kill(child, SIGTERM);
    EXPECT_EQ(test::wait_child(child, 30s), 0) << "nullopt: still running 30 s after SIGTERM";
  }
}
#endif

}  // namespace
}  // namespace qx::integration
