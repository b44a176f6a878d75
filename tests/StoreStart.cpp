// A start of a program of the suite that opens the store, for tests that stop a start at a chosen
// system call: prints the store's folder, then runs its arguments in order: "read NAME" prints the
// record (or "<none>") on a line of its own, "write NAME TEXT" writes it. With VELKO_WITHOUT_EXCHANGE
// set, its file systems cannot swap two names ("pause": and the old place stays missing a little longer).
// With VELKO_AFTER_COPY set, once a move across file systems compared its copy, the records are written
// as a program that uses the store meanwhile would: "queue.json" and LONG (a name of 240 bytes and
// ".json") rewritten in place, "late.json" made, then "pending/a.json" removed (handled). HOME's
// "late-written" and "late-removed" tell which of them happened.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "Support/FolderEnd.hpp"
#include "Support/FolderMove.hpp"
#include "Support/Paths.hpp"

namespace MiratStore = mirat::MiratStore;

int main(int argc, char** argv) {
    // Its kill points are what the tests look at: the wait for a quiet folder before a removal only adds time.
    support::folders::setQuietForTesting(0);
    if (const char* without = std::getenv("VELKO_WITHOUT_EXCHANGE"))
        support::folders::setWithoutExchangeForTesting([pause = std::string(without) == "pause"] {
            // Widens the moment in which the old place is missing, for the tests of writes made meanwhile.
            if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
    if (std::getenv("VELKO_AFTER_COPY"))
        support::folders::setAfterCopyForTesting([] {
            // Only the removal changes a name: a kill at a call that does lands on it alone.
            const std::string home = support::paths::homeFolder(), old = home + "/Library/Application Support/VelkoMirat";
            auto put = [](const std::string& path, const std::string& text, int flags) {
                const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0644);
                if (fd >= 0 && ::write(fd, text.data(), text.size()) >= 0) ::close(fd);
            };
            put(old + "/queue.json", "\"queue 2\"", O_TRUNC);
            put(old + "/" + std::string(240, 'n') + ".json", "\"long 2\"", O_TRUNC);
            put(old + "/late.json", "\"late\"", O_CREAT | O_EXCL);
            put(home + "/late-written", "", O_CREAT);
            ::unlink((old + "/pending/a.json").c_str());
            put(home + "/late-removed", "", O_CREAT);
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
