#include "MiratCore/Foundation/SerialQueue.hpp"

#include <pthread.h>

#include <future>

namespace mirat {

SerialQueue::SerialQueue(std::string name) : inner_(std::make_shared<Inner>()) {
    inner_->name = std::move(name);
    thread_ = std::thread([inner = inner_] { loop(inner); });
    // Thread names are limited to 15 bytes; the name only helps debugging.
    ::pthread_setname_np(thread_.native_handle(), inner_->name.substr(0, 15).c_str());
}

SerialQueue::~SerialQueue() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(inner_->mutex);
        inner_->stopping = true;
        dropped.swap(inner_->tasks);
    }
    inner_->wake.notify_all();
    dropped.clear();  // outside the lock: a dropped task's captures may post elsewhere
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // the last reference went away inside one of our tasks
    } else if (thread_.joinable()) {
        thread_.join();
    }
}

const std::string& SerialQueue::name() const { return inner_->name; }

void SerialQueue::async(std::function<void()> task) {
    {
        std::lock_guard lock(inner_->mutex);
        if (inner_->stopping) return;  // the task is dropped unrun
        inner_->tasks.push_back(std::move(task));
    }
    inner_->wake.notify_one();
}

void SerialQueue::sync(const std::function<void()>& task) {
    if (isCurrent()) {
        task();
        return;
    }
    // The promise lives in the task: a task dropped unrun (the queue is going away) breaks it, so the
    // waiter gets an exception instead of waiting forever.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    async([done, &task] {
        try {
            task();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    finished.get();
}

bool SerialQueue::isCurrent() const { return thread_.get_id() == std::this_thread::get_id(); }

void SerialQueue::loop(const std::shared_ptr<Inner>& inner) {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(inner->mutex);
            inner->wake.wait(lock, [&] { return inner->stopping || !inner->tasks.empty(); });
            if (inner->stopping) return;
            task = std::move(inner->tasks.front());
            inner->tasks.pop_front();
        }
        task();
    }
}

std::shared_ptr<SerialQueue> SerialQueue::standard() {
    // Never destroyed, so events arriving while the process exits find it still there.
    static auto* queue = new std::shared_ptr<SerialQueue>(std::make_shared<SerialQueue>("mirat.default"));
    return *queue;
}

}  // namespace mirat
