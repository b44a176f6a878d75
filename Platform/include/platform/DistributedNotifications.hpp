#pragma once
// Notifications by name that programs of the same user post to each other (the host application tells
// its modules that they changed).
#include <functional>
#include <string>

#include "platform/Common.hpp"

namespace platform {

class DistributedNotifications {
public:
    virtual ~DistributedNotifications() = default;

    virtual void post(const std::string& name) = 0;
    // Calls the handler on the main thread for each notification of that name, from any sender, until
    // the observer is removed.
    virtual ObserverToken addObserver(const std::string& name, std::function<void(const std::string& name)> handler) = 0;
    virtual void removeObserver(ObserverToken token) = 0;
};

}  // namespace platform
