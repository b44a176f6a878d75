/*
 * Checks the log of actions, a file with one JSON object per line, through its append and its two
 * readers. actions takes a number of lines from the whole file, recentActions a budget of bytes
 * from its end, and both give the last line first. Several tests write the file directly to place
 * blank, cut or damaged lines exactly, then compare only the names read back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "TestSupport.hpp"

namespace store = mirat::MiratStore;
using store::Action;
using support::Date;
using testsupport::readText;
using testsupport::writeText;

namespace {

class ActionLog : public testsupport::TempHome {
protected:
    std::string log() { return store::path("actions.jsonl"); }
    static Action act(const std::string& name, double at = 1700000000) {
        return Action{Date{at}, "owner", "cleanup", 0, name, "detail"};
    }
    // Needs an action that encodes, since the result is dereferenced. Its length equals the bytes
    // on disk, so tests can use it as a budget.
    static std::string line(const Action& a) { return *store::encoder().encode(a) + "\n"; }
    static std::vector<std::string> names(const std::vector<Action>& list) {
        std::vector<std::string> out;
        for (const auto& a : list) out.push_back(a.name);
        return out;
    }
};

}  // namespace

TEST_F(ActionLog, AppendCreatesTheStoreAndKeepsOneLinePerAction) {
    // Without a umask the mode check below shows the permissions the store itself asks for.
    mode_t old = ::umask(0);
    store::appendAction(Action{Date{1700000000}, "ai", "stop_ai_process", 42, "multi\nline", "SIGTERM: a/b"});
    store::appendAction(act("second", 1600000000));  // older date, later line
    ::umask(old);

    struct stat st;
    ASSERT_EQ(::stat(log().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644);
    std::string text = readText(log());
    // The line break in the name is escaped, so the first real newline ends the record.
    EXPECT_EQ(text.substr(0, text.find('\n') + 1),
              "{\"actor\":\"ai\",\"date\":\"2023-11-14T22:13:20Z\",\"detail\":\"SIGTERM: a\\/b\",\"kind\":\"stop_ai_process\","
              "\"name\":\"multi\\nline\",\"pid\":42}\n");
    // Newest line first, whatever the dates say.
    EXPECT_EQ(names(store::actions(10)), (std::vector<std::string>{"second", "multi\nline"}));
    EXPECT_EQ(names(store::recentActions(1 << 20)), (std::vector<std::string>{"second", "multi\nline"}));
}

TEST_F(ActionLog, TailReaderBudgets) {
    std::string a = line(act("a")), b = line(act("b")), c = line(act("c"));
    writeText(log(), a + "\n\n" + b + c);
    struct Case {
        std::size_t budget;
        std::vector<std::string> expected;
    } cases[] = {
        {0, {}},
        {c.size(), {"c"}},
        {c.size() + 5, {"c"}},  // cuts into b: the partial line is dropped
        {c.size() + b.size(), {"c", "b"}},
        {1 << 20, {"c", "b", "a"}},  // larger than the file; blank lines ignored
    };
    for (const auto& k : cases) EXPECT_EQ(names(store::recentActions(k.budget)), k.expected) << k.budget;
}

TEST_F(ActionLog, WholeReaderKeepsTheLastLinesEvenWhenOneIsDamaged) {
    writeText(log(), line(act("a")) + line(act("b")) + line(act("c")) + "{\"broken\n" + line(act("d")));
    // The damaged line uses up one of the three places: the last lines are c, the broken one and
    // d, so two actions come back.
    EXPECT_EQ(names(store::actions(3)), (std::vector<std::string>{"d", "c"}));
    EXPECT_EQ(names(store::actions(0)), std::vector<std::string>{});
    EXPECT_EQ(names(store::actions(100)), (std::vector<std::string>{"d", "c", "b", "a"}));
}

TEST_F(ActionLog, InvalidUtf8EmptiesTheWholeReaderButNotTheTail) {
    writeText(log(), line(act("a")) + "\xff\xfe garbage\n" + line(act("b")));
    EXPECT_TRUE(store::actions(10).empty());
    EXPECT_EQ(names(store::recentActions(1 << 20)), (std::vector<std::string>{"b", "a"}));
    // Invalid bytes inside a record's text become replacement characters there.
    std::string bad = line(act("x"));
    // Replaces the three characters of the quoted name, leaving valid JSON around one invalid
    // byte.
    bad.replace(bad.find("\"x\""), 3, "\"x\xff\"");
    writeText(log(), bad);
    auto got = store::recentActions(1 << 20);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, "x\xEF\xBF\xBD");
}

TEST_F(ActionLog, AnEarlierShortWriteDoesNotSwallowTheNextEntry) {
    std::string partial = line(act("lost"));
    partial.resize(partial.size() / 2);  // as if the disk filled up mid-write
    writeText(log(), line(act("a")) + partial);
    store::appendAction(act("next"));
    // The new entry has to begin on a line of its own; joined to the cut record, neither would
    // decode.
    EXPECT_EQ(names(store::actions(10)), (std::vector<std::string>{"next", "a"}));
    EXPECT_EQ(names(store::recentActions(1 << 20)), (std::vector<std::string>{"next", "a"}));
}

TEST_F(ActionLog, MissingLogReadsEmptyAndUnwritableStoreIsSilent) {
    EXPECT_TRUE(store::actions(5).empty());
    EXPECT_TRUE(store::recentActions(500).empty());
    // A plain file where the store's folder should be makes every write below it fail.
    writeText(root + "/plainfile", "x");
    ::setenv("VELMIRAT_STORE_DIR", (root + "/plainfile").c_str(), 1);
    store::resetFolderForTesting();
    store::appendAction(act("nowhere"));
    EXPECT_EQ(readText(root + "/plainfile"), "x");
}

TEST(ActionIdentity, SecondsWithAFractionPidKindAndName) {
    // Whole seconds still show .0, and 0.25 is exact in binary, so its text has no rounding
    // digits.
    struct Case {
        double at;
        const char* expected;
    } cases[] = {
        {1700000000, "1700000000.0-7-cleanup-n"},
        {1700000000.25, "1700000000.25-7-cleanup-n"},
        {0, "0.0-7-cleanup-n"},
    };
    for (const auto& c : cases) EXPECT_EQ((Action{Date{c.at}, "o", "cleanup", 7, "n", "d"}.identity()), c.expected);
}
