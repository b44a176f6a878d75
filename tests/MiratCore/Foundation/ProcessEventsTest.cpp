/*
 * Tests two sources of process events that report on a serial queue: caught signals and the exits
 * of watched processes. Children are forked and held on a pipe, so a test decides when each one
 * exits and can check the report before reaping it. Results travel back through a promise or
 * through variables guarded by a mutex, and an empty sync lets work already queued finish before
 * state is read.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <vector>

#include "MiratCore/Foundation/ExitWatcher.hpp"
#include "MiratCore/Foundation/SignalSource.hpp"

using mirat::CaughtSignal::make;
using mirat::ExitWatcher;
using mirat::SerialQueue;
using namespace std::chrono_literals;

namespace {

// A child process that runs until its pipe is closed.
struct Child {
    pid_t pid = -1;
    // The write end of the pipe; closing it is what lets the child exit.
    int release = -1;

    static Child start() {
        int fds[2];
        if (::pipe(fds) != 0) return {};
        // After the fork the child makes only plain system calls and leaves by _exit, because
        // locks held by other threads at that moment would stay locked in its copy.
        pid_t pid = ::fork();
        if (pid == 0) {
            // Keep no other child's pipe open, or that child would never see its end.
            for (int fd = 3; fd < 4096; ++fd)
                if (fd != fds[0]) ::close(fd);
            // The loop above also closed the child's own copy of the write end. With it open, read
            // would never return 0 and the child would never exit.
            char c;
            while (::read(fds[0], &c, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(fds[0]);
        return Child{pid, fds[1]};
    }
    // Lets it exit, and waits until it has (without reaping it).
    void end() {
        if (release >= 0) ::close(release);
        // Lets end run twice, as it does when reap follows it, without closing a descriptor number
        // that may have been given out again.
        release = -1;
        // Leaving the child unreaped keeps its pid from being reused while a test still compares
        // it.
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    }
    void reap() {
        end();
        ::waitpid(pid, nullptr, 0);
    }
};

// Blocks until the flag is set or a generous limit passes.
template <class Pred>
bool waitFor(std::mutex& m, std::condition_variable& cv, Pred pred) {
    // The condition is evaluated with the mutex held, so it must not lock it again.
    std::unique_lock lock(m);
    return cv.wait_for(lock, 30s, pred);
}

}  // namespace

TEST(CaughtSignal, DeliversOnTheQueueInsteadOfTheDefaultAction) {
    auto queue = std::make_shared<SerialQueue>("test.signals");
    std::promise<bool> called;
    auto ran = called.get_future();
    // The promise can be fulfilled once only, so this handler allows for a single delivery.
    auto source = make(SIGUSR1, queue, [&] { called.set_value(queue->isCurrent()); });
    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);  // would end the process without the source
    ASSERT_EQ(ran.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(ran.get()) << "the handler must run on the given queue";
}

TEST(CaughtSignal, CancelledSourceGetsNothingAndRearmRestoresDelivery) {
    auto queue = std::make_shared<SerialQueue>("test.signals");
    std::mutex m;
    std::condition_variable cv;
    int cancelledCalls = 0, liveCalls = 0;
    auto cancelled = make(SIGUSR2, queue, [&] {
        std::lock_guard lock(m);
        ++cancelledCalls;
    });
    auto live = make(SIGUSR2, queue, [&] {
        {
            std::lock_guard lock(m);
            ++liveCalls;
        }
        cv.notify_all();
    });
    // Dropping the last owner cancels this source, while the other one for the same signal stays
    // live.
    cancelled.reset();

    ::kill(::getpid(), SIGUSR2);
    ASSERT_TRUE(waitFor(m, cv, [&] { return liveCalls == 1; }));
    // A call wrongly queued for the cancelled source would run before this returns, and so would
    // be counted.
    queue->sync([] {});
    EXPECT_EQ(cancelledCalls, 0);

    // Something else takes the signal over; rearming puts the delivery back.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR2, &ignore, nullptr);
    mirat::CaughtSignal::rearm(SIGUSR2);
    ::kill(::getpid(), SIGUSR2);
    ASSERT_TRUE(waitFor(m, cv, [&] { return liveCalls == 2; }));
    struct sigaction current {};
    ::sigaction(SIGUSR2, nullptr, &current);
    // With this flag, system calls interrupted by the signal are restarted where the platform
    // allows it, instead of failing with EINTR.
    EXPECT_EQ(current.sa_flags & SA_RESTART, SA_RESTART);
}

TEST(ExitWatcher, ReportsEachWatchedExitOnce) {
    auto queue = std::make_shared<SerialQueue>("test.exits");
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<std::int32_t, std::int64_t>> exits;
    ExitWatcher watcher(queue, [&](std::int32_t pid, std::int64_t data) {
        {
            std::lock_guard lock(m);
            exits.emplace_back(pid, data);
        }
        cv.notify_all();
    });
    ASSERT_GE(watcher.kq(), 0);

    Child child = Child::start();
    ASSERT_GT(child.pid, 0);
    EXPECT_TRUE(watcher.watch(child.pid));
    // Watching the same pid again succeeds but adds no second entry and no second report.
    EXPECT_TRUE(watcher.watch(child.pid));
    EXPECT_EQ(watcher.watched(), std::set<std::int32_t>{child.pid});

    // Ids that name no process, or no single process, are not watched.
    EXPECT_FALSE(watcher.watch(0));
    EXPECT_FALSE(watcher.watch(-1));
    EXPECT_FALSE(watcher.watch(2147483647));
    EXPECT_EQ(watcher.watched().size(), 1u);

    child.end();
    ASSERT_TRUE(waitFor(m, cv, [&] { return !exits.empty(); }));
    // The wait above ends at the first report; this gives a duplicate already queued the time to
    // appear.
    queue->sync([] {});
    // The child leaves with _exit(0), so the data reported is 0.
    EXPECT_EQ(exits, (std::vector<std::pair<std::int32_t, std::int64_t>>{{child.pid, 0}}));
    queue->sync([&] { EXPECT_TRUE(watcher.watched().empty()); });
    child.reap();
}

TEST(ExitWatcher, OneDrainDeliversMoreExitsThanOneRead) {
    auto queue = std::make_shared<SerialQueue>("test.exits");
    std::vector<std::int32_t> reported;
    // No lock is needed, since the list is used on the queue or after a sync with it.
    ExitWatcher watcher(queue, [&](std::int32_t pid, std::int64_t) { reported.push_back(pid); });
    std::vector<Child> children;
    for (int i = 0; i < 20; ++i) {
        children.push_back(Child::start());
        ASSERT_TRUE(watcher.watch(children.back().pid));
    }
    // On the watcher's queue, so the reader's own drain cannot run in between.
    std::size_t inOneDrain = 0;
    queue->sync([&] {
        // Each end waits for its child, so all twenty exits have happened before the drain starts.
        for (auto& c : children) c.end();
        watcher.drain();
        inOneDrain = reported.size();
    });
    EXPECT_EQ(inOneDrain, 20u);
    // The reader's own drain may run now, and must not report any exit again.
    queue->sync([] {});
    EXPECT_EQ(reported.size(), 20u);
    EXPECT_TRUE(watcher.watched().empty());
    for (auto& c : children) c.reap();
}

TEST(ExitWatcher, NoCallbackAfterTheWatcherIsGone) {
    auto queue = std::make_shared<SerialQueue>("test.exits");
    std::atomic<int> calls{0};
    Child child = Child::start();
    {
        ExitWatcher watcher(queue, [&](std::int32_t, std::int64_t) { ++calls; });
        ASSERT_TRUE(watcher.watch(child.pid));
    }
    // The child exits only after the watcher has been destroyed.
    child.end();
    queue->sync([] {});
    EXPECT_EQ(calls, 0);

    // A watcher may also be released from inside its own callback.
    Child second = Child::start();
    std::promise<void> done;
    auto* watcher = new ExitWatcher(queue, nullptr);
    // The handler needs the watcher's pointer, so it is set after construction, and before watch
    // so that no exit can arrive without it.
    watcher->setOnExit([&](std::int32_t, std::int64_t) {
        delete watcher;
        done.set_value();
    });
    ASSERT_TRUE(watcher->watch(second.pid));
    second.end();
    EXPECT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
    child.reap();
    second.reap();
}
