#pragma once
#include "platform/CodeSignature.hpp"

namespace platform {

// Linux has no signature of application bundles to check against, so nothing satisfies a requirement:
// downloaded code is never taken for signed.
class LinuxCodeSignature final : public CodeSignature {
public:
    bool satisfies(const std::string& path, const std::string& requirement, std::uint32_t flags) const override;
    // No signatures, so no declared groups.
    std::vector<std::string> applicationGroups(const std::string& bundlePath) const override;
};

}  // namespace platform
