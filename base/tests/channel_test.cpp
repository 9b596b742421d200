/*
 * Drives channels from several threads to pin down what closing does: values already accepted can
 * still be received, later sends are refused, and blocked senders and receivers wake. Shared
 * results are read after joining the writing thread, or through an atomic while it still runs.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Channel, CloseDrainsThenEnds) {
    auto ch = base::make_channel<int>();
    std::vector<int> got;
    // The loop ends at the first empty result, which comes once the channel is both closed and
    // drained.
    std::thread consumer([&] {
        while (auto v = ch->recv()) got.push_back(*v);
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < 1000; ++i) ch->send(p * 1000 + i);
        });
    for (auto& t : producers) t.join();
    // The close has to follow the joins: a send after it returns false and its value is dropped,
    // so fewer than 4000 would arrive.
    ch->close();
    consumer.join();
    EXPECT_EQ(got.size(), 4000u);
    // Each producer's values arrive in its own order.
    std::vector<int> last(4, -1);
    for (int v : got) {
        // Dividing by 1000 gives the producer: 2003 came from producer 2 and must exceed the last
        // value seen from it.
        EXPECT_GT(v, last[v / 1000]);
        last[v / 1000] = v;
    }
    EXPECT_FALSE(ch->send(1));
    EXPECT_TRUE(ch->finished());
}

TEST(Channel, RecvForTimesOutAndWakesOnClose) {
    base::Channel<std::string> ch;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ch.recv_for(std::chrono::milliseconds(20)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    ch.send("a");
    EXPECT_EQ(ch.recv_for(std::chrono::seconds(5)), "a");
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ch.close();
    });
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ch.recv_for(std::chrono::seconds(30)));
    // The wait allows 30 seconds, so ending within 10 shows that the close woke it and not the
    // timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    closer.join();
}

TEST(Channel, BoundedSendWaitsForRoomAndCloseReleasesIt) {
    auto ch = base::make_bounded_channel<int>(2);
    ASSERT_TRUE(ch->send(1));
    ASSERT_TRUE(ch->send(2));
    std::atomic<int> sent{0};
    std::thread producer([&] {
        if (ch->send(3)) ++sent;  // waits: the channel is full
        if (!ch->send(4)) sent += 10;  // closed while waiting: dropped
    });
    // The third value goes in only once one is taken.
    EXPECT_EQ(ch->recv(), 1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sent.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Value 3 has gone in, but the send of 4 is still blocked, as nothing else was taken and the
    // channel is open.
    EXPECT_EQ(sent.load(), 1);
    EXPECT_EQ(ch->size(), 2u);
    ch->close();
    producer.join();
    // The successful send added 1 and the refused one 10, so 11 proves that each went its own way.
    EXPECT_EQ(sent.load(), 11);
    EXPECT_EQ(ch->recv(), 2);
    EXPECT_EQ(ch->recv(), 3);
    EXPECT_FALSE(ch->recv());
}

}  // namespace
