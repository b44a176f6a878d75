// The developer disk report in a temporary home, measured with the real du, one folder's du failing or
// hanging.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>

#include "MiratCore/Advice/DiskReport.hpp"
#include "MiratCore/Foundation/MiratStore.hpp"
#include "Support/Spawn.hpp"
#include "Support/Tools.hpp"
#include "TestSupport.hpp"

using namespace mirat;
namespace fs = std::filesystem;

namespace {

// Creates developer folders under a temporary home and compares the entries of DiskReport::scan()
// with sizes taken from the real du. Two tests first point the du tool at a replacement that fails
// or hangs on the Archives folder, which yields an entry without a size. duBytes() calls
// /usr/bin/du by its full path, so its figures stay real under such a replacement. The last test
// covers the folder table and the JSON form of an entry.
std::int64_t duBytes(const std::string& path) {
    auto r = support::spawn::run("/usr/bin/du", {"-sk", path}, std::chrono::seconds(60));
    // du prints the kilobytes, a tab and the path, so "296\t/x" becomes 296 * 1024 = 303104 bytes.
    // Output without a leading number makes stoll throw and fails the test.
    return std::stoll(r.stdoutText.substr(0, r.stdoutText.find('\t'))) * 1024;
}

class DiskReportTest : public testsupport::TempHome {
protected:
    void TearDown() override {
        // The replacement du is set for the whole process and would otherwise stay in force for
        // later tests.
        support::tools::resetPaths();
        TempHome::TearDown();
    }
    // With 0 bytes the folder is made but stays empty. The returned path is absolute, as in the
    // entries it is compared with.
    std::string folder(const std::string& relative, std::size_t bytes) {
        std::string path = home + "/" + relative;
        fs::create_directories(path);
        if (bytes) testsupport::writeText(path + "/data", std::string(bytes, 'd'));
        return path;
    }
};

TEST_F(DiskReportTest, ExistingFoldersLargestFirstAndTheUnmeasuredLast) {
    support::tools::setPath("du", testsupport::testBinDir() + "/advice/du-archives-fail");
    const auto derived = folder("Library/Developer/Xcode/DerivedData", 300000);
    const auto caches = folder("Library/Caches", 40000);  // holds pip's folder too
    const auto pip = folder("Library/Caches/pip", 20000);
    const auto archives = folder("Library/Developer/Xcode/Archives", 500000);
    const auto trash = folder(".local/share/Trash", 0);
    folder(".Trash", 0);  // a Mac's Trash: not where Linux keeps it
    // No ~/.ollama/models, no ~/.cache/huggingface, nothing else of the table.

    auto entries = DiskReport::scan(20);

    ASSERT_EQ(entries.size(), 5u);
    // Largest first: Library/Caches contains pip's folder and so comes before it. Archives holds
    // the most data but has no size, so it comes after even the empty Trash. Sizes are asked of du
    // because the space used on disk differs from the bytes written.
    const std::vector<DiskReport::Entry> expected{
        {derived, duBytes(derived), "Xcode build products; rebuilt on next build"},
        {caches, duBytes(caches), "app caches; mostly regenerated"},
        {pip, duBytes(pip), "pip cache; `pip cache purge`"},
        {trash, duBytes(trash), "Trash; emptying it is the owner's decision"},
        {archives, std::nullopt, "app archives; keep the ones of released builds (size not measured in time)"},
    };
    EXPECT_EQ(entries, expected);
}

TEST_F(DiskReportTest, ToolFoldersWhereLinuxKeepsThem) {
    struct Case {
        const char* label;
        std::optional<std::string> cacheHome, dataHome;
        std::string caches, data;
    };
    // A relative value counts as unset: "c" and "d" lead to the same default folders as no
    // variable at all.
    const Case cases[] = {
        {"unset", std::nullopt, std::nullopt, home + "/.cache", home + "/.local/share"},
        {"set", root + "/c", root + "/d", root + "/c", root + "/d"},
        {"relative", std::string("c"), std::string("d"), home + "/.cache", home + "/.local/share"},
    };
    for (const auto& c : cases) {
        // Both variables are set or removed in every round, so no value carries over from the case
        // before.
        if (c.cacheHome) ::setenv("XDG_CACHE_HOME", c.cacheHome->c_str(), 1); else ::unsetenv("XDG_CACHE_HOME");
        if (c.dataHome) ::setenv("XDG_DATA_HOME", c.dataHome->c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
        for (const auto& path : {c.caches + "/Homebrew", c.caches + "/pip", c.data + "/pnpm/store", c.data + "/Trash"})
            fs::create_directories(path);

        // Keyed by path, because these folders are all empty and their order by size is not what
        // is tested.
        std::map<std::string, std::string> found;
        for (const auto& e : DiskReport::scan(30)) found[e.path] = e.note;
        const std::map<std::string, std::string> expected{
            {c.caches + "/Homebrew", "Homebrew downloads; `brew cleanup`"},
            {c.caches + "/pip", "pip cache; `pip cache purge`"},
            {c.data + "/pnpm/store", "pnpm store; `pnpm store prune`"},
            {c.data + "/Trash", "Trash; emptying it is the owner's decision"},
        };
        EXPECT_EQ(found, expected) << c.label;
        // Removed so that the folders of one case cannot turn up in the next one's result.
        fs::remove_all(c.caches);
        fs::remove_all(c.data);
    }
    ::unsetenv("XDG_CACHE_HOME");
    ::unsetenv("XDG_DATA_HOME");
}

TEST_F(DiskReportTest, AFolderNotMeasuredInTimeIsListedWithoutASize) {
    // Its du never finishes, so the short limit decides nothing by speed.
    support::tools::setPath("du", testsupport::testBinDir() + "/advice/du-archives-hang");
    const auto archives = folder("Library/Developer/Xcode/Archives", 500000);
    // The same entry as for a du that fails: the folder stays listed, its size is empty and the
    // note gains the remark in brackets.
    const std::vector<DiskReport::Entry> expected{
        {archives, std::nullopt, "app archives; keep the ones of released builds (size not measured in time)"},
    };
    EXPECT_EQ(DiskReport::scan(0.3), expected);
}

// Folders of the table that do not exist are left out, not listed with a size of 0.
TEST_F(DiskReportTest, HomeWithoutAnyOfTheFoldersGivesAnEmptyReport) {
    EXPECT_TRUE(DiskReport::scan(20).empty());
}

TEST_F(DiskReportTest, FolderTableAndEntryCoding) {
    const auto& table = DiskReport::folders();
    // Asserted because the checks below read the table by fixed position, up to index 15.
    ASSERT_EQ(table.size(), 17u);
    EXPECT_EQ(table.front().first, "~/Library/Developer/Xcode/DerivedData");
    EXPECT_EQ(table[1].second, "simulator devices; `xcrun simctl delete unavailable` removes stale ones");
    EXPECT_EQ(table[15], (std::pair<std::string, std::string>{"~/.ollama/models", "Ollama models; `ollama rm <model>`"}));
    // The table keeps `~` and the variable unexpanded; the entries of a scan carry the resolved
    // paths.
    EXPECT_EQ(table.back().first, "$XDG_DATA_HOME/Trash");

    // Keys come out in alphabetical order with slashes escaped, and a size that was not measured
    // leaves its key out instead of writing null.
    EXPECT_EQ(MiratStore::encoder().encode(DiskReport::Entry{"/h/.Trash", 2048, "Trash"}),
              "{\"bytes\":2048,\"note\":\"Trash\",\"path\":\"\\/h\\/.Trash\"}");
    EXPECT_EQ(MiratStore::encoder().encode(DiskReport::Entry{"/h/x", std::nullopt, "n"}),
              "{\"note\":\"n\",\"path\":\"\\/h\\/x\"}");
}

}  // namespace
