/*
 * Answers device queries from maps and lends out at most one SCSI handle per path at a time.
 * Lookups start from the path stored inside the entry's JSON, so an entry without one gives an
 * empty result. Opening a handle marks its path busy, and destroying the handle frees it. The
 * registry and its handles share one non-recursive mutex.
 */
#include "sim/DrivesSim.hpp"

#include <algorithm>

namespace platform {

namespace {

// Checks the kind at each step, because get<std::string>() throws on a number or null.
std::optional<std::string> pathOf(const nlohmann::json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto it = entry.find(IoRegistry::pathKey);
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

// Keeps a reference to the registry, which must therefore outlive the handle.
class SimScsiTaskDevice : public ScsiTaskDevice {
public:
    SimScsiTaskDevice(SimDriveRegistry& owner, std::string path) : owner_(owner), path_(std::move(path)) {}
    // Locks the registry's mutex, so destroying a handle while holding that mutex would deadlock.
    ~SimScsiTaskDevice() override {
        std::lock_guard lock(owner_.drivesMutex_);
        owner_.busy.erase(path_);
    }

    Result execute(const std::array<std::uint8_t, 6>& command, std::vector<std::uint8_t>& buffer,
                   unsigned timeoutMs) override {
        (void)timeoutMs;
        std::lock_guard lock(owner_.drivesMutex_);
        // Recorded before the opcode is checked, so commands that get no page still show up in
        // commands().
        owner_.commands_.emplace_back(path_, command);
        Result r;
        if (command[0] != 0x1C) return r;
        auto device = owner_.scsiPages.find(path_);
        if (device == owner_.scsiPages.end()) return r;
        auto page = device->second.find(command[2]);
        if (page == device->second.end()) return r;
        r.code = page->second.code;
        r.status = page->second.status;
        // The buffer is never resized: a 4-byte buffer and a 16-byte page give realized = 4. Bytes
        // are copied even when the page's code or status is non-zero.
        const std::size_t n = std::min(buffer.size(), page->second.bytes.size());
        std::copy_n(page->second.bytes.begin(), n, buffer.begin());
        r.realized = n;
        return r;
    }

private:
    SimDriveRegistry& owner_;
    std::string path_;
};

nlohmann::json& SimDriveRegistry::add(const std::string& path, const std::string& parentPath, nlohmann::json properties) {
    std::lock_guard lock(drivesMutex_);
    // Replaces any path already in the properties, so that pathOf() leads back to this entry.
    properties[pathKey] = path;
    if (!parentPath.empty()) parentOf[path] = parentPath;
    // Adding a known path again replaces its properties but keeps its place among its siblings.
    if (std::find(order.begin(), order.end(), path) == order.end()) order.push_back(path);
    return entries[path] = std::move(properties);
}

std::vector<std::pair<std::string, std::array<std::uint8_t, 6>>> SimDriveRegistry::commands() const {
    std::lock_guard lock(drivesMutex_);
    return commands_;
}

int SimDriveRegistry::opens() const {
    std::lock_guard lock(drivesMutex_);
    return opens_;
}

std::optional<nlohmann::json> SimDriveRegistry::parent(const nlohmann::json& entry) {
    std::lock_guard lock(drivesMutex_);
    auto path = pathOf(entry);
    if (!path) return std::nullopt;
    auto up = parentOf.find(*path);
    if (up == parentOf.end()) return std::nullopt;
    auto e = entries.find(up->second);
    if (e == entries.end()) return std::nullopt;
    return e->second;
}

std::optional<std::vector<nlohmann::json>> SimDriveRegistry::children(const nlohmann::json& entry) {
    std::lock_guard lock(drivesMutex_);
    auto path = pathOf(entry);
    // An unknown entry gives nullopt, while a known one without children gives an empty list.
    if (!path || !entries.count(*path)) return std::nullopt;
    std::vector<nlohmann::json> out;
    for (const auto& p : order) {
        auto up = parentOf.find(p);
        if (up != parentOf.end() && up->second == *path && entries.count(p)) out.push_back(entries[p]);
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> SimDriveRegistry::nvmeSmartLog(const nlohmann::json& entry) {
    std::lock_guard lock(drivesMutex_);
    auto path = pathOf(entry);
    if (!path) return std::nullopt;
    auto it = nvmeLogs.find(*path);
    if (it == nvmeLogs.end()) return std::nullopt;
    return it->second;
}

std::unique_ptr<ScsiTaskDevice> SimDriveRegistry::openScsiTaskDevice(const nlohmann::json& entry) {
    std::lock_guard lock(drivesMutex_);
    auto path = pathOf(entry);
    // A path needs a key in scsiPages to be openable, though its page map may be empty.
    if (!path || busy.count(*path) || !scsiPages.count(*path)) return nullptr;
    ++opens_;
    busy.insert(*path);
    return std::make_unique<SimScsiTaskDevice>(*this, *path);
}

}  // namespace platform
