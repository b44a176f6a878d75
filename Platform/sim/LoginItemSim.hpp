#pragma once
// The login item in memory: registering can be made to fail or to need the user's approval, and the
// launch can be marked as a login launch.
#include <mutex>

#include "platform/LoginItem.hpp"

namespace platform {

class SimLoginItem : public LoginItem {
public:
    LoginItemStatus status() override;
    bool registerItem() override;
    bool unregisterItem() override;
    void openSystemSettingsLoginItems() override;
    bool launchedAsLoginItem(const std::vector<std::string>& arguments) override;

    // --- Driving ---
    void setStatus(LoginItemStatus status);
    void setRegisterFails(bool fails);
    void setUnregisterFails(bool fails);
    // A registration that succeeds still needs the user's approval.
    void setNeedsApproval(bool needs);
    void setLaunchedAsLoginItem(bool launched);
    int settingsOpened() const;

private:
    mutable std::mutex mutex_;
    LoginItemStatus status_ = LoginItemStatus::notRegistered;
    bool registerFails_ = false;
    bool unregisterFails_ = false;
    bool needsApproval_ = false;
    bool launchedAsLoginItem_ = false;
    int settingsOpened_ = 0;
};

}  // namespace platform
