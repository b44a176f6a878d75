/*
 * Turns a walk of the disk into a finished report. The volume or folder picked decides the roots;
 * one Walker visits them in turn, gathering big files and skipped places on the side, and the
 * resulting nodes end up under one root. Advice is drawn from that root and the big files, so both
 * must be in the report first. Growth is then measured against a stored snapshot, and storing this
 * scan's own sizes comes last.
 */
#include "MiratCore/Disk/DiskScan.hpp"

#include <algorithm>
#include <limits>

#include "MiratCore/Disk/DiskAdvice.hpp"
#include "MiratCore/Disk/DiskHistory.hpp"
#include "MiratCore/Disk/Walker.hpp"

namespace mirat::DiskUsage {

namespace {

constexpr double kRecentWindow = 604800;  // 7 days
constexpr std::size_t kBigFilesKept = 60;
constexpr std::size_t kAdviceRows = 30;
constexpr std::int64_t kBigFileAdvice = 1073741824;  // 1 GiB
constexpr std::int64_t kGrowthMinimum = 524288000;   // 500 MiB
constexpr std::size_t kGrowthRows = 12;

// Caps at the limits of the type instead of wrapping. Overflow needs two operands of one sign, so
// the sign of b alone tells which limit was passed.
std::int64_t add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (!__builtin_add_overflow(a, b, &r)) return r;
    return b < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void sortBySize(std::vector<Node>& nodes) {
    std::stable_sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) { return a.bytes > b.bytes; });
}

// Unreadable folders worth telling the user about; deeper ones stay only in their parents' children.
bool keepSkipped(const Node& node, const std::string& home) {
    if (node.lock == Lock::privacy) return true;
    for (const char* place : {"/.Trash", "/Library/Mail", "/Library/Messages", "/Library/Safari", "/Library/Photos",
                              "/Library/Application Support/MobileSync"})
        if (node.path == home + place) return true;
    // A photo library is kept wherever it lies, and so is a direct child of home: home + "/Work"
    // stays, home + "/Work/old" goes.
    return endsWith(node.name, ".photoslibrary") || deletingLastPathComponent(node.path) == home;
}

}  // namespace

