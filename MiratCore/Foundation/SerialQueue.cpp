#include "MiratCore/Foundation/SerialQueue.hpp"

#include <pthread.h>

#include <future>

namespace mirat {

SerialQueue::SerialQueue(std::string name) : name_(std::move(name)) {
    thread_ = std::thread([this] { loop(); });
    // Thread names are limited to 15 bytes; the name only helps debugging.
    ::pthread_setname_np(thread_.native_handle(), name_.substr(0, 15).c_str());
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        tasks_.clear();
    }
    wake_.notify_all();
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else if (thread_.joinable()) {
        thread_.join();
    }
}

void SerialQueue::async(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;  // the task is dropped unrun
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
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

void SerialQueue::loop() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (stopping_) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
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
