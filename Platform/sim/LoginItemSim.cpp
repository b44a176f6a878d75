/*
 * Moves a login item between its states as the flags set by a test direct. Flags act on the next
 * call and leave the present status alone, whereas setStatus() changes it at once.
 */
#include "sim/LoginItemSim.hpp"

namespace platform {

LoginItemStatus SimLoginItem::status() {
    std::lock_guard lock(mutex_);
    return status_;
}

bool SimLoginItem::registerItem() {
    std::lock_guard lock(mutex_);
    // A failed registration keeps the earlier status, so an item that was enabled stays enabled.
    if (registerFails_) return false;
    // Needing approval still counts as success: the call returns true, and the caller has to read
    // status() to tell the two outcomes apart.
    status_ = needsApproval_ ? LoginItemStatus::requiresApproval : LoginItemStatus::enabled;
    return true;
}

bool SimLoginItem::unregisterItem() {
    std::lock_guard lock(mutex_);
    if (unregisterFails_) return false;
    status_ = LoginItemStatus::notRegistered;
    return true;
}

void SimLoginItem::openSystemSettingsLoginItems() {
    std::lock_guard lock(mutex_);
    ++settingsOpened_;
}

// The arguments are ignored; the answer is the flag from setLaunchedAsLoginItem().
bool SimLoginItem::launchedAsLoginItem(const std::vector<std::string>&) {
    std::lock_guard lock(mutex_);
    return launchedAsLoginItem_;
}

void SimLoginItem::setStatus(LoginItemStatus status) {
    std::lock_guard lock(mutex_);
    status_ = status;
}

void SimLoginItem::setRegisterFails(bool fails) {
    std::lock_guard lock(mutex_);
    registerFails_ = fails;
}

void SimLoginItem::setUnregisterFails(bool fails) {
    std::lock_guard lock(mutex_);
    unregisterFails_ = fails;
}

void SimLoginItem::setNeedsApproval(bool needs) {
    std::lock_guard lock(mutex_);
    needsApproval_ = needs;
}

void SimLoginItem::setLaunchedAsLoginItem(bool launched) {
    std::lock_guard lock(mutex_);
    launchedAsLoginItem_ = launched;
}

int SimLoginItem::settingsOpened() const {
    std::lock_guard lock(mutex_);
    return settingsOpened_;
}

}  // namespace platform
