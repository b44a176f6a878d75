/*
 * Builds a made-up disk report from constants, without reading the disk for its sizes. Small
 * helpers make folder nodes and nest them into a tree from the leaves up, and the public function
 * puts that tree into a report with a volume, large files and skipped folders. Only then are the
 * advice and the growth rows computed, since both work from what was filled in before.
 */
#include "MiratCore/Disk/SampleReport.hpp"

#include <algorithm>

#include "MiratCore/Disk/DiskAdvice.hpp"
#include "MiratCore/Disk/DiskScan.hpp"

namespace mirat::DiskUsage {

namespace {

constexpr std::int64_t MiB = 1048576;
constexpr std::int64_t GiB = 1073741824;

// `bytes` and `recent` are totals for the whole folder, written by hand and never summed from
// children. A parent may exceed its listed children: CoreSimulator has 24 GiB but lists only
// Devices with 22.
Node folder(const std::string& path, std::int64_t bytes, std::int64_t recent = 0,
            std::optional<Lock> lock = std::nullopt) {
    return Node{lastPathComponent(path), path, bytes, 1, {}, lock, true, recent};
}

// Children largest first at every level; equal sizes keep the order they were added in.
Node sorted(Node node, std::vector<Node> children) {
    // Only this level is sorted here; deeper levels are in order because each child with children
    // of its own came out of this function too.
    for (auto& c : children) node.children.push_back(std::move(c));
    std::stable_sort(node.children.begin(), node.children.end(),
                     [](const Node& a, const Node& b) { return a.bytes > b.bytes; });
    return node;
}

Node sampleTree(const std::string& home) {
    const std::string lib = home + "/Library";
    Node developer = sorted(
        folder(lib + "/Developer", 42 * GiB, 7 * GiB),
        {sorted(folder(lib + "/Developer/CoreSimulator", 24 * GiB, 3 * GiB),
                {folder(lib + "/Developer/CoreSimulator/Devices", 22 * GiB, 3 * GiB)}),
         sorted(folder(lib + "/Developer/Xcode", 18 * GiB, 4 * GiB),
                {folder(lib + "/Developer/Xcode/DerivedData", 9 * GiB, 4 * GiB),
                 folder(lib + "/Developer/Xcode/iOS DeviceSupport", 6 * GiB),
                 folder(lib + "/Developer/Xcode/Archives", 3 * GiB)})});
    Node support = sorted(folder(lib + "/Application Support", 13 * GiB),
                          {folder(lib + "/Application Support/Google", 4 * GiB),
                           folder(lib + "/Application Support/Slack", 3 * GiB),
                           folder(lib + "/Application Support/MobileSync", 0, 0, Lock::noAccess)});
    // The moved nodes are empty shells afterwards, so each subtree can be used in one place only.
    Node library = sorted(folder(lib, 66 * GiB, 8 * GiB),
                          {std::move(developer), std::move(support), folder(lib + "/Caches", 7 * GiB, 1 * GiB),
                           folder(lib + "/Logs", 400 * MiB), folder(lib + "/Containers", 0, 0, Lock::privacy),
                           folder(lib + "/Mobile Documents", 0, 0, Lock::privacy)});
    Node homeNode = sorted(
        folder(home, 132 * GiB, 11 * GiB),
        {std::move(library),
         sorted(folder(home + "/Pictures", 38 * GiB), {folder(home + "/Pictures/Photos Library.photoslibrary", 38 * GiB)}),
         folder(home + "/Movies", 12 * GiB, 600 * MiB), folder(home + "/Downloads", 9 * GiB, 2400 * MiB),
         folder(home + "/.npm", 2 * GiB), folder(home + "/Documents", 0, 0, Lock::privacy),
         folder(home + "/Desktop", 0, 0, Lock::privacy)});
    Node applications = sorted(folder("/Applications", 31 * GiB),
                               {folder("/Applications/Xcode.app", 12 * GiB), folder("/Applications/Final Cut Pro.app", 6 * GiB),
                                folder("/Applications/Logic Pro.app", 3 * GiB),
                                folder("/Applications/Keynote.app", 900 * MiB)});
    // Built directly because folder() would take the name from the path and set the flag to true.
    // Its 135 GiB completes the root: 132 + 31 + 135 = 298.
    Node system{"macOS, system and not counted", "/System", 135 * GiB, 0, {}, std::nullopt, false, 0};
    return sorted(folder("/", 298 * GiB, 11 * GiB), {std::move(homeNode), std::move(applications), std::move(system)});
}

}  // namespace

Report sampleReport(const std::string& home, Date now) {
    Report report;
    // The first two sizes are 494 and 196 GiB; their difference, 298 GiB, equals the root's bytes,
    // so change them together with the tree.
    report.volume = Volume{"/", "Macintosh HD", 530428461056, 210453397504, 12884901888, true, true, "APFS"};
    report.root = sampleTree(home);
    // Dates count back from `now`, so the files stay 90 and 40 days old whenever the sample is
    // made.
    report.bigFiles = {{home + "/Movies/Trip 2026.mov", 6 * GiB, now - 90 * 86400.0},
                       {home + "/Downloads/Installer.dmg", 2 * GiB, now - 40 * 86400.0}};
    for (const std::string& path : {home + "/Documents", home + "/Desktop", home + "/Library" + "/Containers"})
        report.skipped.push_back(folder(path, 0, 0, Lock::privacy));
    report.fullDiskAccess = false;
    report.date = now;
    report.seconds = 34.0;
    report.complete = true;

    report.advice = adviceList(report, home, 30);
    const auto containers = growthContainers(home);
    std::vector<Change> rows;
    // Starts below the root, one call per child, all adding to the same `rows`; 524288000 is 500
    // MiB.
    for (const auto& child : report.root.children) collectChanges(child, nullptr, 524288000, containers, home, rows);
    std::stable_sort(rows.begin(), rows.end(), [](const Change& a, const Change& b) { return a.bytes > b.bytes; });
    // Cut only after sorting, so the 12 rows kept are the largest across all the root's children.
    if (rows.size() > 12) rows.resize(12);
    report.recent = std::move(rows);

    report.root.name = "Macintosh HD";
    return report;
}

}  // namespace mirat::DiskUsage
