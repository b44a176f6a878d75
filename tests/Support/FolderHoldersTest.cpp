// The one hold check the folder moves make right before a switch and before an original's removal:
// a process holding a file open, working in the folder, or with a file of it mapped into its memory
// holds it; the caller itself, a lock file the caller holds, and a folder beside it do not.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ChildProgram.hpp"
#include "Support/Files.hpp"
#include "Support/FolderSteps.hpp"
#include "TestSupport.hpp"

namespace {

namespace folders = support::folders;
using testsupport::ChildProgram;
using testsupport::writeText;

// "open PATH", "cwd PATH", "map PATH": holds it as a program would; "pid".
std::string serveHolding(const ChildProgram::Words& w) {
    if (w[0] == "open") return ::open(w[1].c_str(), O_RDONLY | O_CLOEXEC) >= 0 ? "held" : "failed";
    if (w[0] == "cwd") return ::chdir(w[1].c_str()) == 0 ? "held" : "failed";
    if (w[0] == "map") {
        const int fd = ::open(w[1].c_str(), O_RDONLY | O_CLOEXEC);
        const bool mapped = fd >= 0 && ::mmap(nullptr, 4, PROT_READ, MAP_SHARED, fd, 0) != MAP_FAILED;
        if (fd >= 0) ::close(fd);
        return mapped ? "held" : "failed";
    }
    return std::to_string(::getpid());
}

using FolderHolders = testsupport::TempHome;

TEST_F(FolderHolders, AnOpenFileAWorkingFolderOrAMappedFileHoldsTheFolder) {
    const std::string folder = root + "/folder", beside = root + "/folder2";
    writeText(folder + "/sub/a.db", "data");
    writeText(folder + "/queue.lock", "");
    writeText(beside + "/b", "x");
    // The caller's own descriptors never count.
    const int own = ::open((folder + "/sub/a.db").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_TRUE(folders::holdersOf({folder}).empty());
    ::close(own);
    for (const std::string how : {"open", "cwd", "map"}) {
        SCOPED_TRACE(how);
        ChildProgram holder(serveHolding);
        const std::string pid = holder.ask({"pid"});
        ASSERT_EQ(holder.ask({how, how == "cwd" ? folder + "/sub" : folder + "/sub/a.db"}), "held");
        const auto holders = folders::holdersOf({beside, folder});
        ASSERT_EQ(holders.size(), 1u);
        EXPECT_EQ(std::to_string(holders[0].pid), pid);
        EXPECT_EQ(folders::holdersText(holders), holders[0].name + " (" + pid + ")");
        EXPECT_TRUE(folders::holdersOf({beside}).empty());
    }
    // A program waiting for a lock the caller holds keeps the lock file open: that is no hold.
    ChildProgram waiting(serveHolding);
    ASSERT_EQ(waiting.ask({"open", folder + "/queue.lock"}), "held");
    EXPECT_EQ(folders::holdersOf({folder}).size(), 1u);
    EXPECT_TRUE(folders::holdersOf({folder}, {*folders::Identity::of(folder + "/queue.lock")}).empty());
    EXPECT_EQ(folders::holdersText({}), "a program");
}

// A file removed since the folder's tree was taken frees its inode number for any new file of the disk:
// a program holding such a file elsewhere holds nothing of the folder, a file still in it is held.
TEST_F(FolderHolders, AnEntryGoneSinceItsTreeWasTakenCountsOnlyWhileItIsThere) {
    const std::string folder = root + "/folder", elsewhere = root + "/elsewhere.db";
    writeText(folder + "/a.db", "data");
    writeText(elsewhere, "other");
    auto tree = folders::walkTree(folder);
    ASSERT_TRUE(tree);
    // As if a.db's inode number had gone to the other file: the tree says what the folder held then.
    const auto stale = *folders::stampOf(elsewhere);
    tree->entries["gone.db"] = folders::Seen{stale, {}, 0644};
    ChildProgram holder(serveHolding);
    ASSERT_EQ(holder.ask({"open", elsewhere}), "held");
    EXPECT_TRUE(folders::holdersOf({{folder, tree}}).empty());
    // While the file is where the tree saw it, holding it holds the folder, by whatever path it was opened.
    ::rename(elsewhere.c_str(), (folder + "/gone.db").c_str());
    EXPECT_EQ(folders::holdersOf({{folder, tree}}).size(), 1u);
}

}  // namespace

namespace {

// The lease the checks take to learn that nobody else has a file open: a program that opens the file
// while it is held is told by stillSole() and waits for it, and this process goes on (the kernel's
// default signal of a break would end it).
TEST_F(FolderHolders, ALeaseBrokenByAProgramOpeningTheFileIsToldAndEndsNothing) {
    const std::string file = root + "/app.log";
    writeText(file, "one\n");
    support::files::Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    pid_t opener = -1;
    {
        const support::files::SoleOpener sole(fd.get());
        ASSERT_EQ(sole.error(), 0);
        EXPECT_TRUE(sole.stillSole());
        opener = ::fork();
        ASSERT_GE(opener, 0);
        if (opener == 0) _exit(::open(file.c_str(), O_WRONLY | O_APPEND) >= 0 ? 0 : 1);
        bool told = false;
        for (int i = 0; i < 6000 && !told; ++i) {
            told = !sole.stillSole();
            if (!told) ::usleep(10000);
        }
        EXPECT_TRUE(told);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(opener, &status, 0), opener);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
