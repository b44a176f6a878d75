// The hand-over of a prepared application to a script that outlives the running one.
#include <string>

#include "MiratCore/Foundation/SelfUpdate.hpp"
#include "MiratCore/Foundation/ShellScript.hpp"

namespace mirat::SelfUpdate {

// $1 installed application, $2 prepared application, $3 pid to wait for, $4 "old.app" in the work folder.
const std::string_view swapScript =
    "i=0; while kill -0 \"$3\" 2>/dev/null && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
    "rm -rf \"$4\"\n"
    "if mv \"$1\" \"$4\"; then\n"
    "  if mv \"$2\" \"$1\"; then rm -rf \"$4\"; else mv \"$4\" \"$1\"; fi\n"
    "fi\n"
    "open \"$1\"";

std::vector<std::string> installArguments(const std::string& installedPath, const std::string& preparedPath,
                                          std::int32_t pid, bool reopen, const Product& product) {
    std::string script(swapScript);
    if (!reopen) script = ShellScript::replacingAll(script, "open \"$1\"", "true");
    return {"-c", script, "swap", installedPath, preparedPath, std::to_string(pid), workFolder(product) + "/old.app"};
}

std::int32_t install(const std::string& installedPath, const std::string& preparedPath, std::int32_t pid, bool reopen,
             const Product& product, const FileManager& fileManager) {
    std::string folder = ShellScript::deletingLastPathComponent(installedPath);
    if (!fileManager.isWritable(folder)) throw Failure(folder + " is not writable");
    // The prepared copy waited in the work folder since it was checked: no one else may have changed it.
    checkWorkFolder(product);
    return ShellScript::startDetached(installArguments(installedPath, preparedPath, pid, reopen, product));
}

}  // namespace mirat::SelfUpdate
