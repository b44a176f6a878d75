#pragma once
// A disk-usage walk as an agent can read it: the volume, a tree of folders pruned by size and depth,
// the largest files, the advice rows with totals per safety level and what grew lately. Every path
// carries its safety level and explanation, so an agent knows whether a folder regrows, belongs to
// the owner or must be left alone. Where a key says null, it is present with the null value.
#include <cstdint>
#include <string>

#include "MiratCore/Disk/DiskUsage.hpp"
#include "MiratCore/Sampler/Compact.hpp"

namespace mirat::Compact {

// Folders smaller than this are left out of the tree: 100 MiB below about 20 GB counted, else 0.5 %
// of what was counted.
std::int64_t usageThreshold(const DiskUsage::Node& root);

// The free-space change is asked of the disk history for `now` (the wall clock when not given).
View diskUsage(const DiskUsage::Report& report, std::int64_t depth);
View diskUsage(const DiskUsage::Report& report, std::int64_t depth, support::Date now);
View usageNode(const DiskUsage::Node& node, std::int64_t level, std::int64_t threshold, std::int64_t depth);
View bigFile(const DiskUsage::BigFile& file);
View change(const DiskUsage::Change& change);

}  // namespace mirat::Compact
