#pragma once
#include "platform/AppleScript.hpp"

namespace platform {

// Linux has no scripting host of the file manager: every script fails without a message of its own, so
// the caller's own error stands.
class LinuxAppleScript final : public AppleScript {
public:
    Outcome run(const std::string& source) override;
};

}  // namespace platform
