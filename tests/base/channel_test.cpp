// The channel: FIFO order, closing from either end, waiting with and without a time-out,
// and many senders on threads of their own.
#include "base/channel.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace glimmer {
namespace {

using namespace std::chrono_literals;

// The tests drop one end of the channel by moving it into a local of an inner block: the local
// dies at the closing brace, while the name it was moved from stays in scope. The receiver counts
// as closed only when no sender is left and nothing is queued, so "b" keeps it open here.
TEST(Channel, ItemsArriveInOrderAndTheLastSenderClosesIt) {
    auto [tx, rx] = channel<std::string>();
    EXPECT_TRUE(tx.send("a"));
    Sender<std::string> other = tx;
    EXPECT_TRUE(other.send("b"));
    EXPECT_EQ(rx.try_recv(), "a");
    EXPECT_FALSE(rx.closed());
    { auto gone = std::move(tx); }
    EXPECT_FALSE(rx.closed()) << "a copy still sends";
    { auto gone = std::move(other); }
    EXPECT_FALSE(rx.closed()) << "what was sent is still there";
    EXPECT_EQ(rx.recv(), "b");
    EXPECT_TRUE(rx.closed());
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_EQ(rx.recv_for(1s), std::nullopt);
}

TEST(Channel, WithoutAReceiverSendsFailAndWaitingItemsAreDropped) {
    auto [tx, rx] = channel<std::shared_ptr<int>>();
    auto item = std::make_shared<int>(1);
    std::weak_ptr<int> seen = item;
    // Moving the pointer in leaves the queue its only owner, so the weak pointer shows when the
    // queued item is destroyed.
    EXPECT_TRUE(tx.send(std::move(item)));
    { auto gone = std::move(rx); }
    EXPECT_TRUE(seen.expired());
    auto late = std::make_shared<int>(2);
    std::weak_ptr<int> late_seen = late;
    // A refused item is destroyed too, not kept for a later receiver.
    EXPECT_FALSE(tx.send(std::move(late)));
    EXPECT_TRUE(late_seen.expired());
}

TEST(Channel, ASendTellsWhetherItFoundTheQueueEmptyAndTakeAllEmptiesIt) {
    auto [tx, rx] = channel<int>();
    bool first = false;
    EXPECT_TRUE(tx.send(1, &first));
    EXPECT_TRUE(first);
    EXPECT_TRUE(tx.send(2, &first));
    EXPECT_FALSE(first) << "1 still waits";
    EXPECT_EQ(rx.take_all(), (std::deque<int>{1, 2}));
    EXPECT_TRUE(rx.take_all().empty());
    EXPECT_TRUE(tx.send(3, &first));
    EXPECT_TRUE(first) << "the queue was emptied";
}

TEST(Channel, WaitingEndsWithAnItemATimeOutOrTheLastSender) {
    auto [tx, rx] = channel<int>();
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    // The sender is still alive here, so this empty result comes from the time-out, not from
    // closing.
    EXPECT_EQ(rx.recv_for(1ms), std::nullopt);
    std::thread sender([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(5ms);
        tx.send(7);
    });
    EXPECT_EQ(rx.recv(), 7);
    EXPECT_EQ(rx.recv(), std::nullopt) << "the sender's thread ended and dropped it";
    sender.join();
}

TEST(Channel, ManySendersKeepTheirOwnOrder) {
    constexpr int SENDERS = 4, EACH = 20000;
    auto [tx, rx] = channel<std::pair<int, int>>();
    std::vector<std::thread> threads;
    for (int s = 0; s < SENDERS; ++s)
        threads.emplace_back([s, tx = tx]() mutable {
            for (int k = 0; k < EACH; ++k)
                ASSERT_TRUE(tx.send({s, k}));
        });
    { auto gone = std::move(tx); }
    // The next number due from each sender: after {2, 0}, next[2] is 1, so {2, 2} arriving then
    // would fail. Senders may interleave freely.
    std::vector<int> next(SENDERS, 0);
    int total = 0;
    // Ends only once every sender is gone, which is why the original was dropped above.
    while (auto item = rx.recv()) {
        ASSERT_EQ(item->second, next[item->first]++);
        ++total;
    }
    EXPECT_EQ(total, SENDERS * EACH);
    for (auto& t : threads)
        t.join();
}

} // namespace
} // namespace glimmer
