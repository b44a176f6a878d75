#pragma once
// The file-metadata index of the desktop: what it knows of a file beyond the file system's own record.
// Answers are absent when the index has no item or no value for the path; nothing throws. Safe to call
// from many threads.
#include <memory>
#include <optional>
#include <string>

#include "Support/Date.hpp"

namespace platform {

class Metadata {
public:
    virtual ~Metadata() = default;
    // When the item at `path` (an application bundle, a document) was last opened by the user.
    virtual std::optional<support::Date> lastUsedDate(const std::string& path) = 0;
};

// This machine's own metadata index (none on Linux: every answer is absent).
std::shared_ptr<Metadata> machineMetadata();

}  // namespace platform
