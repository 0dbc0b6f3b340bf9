/*
 * Exercises the channel and select code with real threads and short real timeouts. An Error tests
 * true when it is set, so ASSERT_FALSE on a Send or Wait means success, while a Result tests true
 * when it holds a value. Calls made on the background context must be able to finish at once or be
 * released by a second thread, since that context never ends a wait.
 */
#include "internal/core/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace vvz::core {
namespace {

using namespace std::chrono_literals;

TEST(Channel, BufferedOrderAndClose) {
  Channel<int> ch(3);
  auto ctx = Context::Background();
  // Capacity 3 lets all three sends return with no receiver. A fourth Send would block here, so
  // the full case uses TrySend.
  for (int i = 1; i <= 3; i++) ASSERT_FALSE(ch.Send(ctx, i));
  EXPECT_FALSE(ch.TrySend(4)) << "full";
  ch.Close();
  EXPECT_TRUE(Is(ch.Send(ctx, 5), ErrChannelClosed));
  for (int i = 1; i <= 3; i++) EXPECT_EQ(*ch.Recv(ctx), i) << "queued values drain after close";
  auto end = ch.Recv(ctx);
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), ErrChannelClosed));
}

TEST(Channel, RendezvousWaitsForReceiver) {
  Channel<std::string> ch(0);
  auto ctx = Context::Background();
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_FALSE(ch.Send(ctx, "hello"));
    sent = true;
  });
  // A slow thread start cannot fail the next check: sent stays false until Recv takes the value.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent) << "an unbuffered send returns only once taken";
  EXPECT_EQ(*ch.Recv(ctx), "hello");
  // Recv may return before the sender has stored the flag, so sent is read only after the join.
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(Channel, SendOnFullChannelHonoursDeadline) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  auto [ctx, cancel] = WithTimeout(Context::Background(), Millisecond * 20);
  EXPECT_TRUE(Is(ch.Send(ctx, 2), ErrDeadlineExceeded));
}

TEST(Select, FirstReadyCaseOrContext) {
  Channel<int> numbers(1);
  Channel<std::string> words(1);
  std::string seen;
  ASSERT_TRUE(words.TrySend("w"));
  ASSERT_FALSE(Select(Context::Background())
                   .Recv(numbers, [&](std::optional<int> v) { seen = "n" + std::to_string(*v); })
                   .Recv(words, [&](std::optional<std::string> v) { seen = *v; })
                   .Wait());
  EXPECT_EQ(seen, "w");

  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    numbers.TrySend(7);
  });
  // The first select took "w", so both channels are empty and only the 7 can end this wait.
  ASSERT_FALSE(Select(Context::Background())
                   .Recv(numbers, [&](std::optional<int> v) { seen = "n" + std::to_string(*v); })
                   .Recv(words, [&](std::optional<std::string>) { seen = "word"; })
                   .Wait());
  t.join();
  EXPECT_EQ(seen, "n7");

  words.Close();
  // Preset so that a handler that never ran differs from one given nullopt.
  std::optional<std::string> closed = "unset";
  ASSERT_FALSE(Select(Context::Background()).Recv(words, [&](std::optional<std::string> v) { closed = v; }).Wait());
  EXPECT_FALSE(closed) << "a closed channel fires with nullopt";

  auto [ctx, cancel] = WithTimeout(Context::Background(), Millisecond * 20);
  EXPECT_TRUE(Is(Select(ctx).Recv(numbers, [](std::optional<int>) {}).Wait(), ErrDeadlineExceeded));
}


TEST(Channel, RendezvousSendThatFailsNeverDelivers) {
  // Refused before a receiver came: the value is not left behind.
  Channel<int> ch(0);
  auto [done, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(Is(ch.Send(done, 1), ErrCanceled));
  auto [timed, cancel_timed] = WithTimeout(Context::Background(), Millisecond * 20);
  // Unlike the send above, this one does queue its value and takes it back at the deadline.
  EXPECT_TRUE(Is(ch.Send(timed, 2), ErrDeadlineExceeded));
  EXPECT_FALSE(ch.TryRecv()) << "a refused value reached a receiver";
  EXPECT_EQ(ch.Size(), 0u);

  // Racing a receiver: a value is received exactly when its send succeeded.
  std::set<int> acked, received;
  std::atomic<bool> stop{false};
  // Until the join, received belongs to this thread and acked to the main one, so neither needs a
  // lock.
  std::thread receiver([&] {
    while (!stop) {
      auto [rctx, rcancel] = WithTimeout(Context::Background(), Microsecond * 300);
      if (auto v = ch.Recv(rctx)) received.insert(*v);
    }
    while (auto v = ch.TryRecv()) received.insert(*v);
  });
  for (int i = 0; i < 300; i++) {
    // Timeouts cycle from 0 to 600 microseconds around the receiver's 300, mixing sends that
    // expire at once with ones that end near the handover.
    auto [sctx, scancel] = WithTimeout(Context::Background(), Microsecond * (i % 7) * 100);
    if (!ch.Send(sctx, i)) acked.insert(i);
  }
  stop = true;
  receiver.join();
  EXPECT_EQ(acked, received);
}

}  // namespace
}  // namespace vvz::core
