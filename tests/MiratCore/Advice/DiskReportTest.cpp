// The developer disk report in a temporary home, measured with the real du, one folder's du failing or
// hanging.
#include <gtest/gtest.h>

#include <filesystem>

#include "MiratCore/Advice/DiskReport.hpp"
#include "MiratCore/Foundation/MiratStore.hpp"
#include "Support/Spawn.hpp"
#include "Support/Tools.hpp"
#include "TestSupport.hpp"

using namespace mirat;
namespace fs = std::filesystem;

namespace {

std::int64_t duBytes(const std::string& path) {
    auto r = support::spawn::run("/usr/bin/du", {"-sk", path}, std::chrono::seconds(60));
    return std::stoll(r.stdoutText.substr(0, r.stdoutText.find('\t'))) * 1024;
}

class DiskReportTest : public testsupport::TempHome {
protected:
    void TearDown() override {
        support::tools::resetPaths();
        TempHome::TearDown();
    }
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
    const auto trash = folder(".Trash", 0);
    // No ~/.ollama/models, no ~/.cache/huggingface, nothing else of the table.

    auto entries = DiskReport::scan(20);

    ASSERT_EQ(entries.size(), 5u);
    const std::vector<DiskReport::Entry> expected{
        {derived, duBytes(derived), "Xcode build products; rebuilt on next build"},
        {caches, duBytes(caches), "app caches; mostly regenerated"},
        {pip, duBytes(pip), "pip cache; `pip cache purge`"},
        {trash, duBytes(trash), "Trash; emptying it is the owner's decision"},
        {archives, std::nullopt, "app archives; keep the ones of released builds (size not measured in time)"},
    };
    EXPECT_EQ(entries, expected);
}

TEST_F(DiskReportTest, AFolderNotMeasuredInTimeIsListedWithoutASize) {
    // Its du never finishes, so the short limit decides nothing by speed.
    support::tools::setPath("du", testsupport::testBinDir() + "/advice/du-archives-hang");
    const auto archives = folder("Library/Developer/Xcode/Archives", 500000);
    const std::vector<DiskReport::Entry> expected{
        {archives, std::nullopt, "app archives; keep the ones of released builds (size not measured in time)"},
    };
    EXPECT_EQ(DiskReport::scan(0.3), expected);
}

TEST_F(DiskReportTest, HomeWithoutAnyOfTheFoldersGivesAnEmptyReport) {
    EXPECT_TRUE(DiskReport::scan(20).empty());
}

TEST_F(DiskReportTest, FolderTableAndEntryCoding) {
    const auto& table = DiskReport::folders();
    ASSERT_EQ(table.size(), 14u);
    EXPECT_EQ(table.front().first, "~/Library/Developer/Xcode/DerivedData");
    EXPECT_EQ(table[1].second, "simulator devices; `xcrun simctl delete unavailable` removes stale ones");
    EXPECT_EQ(table[12], (std::pair<std::string, std::string>{"~/.ollama/models", "Ollama models; `ollama rm <model>`"}));
    EXPECT_EQ(table.back().first, "~/.Trash");

    EXPECT_EQ(MiratStore::encoder().encode(DiskReport::Entry{"/h/.Trash", 2048, "Trash"}),
              "{\"bytes\":2048,\"note\":\"Trash\",\"path\":\"\\/h\\/.Trash\"}");
    EXPECT_EQ(MiratStore::encoder().encode(DiskReport::Entry{"/h/x", std::nullopt, "n"}),
              "{\"note\":\"n\",\"path\":\"\\/h\\/x\"}");
}

}  // namespace
