// A program of the suite that moves, puts back or re-links folders, for tests that stop one at a
// chosen system call or run two at once: "move SOURCE DISK" moves SOURCE to the disk mounted at DISK and prints
// the destination, "putback SOURCE" puts the recorded folder back, "repair SOURCE" finishes what a killed one left, "relink" runs a re-link pass. A failure
// prints its message and ends with status 1. With VELKO_WITHOUT_EXCHANGE set, its file systems cannot
// swap two names; VELKO_TEST_LSOF and VELKO_TEST_CP name the lsof and cp to run; with
// VELKO_KILL_BEFORE_SWITCH set, a move kills itself once its copy was compared; VELKO_LATE_WRITES is a
// shell script that another program runs on SOURCE once the copy was caught up, just before the switch
// (the writes of a program that uses the folder meanwhile), and VELKO_AFTER_SWITCH one it runs right
// after the switch; VELKO_WHILE_MISSING one it runs on SOURCE each time a name is missing for a moment
// where names cannot be swapped (as a program that makes its folder again would).
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "MiratCore/Disk/Relocation.hpp"
#include "Support/FolderEnd.hpp"
#include "Support/FolderSteps.hpp"
#include "Support/Spawn.hpp"
#include "Support/Tools.hpp"

namespace Relocation = mirat::Relocation;

int main(int argc, char** argv) {
    // Its kill points are what the tests look at: the wait for a quiet folder before a removal only adds time.
    support::folders::setQuietForTesting(0);
    if (std::getenv("VELKO_WITHOUT_EXCHANGE")) support::folders::setWithoutExchangeForTesting([] {});
    if (const char* lsof = std::getenv("VELKO_TEST_LSOF")) support::tools::setPath("lsof", lsof);
    if (const char* cp = std::getenv("VELKO_TEST_CP")) support::tools::setPath("cp", cp);
    if (std::getenv("VELKO_KILL_BEFORE_SWITCH")) Relocation::detail::setBeforeSwitchForTesting([] { ::raise(SIGKILL); });
    const std::string command = argc > 1 ? argv[1] : "";
    auto shell = [&](const char* variable) -> std::function<void()> {
        const char* script = std::getenv(variable);
        if (!script || argc <= 2) return nullptr;
        return [script = std::string(script), source = std::string(argv[2])] {
            support::spawn::run("/bin/sh", {"-ec", script, "sh", source}, std::chrono::seconds(60));
        };
    };
    if (auto late = shell("VELKO_LATE_WRITES")) Relocation::detail::setBeforeSwitchForTesting(late);
    if (auto after = shell("VELKO_AFTER_SWITCH")) Relocation::detail::setAfterSwitchForTesting(after);
    if (auto missing = shell("VELKO_WHILE_MISSING")) support::folders::setWithoutExchangeForTesting(missing);
    try {
        if (command == "move" && argc == 4) {
            const Relocation::Disk disk{argv[3], "Backup", 1LL << 50, 1LL << 50, "ext4", false, std::nullopt};
            const auto record = Relocation::move("test", "test folder", argv[2], disk, std::nullopt, true, "test", "/");
            std::printf("%s\n", record.destination.c_str());
        } else if (command == "putback" && argc == 3) {
            for (const auto& record : Relocation::loadRecords())
                if (record.source == argv[2]) {
                    Relocation::putBack(record, "test");
                    return 0;
                }
            std::printf("no record\n");
            return 1;
        } else if (command == "repair" && argc == 3) {
            Relocation::detail::finishInterruptedForTesting(argv[2]);
        } else if (command == "relink" && argc == 2) {
            for (const auto& record : Relocation::relink("test")) std::printf("absent %s\n", record.source.c_str());
        } else {
            std::fprintf(stderr, "usage: move SOURCE DISK | putback SOURCE | repair SOURCE | relink\n");
            return 2;
        }
    } catch (const Relocation::Failure& failure) {
        std::printf("%s\n", failure.message.c_str());
        return 1;
    }
    return 0;
}
