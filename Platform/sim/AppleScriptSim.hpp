#pragma once
// A scripting host that records every script and answers as the test set it (a failure without a
// message unless told otherwise).
#include <mutex>
#include <vector>

#include "platform/AppleScript.hpp"

namespace platform {

class SimAppleScript final : public AppleScript {
public:
    void setOutcome(Outcome outcome);
    std::vector<std::string> scripts() const;

    Outcome run(const std::string& source) override;

private:
    mutable std::mutex mutex_;
    Outcome outcome_;
    std::vector<std::string> scripts_;
};

}  // namespace platform
