/*
 * Checks a channel with many senders and one receiver made by make_channel. Messages arrive in
 * send order, and a timed receive reports a timeout. Once every Sender copy is gone, the receiver
 * still drains what is queued and then reports that the sending half is closed. Closing the
 * receiver, or narrowing it with admit_only, makes refused sends fail as on a closed channel.
 * Threads check that each sender's order holds and that recv_until wakes on a message.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/channel.hpp"

using namespace morvish;
using namespace std::chrono_literals;

TEST(Channel, OrderTimeoutAndDisconnect) {
    auto [tx, rx] = make_channel<int>();
    ASSERT_TRUE(tx.send(1).ok());
    ASSERT_TRUE(tx.send(2).ok());
    EXPECT_EQ(*rx.recv_timeout(10ms), 1);
    EXPECT_EQ(*rx.recv_timeout(10ms), 2);
    EXPECT_EQ(rx.recv_timeout(20ms).error().to_string(), "timed out waiting on channel");
    {
        // A copied Sender keeps the channel open, so the sending half closes only after this copy
        // and the moved original are both destroyed.
        Sender<int> copy = tx;
        ASSERT_TRUE(copy.send(3).ok());
    }
    { Sender<int> gone = std::move(tx); }
    // Queued messages are still delivered after the last sender went.
    EXPECT_EQ(*rx.recv(), 3);
    EXPECT_EQ(rx.recv().error().to_string(), "channel is empty and sending half is closed");
    EXPECT_EQ(rx.recv_timeout(1s).error().to_string(),
              "channel is empty and sending half is closed");
}

TEST(Channel, SendFailsOnceReceiverIsGone) {
    auto [tx, rx] = make_channel<std::string>();
    rx.close();
    EXPECT_EQ(tx.send("x").error().to_string(), "sending on a closed channel");
}

// What was queued before the receiver narrowed what it takes is still read; later sends of
// other messages fail as on a closed channel.
TEST(Channel, AdmitOnlyKeepsTheQueueAndRefusesTheRest) {
    auto [tx, rx] = make_channel<int>();
    ASSERT_TRUE(tx.send(1).ok());
    rx.admit_only([](const int& v) { return v % 2 == 0; });
    EXPECT_EQ(tx.send(3).error().to_string(), "sending on a closed channel");
    EXPECT_TRUE(tx.send(4).ok());
    EXPECT_EQ(*rx.recv_timeout(10ms), 1);
    EXPECT_EQ(*rx.recv_timeout(10ms), 4);
    EXPECT_FALSE(rx.try_recv());
}

TEST(Channel, ManySendersOneReceiver) {
    auto [tx, rx] = make_channel<int>();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([tx = tx, t] {
            for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(t * 1000 + i).ok());
        });
    }
    { Sender<int> drop = std::move(tx); }
    // The main Sender was dropped above, so recv fails only after all four threads' copies are
    // gone.
    std::vector<int> last(4, -1);
    int count = 0;
    for (;;) {
        auto r = rx.recv();
        if (!r)
            break;
        // Thousands give the sender and the remainder its sequence, e.g. 2005 is thread 2's sixth
        // send.
        int t = *r / 1000;
        EXPECT_GT(*r % 1000, last[t]);  // per-sender order holds
        last[t] = *r % 1000;
        ++count;
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(count, 4000);
}

TEST(Channel, DeadlineWakesOnMessage) {
    auto [tx, rx] = make_channel<int>();
    std::thread t([tx = tx] {
        std::this_thread::sleep_for(20ms);
        (void)tx.send(7);
    });
    auto start = std::chrono::steady_clock::now();
    auto r = rx.recv_until(start + 5s);
    // This bound is far below the 5 s deadline, so passing shows the wait ended on the message at
    // about 20 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_TRUE(std::holds_alternative<int>(r));
    EXPECT_EQ(std::get<int>(r), 7);
    t.join();
}
