#include "Velko_Dock/App/Entry.hpp"

#include <algorithm>

namespace velko::entry {

namespace {
std::optional<std::string> valueAfter(const std::vector<std::string>& arguments, const char* option) {
    auto it = std::find(arguments.begin(), arguments.end(), option);
    if (it == arguments.end() || std::next(it) == arguments.end()) return std::nullopt;
    return *std::next(it);
}
}  // namespace

std::optional<std::string> renderFolder(const std::vector<std::string>& arguments) {
    return valueAfter(arguments, "--render");
}

std::optional<std::string> sceneFile(const std::vector<std::string>& arguments) {
    return valueAfter(arguments, "--scene");
}

std::string installedPath(const std::string& executable) {
    const std::string marker = ".app/Contents/MacOS/";
    const auto at = executable.rfind(marker);
    return at == std::string::npos ? executable : executable.substr(0, at + 4);
}

}  // namespace velko::entry
