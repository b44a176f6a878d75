// The runner of the tools' blocking work: its owner's end waits for the work in flight, whose
// captures live in the owner's scope, and starts no later work.
#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
