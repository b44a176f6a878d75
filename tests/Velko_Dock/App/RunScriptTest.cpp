// scripts/run, with its build steps and the program stood in for: a scene or render folder named
// relative to where the script was called reaches the program as that same file, although the script
// changes folder before it starts it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "Support/Spawn.hpp"
#include "TestSupport.hpp"

namespace {

namespace fs = std::filesystem;

void executable(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    testsupport::writeText(path, text);
    ::chmod(path.c_str(), 0755);
}

TEST(RunScript, RelativeSceneAndRenderFolderAreTakenFromTheCallersFolder) {
    // A copy of the script in a tree of its own, whose deps, cmake and program only say what they got.
    testsupport::TempDir tree, caller;
    const fs::path repository = fs::path(VELKO_DEMO_SCENE).parent_path().parent_path().parent_path();
    fs::create_directories(tree.path() + "/scripts");
    fs::copy_file(repository / "scripts/run", tree.path() + "/scripts/run");
    executable(tree.path() + "/scripts/deps", "#!/bin/sh\nexit 0\n");
    executable(tree.path() + "/bin/cmake", "#!/bin/sh\nexit 0\n");
    executable(tree.path() + "/build/run/Velko_Dock/Velko_Dock", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done\n");
    testsupport::writeText(caller.path() + "/broken.json", "{}");

    support::spawn::Options options;
    options.workingDirectory = caller.path();
    options.environment["PATH"] = tree.path() + "/bin:/usr/bin:/bin";
    const struct {
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {{"--scene", "broken.json"}, "--scene\n" + caller.path() + "/broken.json\n"},
        {{"--scene", "/abs/scene.json"}, "--scene\n/abs/scene.json\n"},
        {{"--render", "pictures"}, "--render\n" + caller.path() + "/pictures\n"},
    };
    for (const auto& c : cases) {
        const auto result = support::spawn::run("/bin/bash", [&] {
            std::vector<std::string> args{tree.path() + "/scripts/run"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            return args;
        }(), std::chrono::seconds(20), options);
        EXPECT_TRUE(result.ok()) << result.stderrText;
        EXPECT_EQ(result.stdoutText, c.expected);
    }
    EXPECT_TRUE(fs::is_directory(caller.path() + "/pictures"));
}

}  // namespace
