#pragma once
// A fixed, plausible report for previews of the disk-usage views, made without scanning. Its advice and
// growth rows are computed from the sample tree by the scan's own operations, so the sample shows what
// they really give. Only the application rows depend on the machine: a bundle found at a sample path
// that must never be removed is shown as part of the system.
#include <string>

#include "MiratCore/Disk/DiskUsage.hpp"

namespace mirat::DiskUsage {

// `home` without a trailing "/".
Report sampleReport(const std::string& home, Date now);

}  // namespace mirat::DiskUsage
