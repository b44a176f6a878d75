#pragma once
// Whether this process may read the folders the system guards with privacy permissions.
// Safe to call from many threads; never throws.
#include <memory>

namespace platform {

class DiskAccess {
public:
    virtual ~DiskAccess() = default;
    // True when every protected folder of the user's home may be read.
    virtual bool hasFullDiskAccess() = 0;
};

// This machine's own answer (Linux guards no folder behind a permission).
std::shared_ptr<DiskAccess> machineDiskAccess();

}  // namespace platform
