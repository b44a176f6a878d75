/*
 * Maps records of cleanup, uninstalling, the action log and relocation to JSON objects, one
 * function per kind of record. Apart from relocations, the functions only read the record they are
 * given. relocations gathers its own data and builds its lists with relocationCandidate and
 * relocationDisk. An optional value becomes null in some keys and a missing key in others, so a
 * reader has to allow for both.
 */
#include "MiratCore/Sampler/CompactRecords.hpp"

#include <filesystem>
#include <set>
#include <string>

#include "Support/Paths.hpp"

namespace mirat::Compact {

namespace {

// Limits the listed paths, not the count: an item with 7 paths reports 7, lists 5 and ends with "…
// 2 more".
constexpr std::size_t kListedPaths = 5;
constexpr double kMeasureSeconds = 60;

}  // namespace

View cleanupItem(const Cleanup::Item& item) {
    View view = View::object();
    view["id"] = item.id;
    view["title"] = item.title;
    view["removal"] = Cleanup::removalName(item.removal);
    view["after"] = item.after;
    view["recommended"] = item.recommended;
    view["paths"] = static_cast<std::int64_t>(item.paths.size());
    // Null means not measured, which differs from an item measured at 0 bytes.
    view["size_gb"] = item.bytes ? gb(*item.bytes) : View(nullptr);
    View list = View::array();
    for (std::size_t i = 0; i < item.paths.size() && i < kListedPaths; ++i) list.push_back(item.paths[i]);
    if (item.paths.size() > kListedPaths)
        list.push_back("\u2026 " + std::to_string(item.paths.size() - kListedPaths) + " more");
    view["path_list"] = std::move(list);
    if (item.skipped) view["skipped"] = *item.skipped;
    // The password key appears only for admin removals, so its absence means that no password is
    // announced. The command is passed on as text and not run here.
    if (item.removal == Cleanup::Removal::admin) {
        view["needs_owner_password"] = true;
        if (item.command) view["terminal_command_for_owner"] = *item.command;
    }
    return view;
}

View uninstallApp(const Uninstall::App& app) {
    View view = View::object();
    view["name"] = app.name;
    view["path"] = app.path;
    view["running"] = app.running;
    view["size_gb"] = app.bytes ? gb(*app.bytes) : View(nullptr);
    // Identifier and version are left out when unknown, while size and last use stay as null.
    if (app.bundleID) view["bundle_id"] = *app.bundleID;
    if (app.version) view["version"] = *app.version;
    view["last_used"] = app.lastUsed ? View(dateText(*app.lastUsed)) : View(nullptr);
    return view;
}

View leftover(const Uninstall::Leftover& leftover) {
    View view = View::object();
    view["path"] = leftover.path;
    view["folder"] = leftover.folder;
    // A leftover found by name alone is a weaker match, so it is not ticked in advance.
    view["preselected"] = !leftover.byName;
    // This key holds either a number or a text, so a reader must check the type before calculating
    // with it.
    view["size_mb"] = leftover.bytes ? decimal(static_cast<double>(*leftover.bytes) / 1048576.0)
                                     : View("sandbox data, not measured");
    return view;
}

View action(const MiratStore::Action& action) {
    View view = View::object();
    view["time"] = dateText(action.date);
    view["actor"] = action.actor;
    view["kind"] = action.kind;
    view["pid"] = action.pid;
    view["name"] = action.name;
    view["detail"] = action.detail;
    return view;
}

// Checks the destinations first, then collects candidates, disks and moved records. The disk check
// is thus as old as the records, not as the candidates listed after it.
View relocations() {
    // One reading serves both the disk check and the list, so a record cannot be listed as connected
    // merely because it arrived between two readings.
    const std::vector<Relocation::Record> records = Relocation::loadRecords();
    std::set<std::string> missing;
    for (const auto& r : records) {
        std::error_code error;
        // The overload with an error code does not throw; a destination that cannot be examined
        // counts as missing too.
        if (!std::filesystem::exists(r.destination, error)) missing.insert(r.id);
    }
    View view = View::object();
    View items = View::array();
    for (const auto& c : Relocation::candidates(support::paths::homeFolder(), kMeasureSeconds))
        items.push_back(relocationCandidate(c));
    view["items"] = std::move(items);
    View disks = View::array();
    for (const auto& d : Relocation::disks()) disks.push_back(relocationDisk(d));
    view["disks"] = std::move(disks);
    View moved = View::array();
    for (const auto& r : records) {
        View row = View::object();
        row["id"] = r.id;
        row["title"] = r.title;
        row["path"] = r.source;
        row["disk"] = r.volumeName;
        row["gb"] = gb(r.bytes);
        // Stands for the destination path being found, not for a look at the list of disks above.
        row["disk_connected"] = missing.count(r.id) == 0;
        row["temporary_folder_on_mac"] = r.fallback;
        moved.push_back(std::move(row));
    }
    view["moved"] = std::move(moved);
    view["note"] =
        "Nothing was moved. Show this to the owner, then ask with suggest_move; the owner picks the disk and "
        "confirms in Velko Quenda.";
    return view;
}

View relocationCandidate(const Relocation::Candidate& candidate) {
    View view = View::object();
    view["id"] = candidate.id;
    view["title"] = candidate.title;
    view["path"] = candidate.path;
    // Tells what happens while the disk is away: a cache that regrows starts again from an empty
    // folder, other data cannot be reached until the disk is back.
    view["without_disk"] = candidate.regrows ? "an empty folder on the Mac: the cache builds again"
                                             : "unavailable until the disk is connected";
    // Unlike cleanupItem, an unknown size leaves the key out here.
    if (candidate.bytes) view["gb"] = gb(*candidate.bytes);
    if (candidate.blocked) view["blocked"] = *candidate.blocked;
    return view;
}

View relocationDisk(const Relocation::Disk& disk) {
    View view = View::object();
    view["name"] = disk.name;
    view["path"] = disk.path;
    view["free_gb"] = gb(disk.freeBytes);
    view["format"] = disk.format;
    view["encrypted"] = disk.encrypted;
    // The key is present only when there is a problem, so a disk without it has none reported.
    if (disk.problem) view["cannot_use"] = *disk.problem;
    return view;
}

}  // namespace mirat::Compact
