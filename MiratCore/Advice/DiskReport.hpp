#pragma once
// The folders where developer tools and package managers keep large, regenerable data, measured at
// once, each with a note that tells an agent what the folder is and how it is cleaned.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Support/Json.hpp"

namespace mirat::DiskReport {

struct Entry {
    std::string path;
    std::optional<std::int64_t> bytes;  // absent when not measured in time
    std::string note;

    bool operator==(const Entry&) const = default;
};
void to_json(nlohmann::json& j, const Entry& e);
void from_json(const nlohmann::json& j, Entry& e);

// The table's folders ("~" for the home folder; "$XDG_CACHE_HOME" or "$XDG_DATA_HOME" for the base folder
// where a tool keeps the same data on Linux) with their notes, in report order.
const std::vector<std::pair<std::string, std::string>>& folders();

// Measures every existing folder of the table on its own thread, each with the whole `timeLimit`
// (seconds), and returns them largest first (an unmeasured one counts as 0). Blocks for about the
// slowest single measurement.
std::vector<Entry> scan(double timeLimit);

}  // namespace mirat::DiskReport
