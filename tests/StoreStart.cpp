// A start of a program of the suite that opens the store, for tests that stop a start at a chosen
// system call: prints the store's folder, then runs its arguments in order: "read NAME" prints the
// record (or "<none>") on a line of its own, "write NAME TEXT" writes it. With VELKO_WITHOUT_EXCHANGE
// set, its file systems cannot swap two names ("pause": and the old place stays missing a little longer).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "Support/FolderMove.hpp"

namespace MiratStore = mirat::MiratStore;

int main(int argc, char** argv) {
    if (const char* without = std::getenv("VELKO_WITHOUT_EXCHANGE"))
        support::folders::setWithoutExchangeForTesting([pause = std::string(without) == "pause"] {
            // Widens the moment in which the old place is missing, for the tests of writes made meanwhile.
            if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
    std::printf("%s\n", MiratStore::folder().c_str());
    for (int i = 1; i < argc; ++i) {
        const std::string command = argv[i];
        if (command == "read" && i + 1 < argc) {
            const auto text = MiratStore::readJSON<std::string>(MiratStore::path(argv[++i]));
            std::printf("%s\n", text.value_or("<none>").c_str());
        } else if (command == "write" && i + 2 < argc) {
            MiratStore::writeJSON(std::string(argv[i + 2]), MiratStore::path(argv[i + 1]));
            i += 2;
        } else {
            std::fprintf(stderr, "unknown: %s\n", argv[i]);
            return 2;
        }
    }
    return 0;
}
