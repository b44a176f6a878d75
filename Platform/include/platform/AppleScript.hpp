#pragma once
// Runs a script text through the desktop's scripting host (the file manager answers to it), blocking
// until the script ends. Nothing throws: a failure comes back with the script's message when it gave one.
#include <memory>
#include <optional>
#include <string>

namespace platform {

class AppleScript {
public:
    struct Outcome {
        bool ok = false;
        std::optional<std::string> errorMessage;  // only when the failing script said why
    };
    virtual ~AppleScript() = default;
    virtual Outcome run(const std::string& source) = 0;
};

// This machine's own scripting host (none on Linux: every script fails).
std::shared_ptr<AppleScript> machineAppleScript();

}  // namespace platform
