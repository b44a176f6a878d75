/*
 * Prepares argument text for the shell and starts it.
 */
#include "MiratCore/Foundation/ShellScript.hpp"

#include "Support/Error.hpp"
#include "Support/Spawn.hpp"
#include "Support/Tools.hpp"

namespace mirat::ShellScript {

std::string replacingAll(std::string text, std::string_view what, std::string_view with) {
    // find() matches an empty pattern everywhere, so the loop could grow the text forever.
    if (what.empty()) return text;
    std::size_t at = 0;
    while ((at = text.find(what, at)) != std::string::npos) {
        text.replace(at, what.size(), with);
        // Steps over the inserted text: replacing "a" by "aa" would otherwise never end.
        at += with.size();
    }
    return text;
}

// "/a/b//" gives "/a"; "/" stays "/" because the loop keeps one character.
std::string deletingLastPathComponent(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    std::size_t slash = p.rfind('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

int startDetached(const std::vector<std::string>& shellArguments) {
    std::string shell = support::tools::path("sh");
    auto pid = support::spawn::startDetached(shell, shellArguments);
    if (!pid) throw support::Error("could not start " + shell);
    return *pid;
}

}  // namespace mirat::ShellScript
