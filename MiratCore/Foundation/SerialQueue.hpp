#pragma once
// A named serial worker: one thread that runs posted tasks one after another, in posting order.
// The signal source and the exit watcher deliver their events on one of these.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace mirat {

class SerialQueue {
public:
    explicit SerialQueue(std::string name);
    // Tasks still waiting are dropped; a running task is waited for (unless this is its own thread).
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& name() const;

    // Runs the task later on the queue's thread.
    void async(std::function<void()> task);
    // Runs the task on the queue's thread and waits for it; everything posted before runs first.
    // Called on the queue's own thread it runs the task at once.
    void sync(const std::function<void()>& task);
    // True when called from the queue's own thread.
    bool isCurrent() const;

    // The shared queue used when a caller names none. Lives for the whole process.
    static std::shared_ptr<SerialQueue> standard();

private:
    // Shared with the worker thread, which may outlive this object when the last reference to the
    // queue is dropped by one of its own tasks.
    struct Inner {
        std::string name;
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> tasks;
        bool stopping = false;
    };
    static void loop(const std::shared_ptr<Inner>& inner);

    std::shared_ptr<Inner> inner_;
    std::thread thread_;
};

}  // namespace mirat
