// Any list of candidate paths: the first line is the project folder, every further line a path,
// optionally followed by a tab and the target of a link at that path (the first target given for a
// path text counts, so equal paths are sorted alike). Every path lands on exactly
// one list in input order, the link question is asked only of safe, non-secret paths, in order and
// once each, and no kept path is unsafe or secret.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "MiratCore/Queue/SecretPaths.hpp"
#include "MiratCore/Queue/Snapshot.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    for (std::size_t at = 0; at <= input.size();) {
        std::size_t end = input.find('\n', at);
        if (end == std::string::npos) end = input.size();
        lines.push_back(input.substr(at, end - at));
        at = end + 1;
    }
    const std::string root = lines.front();
    std::vector<std::string> paths;
    std::map<std::string, std::optional<std::string>> targets;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::size_t tab = lines[i].find('\t');
        paths.push_back(lines[i].substr(0, tab));
        targets.emplace(paths.back(), tab == std::string::npos ? std::nullopt : std::optional(lines[i].substr(tab + 1)));
    }

    std::size_t nextAsked = 0;  // the link question walks the input in order
    auto selection = mirat::Snapshot::select(root, paths, [&](const std::string& path) -> std::optional<std::string> {
        while (nextAsked < paths.size() && paths[nextAsked] != path) ++nextAsked;
        if (nextAsked == paths.size()) std::abort();
        if (!mirat::Snapshot::isSafePath(path) || mirat::SecretPaths::isSecret(path)) std::abort();
        ++nextAsked;
        return targets.at(path);
    });

    std::size_t k = 0, s = 0;
    for (const auto& path : paths) {
        if (k < selection.kept.size() && selection.kept[k] == path) {
            if (!mirat::Snapshot::isSafePath(path) || mirat::SecretPaths::isSecret(path)) std::abort();
            ++k;
        } else if (s < selection.skipped.size() && selection.skipped[s] == path) {
            ++s;
        } else {
            std::abort();
        }
    }
    if (k != selection.kept.size() || s != selection.skipped.size()) std::abort();
    return 0;
}
