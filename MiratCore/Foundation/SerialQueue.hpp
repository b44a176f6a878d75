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

    const std::string& name() const { return name_; }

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
    void loop();

    std::string name_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace mirat
