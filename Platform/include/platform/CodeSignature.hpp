#pragma once
// Static code-signature checks of application bundles against a code requirement, and what a signature
// declares.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

class CodeSignature {
public:
    // Check every architecture, nested code, strict validation.
    static constexpr std::uint32_t kCheckAllArchitectures = 1u << 0;
    static constexpr std::uint32_t kCheckNestedCode = 1u << 3;
    static constexpr std::uint32_t kStrictValidate = 1u << 4;

    virtual ~CodeSignature() = default;

    // True only when a code object for the bundle at `path` and a requirement from `requirement` could
    // both be made, and the code is validly signed and satisfies the requirement under `flags`.
    // Anything else (no signature, unknown format, a failure to check) is false: never pass by default.
    virtual bool satisfies(const std::string& path, const std::string& requirement, std::uint32_t flags) const = 0;

    // The application-group identifiers the bundle's signature declares; empty for an unsigned bundle,
    // a signature without them, or any failure to read it.
    virtual std::vector<std::string> applicationGroups(const std::string& bundlePath) const = 0;
};

}  // namespace platform
