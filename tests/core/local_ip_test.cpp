/*
 * Checks that local_ip_towards ignores loopback and unparsable targets, and that local_ip finds
 * nothing where only loopback exists.
 */
#include "core/local_ip.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qx::core {
namespace {

TEST(LocalIp, LoopbackAddressIsNotAnAnswer) {
  const std::string_view targets[] = {"127.0.0.1:80", "not an address", "127.0.0.2:9"};
  EXPECT_EQ(local_ip_towards(targets), std::nullopt);
}

TEST(LocalIp, NoneInANetworkWithOnlyLoopback) {
  // A child in its own empty network namespace: no route leads anywhere.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(2);
    _exit(local_ip().has_value() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot create a network namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qx::core
