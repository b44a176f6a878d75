#pragma once
// Linux keeps no index of when an application was last opened: file access times say when a bundle's
// files were read, by anyone, which is not the same thing. So the answer is always absent.
#include "platform/Metadata.hpp"

namespace platform {

class LinuxMetadata : public Metadata {
public:
    std::optional<support::Date> lastUsedDate(const std::string&) override { return std::nullopt; }
};

}  // namespace platform
