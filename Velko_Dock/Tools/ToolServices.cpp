#include "Velko_Dock/Tools/ToolServices.hpp"

#include <system_error>
#include <thread>

namespace velko {

ThreadBackground::~ThreadBackground() { drain(); }

void ThreadBackground::run(Work work) {
    if (!work) return;
    {
        std::lock_guard lock(mutex_);
        // The owner is ending: what the work would use is going.
        if (draining_) return;
        ++running_;
    }
    try {
        std::thread([this, work = std::move(work)]() mutable {
            work();
            // Whatever the work holds goes before the owner may.
            work = nullptr;
            finished();
        }).detach();
    } catch (const std::system_error&) {
        finished();
        throw;
    }
}

void ThreadBackground::finished() {
    // Told under the lock: once it is released, the drainer may return and this runner be gone.
    std::lock_guard lock(mutex_);
    if (--running_ == 0) idle_.notify_all();
}

void ThreadBackground::drain() {
    std::unique_lock lock(mutex_);
    draining_ = true;
    idle_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace velko