Report scan(const std::optional<std::string>& folder, const std::optional<Volume>& volume, const Access& access,
            std::shared_ptr<Progress> progress, double seconds, const std::string& home, const ScanSeams& seams) {
    auto now = [&] { return seams.clock ? seams.clock() : Date::now(); };
    const Date start = now();
    const std::vector<Volume> listed = volumes();

    Volume chosen;
    if (volume) {
        chosen = *volume;
    } else if (auto holding = folder ? volumeOf(*folder, listed) : std::nullopt) {
        chosen = *holding;
    } else {
        auto startup = std::find_if(listed.begin(), listed.end(), [](const Volume& v) { return v.isStartup; });
        chosen = startup != listed.end() ? *startup : Volume{"/", "Mac", 0, 0, 0, true, true, ""};
    }

    std::vector<std::string> roots;
    if (folder)
        roots = {*folder};
    else if (chosen.isStartup)
        roots = {home, "/Applications"};
    else
        roots = {chosen.path};

    // The deadline is one moment for all roots, so time spent in home is no longer there for
    // "/Applications".
    Walker walker(access, home, start + seconds, progress ? progress : std::make_shared<Progress>(),
                  (now() - kRecentWindow).secondsSince1970);
    walker.refuseOpen = seams.refuseOpen;
    walker.clock = seams.clock;
    std::vector<Node> collected;
    for (const auto& root : roots)
        if (auto node = walker.walk(root)) collected.push_back(std::move(*node));

    Report report;
    report.volume = chosen;
    if (folder) {
        // A walk that gave no node still yields a root, marked as without access, so the report
        // names the folder asked for.
        if (!collected.empty())
            report.root = std::move(collected.front());
        else
            report.root = Node{lastPathComponent(*folder), *folder, 0, 0, {}, Lock::noAccess, true, 0};
    } else if (!chosen.isStartup && collected.size() == 1) {
        report.root = std::move(collected.front());
        report.root.name = chosen.name;
    } else {
        std::int64_t counted = 0;
        for (const auto& n : collected) counted = add(counted, n.bytes);
        if (chosen.isStartup) {
            // With 500 GB in total, 200 GB free and 180 GB counted, used is 300 GB and the added
            // node takes 120 GB. It joins before the sums below, which brings the root to 300 GB.
            const std::int64_t used = std::max<std::int64_t>(0, chosen.totalBytes - chosen.freeBytes);
            if (counted < used)
                collected.push_back(Node{kUncountedName, kUncountedPath, used - counted, 0, {}, std::nullopt, false, 0});
        }
        Node root{chosen.name, chosen.path, 0, 0, {}, std::nullopt, true, 0};
        for (const auto& n : collected) {
            root.bytes = add(root.bytes, n.bytes);
            root.files = add(root.files, n.files);
            root.recentBytes = add(root.recentBytes, n.recentBytes);
        }
        root.children = std::move(collected);
        sortBySize(root.children);
        report.root = std::move(root);
    }

    report.bigFiles = walker.bigFiles;
    std::stable_sort(report.bigFiles.begin(), report.bigFiles.end(),
                     [](const BigFile& a, const BigFile& b) { return a.bytes > b.bytes; });
    // Cut after the sort, so the biggest stay; adviceList sees just these.
    if (report.bigFiles.size() > kBigFilesKept) report.bigFiles.resize(kBigFilesKept);
    for (const auto& node : walker.skipped)
        if (keepSkipped(node, home)) report.skipped.push_back(node);
    report.fullDiskAccess = access.fullDiskAccess;
    report.date = now();
    report.seconds = report.date - start;
    report.complete = !walker.stopped;
    report.accessKey = access.key();

    report.advice = adviceList(report, home, kAdviceRows);

    // Growth is judged against the user's real home, whatever home the walk was given.
    const std::string realHome = homeFolder();
    std::optional<DiskHistory::Snapshot> snapshot;
    // Has to precede the save at the end: scans at 00:10 and 23:50 share a local day, so saving
    // first would replace the earlier one, which is old enough to be the baseline. A folder scan
    // takes none and falls back to recently written bytes.
    if (!folder) snapshot = DiskHistory::baseline(chosen.path, report.accessKey, report.date);
    if (snapshot) report.recentSince = snapshot->date;
    const auto containers = growthContainers(realHome);
    std::vector<Change> rows;
    // Starts at the children, so the root itself does not become a row.
    for (const auto& child : report.root.children)
        collectChanges(child, snapshot ? &snapshot->sizes : nullptr, kGrowthMinimum, containers, realHome, rows);
    std::stable_sort(rows.begin(), rows.end(), [](const Change& a, const Change& b) { return a.bytes > b.bytes; });
    if (rows.size() > kGrowthRows) rows.resize(kGrowthRows);
    report.recent = std::move(rows);

    // Sizes from a walk that was cut short could be too small and make a later comparison show
    // growth that never happened.
    if (!folder && report.complete) DiskHistory::save(report, report.date);
    return report;
}

std::vector<Advice> adviceList(const Report& report, const std::string& home, std::size_t limit) {
    const std::set<std::string> containers{home,
                                           report.volume.path,
                                           report.root.path,
                                           "/Applications",
                                           home + "/Applications",
                                           home + "/Library",
                                           home + "/Library/Application Support"};
    std::vector<Advice> rows;
    int appRows = 0;
    treeAdvice(report.root, home, containers, rows, appRows);
    // The tree rows come first, so that a big file inside a place already listed is dropped rather
    // than listed twice.
    for (const auto& file : report.bigFiles) {
        if (file.bytes < kBigFileAdvice) continue;
        const bool inside = std::any_of(rows.begin(), rows.end(), [&](const Advice& row) {
            // The slash keeps "/a/bc" from counting as inside "/a/b".
            const std::string prefix = row.path + "/";
            return file.path.compare(0, prefix.size(), prefix) == 0;
        });
        if (inside) continue;
        Kind k = kind(file.path, home);
        if (k.safety == Safety::keep) continue;
        rows.push_back({file.path, lastPathComponent(file.path), file.bytes, std::move(k)});
    }
    // Safety ranks above size, in the order of the enum's values, so the cut to limit drops rows
    // of the later values first, however big they are.
    std::stable_sort(rows.begin(), rows.end(), [](const Advice& a, const Advice& b) {
        if (a.kind.safety != b.kind.safety) return a.kind.safety < b.kind.safety;
        return a.bytes > b.bytes;
    });
    if (rows.size() > limit) rows.resize(limit);
    return rows;
}

}  // namespace mirat::DiskUsage
