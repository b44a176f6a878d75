// Any content of an agent tool's settings file: adding our hooks either leaves the file byte for byte
// with no backup, or writes an object with exactly one group of ours per hook row, a backup of the old
// bytes, and text that a second identical edit reproduces.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "MiratCore/Updates/Integration.hpp"
#include "Support/Files.hpp"

namespace I = mirat::Integration;

namespace {

const std::string& homeFolder() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/velko-fuzz-home-XXXXXX";
        std::string made = ::mkdtemp(tmpl);
        ::setenv("HOME", made.c_str(), 1);
        // libFuzzer ends a timed run through exit(): leave no folder behind.
        static char kept[sizeof tmpl];
        std::memcpy(kept, tmpl, sizeof tmpl);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(kept, ec);
        });
        return made;
    }();
    return dir;
}

void addHooks(I::Json& object) {
    auto it = object.find("hooks");
    I::Json hooks = it != object.end() && it->is_object() ? *it : I::Json::object();
    object["hooks"] = I::mergeHooks(hooks, I::hookCommand());
}

std::size_t ourGroups(const I::Json& hooks, const char* event) {
    std::size_t n = 0;
    for (const auto& g : hooks.at(event))
        if (I::isOurGroup(g)) ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    homeFolder();
    const std::string settings = I::claudeSettingsPath();
    const std::string backup = settings + std::string(I::backupSuffix);
    const std::string input(reinterpret_cast<const char*>(data), size);
    support::files::writeAtomically(settings, input);
    ::unlink(backup.c_str());

    auto first = I::editJSON(settings, addHooks);
    if (!first.ok) {
        if (support::files::readFile(settings) != input || support::files::exists(backup)) std::abort();
        return 0;
    }
    if (support::files::readFile(backup) != input) std::abort();
    auto written = support::files::readFile(settings);
    if (!written || written->empty() || written->back() != '\n') std::abort();
    auto object = I::Json::parse(*written);
    const auto& hooks = object.at("hooks");
    if (ourGroups(hooks, "SessionStart") != 1 || ourGroups(hooks, "UserPromptSubmit") != 1 ||
        ourGroups(hooks, "PreToolUse") != 2)
        std::abort();

    auto second = I::editJSON(settings, addHooks);
    if (!second.ok || support::files::readFile(settings) != written) std::abort();
    return 0;
}
