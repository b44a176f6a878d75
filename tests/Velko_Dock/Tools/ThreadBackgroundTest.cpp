// The runner of the tools' blocking work: a few long-lived threads, taken in turn; its owner's end waits
// for the work given, whose captures live in the owner's scope, and starts no later work.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>
#include <chrono>
#include <thread>

#include "Velko_Dock/Tools/ToolServices.hpp"

namespace {

TEST(ThreadBackgroundTest, TheOwnersEndWaitsForTheWorkInFlightAndStartsNoMore) {
    std::atomic<bool> release{false};
    std::atomic<int> seen{0};
    // Lets the work go a while after the scope began to end; a runner that does not wait is caught
    // by the sanitizer (a read of a local out of scope) or by the value seen.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        release = true;
    });
    {
        int local = 42;
        velko::ThreadBackground background;
        background.run([&] {
            while (!release) std::this_thread::yield();
            seen = local;
        });
    }
    EXPECT_EQ(seen, 42);
    releaser.join();

    velko::ThreadBackground background;
    std::atomic<int> runs{0};
    background.run([&] { ++runs; });
    background.drain();
    EXPECT_EQ(runs, 1);
    background.run([&] { ++runs; });
    background.drain();
    EXPECT_EQ(runs, 1);
}

TEST(ThreadBackgroundTest, WorkRunsOnAFewLongLivedThreads) {
    std::mutex mutex;
    std::condition_variable done;
    std::set<pid_t> threads;
    std::vector<int> ran;
    {
        velko::ThreadBackground background(2);
        for (int i = 0; i < 20; ++i)
            background.run([&, i] {
                std::lock_guard lock(mutex);
                threads.insert(::gettid());
                ran.push_back(i);
            });
    }
    EXPECT_EQ(ran.size(), 20u);
    EXPECT_LE(threads.size(), 2u);

    // Work given after the last has ended runs on a thread there was, not on one made for it.
    velko::ThreadBackground background(2);
    std::vector<pid_t> ranOn;
    for (int i = 0; i < 20; ++i) {
        background.run([&] {
            std::lock_guard lock(mutex);
            ranOn.push_back(::gettid());
            done.notify_all();
        });
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return ranOn.size() == std::size_t(i + 1); });
    }
    EXPECT_LE(std::set<pid_t>(ranOn.begin(), ranOn.end()).size(), 2u);
}

}  // namespace
