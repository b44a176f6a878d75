/*
 * Ignores the script text and reports failure at once, running nothing.
 */
#include "linux/AppleScriptLinux.hpp"

namespace platform {

AppleScript::Outcome LinuxAppleScript::run(const std::string&) { return Outcome{false, std::nullopt}; }

}  // namespace platform
