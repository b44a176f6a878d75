#pragma once
// Zombie processes of the whole machine, and the parents that hold most of them. Read every sample, so
// one cheap pass over the process list (ProcessInfo::listStates), never a read per process.
#include <cstdint>
#include <string>
#include <vector>

#include "Support/Json.hpp"
#include "platform/ProcessInfo.hpp"

namespace mirat {

struct ZombieReport {
    struct Parent {
        std::int32_t pid = 0;
        // The parent's short kernel name, made valid UTF-8; "?" when the parent is not listed.
        std::string name;
        std::int64_t count = 0;

        bool operator==(const Parent&) const = default;
    };

    std::int64_t count = 0;
    std::vector<Parent> parents;  // at most 3, most zombies first

    // Through ReadingSources::processInfo(); a list that cannot be read gives count 0 and no parents.
    static ZombieReport scan();
    // The report over a list of process states: the zombies and, for their names, their parents.
    static ZombieReport of(const std::vector<platform::ProcessBasics>& list);

    bool operator==(const ZombieReport&) const = default;
};

void to_json(nlohmann::json& j, const ZombieReport::Parent& p);
void from_json(const nlohmann::json& j, ZombieReport::Parent& p);
void to_json(nlohmann::json& j, const ZombieReport& r);
void from_json(const nlohmann::json& j, ZombieReport& r);

}  // namespace mirat
