// scripts/deps with stand-ins for apt-get, dpkg-query and sudo (tests/bin/deps) that install nothing:
// which packages it asks for, and how it waits for another apt holding the package locks.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "Support/Spawn.hpp"
#include "TestSupport.hpp"

namespace {

namespace spawn = support::spawn;

class Deps : public ::testing::Test {
protected:
    testsupport::TempDir dir;
    std::string log = dir.path() + "/apt-get.log";

    spawn::Result deps(const std::vector<std::string>& args, int busyUpdates, int waitSeconds = 600) {
        spawn::Options options;
        options.environment = {{"PATH", testsupport::testBinDir() + "/deps:" + std::getenv("PATH")},
                               {"FAKE_APT_LOG", log},
                               {"FAKE_APT_BUSY", std::to_string(busyUpdates)},
                               {"VELKO_APT_WAIT", std::to_string(waitSeconds)}};
        // Both streams end up in stdoutText, so the tests find a message there whichever one it
        // was written to.
        options.mergeErrors = true;
        return spawn::runUnlimited(VELKO_DEPS_SCRIPT, args, options);
    }
    // apt-get's runs, a line each.
    std::vector<std::string> runs() {
        std::vector<std::string> lines;
        std::istringstream text(testsupport::readText(log));
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }
};

bool has(const std::string& run, const std::string& word) {
    // The added spaces let the first and last words match and keep a longer name from counting: in
    // "install cmake-data", " cmake " is not found.
    return (" " + run + " ").find(" " + word + " ") != std::string::npos;
}

TEST_F(Deps, RunningNeedsOnlyWhatBuildsAndRunsTheApplicationAndTestingAllTheRest) {
    for (const bool run : {true, false}) {
        SCOPED_TRACE(run ? "--run" : "all");
        std::remove(log.c_str());
        const auto result = deps(run ? std::vector<std::string>{"--run"} : std::vector<std::string>{}, 0);
        ASSERT_EQ(result.exitCode, 0) << result.stdoutText;
        const auto lines = runs();
        // Stops here on any other count, since lines[1] is read next; the install comes second.
        ASSERT_EQ(lines.size(), 2u);
        const std::string install = lines[1];
        ASSERT_TRUE(has(install, "install")) << install;
        EXPECT_NE(result.stdoutText.find("scripts/deps: installing"), std::string::npos) << result.stdoutText;
        for (const char* package : {"qt6-base-dev", "libxcb-xinput-dev", "cmake", "fonts-dejavu-core"})
            EXPECT_TRUE(has(install, package)) << package;
        // These must be absent with --run and present without it, so one comparison with !run
        // serves both passes.
        for (const char* package : {"clang-14", "xvfb", "kwin-x11", "stress-ng", "xserver-xorg-video-dummy", "googletest"})
            EXPECT_EQ(has(install, package), !run) << package;
    }
}

TEST_F(Deps, AnotherAptHoldingTheLocksIsWaitedForUntilTheWaitEnds) {
    const auto waited = deps({"--run"}, 2);
    ASSERT_EQ(waited.exitCode, 0) << waited.stdoutText;
    const auto lines = runs();
    ASSERT_EQ(lines.size(), 4u);  // three updates, the first two refused, then the install
    EXPECT_TRUE(has(lines[2], "update"));
    // The install waits for dpkg's lock by apt's own wait.
    EXPECT_NE(lines[3].find("-o DPkg::Lock::Timeout="), std::string::npos) << lines[3];
    EXPECT_NE(waited.stdoutText.find("waiting for another apt"), std::string::npos) << waited.stdoutText;

    std::remove(log.c_str());
    // With 1000 refusals ahead and one second to wait, the script has to give up.
    const auto gaveUp = deps({"--run"}, 1000, 1);
    EXPECT_NE(gaveUp.exitCode, 0);
    EXPECT_NE(gaveUp.stdoutText.find("Could not get lock"), std::string::npos) << gaveUp.stdoutText;
    // The last run logged is no install: nothing is installed after an update that never got
    // through.
    EXPECT_FALSE(has(runs().back(), "install"));
}

}  // namespace
