/*
 * Holds the ordered event queue to its contract between posting threads and one draining loop. A
 * push that answers true obliges its caller to schedule a drain, and take() hands over the whole
 * backlog in push order and makes the next push answer true again. The tests check this on one
 * thread, then under concurrent producers, then with channel messages mixed in.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "platform/event_queue.h"

using platform::OrderedEventQueue;
using platform::PageEvent;

TEST(OrderedEventQueue, OnlyThePostThatFindsNoDrainPendingSchedulesOne) {
    OrderedEventQueue q;
    EXPECT_TRUE(q.push({"a", "1"}));
    EXPECT_FALSE(q.push({"b", "2"}));
    auto batch = q.take();
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0].name, "a");
    EXPECT_EQ(batch[1].name, "b");
    EXPECT_TRUE(q.push({"c", "3"}));  // the drain ran, so a new one is needed
    EXPECT_EQ(q.take().size(), 1u);
    EXPECT_TRUE(q.take().empty());
}

TEST(OrderedEventQueue, EventsFromManyThreadsArriveCompleteAndInEachThreadsOrder) {
    OrderedEventQueue q;
    constexpr int kThreads = 4, kEach = 2000;
    std::atomic<int> scheduled{0};
    std::atomic<bool> producing{true};
    std::vector<PageEvent> delivered;
    // The "main loop": drains while anything is scheduled.
    std::thread loop([&] {
        for (;;) {
            // Every push that answered true adds one to scheduled, so each count stands for one
            // take() still owed.
            if (scheduled.load() > 0) {
                scheduled.fetch_sub(1);
                for (auto& e : q.take()) delivered.push_back(std::move(e));
            } else if (!producing.load()) {
                break;
            } else {
                std::this_thread::yield();
            }
        }
    });
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                if (q.push({"p" + std::to_string(t), std::to_string(i)})) scheduled.fetch_add(1);
            }
        });
    }
    for (auto& p : producers) p.join();
    producing.store(false);
    loop.join();
    // The loop reads scheduled before producing, so the last count and the stop can both land
    // between those two reads. This take collects what such an exit leaves queued.
    for (auto& e : q.take()) delivered.push_back(std::move(e));  // nothing may be left behind

    ASSERT_EQ(delivered.size(), static_cast<std::size_t>(kThreads * kEach));
    std::map<std::string, int> next;
    for (const auto& e : delivered) {
        // A name not seen yet starts at 0. After payload 5 the map expects 6; a 7 would fail here
        // and set 8, so one lost event is reported once.
        EXPECT_EQ(std::stoi(e.payload_json), next[e.name]) << e.name;
        next[e.name] = std::stoi(e.payload_json) + 1;
    }
}

TEST(OrderedEventQueue, ChannelMessagesShareTheEventsOrder) {
    OrderedEventQueue q;
    q.push({"progress", "{\"n\":1}"});
    q.push({{}, "{\"result\":\"Dropped\"}", 7});
    q.push({"progress", "{\"n\":2}"});
    auto batch = q.take();
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_FALSE(batch[0].channel.has_value());
    ASSERT_TRUE(batch[1].channel.has_value());
    EXPECT_EQ(*batch[1].channel, 7u);
    EXPECT_EQ(batch[1].payload_json, "{\"result\":\"Dropped\"}");
    EXPECT_EQ(batch[2].payload_json, "{\"n\":2}");
}
