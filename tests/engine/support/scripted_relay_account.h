#pragma once

// The account service's part in a relay connection, answered inside the test through the
// process runner that would start curl. Each installation signs in with an access token that
// this stand-in issued; a relay authorisation ("POST /api/relay/authorize") that carries one of
// those tokens gets the relay token of the pair. Used where the Python account service and the
// Linux curl do not run (the Windows build); the relay, its records and the engines stay real.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_context.h"
#include "account/device_identity.h"
#include "account/session_store.h"
#include "core/private_file.h"
#include "engine/support/stored_session.h"
#include "platform/fake/scripted_process_runner.h"

namespace qx::engine::testing {

class ScriptedRelayAccount {
 public:
  // Never contacted: the runner answers before anything would be sent.
  std::string base_url() const { return "http://127.0.0.1:9"; }

  // The fake service's control of the same name; "relay_token_format" (with {from} and {to})
  // is the one setting this stand-in knows.
  void configure(const nlohmann::json& settings) {
    std::lock_guard lock(mu_);
    token_format_ = settings.value("relay_token_format", token_format_);
  }

  // A signed-in session for email: an access token good for an hour, and a refresh token that
  // is never spent.
  nlohmann::json session(std::string_view email) {
    const auto expiry =
        std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
            .count();
    std::lock_guard lock(mu_);
    const std::string claims =
        nlohmann::json{{"sub", email}, {"exp", expiry}, {"jti", std::to_string(issued_.size())}}
            .dump();
    std::string token = "eyJhbGciOiJIUzI1NiJ9." + base64url(claims) + ".c2lnbmF0dXJl";
    issued_.insert(token);
    return {{"access_token", token},
            {"refresh_token", "refresh-" + std::to_string(issued_.size())}};
  }

  // One curl run as http_request builds it: "-X <method>", "-K <file>" holding the
  // Authorization header, the body on standard input, the address last.
  std::expected<platform::ProcessResult, platform::ProcessError> answer(
      const platform::ProcessRequest& request) {
    std::string method;
    std::string bearer;
    for (std::size_t i = 0; i + 1 < request.args.size(); ++i) {
      if (request.args[i] == "-X") method = request.args[i + 1];
      if (request.args[i] == "-K") bearer = bearer_in(request.args[i + 1]);
    }
    const std::string url = request.args.empty() ? "" : request.args.back();
    const nlohmann::json body =
        nlohmann::json::parse(request.input.value_or("null"), nullptr, false);
    std::lock_guard lock(mu_);
    log_.push_back({{"method", method}, {"url", url}, {"body", body}});
    if (method != "POST" || url != base_url() + "/api/relay/authorize") {
      return reply(404, {{"error", "not_found"}});
    }
    if (!issued_.contains(bearer)) return reply(401, {{"error", "unauthorized"}});
    if (!body.is_object() || !body.contains("from_device_id") || !body.contains("to_device_id")) {
      return reply(400, {{"error", "bad_request"}});
    }
    std::string token = token_format_;
    replace(token, "{from}", body["from_device_id"].get<std::string>());
    replace(token, "{to}", body["to_device_id"].get<std::string>());
    return reply(200, {{"token", token}});
  }

  // The requests so far: method, address and parsed body of each.
  std::vector<nlohmann::json> log() const {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  static std::string base64url(std::string_view text) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t bits = 0;
    int held = 0;
    for (unsigned char c : text) {
      bits = (bits << 8) | c;
      held += 8;
      while (held >= 6) {
        held -= 6;
        out += kAlphabet[(bits >> held) & 63];
      }
    }
    if (held > 0) out += kAlphabet[(bits << (6 - held)) & 63];
    return out;
  }

  // The token of a `header = "Authorization: Bearer <token>"` line.
  static std::string bearer_in(const std::string& path) {
    const std::string text = core::read_text_file(path).value_or("");
    constexpr std::string_view kPrefix = "header = \"Authorization: Bearer ";
    if (!text.starts_with(kPrefix)) return {};
    const auto end = text.find('"', kPrefix.size());
    return end == std::string::npos ? "" : text.substr(kPrefix.size(), end - kPrefix.size());
  }

  static void replace(std::string& text, std::string_view field, const std::string& value) {
    if (const auto at = text.find(field); at != std::string::npos) {
      text.replace(at, field.size(), value);
    }
  }

  // curl's output: the body, a line feed and the status.
  static platform::ProcessResult reply(int status, const nlohmann::json& body) {
    platform::ProcessResult result;
    result.out = body.dump() + "\n" + std::to_string(status);
    return result;
  }

  mutable std::mutex mu_;
  std::string token_format_ = "relay-{from}-{to}";
  std::set<std::string> issued_;
  std::vector<nlohmann::json> log_;
};

// One installation's account side over a configuration folder, signed in to the stand-in; the
// counterpart of AccountSide.
struct ScriptedAccountSide {
  ScriptedAccountSide(ScriptedRelayAccount& service, std::filesystem::path config_dir,
                      std::string_view email = "ann@example.com")
      : context(std::make_shared<account::AccountContext>(std::move(config_dir), runner)) {
    runner.set_script(
        [&service](const platform::ProcessRequest& request) { return service.answer(request); });
    device_id = store_signed_in_session(*context, email, service.session(email));
  }

  platform::fake::ScriptedProcessRunner runner;
  std::shared_ptr<account::AccountContext> context;
  std::string device_id;
};

}  // namespace qx::engine::testing
