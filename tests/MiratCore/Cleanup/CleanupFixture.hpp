#pragma once
// A temporary home for the cleanup's finders: the external tools point at the fakes of tests/bin/cleanup
// (or at nothing), the temporary folder and the asset root lie inside the fixture. The tool limit is far
// above what a fake needs on a busy machine; a case that must time out shortens it for a tool that never
// answers (hangLimit), so no result depends on how fast a child answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include "MiratCore/Cleanup/Cleanup.hpp"
#include "MiratCore/Cleanup/SimulatorImages.hpp"
#include "MiratCore/Processes/ReadingSources.hpp"
#include "Support/Date.hpp"
#include "Support/Tools.hpp"
#include "TestSupport.hpp"
#include "sim/ProcessControlSim.hpp"
#include "sim/ProcessInfoSim.hpp"

namespace cleanuptest {

namespace fs = std::filesystem;

inline std::string fake(const std::string& name) { return testsupport::testBinDir() + "/cleanup/" + name; }

// Sets the modification time of the path itself (a link is not followed).
inline void setAge(const std::string& path, double secondsAgo) {
    double t = support::Date::now().secondsSince1970 - secondsAgo;
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(t);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Everything under the path (and the path) gets the age; deepest first so no later write touches a date.
inline void ageTree(const std::string& path, double secondsAgo) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(path, ec)))
        for (const auto& e : fs::directory_iterator(path)) ageTree(e.path().string(), secondsAgo);
    setAge(path, secondsAgo);
}

inline void makeFile(const std::string& path, const std::string& text = "x") {
    fs::create_directories(fs::path(path).parent_path());
    testsupport::writeText(path, text);
}

class CleanupHome : public testsupport::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        fixture = root + "/fixture";
        tmp = root + "/tmp";
        assets = root + "/assets";
        fs::create_directories(fixture);
        fs::create_directories(tmp);
        fs::create_directories(home);
        ::setenv("CLEANUP_FIXTURE", fixture.c_str(), 1);
        if (const char* t = std::getenv("TMPDIR")) oldTmp_ = t, hadTmp_ = true;
        ::setenv("TMPDIR", tmp.c_str(), 1);
        for (const char* tool : {"xcrun", "brew-opt", "brew-local", "brew-linux", "osascript"})
            support::tools::setPath(tool, root + "/missing/" + tool);
        mirat::Cleanup::setAssetsRoot(assets);
        mirat::Cleanup::setToolTimeLimit(answerLimit);
        // The busy checks read a simulated machine where nothing runs: a tool that happens to run on the
        // real one must not keep an item.
        mirat::ReadingSources::setProcessInfo(processes);
        mirat::ReadingSources::setProcessControl(std::make_shared<platform::SimProcessControl>(processes));
    }
    void TearDown() override {
        support::tools::resetPaths();
        mirat::Cleanup::setAssetsRoot("");
        mirat::Cleanup::setToolTimeLimit(0);
        if (hadTmp_) ::setenv("TMPDIR", oldTmp_.c_str(), 1); else ::unsetenv("TMPDIR");
        ::unsetenv("CLEANUP_FIXTURE");
        mirat::ReadingSources::setProcessControl(nullptr);
        mirat::ReadingSources::setProcessInfo(nullptr);
        TempHome::TearDown();
    }
    void useFake(const std::string& tool, const std::string& name) { support::tools::setPath(tool, fake(name)); }
    void answer(const std::string& file, const std::string& text) { testsupport::writeText(fixture + "/" + file, text); }

    // Limits in seconds: one that any answering fake meets, and one for fakes that never answer.
    static constexpr double answerLimit = 20;
    static constexpr double hangLimit = 0.5;

    std::string fixture, tmp, assets;
    std::shared_ptr<platform::SimProcessInfo> processes = std::make_shared<platform::SimProcessInfo>();

private:
    std::string oldTmp_;
    bool hadTmp_ = false;
};

}  // namespace cleanuptest
