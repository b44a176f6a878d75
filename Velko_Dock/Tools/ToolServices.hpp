#pragma once
// What every window tool is given: the desktop's services, the main queue with its clock, a way to run
// blocking work off the main thread, and the process's one hot-key handler. The application builds
// one bundle at start-up from the chosen backends; tests build one on the simulated desktop with a
// manual scheduler.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Support/Clock.hpp"
#include "Velko_Dock/Tools/HotKeyHandler.hpp"
#include "platform/Desktop.hpp"

namespace velko {

// Runs blocking work (Accessibility queries, window lists, captures) away from the main thread. The
// work hands its result back with Scheduler::post.
class Background {
public:
    using Work = std::function<void()>;
    virtual ~Background() = default;
    virtual void run(Work work) = 0;
};

// Runs body(i) for i in 0 … n − 1 and returns when all have run: the calling thread takes part, and
// pieces of work given to `helpers` take indices while any are left. The caller waits only for indices
// already taken, so a runner whose threads are all busy (the caller may be one of them) costs
// parallelism, never a deadlock; helpers that start after the last index was taken do nothing.
void forEachIndex(Background& helpers, std::size_t n, const std::function<void(std::size_t)>& body);

// A few long-lived threads that take the work in the order it came: a thread made for each piece of
// work costs its start, and each such thread may leave a memory arena of its own holding the largest
// blocks it used (window pictures) long after it ended. Threads start as the work needs them, up to
// `threads`, and wait without waking while there is none. The work uses the services of the one who
// owns this runner, so the owner drains it before those go: drain() waits for the work given so far,
// started or not, ends the threads and starts no later work (the application does so when its event
// loop has ended; the destructor as well).
class ThreadBackground final : public Background {
public:
    static constexpr std::size_t defaultThreads = 4;

    explicit ThreadBackground(std::size_t threads = defaultThreads);
    ThreadBackground(const ThreadBackground&) = delete;
    ThreadBackground& operator=(const ThreadBackground&) = delete;
    ~ThreadBackground() override;

    void run(Work work) override;
    void drain();

    // The threads started so far.
    std::size_t threadCount();

private:
    void serve();

    const std::size_t most_;
    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::deque<Work> queue_;
    std::vector<std::thread> threads_;
    std::size_t waiting_ = 0;  // threads waiting for work
    std::size_t busy_ = 0;     // threads running work
    bool draining_ = false;
};

// Runs the work at once on the calling thread: tests whose simulated desktop never blocks use it, so
// that only the main queue decides what happens when.
class InlineBackground final : public Background {
public:
    void run(Work work) override {
        if (work) work();
    }
};

struct ToolServices {
    platform::Desktop desktop;
    support::Scheduler& mainQueue;
    Background& background;
    HotKeyHandler& hotKeyHandler;
};

// The one instance of a tool that the rest of the application reaches, as `T::shared()`. The
// application installs its instances at start-up (they are owned elsewhere, not here); a test installs
// its own for the length of a Scope, which puts the previous one back. Main thread only.
template <class T>
class SharedInstance {
public:
    // The installed instance; a std::logic_error when none is installed.
    static T& shared() {
        if (!slot()) throw std::logic_error("no shared instance installed");
        return *slot();
    }
    // The installed instance, or null.
    static T* sharedIfAny() { return slot(); }
    // Installs `instance` (null: none).
    static void setShared(T* instance) { slot() = instance; }

    class Scope {
    public:
        explicit Scope(T& instance) : previous_(slot()) { slot() = &instance; }
        ~Scope() { slot() = previous_; }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        T* previous_;
    };

private:
    static T*& slot() {
        static T* instance = nullptr;
        return instance;
    }
};

}  // namespace velko
