#pragma once
// What a place on the disk is and what to do about it, and the rows a finished usage tree gives:
// advice for the biggest places the rules name, found by looking through mere containers, and the
// folders that grew most. Everything here is a pure computation over the values passed in; the only
// file read is one application's Info.plist, to keep the system's own applications from being offered
// for removal.
//
// The English `what` texts double as identifiers: the tree advice and the growth rows look through
// "Your files" and "Settings and system data of your account" by that text, and so do readers of
// stored reports.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "MiratCore/Disk/DiskUsage.hpp"

namespace mirat::DiskUsage {

inline constexpr const char* kYourFiles = "Your files";
inline constexpr const char* kAccountData = "Settings and system data of your account";
// The smallest place that gets an advice row: 300 MiB.
inline constexpr std::int64_t kSmallestAdvice = 314572800;

// The extension of the last component, as the platform splits it ("" for ".npm" or "name.").
std::string pathExtension(const std::string& path);
// The path without its last component: "/a" for "/a/b", "/" for "/a", "" for "a".
std::string deletingLastPathComponent(const std::string& path);

// The advice for one absolute path (no trailing "/"); every path gets one.
Kind kind(const std::string& path, const std::string& home);

// Appends advice rows for `node` and what lies inside it, in visiting order. `appRows` counts the
// uninstall rows of one report across calls: the ninth and later are dropped.
void treeAdvice(const Node& node, const std::string& home, const std::set<std::string>& containers,
                std::vector<Advice>& rows, int& appRows);

// home, "/Applications", and the folders of home whose growth is better told by what is inside them.
std::set<std::string> growthContainers(const std::string& home);

// The folders below `root` that grew by at least `minimum` bytes, biggest first, at most `limit`.
// Growth is bytes beyond `sizes` (a folder missing from it counts whole), or without sizes the
// recently written bytes.
std::vector<Change> changes(const Node& root, const std::map<std::string, std::int64_t>* sizes,
                            std::int64_t minimum, std::size_t limit, const std::string& home);
// The growth rows of one node and below, appended in visiting order.
void collectChanges(const Node& node, const std::map<std::string, std::int64_t>* sizes, std::int64_t minimum,
                    const std::set<std::string>& containers, const std::string& home, std::vector<Change>& rows);

}  // namespace mirat::DiskUsage
