#pragma once
// A settable answer for tests.
#include <atomic>

#include "platform/DiskAccess.hpp"

namespace platform {

class SimDiskAccess : public DiskAccess {
public:
    explicit SimDiskAccess(bool granted = false) : granted(granted) {}
    bool hasFullDiskAccess() override { return granted.load(); }

    std::atomic<bool> granted;
};

}  // namespace platform
