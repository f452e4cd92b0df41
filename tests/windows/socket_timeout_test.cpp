#include <gtest/gtest.h>

#include <chrono>

#include "net/socket.h"

namespace qx::net {
namespace {

using namespace std::chrono_literals;

// A blocking read with a time-out ends with TimedOut, on an accepted and on a connected socket.
TEST(WindowsSocket, BlockingReadEndsAtItsTimeout) {
  auto listener = TcpListener::bind(SocketAddress::loopback_v4(0));
  ASSERT_TRUE(listener);
  auto client = Socket::connect(listener->local_address().value(), 5s);
  ASSERT_TRUE(client) << client.error().text;
  auto accepted = listener->accept();
  ASSERT_TRUE(accepted) << accepted.error().text;
  std::uint8_t byte = 0;
  for (Socket* s : {&accepted->socket, &*client}) {
    ASSERT_TRUE(s->set_read_timeout(20ms));
    auto read = s->read({&byte, 1});
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, IoKind::TimedOut) << read.error().text;
  }
}

}  // namespace
}  // namespace qx::net
