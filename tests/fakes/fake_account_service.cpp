/*
 * Passes requests to the account_service.py child held in process_; control wraps request for
 * endpoints that must answer 200 and parses their JSON body, and both session overloads are
 * controls on /__control/session.
 */
#include "fakes/fake_account_service.h"

#include <fmt/core.h>

#include <stdexcept>

namespace qx::testing {

FakeAccountService::FakeAccountService() : process_("account_service.py", "fake account service") {}

FakeAccountService::Reply FakeAccountService::request(std::string_view method,
                                                      std::string_view path, std::string_view body,
                                                      std::string_view bearer) const {
  const std::string headers =
      bearer.empty() ? std::string() : fmt::format("Authorization: Bearer {}\r\n", bearer);
  return process_.request(method, path, body, headers);
}

nlohmann::json FakeAccountService::control(std::string_view method, std::string_view path,
                                           const nlohmann::json& body) const {
  const Reply reply = request(method, path, body.dump());
  // Any status but 200 throws with method, path, status and body; a 200 whose body is not JSON
  // makes parse throw.
  if (reply.status != 200) {
    throw std::runtime_error(
        fmt::format("control {} {} gave {}: {}", method, path, reply.status, reply.body));
  }
  return nlohmann::json::parse(reply.body);
}

nlohmann::json FakeAccountService::session(std::string_view email) const {
  return control("POST", "/__control/session", {{"email", email}});
}

nlohmann::json FakeAccountService::session(std::string_view email, std::int64_t access_ttl) const {
  return control("POST", "/__control/session", {{"email", email}, {"access_ttl", access_ttl}});
}

}  // namespace qx::testing
