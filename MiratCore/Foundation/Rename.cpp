/*
 * Moves the application bundle from its former file name to the current one once the running
 * process has ended. A caller first asks newPath whether a move is possible; the path it returns
 * goes to run, which builds the shell arguments and starts them detached. The move itself happens
 * in the script, so the conditions may have changed by then, and the script tests the target
 * again.
 */
#include "MiratCore/Foundation/Rename.hpp"

#include <algorithm>

#include "MiratCore/Foundation/SelfUpdate.hpp"
#include "MiratCore/Foundation/ShellScript.hpp"

namespace mirat::Rename {

const std::string& newBundleName() {
    static const std::string name = SelfUpdate::Product::host().name + ".app";
    return name;
}

// Waits at most 300 rounds of 0.1 s, about 30 seconds, then goes on even if the process still
// lives. `app` stays the old path unless the move succeeds, so the last line opens whichever
// bundle exists. The link is replaced only if it pointed into the old bundle.
const std::string_view script =
    "i=0; while kill -0 \"$3\" 2>/dev/null && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
    "app=\"$1\"\n"
    "if [ ! -e \"$2\" ] && mv \"$1\" \"$2\"; then\n"
    "  app=\"$2\"\n"
    "  if [ \"$(readlink \"$4\")\" = \"$1/Contents/MacOS/velmirat\" ]; then ln -sfn \"$2/Contents/MacOS/velmirat\" \"$4\"; fi\n"
    "fi\n"
    "open \"$app\"";

std::optional<std::string> newPath(const std::string& bundlePath, const std::vector<std::string>& allowedFolders,
                                   const FileManager& fileManager) {
    std::string trimmed = bundlePath;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    std::size_t slash = trimmed.rfind('/');
    std::string last = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    if (last != oldBundleName) return std::nullopt;
    std::string folder = ShellScript::deletingLastPathComponent(bundlePath);
    if (std::find(allowedFolders.begin(), allowedFolders.end(), folder) == allowedFolders.end()) return std::nullopt;
    if (!fileManager.isWritable(folder)) return std::nullopt;
    std::string candidate = folder + "/" + newBundleName();
    if (fileManager.exists(candidate)) return std::nullopt;
    return candidate;
}

std::vector<std::string> arguments(const std::string& oldPath, const std::string& newPath, std::int32_t pid,
                                   const std::string& linkPath, bool reopen) {
    std::string text(script);
    if (!reopen) text = ShellScript::replacingAll(text, "open \"$app\"", "true");
    // "rename" fills the shell's $0, which makes oldPath $1 as the script expects.
    return {"-c", text, "rename", oldPath, newPath, std::to_string(pid), linkPath};
}

std::int32_t run(const std::string& oldPath, const std::string& newPath, std::int32_t pid, const std::string& linkPath,
         bool reopen) {
    return ShellScript::startDetached(arguments(oldPath, newPath, pid, linkPath, reopen));
}

}  // namespace mirat::Rename
