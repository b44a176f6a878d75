#pragma once
// The few questions about the file system that the self-update and the rename ask, behind an interface
// so tests can answer them.
#include <string>

namespace mirat {

class FileManager {
public:
    virtual ~FileManager() = default;
    // Whether the current user may write into the file or folder at the path.
    virtual bool isWritable(const std::string& path) const;
    // Whether anything exists at the path (a link is followed; a dangling link counts as nothing).
    virtual bool exists(const std::string& path) const;

    // The real file system.
    static const FileManager& standard();
};

}  // namespace mirat
