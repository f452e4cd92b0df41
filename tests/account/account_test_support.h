#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "account/account_context.h"
#include "platform/fake/scripted_process_runner.h"
#include "platform/linux/posix_process_runner.h"

namespace qx::account::testing {

// A fresh folder under the system's temporary folder, removed with its content at the end.
class TempDir {
 public:
  explicit TempDir(const std::string& stem = "qx-account") {
    std::string pattern = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::vector<std::string> entries_of(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// A configuration folder and a temporary folder of its own, and an account context over them
// that starts processes with the given runner.
struct AccountFixture {
  explicit AccountFixture(platform::ProcessRunner& runner)
      : context(std::make_unique<AccountContext>(root.path() / "config", runner)) {
    std::filesystem::create_directories(root.path() / "tmp");
    context->temp_dir = root.path() / "tmp";
  }

  std::filesystem::path temp_dir() const { return root.path() / "tmp"; }

  TempDir root;
  std::unique_ptr<AccountContext> context;
};

}  // namespace qx::account::testing
