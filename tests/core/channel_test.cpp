/*
 * Checks the channel's lifetime rules: queued values are still delivered after their sender is
 * released, the channel closes only once every sender copy is gone, and a send fails once the
 * receiver is gone. try_recv reports Timeout while senders remain, and recv and recv_for report
 * Closed after the last sender is gone.
 */
#include "core/channel.h"

#include <gtest/gtest.h>

#include <thread>

namespace qx::core {
namespace {

TEST(Channel, QueuedValuesOutliveTheSendersThenTheChannelCloses) {
  auto [tx, rx] = make_channel<int>();
  Sender<int> copy = tx;
  EXPECT_TRUE(tx.send(1));
  tx.release();
  EXPECT_EQ(rx.try_recv().value(), 1);
  // The copy taken before release keeps the channel open, so an empty queue reads as Timeout
  // rather than Closed.
  EXPECT_EQ(rx.try_recv().error(), RecvError::Timeout) << "a copy still holds the channel open";
  EXPECT_TRUE(copy.send(2));
  EXPECT_EQ(rx.try_recv().value(), 2);
  copy.release();
  EXPECT_EQ(rx.recv().error(), RecvError::Closed);
  EXPECT_EQ(rx.recv_for(std::chrono::hours(1)).error(), RecvError::Closed);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_channel<int>();
  rx.release();
  EXPECT_FALSE(tx.send(1));
  // A default-constructed sender has no channel, and its send fails too.
  EXPECT_FALSE(Sender<int>{}.send(1));
}

TEST(Channel, ABlockedReceiverWakesForAValueAndForTheClose) {
  auto [tx, rx] = make_channel<int>();
  // The sender is moved into the thread, so releasing it there is what closes the channel and
  // wakes the second recv with Closed.
  std::jthread sender([tx = std::move(tx)]() mutable {
    tx.send(7);
    tx.release();
  });
  EXPECT_EQ(rx.recv().value(), 7);
  EXPECT_EQ(rx.recv().error(), RecvError::Closed);
}

}  // namespace
}  // namespace qx::core
