#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fakes/python_fake.h"

namespace qx::testing {

// The fake account service (account_service.py) running as a child process on a free
// loopback port, for as long as this object lives. The controls are those the script
// documents; each helper throws std::runtime_error when the fake does not answer 200.
class FakeAccountService {
 public:
  // Starts the fake and waits until it listens; throws when it does not come up.
  FakeAccountService();

  std::uint16_t port() const { return process_.port(); }
  // "http://127.0.0.1:<port>": the value for QUORVEX_AUTH_API.
  std::string base_url() const { return process_.base_url(); }

  using Reply = FakeReply;
  // One plain HTTP request to the fake, for controls and direct calls.
  Reply request(std::string_view method, std::string_view path, std::string_view body = {},
                std::string_view bearer = {}) const;
  // A control request that must answer 200; gives its parsed reply.
  nlohmann::json control(std::string_view method, std::string_view path,
                         const nlohmann::json& body = nlohmann::json::object()) const;

  void reset() const { control("POST", "/__control/reset"); }
  void configure(const nlohmann::json& settings) const {
    control("POST", "/__control/config", settings);
  }
  void force(const nlohmann::json& rule) const { control("POST", "/__control/fail", rule); }
  // The service's requests since the start or the last clear_log, in arrival order.
  nlohmann::json log() const { return control("GET", "/__control/log")["requests"]; }
  void clear_log() const { control("POST", "/__control/log/clear"); }
  // Signs the account in (creating it when needed) and gives the reply with both tokens.
  nlohmann::json session(std::string_view email) const;
  nlohmann::json session(std::string_view email, std::int64_t access_ttl) const;
  nlohmann::json state() const { return control("GET", "/__control/state"); }

 private:
  PythonFakeProcess process_;
};

}  // namespace qx::testing
