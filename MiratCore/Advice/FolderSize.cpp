#include "MiratCore/Advice/FolderSize.hpp"

#include <charconv>
#include <vector>

#include "MiratCore/Advice/TimeLimit.hpp"
#include "Support/Spawn.hpp"
#include "Support/Tools.hpp"

namespace mirat {

namespace FolderSize {

std::optional<std::int64_t> parseOutput(std::string_view text) {
    std::size_t start = text.find_first_not_of('\t');
    if (start == std::string_view::npos) return std::nullopt;
    std::size_t end = text.find('\t', start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A decimal integer with an optional sign, nothing else around it.
    bool plus = !piece.empty() && piece.front() == '+';
    if (plus) piece.remove_prefix(1);
    if (piece.empty() || (plus && piece.front() == '-')) return std::nullopt;
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc() || ptr != piece.data() + piece.size()) return std::nullopt;
    return value;
}

}  // namespace FolderSize

std::optional<std::int64_t> folderKilobytes(const std::string& path, double timeLimit) {
    std::vector<std::string> args{"-sk"};
    // A path that looks like an option would be read as one.
    if (!path.empty() && path.front() == '-') args.emplace_back("--");
    args.push_back(path);
    support::spawn::Options options;
    // A du stuck in the kernel on a dead mount must not hold its caller past the limit.
    options.boundedReap = true;
    auto result = support::spawn::run(support::tools::path("du"), args, TimeLimit::fromSeconds(timeLimit), options);
    if (!result.started || result.timedOut) return std::nullopt;
    return FolderSize::parseOutput(result.stdoutText);
}

}  // namespace mirat
