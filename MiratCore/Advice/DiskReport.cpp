#include "MiratCore/Advice/DiskReport.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "MiratCore/Advice/FolderSize.hpp"
#include "Support/Paths.hpp"

namespace mirat::DiskReport {

void to_json(nlohmann::json& j, const Entry& e) {
    j = nlohmann::json::object();
    j["path"] = e.path;
    support::json::putOptional(j, "bytes", e.bytes);
    j["note"] = e.note;
}

void from_json(const nlohmann::json& j, Entry& e) {
    support::json::required(j, "path", e.path);
    support::json::optional(j, "bytes", e.bytes);
    support::json::required(j, "note", e.note);
}

const std::vector<std::pair<std::string, std::string>>& folders() {
    static const std::vector<std::pair<std::string, std::string>> table{
        {"~/Library/Developer/Xcode/DerivedData", "Xcode build products; rebuilt on next build"},
        {"~/Library/Developer/CoreSimulator/Devices",
         "simulator devices; `xcrun simctl delete unavailable` removes stale ones"},
        {"~/Library/Developer/CoreSimulator/Caches", "simulator caches; regenerated"},
        {"~/Library/Developer/Xcode/iOS DeviceSupport", "device symbols; re-downloaded when a device connects"},
        {"~/Library/Developer/Xcode/watchOS DeviceSupport", "device symbols; re-downloaded when a device connects"},
        {"~/Library/Developer/Xcode/Archives", "app archives; keep the ones of released builds"},
        {"~/Library/Caches", "app caches; mostly regenerated"},
        {"~/Library/Caches/Homebrew", "Homebrew downloads; `brew cleanup`"},
        {"$XDG_CACHE_HOME/Homebrew", "Homebrew downloads; `brew cleanup`"},
        {"~/Library/pnpm/store", "pnpm store; `pnpm store prune`"},
        {"$XDG_DATA_HOME/pnpm/store", "pnpm store; `pnpm store prune`"},
        {"~/.npm/_cacache", "npm cache; `npm cache clean --force`"},
        {"~/Library/Caches/pip", "pip cache; `pip cache purge`"},
        {"$XDG_CACHE_HOME/pip", "pip cache; `pip cache purge`"},
        {"~/.cache/huggingface", "downloaded models; re-downloaded on use"},
        {"~/.ollama/models", "Ollama models; `ollama rm <model>`"},
        // The user's Trash where the desktop keeps it on Linux.
        {"$XDG_DATA_HOME/Trash", "Trash; emptying it is the owner's decision"},
    };
    return table;
}

namespace {

std::string expandHome(std::string path, const std::string& home) {
    // A row of where Linux keeps a tool's data names its base folder instead of the home folder.
    if (path.starts_with("$XDG_")) return support::paths::expandBaseFolder(path);
    std::string out;
    for (char c : path) {
        if (c == '~') {
            out += home;
        } else {
            out += c;
        }
    }
    return out;
}

// A file-existence check that follows symbolic links, as a folder moved elsewhere and linked back
// is still the folder.
bool exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

}  // namespace

std::vector<Entry> scan(double timeLimit) {
    const std::string home = support::paths::homeFolder();
    std::vector<Entry> entries;
    for (const auto& [path, note] : folders()) {
        std::string full = expandHome(path, home);
        // A base folder set to a macOS place must not measure that folder twice.
        const bool seen = std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.path == full; });
        if (!seen && exists(full)) entries.push_back(Entry{full, std::nullopt, note});
    }

    std::mutex lock;
    auto measure = [&](std::size_t i, const std::string& path) {
        auto kilobytes = folderKilobytes(path, timeLimit);
        std::lock_guard guard(lock);
        // A size that would not fit in bytes is no size at all.
        if (kilobytes && *kilobytes >= 0 && *kilobytes <= std::numeric_limits<std::int64_t>::max() / 1024) {
            entries[i].bytes = *kilobytes * 1024;
        } else {
            entries[i].note += " (size not measured in time)";
        }
    };
    std::vector<std::thread> workers;
    workers.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        try {
            workers.emplace_back(measure, i, entries[i].path);
        } catch (const std::system_error&) {
            measure(i, entries[i].path);  // no thread to be had: measure here instead
        }
    }
    for (auto& worker : workers) worker.join();

    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.bytes.value_or(0) > b.bytes.value_or(0); });
    return entries;
}

}  // namespace mirat::DiskReport
