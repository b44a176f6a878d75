#include "MiratCore/Queue/GuestJobs.hpp"

#include <signal.h>

#include <cerrno>
#include <string>
#include <vector>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "Support/Files.hpp"
#include "Support/Json.hpp"

namespace mirat::GuestJobs {

namespace {

bool isLive(std::int32_t pid) {
    if (pid <= 0) return false;
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// The registry's required keys; an element without them makes the whole file unreadable.
std::vector<std::int32_t> loadPids() {
    auto bytes = support::files::readFile(MiratStore::path("guest-jobs.json"));
    if (!bytes) return {};
    try {
        auto j = support::json::parse(*bytes);
        if (!j.is_array()) return {};
        std::vector<std::int32_t> out;
        for (const auto& e : j) {
            if (!e.is_object() || !e.contains("host") || !e["host"].is_string() || !e.contains("label") ||
                !e["label"].is_string() || !e.contains("started") || !e["started"].is_number())
                return {};
            out.push_back(e.at("pid").get<std::int32_t>());
        }
        return out;
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

std::set<std::int32_t> pids() {
    std::set<std::int32_t> out;
    for (std::int32_t pid : loadPids())
        if (isLive(pid)) out.insert(pid);
    return out;
}

std::set<std::int32_t> withDescendants(const std::set<std::int32_t>& pids,
                                       const std::map<std::int32_t, std::int32_t>& parents) {
    std::set<std::int32_t> result;
    if (pids.empty()) return result;
    std::map<std::int32_t, std::vector<std::int32_t>> children;
    for (const auto& [pid, parent] : parents) children[parent].push_back(pid);
    std::vector<std::int32_t> stack(pids.begin(), pids.end());
    while (!stack.empty()) {
        std::int32_t pid = stack.back();
        stack.pop_back();
        if (!result.insert(pid).second) continue;
        if (auto it = children.find(pid); it != children.end())
            stack.insert(stack.end(), it->second.begin(), it->second.end());
    }
    return result;
}

}  // namespace mirat::GuestJobs
