#pragma once
// External USB disks that give no SMART data through an enclosure, by name.
#include <set>
#include <string>
#include <vector>

namespace mirat {

namespace ExternalDisks {
// Names of external USB disks that are not NVMe drives, without those in `excluded`.
std::vector<std::string> usbNames(const std::set<std::string>& excluded);
}  // namespace ExternalDisks

}  // namespace mirat
