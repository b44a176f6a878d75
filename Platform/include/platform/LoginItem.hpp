#pragma once
// This application as an item that the session starts at login.
#include <string>
#include <vector>

namespace platform {

enum class LoginItemStatus {
    notRegistered,
    enabled,
    requiresApproval,  // registered, but the user still has to allow it
    notFound,          // the application cannot be found to be registered
};

class LoginItem {
public:
    virtual ~LoginItem() = default;

    virtual LoginItemStatus status() = 0;
    // False when the registration failed.
    virtual bool registerItem() = 0;
    virtual bool unregisterItem() = 0;
    // Opens the system's settings of login items, where the user can allow the item.
    virtual void openSystemSettingsLoginItems() = 0;

    // Whether this launch, with these command-line arguments (the program's name first), was started
    // by the login item.
    virtual bool launchedAsLoginItem(const std::vector<std::string>& arguments) = 0;
};

}  // namespace platform
