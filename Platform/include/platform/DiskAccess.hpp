#pragma once
// Whether this process may read the folders the system guards with privacy permissions.
// Safe to call from many threads; never throws.
namespace platform {

class DiskAccess {
public:
    virtual ~DiskAccess() = default;
    // True when every protected folder of the user's home may be read.
    virtual bool hasFullDiskAccess() = 0;
};

}  // namespace platform
