#pragma once
// Linux guards no folder of the home behind a privacy permission: file modes alone decide, and the
// walk meets a refused folder as unreadable. So the process always has what the probe asks about.
#include "platform/DiskAccess.hpp"

namespace platform {

class LinuxDiskAccess : public DiskAccess {
public:
    bool hasFullDiskAccess() override { return true; }
};

}  // namespace platform
