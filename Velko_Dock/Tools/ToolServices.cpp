#include "Velko_Dock/Tools/ToolServices.hpp"

#include <atomic>
#include <memory>
#include <algorithm>
#include <system_error>

namespace velko {

void forEachIndex(Background& helpers, std::size_t n, const std::function<void(std::size_t)>& body) {
    if (n == 0) return;
    // Shared with the helpers, which may start after this call has returned.
    struct Shared {
        std::atomic<std::size_t> next{0};
        std::mutex mutex;
        std::condition_variable finished;
        std::size_t done = 0;
    };
    auto shared = std::make_shared<Shared>();
    const std::function<void(std::size_t)>* work = &body;
    auto take = [shared, work, n] {
        for (std::size_t i = shared->next++; i < n; i = shared->next++) {
            (*work)(i);
            std::lock_guard lock(shared->mutex);
            if (++shared->done == n) shared->finished.notify_all();
        }
    };
    for (std::size_t h = 1; h < n; ++h) helpers.run(take);
    take();
    std::unique_lock lock(shared->mutex);
    shared->finished.wait(lock, [&] { return shared->done == n; });
}

ThreadBackground::ThreadBackground(std::size_t threads) : most_(std::max<std::size_t>(1, threads)) {}

ThreadBackground::~ThreadBackground() { drain(); }

void ThreadBackground::run(Work work) {
    if (!work) return;
    std::unique_lock lock(mutex_);
    // The owner is ending: what the work would use is going.
    if (draining_) return;
    queue_.push_back(std::move(work));
    if (waiting_ > 0 || threads_.size() >= most_) {
        wake_.notify_one();
        return;
    }
    try {
        threads_.emplace_back([this] { serve(); });
    } catch (const std::system_error&) {
        // No thread to run it on: it runs once a thread there is takes it; with none, it is dropped.
        if (threads_.empty()) {
            queue_.pop_back();
            throw;
        }
    }
}

void ThreadBackground::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++waiting_;
        wake_.wait(lock, [this] { return !queue_.empty() || (draining_ && busy_ == 0); });
        --waiting_;
        if (queue_.empty()) return;
        Work work = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
        lock.unlock();
        work();
        // Whatever the work holds goes before the owner may.
        work = nullptr;
        lock.lock();
        --busy_;
        if (busy_ == 0 && queue_.empty()) {
            idle_.notify_all();
            wake_.notify_all();
        }
    }
}

void ThreadBackground::drain() {
    std::vector<std::thread> threads;
    {
        std::unique_lock lock(mutex_);
        draining_ = true;
        idle_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
        wake_.notify_all();
        threads.swap(threads_);
    }
    for (std::thread& thread : threads) thread.join();
}

std::size_t ThreadBackground::threadCount() {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

}  // namespace velko
