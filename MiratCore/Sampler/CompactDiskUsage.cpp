/*
 * Turns a finished disk report into one JSON view and asks the disk history how free space has
 * changed. The folder tree is built by usageNodeIn, which calls itself with a threshold fixed once
 * from the root, so all levels are pruned by the same size. Files, changes and tree nodes get
 * their safety level from DiskUsage::kind, while advice rows bring their own. The home folder is
 * part of that classification.
 */
#include "MiratCore/Sampler/CompactDiskUsage.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "MiratCore/Disk/DiskAdvice.hpp"
#include "MiratCore/Disk/DiskHistory.hpp"
#include "Support/Paths.hpp"

namespace mirat::Compact {

namespace {

constexpr std::int64_t kSmallTree = 20971520000;
constexpr std::int64_t kSmallThreshold = 104857600;  // 100 MiB
constexpr std::size_t kLargestFiles = 25;
constexpr double kFreeChangeDays = 7;

// Goes through the JSON conversion of the enum, so the words in the rows and the keys of the
// totals come from the same place. The conversion has to yield a string, or get throws.
std::string safetyText(DiskUsage::Safety safety) { return View(safety).get<std::string>(); }

// Stays at the 64-bit limit instead of wrapping: a stored report is outside input.
std::int64_t addClamped(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    // A sum can overflow only when both numbers have the same sign, so the sign of b alone tells
    // which limit was passed.
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return sum;
}

// `level` is the distance from the root and grows by one per call. `home` is handed down so that
// it is not looked up again for every node.
View usageNodeIn(const DiskUsage::Node& node, std::int64_t level, std::int64_t threshold, std::int64_t depth,
                 const std::string& home) {
    DiskUsage::Kind kind = DiskUsage::kind(node.path, home);
    View view = View::object();
    view["path"] = node.path;
    view["size_gb"] = gb(node.bytes);
    view["safety"] = safetyText(kind.safety);
    view["what"] = kind.what;
    // A locked folder could not be measured, so the size written above is replaced by null rather
    // than shown as a small figure.
    if (node.lock) {
        view["not_counted"] = *node.lock == DiskUsage::Lock::privacy ? "macOS asks the owner first"
                                                                      : "needs Full Disk Access";
        view["size_gb"] = nullptr;
    }
    // With a depth of 0 only the node itself is written; with 1 its direct children are added.
    if (level < depth) {
        View children = View::array();
        // Directly under the root a locked folder is listed whatever its size, because its byte
        // count says nothing about what it holds. Deeper down only the size decides.
        for (const auto& child : node.children)
            if (child.bytes >= threshold || (level == 0 && child.lock))
                children.push_back(usageNodeIn(child, level + 1, threshold, depth, home));
        // A folder whose children were all pruned has no "children" key instead of an empty list.
        if (!children.empty()) view["children"] = std::move(children);
    }
    return view;
}

}  // namespace

std::int64_t usageThreshold(const DiskUsage::Node& root) {
    // The two rules meet without a jump: 20,971,520,000 / 200 is 104,857,600, exactly the fixed
    // threshold. A root of 40,000,000,000 bytes gives 200,000,000.
    return root.bytes < kSmallTree ? kSmallThreshold : root.bytes / 200;
}

View diskUsage(const DiskUsage::Report& report, std::int64_t depth) {
    return diskUsage(report, depth, support::Date::now());
}

View diskUsage(const DiskUsage::Report& report, std::int64_t depth, support::Date now) {
    const std::string home = support::paths::homeFolder();
    View view = View::object();
    // The history gives a pair, the change in bytes and the date it is counted from; without one
    // both keys are left out.
    if (auto c = DiskHistory::freeChange(report.volume.path, report.volume.freeBytes, now, kFreeChangeDays)) {
        view["free_change_gb"] = gb(c->first);
        view["free_change_since"] = dateText(c->second);
    }

    View grew = View::array();
    for (const auto& c : report.recent) grew.push_back(change(c));
    view["grew_recently"] = std::move(grew);
    // Tells the reader how to take the list above: as growth between two scans, or only as
    // recently touched files when there was no earlier scan.
    view["grew_recently_basis"] =
        report.recentSince ? "grown since the scan of " + dateText(*report.recentSince)
                           : std::string("files created or changed in the last 7 days (no earlier scan to compare with yet)");

    const auto& v = report.volume;
    View volume = View::object();
    volume["name"] = v.name;
    volume["path"] = v.path;
    volume["startup"] = v.isStartup;
    volume["external"] = !v.isInternal;
    volume["total_gb"] = gb(v.totalBytes);
    volume["used_gb"] = gb(v.usedBytes());
    volume["free_gb"] = gb(v.freeBytes);
    volume["purgeable_gb"] = gb(v.purgeableBytes);
    volume["format"] = v.format;
    view["volume"] = std::move(volume);

    view["scanned"] = usageNodeIn(report.root, 0, usageThreshold(report.root), depth, home);

    View files = View::array();
    // Takes the first files in the report's own order; nothing is sorted here.
    for (std::size_t i = 0; i < report.bigFiles.size() && i < kLargestFiles; ++i) files.push_back(bigFile(report.bigFiles[i]));
    view["largest_files"] = std::move(files);

    View rows = View::array();
    // Indexed by the numeric value of Safety, so the levels must stay within 0 to 2. A new level
    // needs a larger array and a place in the loop that writes the sums.
    std::array<std::int64_t, 3> totals{};
    for (const auto& a : report.advice) {
        View row = View::object();
        row["path"] = a.path;
        row["size_gb"] = gb(a.bytes);
        row["safety"] = safetyText(a.kind.safety);
        row["what"] = a.kind.what;
        row["how"] = a.kind.how;
        rows.push_back(std::move(row));
        // Each row adds its full size without a check whether one path lies inside another, hence
        // the name of the key that holds the sums.
        auto& total = totals[static_cast<std::size_t>(a.kind.safety)];
        total = addClamped(total, a.bytes);
    }
    view["advice"] = std::move(rows);
    View sums = View::object();
    // All three keys are written, with 0 for a level that has no rows.
    for (auto safety : {DiskUsage::Safety::safe, DiskUsage::Safety::review, DiskUsage::Safety::keep})
        sums[safetyText(safety) + "_gb"] = gb(totals[static_cast<std::size_t>(safety)]);
    view["advice_totals_may_overlap"] = std::move(sums);

    View skipped = View::array();
    for (const auto& node : report.skipped) skipped.push_back(node.path);
    view["not_counted"] = std::move(skipped);
    view["full_disk_access"] = report.fullDiskAccess;
    view["complete"] = report.complete;
    // The only figure here that may be missing: a duration that is not finite leaves the key out.
    putTruncated(view, "seconds", report.seconds);
    view["scanned_at"] = dateText(report.date);
    View legend = View::object();
    legend["safe"] = "regenerates or is junk: can simply be removed (Clean up, Trash, build folders)";
    legend["review"] = "the owner's files, apps and backups: only the owner decides";
    legend["keep"] = "system, app data, libraries, cloud and backups: never delete by hand; use the way given in how";
    view["safety_legend"] = std::move(legend);
    return view;
}

View usageNode(const DiskUsage::Node& node, std::int64_t level, std::int64_t threshold, std::int64_t depth) {
    return usageNodeIn(node, level, threshold, depth, support::paths::homeFolder());
}

View bigFile(const DiskUsage::BigFile& file) {
    DiskUsage::Kind kind = DiskUsage::kind(file.path, support::paths::homeFolder());
    View view = View::object();
    view["path"] = file.path;
    view["size_gb"] = gb(file.bytes);
    view["safety"] = safetyText(kind.safety);
    view["what"] = kind.what;
    view["modified"] = file.modified ? View(dateText(*file.modified)) : View(nullptr);
    return view;
}

View change(const DiskUsage::Change& c) {
    DiskUsage::Kind kind = DiskUsage::kind(c.path, support::paths::homeFolder());
    View view = View::object();
    view["path"] = c.path;
    view["size_gb"] = gb(c.bytes);
    view["safety"] = safetyText(kind.safety);
    view["what"] = kind.what;
    view["how"] = kind.how;
    return view;
}

}  // namespace mirat::Compact
