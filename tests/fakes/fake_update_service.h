#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/python_fake.h"

namespace qx::testing {

// The fake update service (update_service.py) on a free loopback port for as long as this
// object lives: it serves what the test puts at a path. Helpers throw std::runtime_error when
// the fake does not answer a control with 200.
class FakeUpdateService {
 public:
  FakeUpdateService() : process_("update_service.py", "fake update service") {}

  std::uint16_t port() const { return process_.port(); }
  // "http://127.0.0.1:<port><path>".
  std::string url(std::string_view path) const;

  // Serves body at path with the given status.
  void put(std::string_view path, std::string_view body, int status = 200) const;
  // Serves a file with every option of the script's "files" control.
  void put(const nlohmann::json& spec) const;
  void reset() const;
  // The requested paths (controls excepted), in arrival order.
  std::vector<std::string> requested_paths() const;

 private:
  nlohmann::json control(std::string_view method, std::string_view path,
                         const nlohmann::json& body) const;

  PythonFakeProcess process_;
};

}  // namespace qx::testing
