// Steps of the suite for tests that run them as an ordinary user (through setpriv), where a folder the
// user may not change is refused as it is for users: "prepare" prepares an update of Velko Dock from a
// release whose address does not parse, so it stops right after the work folder is made, and prints
// the failure; "uninstall BUNDLE APPS" uninstalls the bundle for good and prints what was removed,
// deleted and refused, a line each.
#include <cstdio>
#include <string>

#include "MiratCore/Cleanup/UninstallRun.hpp"
#include "MiratCore/Foundation/SelfUpdate.hpp"
#include "Support/Paths.hpp"
#include "linux/CodeSignatureLinux.hpp"

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "prepare" && argc == 2) {
        const mirat::SelfUpdate::Product product{"Velko Dock", "com.ombel.VelkoDock", "https://h/v.json", std::nullopt};
        const mirat::SelfUpdate::Release release{"2.0", "20", "no url at all", std::string(64, '0')};
        try {
            mirat::SelfUpdate::prepare(release, product, {}, platform::LinuxCodeSignature());
            std::printf("ready\n");
        } catch (const std::exception& e) {
            std::printf("%s\n", e.what());
        }
        return 0;
    }
    if (command == "uninstall" && argc == 4) {
        const auto result = mirat::Uninstall::uninstall(argv[2], {}, "test", "", true, support::paths::homeFolder(), {argv[3]}, false);
        for (const auto& [label, paths] : {std::pair{"trashed", result.trashed}, {"deleted", result.deleted}, {"error", result.errors}})
            for (const auto& path : paths) std::printf("%s %s\n", label, path.c_str());
        return 0;
    }
    std::fprintf(stderr, "usage: prepare | uninstall BUNDLE APPS\n");
    return 2;
}
