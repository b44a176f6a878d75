/*
 * Answers each script with the outcome set beforehand and appends its source to a log, both under
 * one mutex so threads can share it.
 */
#include "sim/AppleScriptSim.hpp"

namespace platform {

void SimAppleScript::setOutcome(Outcome outcome) {
    std::lock_guard lock(mutex_);
    outcome_ = std::move(outcome);
}

std::vector<std::string> SimAppleScript::scripts() const {
    std::lock_guard lock(mutex_);
    return scripts_;
}

AppleScript::Outcome SimAppleScript::run(const std::string& source) {
    std::lock_guard lock(mutex_);
    scripts_.push_back(source);
    return outcome_;
}

}  // namespace platform
