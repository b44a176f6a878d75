// Setting damaged files aside: the first free name, and nothing already there is ever replaced.
#include "Support/SetAside.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "TestSupport.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::readText;
using testsupport::writeText;

// What a taken name holds: an earlier copy, a folder, or a link that leads nowhere.
enum class Taken { file, folder, danglingLink };

// Occupies a name in one of the three ways. The texts include the path, so each earlier item can
// be told from the others and from the "damaged" file.
void take(const std::string& path, Taken how) {
    switch (how) {
        case Taken::file: writeText(path, "earlier copy " + path); break;
        case Taken::folder: writeText(path + "/inside", "earlier folder " + path); break;
        case Taken::danglingLink: fs::create_symlink(path + ".nowhere", path); break;
    }
}

// Counterpart of take, and must be given the same kind for the same path. The link is read as a
// link, since its target doesn't exist and couldn't be opened.
void expectUntouched(const std::string& path, Taken how) {
    switch (how) {
        case Taken::file: EXPECT_EQ(readText(path), "earlier copy " + path); break;
        case Taken::folder: EXPECT_EQ(readText(path + "/inside"), "earlier folder " + path); break;
        case Taken::danglingLink: EXPECT_EQ(fs::read_symlink(path).string(), path + ".nowhere"); break;
    }
}

// One starting state and the name that must come out of it. With firstNumber 0 the bare name is
// tried first, then -1, -2 and so on; with 1 the bare name is skipped, even when it is free.
struct NameCase {
    const char* what;
    std::vector<std::pair<const char*, Taken>> taken;  // names already there, after "f.json."
    unsigned firstNumber;
    // Also the part after "f.json."
    const char* expected;
};

// The gap row shows that the search stops at the first free number instead of going on from the
// highest: with "aside" and "aside-2" taken, "aside-1" is the answer.
const std::vector<NameCase>& nameCases() {
    static const std::vector<NameCase> cases{
        {"free", {}, 0, "aside"},
        {"an earlier copy of the same second", {{"aside", Taken::file}}, 0, "aside-1"},
        {"two earlier copies", {{"aside", Taken::file}, {"aside-1", Taken::file}}, 0, "aside-2"},
        {"a folder and a dangling link hold names too", {{"aside", Taken::folder}, {"aside-1", Taken::danglingLink}}, 0, "aside-2"},
        {"a gap is filled", {{"aside", Taken::file}, {"aside-2", Taken::file}}, 0, "aside-1"},
        {"numbered only", {}, 1, "aside-1"},
        {"numbered only, the first taken", {{"aside-1", Taken::file}}, 1, "aside-2"},
    };
    return cases;
}

// Moved aside, or kept aside as a copy while the file stays: either way under the first free name, and
// nothing that held a name before is touched.
TEST(SetAside, TakesTheFirstFreeNameAndLeavesWhatIsThere) {
    for (const bool keep : {false, true}) {
        for (const auto& c : nameCases()) {
            SCOPED_TRACE(std::string(keep ? "kept: " : "moved: ") + c.what);
            testsupport::TempDir dir;
            const std::string file = dir.path() + "/f.json";
            for (const auto& [name, how] : c.taken) take(file + "." + name, how);
            writeText(file, "damaged");

            // keepAside is handed the contents and not the file, so f.json has to be there
            // afterwards; setAside moves the file itself.
            const auto aside = keep ? support::files::keepAside("damaged", file + ".aside", c.firstNumber)
                                    : support::files::setAside(file, file + ".aside", c.firstNumber);
            ASSERT_TRUE(aside);
            EXPECT_EQ(*aside, file + "." + c.expected);
            EXPECT_EQ(readText(*aside), "damaged");
            if (keep)
                EXPECT_EQ(readText(file), "damaged");
            else
                EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
            for (const auto& [name, how] : c.taken) expectUntouched(file + "." + name, how);
        }
    }
}

// The number is added to the full wished name, and digits already at its end aren't counted up:
// with ".damaged-5" taken the folder becomes ".damaged-5-1", not ".damaged-6".
TEST(SetAside, AFolderInAFilesPlaceGoesAsideWhole) {
    testsupport::TempDir dir;
    const std::string file = dir.path() + "/f.plist";
    writeText(file + "/inside/deep", "kept");
    take(file + ".damaged-5", Taken::folder);
    const auto moved = support::files::setAside(file, file + ".damaged-5");
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, file + ".damaged-5-1");
    EXPECT_EQ(readText(*moved + "/inside/deep"), "kept");
    expectUntouched(file + ".damaged-5", Taken::folder);
}

// The reason for a failure is left in errno. It is cleared before each call, so a value from an
// earlier call can't satisfy the check.
TEST(SetAside, WhatCannotBeMovedStaysAndSaysWhy) {
    testsupport::TempDir dir;
    const std::string file = dir.path() + "/f.json";
    // 300 characters exceed the 255 bytes Linux file systems commonly allow for one name. Both
    // rows fail because of the target, so the source must keep its contents.
    const struct {
        const char* what;
        std::string aside;
        int error;
    } cases[] = {
        {"a name longer than a file name may be", file + "." + std::string(300, 'x'), ENAMETOOLONG},
        {"a folder that is not there", dir.path() + "/missing/f.json.aside", ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeText(file, "damaged");
        errno = 0;
        EXPECT_FALSE(support::files::setAside(file, c.aside));
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(readText(file), "damaged");
        errno = 0;
        EXPECT_FALSE(support::files::keepAside("damaged", c.aside));
        EXPECT_EQ(errno, c.error);
    }
    errno = 0;
    // Here the source is what's missing, which also gives ENOENT.
    EXPECT_FALSE(support::files::setAside(dir.path() + "/gone.json", dir.path() + "/gone.json.aside"));
    EXPECT_EQ(errno, ENOENT);
}

// Many programs setting files aside under one name at the same moment: each copy gets a name of its
// own and none is lost.
TEST(SetAside, SetAsidesAtTheSameMomentEachKeepTheirCopy) {
    testsupport::TempDir dir;
    // 8 writers times 25 rounds make 200 copies, all competing for names that start from the same
    // one.
    constexpr int kWriters = 8, kRounds = 25;
    const std::string aside = dir.path() + "/shared.unreadable-1773144000";
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            for (int r = 0; r < kRounds; ++r) {
                const std::string text = std::to_string(w) + "/" + std::to_string(r);
                // Each thread has a source file of its own, so the threads compete only for the
                // names set aside.
                const std::string file = dir.path() + "/f" + std::to_string(w);
                writeText(file, text);
                // Even rounds move the file and odd rounds write a copy, so the two ways also
                // compete with each other.
                if (r % 2 == 0)
                    EXPECT_TRUE(support::files::setAside(file, aside));
                else
                    EXPECT_TRUE(support::files::keepAside(text, aside));
            }
        });
    for (auto& t : writers) t.join();
    // Every text, such as "3/17", is written once only. A copy replaced by another would therefore
    // leave fewer than 200 different texts.
    std::set<std::string> texts;
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().rfind("shared.", 0) == 0) texts.insert(readText(e.path().string()));
    EXPECT_EQ(texts.size(), std::size_t(kWriters * kRounds));
}

}  // namespace
