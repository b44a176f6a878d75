#include "linux/CodeSignatureLinux.hpp"

namespace platform {

bool LinuxCodeSignature::satisfies(const std::string&, const std::string&, std::uint32_t) const { return false; }

}  // namespace platform
