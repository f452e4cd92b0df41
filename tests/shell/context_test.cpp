// The application context: what each window's page may ask of the shell, the script hashes of
// the pages' policy, and the identity.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/private_file.h"
#include "core/sha256.h"
#include "platform/shell_capability.h"
#include "shell/app_context.h"
#include "shell/embedded_pages.h"
#include "shell/screen_commands.h"
#include "shell/shell_fixture.h"

namespace qx::shell {
namespace {

using testing::ShellFixture;

TEST(Capability, BuiltInServicesForMainOnlyAndTheProgramsCommandsForBoth) {
  ShellFixture fx;
  fx.write_settings(testing::paired_settings());
  fx.run();
  auto& shell = *fx.shell;

  struct Call {
    std::string_view service;
    std::string_view action;
    std::string_view target;
  };
  // What the page's title bar and the event service use: granted to "main" only.
  const Call granted[] = {
      {"window", "toggleMaximize", "main"},
      {"window", "startDragging", "main"},
      {"event", "emitTo", "ping"},
      {"window", "minimize", "main"},
  };
  for (const Call& call : granted) {
    SCOPED_TRACE(std::string(call.service) + "." + std::string(call.action));
    const auto refused = shell.page_call("float", call.service, call.action, call.target);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), fmt::format("{}.{} not allowed: window \"float\" is in no "
                                           "capability; its page can call the program's own "
                                           "commands but none of the shell's built-in services",
                                           call.service, call.action));
    EXPECT_TRUE(shell.page_call("main", call.service, call.action, call.target));
  }
  EXPECT_TRUE(shell.window("main")->minimized);
  EXPECT_EQ(shell.events().size(), 1u);

  // The title bar's actions act on the page's own window: the main page can neither
  // minimise, maximise nor close the floating window.
  for (const std::string_view action : {"minimize", "toggleMaximize", "close", "startDragging"}) {
    SCOPED_TRACE(action);
    const auto refused = shell.page_call("main", "window", action, "float");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), fmt::format("window.{} not allowed: the page of window \"main\" may "
                                           "act on its own window only, not on \"float\"",
                                           action));
  }
  ASSERT_TRUE(shell.has_window("float"));
  EXPECT_FALSE(shell.window("float")->minimized);

  // No window may bring a window forward through the shell itself.
  for (const std::string_view action : {"unminimize", "show", "setFocus", "hide"}) {
    SCOPED_TRACE(action);
    const auto refused = shell.page_call("main", "window", action, "main");
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        refused.error(),
        fmt::format("window.{} not allowed: no capability grants it to window \"main\"", action));
    EXPECT_FALSE(shell.page_call("float", "window", action, "main"));
  }

  // The program's own commands answer both windows; the floating page brings "main" back
  // through one of them.
  for (const std::string_view window : {"main", "float"}) {
    EXPECT_TRUE(shell.invoke("get_status", "{}", window)) << window;
  }
  (void)shell.hide("main");
  ASSERT_TRUE(shell.invoke("show_main_window", R"({"id":"peer-10-0-0-2"})", "float"));
  const auto main = shell.window("main");
  EXPECT_TRUE(main->visible && !main->minimized && main->focused);
  const auto events = shell.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events.back().event, "float-locate");
  EXPECT_EQ(nlohmann::json::parse(events.back().payload),
            nlohmann::json({{"id", "peer-10-0-0-2"}}));
}

TEST(ScriptHashes, EachIsTheSha256OfItsEmbeddedScript) {
  const std::filesystem::path web = std::filesystem::path(QX_SOURCE_DIR) / "web";
  std::size_t scripts = 0;
  for (const auto& item : std::filesystem::recursive_directory_iterator(web)) {
    if (item.is_regular_file() && item.path().extension() == ".js") ++scripts;
  }
  const auto hashes = embedded_script_hashes();
  EXPECT_EQ(hashes.size(), scripts);
  for (const ScriptHash& hash : hashes) {
    SCOPED_TRACE(hash.path);
    const auto text = core::read_text_file(web / std::string(hash.path.substr(1)));
    ASSERT_TRUE(text);
    const auto digest = core::sha256_digest(*text);
    EXPECT_EQ(hash.source, "'sha256-" + base64_encode(digest) + "'");
  }
}

TEST(ScriptHashes, GoIntoThePolicyOfAPageThatSetsOne) {
  const platform::ShellConfig config = build_generated_context();
  ASSERT_EQ(config.script_hashes.size(), embedded_script_hashes().size());
  const std::string page = config.assets("/shell.html")->bytes;
  const std::string served = platform::with_script_hashes(page, config.script_hashes);
  std::string expected = "script-src 'self'";
  for (const std::string& hash : config.script_hashes)
    expected += " " + hash;
  EXPECT_NE(served.find(expected + ";"), std::string::npos);
  EXPECT_EQ(served.size(), page.size() + expected.size() - std::string("script-src 'self'").size());

  const std::string plain = "<html><head><title>x</title></head><script src=a.js></script>";
  EXPECT_EQ(platform::with_script_hashes(plain, config.script_hashes), plain);
}

// A shell that cannot show the desktop through the floating page clips its window to the card
// the page draws: the clip must be the card of the style sheet, or the corners show a frame or
// cut into the card.
TEST(FloatWindow, TheClipIsTheCardThePageDraws) {
  const platform::ShellConfig config = build_generated_context();
  const auto floating = std::ranges::find(config.windows, "float", &platform::WindowSpec::label);
  ASSERT_NE(floating, config.windows.end());
  ASSERT_TRUE(floating->card);
  const auto css = core::read_text_file(std::filesystem::path(QX_SOURCE_DIR) / "web/style.css");
  ASSERT_TRUE(css);
  const std::size_t rule = css->find(".float-card {");
  ASSERT_NE(rule, std::string::npos);
  const std::string body = css->substr(rule, css->find('}', rule) - rule);
  EXPECT_NE(body.find(fmt::format("inset: {}px;", floating->card->inset)), std::string::npos)
      << body;
  EXPECT_NE(body.find(fmt::format("border-radius: {}px;", floating->card->radius)),
            std::string::npos)
      << body;
  for (const platform::WindowSpec& spec : config.windows)
    EXPECT_EQ(spec.card.has_value(), spec.transparent) << spec.label;
}

TEST(Identity, TheIdentifierIsReverseDomainEndingInTheProductWord) {
  const platform::ShellConfig config = build_generated_context();
  EXPECT_EQ(config.identifier, "app.quorvex.quorvex");
  EXPECT_EQ(config.product_name, "Quorvex");
}

}  // namespace
}  // namespace qx::shell
