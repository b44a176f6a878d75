/*
 * Delivers posts synchronously to the observers registered under the same name and keeps a record
 * of every post.
 */
#include "sim/NotificationsSim.hpp"

namespace platform {

void SimNotifications::post(const std::string& name) {
    // Copies of the handlers, so an observer removed by an earlier handler during this post is
    // still called.
    std::vector<std::function<void(const std::string&)>> handlers;
    {
        std::lock_guard lock(mutex_);
        posted_.push_back(name);
        // The map is sorted by token and tokens only grow, so handlers run in the order they were
        // added.
        for (const auto& [token, observer] : observers_)
            if (observer.name == name) handlers.push_back(observer.handler);
    }
    // Called without the lock, so that a handler may post or change observers.
    for (auto& handler : handlers)
        if (handler) handler(name);
}

ObserverToken SimNotifications::addObserver(const std::string& name, std::function<void(const std::string&)> handler) {
    std::lock_guard lock(mutex_);
    const std::uint64_t token = next_++;
    observers_[token] = Observer{name, std::move(handler)};
    return ObserverToken{token};
}

void SimNotifications::removeObserver(ObserverToken token) {
    std::lock_guard lock(mutex_);
    // Erasing an unknown token does nothing, so removing twice is harmless.
    observers_.erase(token.value);
}

std::vector<std::string> SimNotifications::posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
}

std::size_t SimNotifications::observerCount() const {
    std::lock_guard lock(mutex_);
    return observers_.size();
}

}  // namespace platform
