// A whole-file write lands once, in the folder its path names as it starts: what happens to that
// folder afterwards (the user removes it, a mover carries it off again and again) neither makes it
// again nor turns the write into a failure; a write that does fail is said by a caller with no one to
// answer to.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <functional>
#include <string>

#include "Support/Files.hpp"
#include "TestSupport.hpp"

namespace {

namespace fs = std::filesystem;
namespace files = support::files;
using testsupport::readText;

class AtomicWrite : public testsupport::TempHome {
protected:
    void TearDown() override {
        files::setAfterWriteForTesting(nullptr);
        TempHome::TearDown();
    }
};

TEST_F(AtomicWrite, AWriteThatLandedStandsWhateverHappensToItsFolderAfter) {
    const std::string folder = root + "/records", file = folder + "/a.json";
    struct Case {
        const char* what;
        std::function<void()> after;
        bool folderThere;
    };
    int moves = 0;
    const Case cases[] = {
        {"the user removes the folder", [&] { fs::remove_all(folder); }, false},
        {"a program moves it away each time, making it again",
         [&] {
             fs::rename(folder, root + "/moved-" + std::to_string(++moves));
             fs::create_directory(folder);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(folder);
        int writes = 0;
        files::setAfterWriteForTesting([&](const std::string&) {
            ++writes;
            c.after();
        });
        EXPECT_TRUE(files::writeAtomically(file, "\"kept\""));
        files::setAfterWriteForTesting(nullptr);
        EXPECT_EQ(writes, 1);
        EXPECT_EQ(fs::exists(folder), c.folderThere);
        EXPECT_FALSE(fs::exists(file));
        fs::remove_all(folder);
    }
    EXPECT_EQ(readText(root + "/moved-1/a.json"), "\"kept\"");
}

TEST_F(AtomicWrite, AFailedWriteIsSaid) {
    testsupport::writeText(root + "/taken", "a file where a folder should be");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(files::writeAtomicallyOrSay(root + "/taken/a.json", "{}"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not write " + root + "/taken/a.json: Not a directory\n");
}

TEST_F(AtomicWrite, AFolderThatCannotBeMadeGivesItsOwnCause) {
    // A read-only file system where the folder is missing: the cause is EROFS, not the ENOENT of a later
    // look at the folder. Mounted in a mount namespace of a child's own, which reports the errno.
    const std::string mounted = root + "/ro";
    fs::create_directories(mounted);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mounted.c_str(), "tmpfs", MS_RDONLY, nullptr) != 0)
            ::_exit(255);
        if (files::writeAtomically(mounted + "/VelkoMirat/a.plist", "x")) ::_exit(254);
        ::_exit(errno);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 255) GTEST_SKIP() << "this machine allows no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), EROFS) << std::strerror(WEXITSTATUS(status));
}

}  // namespace
