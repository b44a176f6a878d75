/*
 * Answers without looking at the disk: no path satisfies any requirement, no bundle lists groups.
 */
#include "linux/CodeSignatureLinux.hpp"

namespace platform {

bool LinuxCodeSignature::satisfies(const std::string&, const std::string&, std::uint32_t) const { return false; }

std::vector<std::string> LinuxCodeSignature::applicationGroups(const std::string&) const { return {}; }

}  // namespace platform
