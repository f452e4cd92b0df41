/*
 * Drives the Python update fake through its control paths: put, reset and requested_paths each
 * become one JSON request made by control, which throws std::runtime_error on any status but 200
 * and parses the reply body as JSON. Bodies travel hex-encoded so any bytes survive inside JSON.
 */
#include "fakes/fake_update_service.h"

#include <fmt/core.h>

#include <stdexcept>

namespace qx::testing {
namespace {

// Each byte becomes two lowercase digits, high nibble first: byte 0x3A gives "3a", so the output
// is twice the input's length.
std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

}  // namespace

std::string FakeUpdateService::url(std::string_view path) const {
  return process_.base_url() + std::string(path);
}

void FakeUpdateService::put(std::string_view path, std::string_view body, int status) const {
  put({{"path", path}, {"body_hex", to_hex(body)}, {"status", status}});
}

void FakeUpdateService::put(const nlohmann::json& spec) const {
  control("POST", "/__control/files", spec);
}

void FakeUpdateService::reset() const {
  control("POST", "/__control/reset", nlohmann::json::object());
}

std::vector<std::string> FakeUpdateService::requested_paths() const {
  const nlohmann::json log = control("GET", "/__control/log", nlohmann::json::object());
  std::vector<std::string> paths;
  // Each entry of the log's "requests" array must carry a string "path", or get throws.
  for (const auto& entry : log["requests"])
    paths.push_back(entry["path"].get<std::string>());
  return paths;
}

nlohmann::json FakeUpdateService::control(std::string_view method, std::string_view path,
                                          const nlohmann::json& body) const {
  const FakeReply reply = process_.request(method, path, body.dump());
  if (reply.status != 200) {
    throw std::runtime_error(
        fmt::format("control {} {} gave {}: {}", method, path, reply.status, reply.body));
  }
  // A 200 reply whose body is not JSON makes parse throw.
  return nlohmann::json::parse(reply.body);
}

}  // namespace qx::testing
