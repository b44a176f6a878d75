#pragma once
// Distributed notifications within one process: a post reaches every observer of its name at once, on
// the posting thread. It also serves a real desktop until notifications can cross processes there.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/DistributedNotifications.hpp"

namespace platform {

class SimNotifications : public DistributedNotifications {
public:
    void post(const std::string& name) override;
    ObserverToken addObserver(const std::string& name, std::function<void(const std::string& name)> handler) override;
    void removeObserver(ObserverToken token) override;

    // Every name posted, in order.
    std::vector<std::string> posted() const;
    std::size_t observerCount() const;

private:
    struct Observer {
        std::string name;
        std::function<void(const std::string&)> handler;
    };
    mutable std::mutex mutex_;
    std::map<std::uint64_t, Observer> observers_;
    std::uint64_t next_ = 1;
    std::vector<std::string> posted_;
};

}  // namespace platform
