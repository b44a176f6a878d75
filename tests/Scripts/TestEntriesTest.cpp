// How CTest's entries run a test program: CTest itself on the entries of a fake program
// (tests/FakeCases.cpp) whose cases do what each row says, through the same entry script and runner
// (scripts/gtest-suite) as every test program's.
#include <unistd.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "Support/Spawn.hpp"
#include "TestSupport.hpp"

namespace {

namespace spawn = support::spawn;

// "root" or "user": the kind of machine the list of expected skips names.
std::string kindOfMachine() { return ::geteuid() == 0 ? "root" : "user"; }

struct Outcome {
    std::string name;    // the entry
    std::string result;  // as CTest says it: Passed, Failed or Skipped
};

struct Row {
    const char* what;
    const char* cases;          // VELKO_FAKE
    std::string expectedSkips;  // the list of expected skips
    std::vector<Outcome> outcomes;
    const char* saying = "";    // what the run's output must hold
};

// The outcome CTest printed for each entry, by name.
std::map<std::string, std::string> outcomes(const std::string& output) {
    std::map<std::string, std::string> found;
    static const std::regex line(R"(Test +#\d+: (\S+) \.+[ *]*(\w+))");
    for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it)
        found[(*it)[1]] = (*it)[2];
    return found;
}

class TestEntries : public ::testing::Test {
protected:
    testsupport::TempDir dir;

    // CTest over the fake program's entries, every output shown.
    spawn::Result ctest(const std::string& cases, const std::string& expectedSkips) {
        testsupport::writeText(dir.path() + "/CTestTestfile.cmake", "include([==[" VELKO_FAKE_ENTRIES "]==])\n");
        testsupport::writeText(dir.path() + "/expected-skips", expectedSkips);
        spawn::Options options;
        options.environment = {{"VELKO_FAKE", cases},
                               {"VELKO_EXPECTED_SKIPS", dir.path() + "/expected-skips"},
                               {"VELKO_X11_SESSION", ""}};
        options.mergeErrors = true;
        return spawn::runUnlimited(VELKO_CTEST, {"--test-dir", dir.path(), "-V"}, options);
    }
};

TEST_F(TestEntries, AnEntryPassesOnlyWhenEveryCaseRanAndPassedOrSkippedAsExpectedHere) {
    const std::string kind = kindOfMachine();
    const std::string other = kind == "root" ? "user" : "root";
    const std::vector<Row> rows{
        {"every case passes", "Fake.A=pass Fake.B=pass FakeKill.One=pass", "",
         {{"velko_fake_cases", "Passed"}, {"FakeKill.One", "Passed"}}, "2 cases ran"},
        {"a case fails", "Fake.A=pass Fake.B=fail", "", {{"velko_fake_cases", "Failed"}}},
        {"a case ends the program with exit(0)", "Fake.A=exit0 Fake.B=pass", "",
         {{"velko_fake_cases", "Failed"}}, "the program ended before its cases did"},
        {"a case ends the program with _exit(0)", "Fake.A=pass Fake.B=_exit0 Fake.C=pass", "",
         {{"velko_fake_cases", "Failed"}}, "the program ended before its cases did"},
        {"a case exits 77", "Fake.A=pass Fake.B=exit77", "", {{"velko_fake_cases", "Failed"}}},
        {"a per-case entry exits 77", "FakeKill.One=exit77", "", {{"FakeKill.One", "Failed"}}},
        {"a case skips that nothing expects to", "Fake.A=pass Fake.B=skip Fake.C=pass", "",
         {{"velko_fake_cases", "Failed"}}, "skipped Fake.B: skipped as told (NOT EXPECTED"},
        {"a case skips that the list expects to here", "Fake.A=pass Fake.B=skip Fake.C=pass",
         "# why\n" + kind + "  Fake.B  the machine lacks it\n", {{"velko_fake_cases", "Passed"}},
         "skipped Fake.B: skipped as told (expected here: the machine lacks it)"},
        {"a case skips that the list expects to on the other kind of machine only",
         "Fake.A=pass Fake.B=skip", other + " Fake.B  the machine lacks it\n", {{"velko_fake_cases", "Failed"}},
         "NOT EXPECTED"},
        {"every case skips as expected", "Fake.A=skip Fake.B=skip FakeKill.One=skip", "any Fake*.*  never here\n",
         {{"velko_fake_cases", "Skipped"}, {"FakeKill.One", "Skipped"}}, "skipped Fake.A"},
        {"a per-case entry fails with a child's skip in its message", "FakeKill.One=fail-saying-skipped", "",
         {{"FakeKill.One", "Failed"}}},
        {"the program has no case", "", "", {{"velko_fake_cases", "Failed"}}, "no case of"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto run = ctest(row.cases, row.expectedSkips);
        ASSERT_TRUE(run.started) << run.error;
        const auto found = outcomes(run.stdoutText);
        EXPECT_EQ(found.size(), row.outcomes.size()) << run.stdoutText;
        for (const auto& expected : row.outcomes) {
            const auto it = found.find(expected.name);
            ASSERT_NE(it, found.end()) << expected.name << " has no entry:\n" << run.stdoutText;
            EXPECT_EQ(it->second, expected.result) << expected.name << ":\n" << run.stdoutText;
        }
        EXPECT_NE(run.stdoutText.find(row.saying), std::string::npos) << run.stdoutText;
    }
}

// Run by hand, or by an X11 session's entry, with a filter that matches nothing, or one of whose patterns
// does (a case renamed since).
TEST_F(TestEntries, AFilterThatMatchesNoCaseFails) {
    spawn::Options options;
    options.environment = {{"VELKO_FAKE", "Fake.A=pass Fake.B=pass"}, {"VELKO_X11_SESSION", ""}};
    options.mergeErrors = true;
    for (const char* filter : {"*Typo*", "Fake.A:*Typo*-Fake.B", "-*"}) {
        SCOPED_TRACE(filter);
        const auto run = spawn::runUnlimited(VELKO_TEST_RUNNER,
                                             {VELKO_FAKE_PROGRAM, std::string("--gtest_filter=") + filter}, options);
        EXPECT_EQ(run.exitCode, 1) << run.stdoutText;
        EXPECT_NE(run.stdoutText.find("no case of"), std::string::npos) << run.stdoutText;
    }
}

}  // namespace
