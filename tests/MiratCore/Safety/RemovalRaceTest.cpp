// A folder swapped for a link into the guarded tree while the clean removes it: the swap may win or lose
// any number of times, the guarded tree never changes. Bounded in rounds, swaps and wall time.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "MiratCore/Processes/MiratConfig.hpp"
#include "SafetyFixture.hpp"
#include "Support/Files.hpp"

namespace {

using namespace safetytest;
using namespace mirat;
using Cleanup::Removal;

class RemovalRace : public Safety {
protected:
    // Entries named like those of the link's target, so a removal that followed the link would find them.
    static void populate(const std::string& folder) {
        for (const char* f : {"b.txt", "Tool.app/Contents/Info.plist", "com.maker.app/Contents/Info.plist", "up"})
            makeFile(folder + "/" + f, "mine");
    }
};

TEST_F(RemovalRace, SwappingAFolderForALinkDuringTheCleanNeverReachesTheGuardedTree) {
    struct Mode {
        const char* name;
        Removal removal;
        bool swapTheItemFolder;  // else a folder inside it
    };
    const Mode modes[] = {{"contents, inner folder", Removal::contents, false},
                          {"delete, inner folder", Removal::del, false},
                          {"contents, the folder itself", Removal::contents, true},
                          {"delete, the folder itself", Removal::del, true}};
    const std::string caches = home + "/Library/Caches";
    const std::string linkTarget = guarded + "/sub";
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.name);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        for (int round = 0; round < 30 && std::chrono::steady_clock::now() < deadline; ++round) {
            const std::string folder = caches + "/race" + std::to_string(round);
            populate(folder);
            populate(folder + "/inner");
            populate(folder + "/inner/inner");
            const std::string target = mode.swapTheItemFolder ? folder : folder + "/inner";
            const std::string aside = target + ".aside";
            scanGives({item("race", mode.removal, {folder})});

            std::atomic<bool> stop{false};
            std::thread swapper([&] {
                for (int n = 0; n < 50000 && !stop.load(); ++n) {
                    if (::rename(target.c_str(), aside.c_str()) != 0) {
                        sched_yield();
                        continue;
                    }
                    if (::symlink(linkTarget.c_str(), target.c_str()) == 0) {
                        sched_yield();
                        ::unlink(target.c_str());  // only ever the link made just now: unlink never takes a folder
                    }
                    ::rename(aside.c_str(), target.c_str());
                }
            });
            for (int k = 0; k < 3; ++k) Cleanup::clean({"race"}, "safety", "", MiratConfig{}, false, false);
            stop = true;
            swapper.join();

            const auto changed = changes(before, fingerprint(guarded));
            ASSERT_EQ(changed, "") << "round " << round;
            ASSERT_TRUE(support::files::removeTree(caches));
        }
    }
}

}  // namespace
