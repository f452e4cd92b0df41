/*
 * These tests cover autostart through a desktop entry and through reg runs, saving a peer from
 * responder pairing, merging a settings save with what the engine wrote to the file, and switching
 * discovery on and off. They also check that flooded announcements cannot push out a paired
 * machine and that every web file is embedded intact. Most shell tests run the whole program
 * through ShellFixture. The autostart and settings helpers are called directly on a temporary
 * folder.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/engine_log.h"
#include "core/private_file.h"
#include "core/settings_store.h"
#include "platform/fake/scripted_process_runner.h"
#include "shell/autostart.h"
#include "shell/embedded_pages.h"
#include "shell/engine_control.h"
#include "shell/shell_fixture.h"
#include "support/eventually.h"

namespace qx::shell {
namespace {

TEST(Autostart, DesktopEntryStartsTheQuotedProgram) {
  test::TempDir dir;
  XdgAutostart entry(dir / "autostart");
  ASSERT_TRUE(entry.apply(true, "/opt/My Apps/quorvex"));
  const std::string content = core::read_text_file(entry.file()).value();
  // The path contains a space, so it is quoted in Exec.
  EXPECT_NE(content.find("Exec=\"/opt/My Apps/quorvex\"\n"), std::string::npos);
  ASSERT_TRUE(entry.apply(true, "/opt/My Apps/quorvex")) << "a second switch-on replaces it";
  ASSERT_TRUE(entry.apply(false, "/opt/My Apps/quorvex"));
  EXPECT_FALSE(std::filesystem::exists(entry.file()));
  EXPECT_TRUE(entry.apply(false, "/opt/My Apps/quorvex")) << "an entry already gone is no failure";

  // Quote, $, backtick and backslash get a doubled backslash, and % becomes %%. A newline cannot
  // be written into the entry at all.
  EXPECT_EQ(desktop_exec_value("/a\"b$c`d\\e%f").value(), R"("/a\\"b\\$c\\`d\\\\e%%f")");
  EXPECT_FALSE(desktop_exec_value("/a\nb"));
}

TEST(Autostart, RunKeyValueThroughReg) {
  platform::fake::ScriptedProcessRunner runner;
  RunKeyAutostart entry(runner);
  ASSERT_TRUE(entry.apply(true, "C:\\Program Files\\Quorvex\\quorvex.exe"));
  // The delete fails; the query tells whether the value is still there (0) or gone (1).
  int query_exit = 0;
  runner.set_script([&](const platform::ProcessRequest& request)
                        -> std::expected<platform::ProcessResult, platform::ProcessError> {
    // Every reg call except query exits with 1, so add would fail from here on and delete always
    // fails.
    return platform::ProcessResult{platform::ProcessEnd::Exited,
                                   request.args[0] == "query" ? query_exit : 1};
  });
  const auto removed = entry.apply(false, "C:\\x.exe");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "reg failed");
  query_exit = 1;
  EXPECT_TRUE(entry.apply(false, "C:\\x.exe")) << "a value that is not there counts as removed";
  const auto runs = runner.runs();
  // There are five runs: the add, then a delete and a query for each of the two removals.
  ASSERT_EQ(runs.size(), 5u);
  EXPECT_EQ(runs[0].program, "reg");
  EXPECT_EQ(runs[0].args,
            (std::vector<std::string>{
                "add", R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)", "/v", "Quorvex",
                "/t", "REG_SZ", "/d", "\"C:\\Program Files\\Quorvex\\quorvex.exe\"", "/f"}));
  EXPECT_EQ(runs[1].args, (std::vector<std::string>{
                              "delete", R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)",
                              "/v", "Quorvex", "/f"}));
  EXPECT_EQ(runs[2].args, (std::vector<std::string>{
                              "query", R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)",
                              "/v", "Quorvex"}));
  query_exit = 0;

  test::TempDir dir;
  // Switching off runs a delete that fails and a query that exits 0, so the failure is logged.
  sync_autostart(
      entry, false, [] { return std::filesystem::path("C:\\x.exe"); }, dir.path());
  sync_autostart(
      entry, true,
      []() -> std::expected<std::filesystem::path, std::string> {
        return std::unexpected(std::string("gone"));
      },
      dir.path());
  const std::string log = core::read_text_file(core::engine_log_path(dir.path())).value();
  EXPECT_NE(log.find("autostart sync(false) failed: reg failed"), std::string::npos);
  EXPECT_NE(log.find("autostart: no exe path: gone"), std::string::npos);
}

// The peer that asked to pair has a 64-character token and its own install id.
engine::ConsentPairedPeer asking_peer() {
  engine::ConsentPairedPeer peer;
  peer.addr = "10.0.0.7";
  peer.token = std::string(64, 'b');
  peer.name = "Asker";
  peer.os = "macos";
  peer.has_resolution = 1;
  peer.res_w = 3024;
  peer.res_h = 1964;
  peer.install_id = "install-asker";
  return peer;
}

TEST(ResponderPaired, RecordsThePeerAndSaves) {
  test::TempDir dir;
  const core::Settings initial = testing::paired_settings();
  ASSERT_TRUE(core::store_settings(dir.path(), initial));
  SharedSettings live(initial);
  on_responder_paired(dir.path(), testing::test_machine(), live, asking_peer());

  const core::Settings stored = core::load_settings(dir.path(), testing::test_machine());
  // The peer is stored third, with an id built from its address, dots turned to dashes. The live
  // copy matches the file.
  ASSERT_EQ(stored.machines.size(), 3u);
  EXPECT_EQ(stored.machines.back().id, "peer-10-0-0-7");
  EXPECT_EQ(stored.machines.back().token, std::string(64, 'b'));
  EXPECT_EQ(stored.machines.back().install_id, "install-asker");
  EXPECT_EQ(live.copy(), stored);
  EXPECT_NE(core::read_text_file(core::engine_log_path(dir.path()))
                .value()
                .find("responder pairing persisted: peer from 10.0.0.7"),
            std::string::npos);
}

TEST(ResponderPaired, AFailedSaveKeepsThePeerInTheLiveCopy) {
  test::TempDir dir;
  // A folder below a plain file cannot be created, whoever runs the test.
  ASSERT_TRUE(core::write_text_file(dir / "file", "x"));
  // config lies under a plain file, so the save fails. The peer still lands in the live copy.
  const std::filesystem::path config = dir / "file" / "config";
  SharedSettings live(testing::paired_settings());
  on_responder_paired(config, testing::test_machine(), live, asking_peer());
  EXPECT_EQ(live.copy().machines.back().id, "peer-10-0-0-7");
}

TEST(SaveSettings, KeepsWhatTheEngineWroteMeanwhile) {
  test::TempDir dir;
  const core::Settings initial = testing::paired_settings();
  ASSERT_TRUE(core::store_settings(dir.path(), initial));
  SharedSettings live(initial);
  // The engine reached the peer at a new address, heard it announce itself, and wrote both
  // into the file.
  ASSERT_TRUE(core::update_settings(dir.path(), testing::test_machine(), [](core::Settings& s) {
    s.machines.back().addr = "10.0.0.3:24801";
    s.machines.back().install_id = "install-beside";
  }));
  // The change rereads the file before applying its edit, so the engine's address and install id
  // survive next to the new theme.
  const auto saved = change_live_settings(dir.path(), testing::test_machine(), live,
                                          [](core::Settings& s) { s.appearance.theme = "dark"; });
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->machines.back().addr, "10.0.0.3:24801");
  EXPECT_EQ(saved->machines.back().install_id, "install-beside");
  EXPECT_EQ(saved->appearance.theme, "dark");
  EXPECT_EQ(live.copy(), *saved);
}

TEST(Discovery, StartsWhenWantedAndStopsWhenSwitchedOff) {
  testing::ShellFixture fx;
  core::Settings settings = testing::paired_settings();
  settings.general.discovery = true;
  fx.write_settings(settings);
  fx.run();
  // Discovery runs exactly when the state's slot holds a value.
  const auto running = [&] {
    return fx.app->state().discovery.with([](auto& slot) { return slot.has_value(); });
  };
  EXPECT_TRUE(running());
  EXPECT_EQ(fx.text_of(fx.invoke("discover_peers")), "[]");

  auto doc = nlohmann::json::parse(fx.text_of(fx.invoke("get_settings")));
  doc["general"]["discovery"] = false;
  // Saving the settings with discovery false empties the slot.
  ASSERT_TRUE(fx.invoke("save_settings", nlohmann::json{{"settings", doc.dump()}}.dump()));
  EXPECT_FALSE(running());
}

#ifndef _WIN32  // sends from a second loopback address, which Wine's loopback does not carry
// Announcements named like the paired machine fill the table, from another address or with that
// of the paired machine forged as their source; the paired machine, known by its address, stays
// listed.
TEST(Discovery, MadeUpAnnouncementsDoNotPushOutAPairedMachineKnownByItsAddress) {
  // The flood comes first from a second loopback address, then with the paired machine's own
  // address as its source.
  for (const auto flood_from :
       {net::SocketAddress::v4({127, 0, 0, 2}, 0), net::SocketAddress::loopback_v4(0)}) {
    SCOPED_TRACE(flood_from.ip_text());
    testing::ShellFixture fx;
    core::Settings settings = testing::paired_settings();
    settings.general.discovery = true;
    settings.machines.back().addr = "127.0.0.1:24801";
    fx.write_settings(settings);
    fx.run();
    const auto heard = testing::HeardPeers::of(fx);
    // The announcement is resent until it is listed, because a datagram can be missed before
    // discovery has taken it in.
    ASSERT_TRUE(testing::eventually([&] {
      heard.send_from(net::SocketAddress::loopback_v4(0),
                      "QXAN/1 install-beside windows 24801 Beside");
      return heard.listed("install-beside");
    }));
    heard.flood_from(flood_from, "Beside");
    EXPECT_TRUE(heard.listed("install-beside"));
  }
}
#endif

TEST(EmbeddedPages, EveryWebFileIsCarriedWhole) {
  const std::filesystem::path web = std::filesystem::path(QX_SOURCE_DIR) / "web";
  std::size_t count = 0;
  for (const auto& item : std::filesystem::recursive_directory_iterator(web)) {
    if (!item.is_regular_file()) continue;
    ++count;
    const std::string path = "/" + item.path().lexically_relative(web).generic_string();
    SCOPED_TRACE(path);
    const EmbeddedFile* file = find_embedded_file(path);
    // Each regular file under web must be found at "/" plus its relative path and decompress to
    // exactly the file's bytes. Equal counts mean nothing else is embedded.
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(decompress_embedded_file(*file), core::read_text_file(item.path()).value());
  }
  EXPECT_EQ(embedded_files().size(), count);
  // Neither "/" nor "/index.html" is mapped to an embedded file.
  EXPECT_EQ(find_embedded_file("/"), nullptr);
  EXPECT_EQ(find_embedded_file("/index.html"), nullptr);

  const auto asset = embedded_asset_source()("/shell.html");
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->mime, "text/html; charset=utf-8");
  EXPECT_EQ(mime_type_of("/assets/icons/x.svg"), "image/svg+xml");
}

}  // namespace
}  // namespace qx::shell
