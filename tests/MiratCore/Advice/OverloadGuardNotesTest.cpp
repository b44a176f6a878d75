// What others see of the overload guard: ceiling.log, the note for agents and the guest ceiling.
#include <gtest/gtest.h>

#include <filesystem>

#include "MiratCore/Advice/OverloadGuard.hpp"
#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Advice/MiratSnapshot.hpp"
#include "TestSupport.hpp"

using namespace mirat;
using support::Date;
using testsupport::readText;
using testsupport::writeText;

namespace {

// Fixed, so that the time stamps in the expected log lines can be written out in full.
const Date when = *Date::parseIso8601("2026-03-01T09:15:02Z");

// Splits at line feeds. Text after the last one is returned with a marker added, so a log that
// lacks its final line feed fails the comparison instead of passing unseen.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    if (start < text.size()) out.push_back(text.substr(start) + "<no line feed>");
    return out;
}

class CeilingLog : public testsupport::TempHome {
protected:
    std::string log() const { return MiratStore::path("ceiling.log"); }
    // Puts an earlier log in place. The folder has to exist before the file can be written.
    void prepare(const std::string& text) {
        std::filesystem::create_directories(store);
        writeText(log(), text);
    }
};

}  // namespace

TEST_F(CeilingLog, AppendsOneLinePerAttempt) {
    // The message belongs to a refusal only: with true the line ends in "set" and the text
    // "ignored" must not appear.
    OverloadGuard::logCeiling(812, "node", 12288, true, "ignored", when);
    OverloadGuard::logCeiling(813, "Code Helper (Plugin)", 12288, false, "Operation not permitted", when + 1);
    EXPECT_EQ(readText(log()),
              "2026-03-01T09:15:02Z pid 812 node 12288 MB set\n"
              "2026-03-01T09:15:03Z pid 813 Code Helper (Plugin) 12288 MB refused: Operation not permitted\n");
}

TEST_F(CeilingLog, KeepsTheNewest500AndDropsBlankLines) {
    std::string old = "\n\n";
    // Blank lines stand at the start and after "old 7", to show that they are dropped and don't
    // use up places among the 500.
    for (int i = 1; i <= 500; ++i) old += "old " + std::to_string(i) + (i == 7 ? "\n\n\n" : "\n");
    prepare(old);
    OverloadGuard::logCeiling(1, "new", 4096, true, "", when);
    const auto lines = linesOf(readText(log()));
    // 500 old lines and the new one make 501, so "old 1" goes. Index 0 then holds "old 2" and
    // index 498 holds "old 500".
    ASSERT_EQ(lines.size(), 500u);
    EXPECT_EQ(lines.front(), "old 2");
    EXPECT_EQ(lines[498], "old 500");
    EXPECT_EQ(lines.back(), "2026-03-01T09:15:02Z pid 1 new 4096 MB set");

    // A short file with blank lines and no final line feed.
    prepare("a\n\nb");
    OverloadGuard::logCeiling(2, "x", 1, true, "", when);
    EXPECT_EQ(readText(log()), "a\nb\n2026-03-01T09:15:02Z pid 2 x 1 MB set\n");
}

TEST_F(CeilingLog, ForeignTextStaysOnItsOwnLine) {
    // Bytes that are not UTF-8 in an earlier line keep that line (repaired) instead of losing the file.
    prepare("first \xFF\xFE line\nsecond\n");
    // A name with a line feed cannot forge an entry; the message neither.
    OverloadGuard::logCeiling(66, "evil\n2026-03-01T00:00:00Z pid 1 launchd 1 MB set", 512, false, "no\r\x1b[2Jway",
                              when);
    // Three lines prove that the line feed inside the name started no line of its own. Control
    // characters are written as visible escapes: the line feed as \n, the carriage return as \r
    // and the escape byte as \x1B. Each of the two bad bytes in the first line becomes one U+FFFD.
    const auto lines = linesOf(readText(log()));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "first \uFFFD\uFFFD line");
    EXPECT_EQ(lines[1], "second");
    EXPECT_EQ(lines[2],
              "2026-03-01T09:15:02Z pid 66 evil\\n2026-03-01T00:00:00Z pid 1 launchd 1 MB set 512 MB refused: "
              "no\\r\\x1B[2Jway");
}

TEST_F(CeilingLog, AFailedWriteThrowsNothingAndKeepsWhatIsThere) {
    // A folder where the log belongs: it can be neither read nor replaced.
    std::filesystem::create_directories(log());
    // The file inside keeps the folder from being empty, so a rename over it or a plain remove
    // fails. It also shows afterwards that nothing was cleared away.
    writeText(log() + "/kept", "x");
    EXPECT_NO_THROW(OverloadGuard::logCeiling(1, "node", 1, true, "", when));
    EXPECT_EQ(readText(log() + "/kept"), "x");
}

// Expects one sentence for each measure in force, in the order ceiling, slowing, paused. They are
// joined by semicolons with one closing request, and there is no note at all when none of the
// three applies.
TEST(AgentNote, TextsOfTheMeasuresInForce) {
    auto guard = [](auto set) {
        OverloadGuard g;
        set(g);
        return g;
    };
    // Starts right after the number, because the cases differ only there. The note gives whole GB,
    // rounded down: 12288 MB is 12, 1500 MB is 1 and 1000 MB is 0.
    const std::string ceilingSentence =
        " GB set by the owner in Velko Quenda: macOS ends a process over it (killed, SIGKILL); keep jobs smaller or "
        "ask the owner to raise it";
    struct Case {
        const char* what;
        OverloadGuard guard;
        std::optional<std::string> note;
    };
    const std::vector<Case> cases{
        {"nothing", OverloadGuard{}, std::nullopt},
        {"ceiling 12288", guard([](auto& g) { g.ceilingMB = 12288; }),
         "Every process started by AI has a memory ceiling of 12" + ceilingSentence + "."},
        {"ceiling 1500", guard([](auto& g) { g.ceilingMB = 1500; }),
         "Every process started by AI has a memory ceiling of 1" + ceilingSentence + "."},
        {"ceiling 1000", guard([](auto& g) { g.ceilingMB = 1000; }),
         "Every process started by AI has a memory ceiling of 0" + ceilingSentence + "."},
        {"slowing three", guard([](auto& g) {
             // The count in the note is the number of demoted pids, here 3.
             g.slowing = true;
             g.demoted = {11, 12, 13};
         }),
         "Velko Quenda runs AI processes at background priority while the Mac is overloaded (3 now). Start nothing "
         "heavy."},
        {"one paused tree", guard([](auto& g) {
             // 3221225472 bytes are 3072 MB. The note names only the root pid 4321 and covers 4322
             // by the words "and its children".
             g.paused = {OverloadGuard::Paused(4321, "node", {4321, 4322}, 3221225472ull, Date{0})};
         }),
         "Paused node (pid 4321 and its children, 3072 MB) until memory recovers, at most 10 min. Start nothing heavy. "
         "A paused command is not hung: it continues by itself."},
        {"only limited entries", guard([](auto& g) { g.limited[5] = OverloadGuard::Limited{"node", 1, {}, {}, {}, {}}; }),
         std::nullopt},
        {"only a guest ceiling and queue devices", guard([](auto& g) {
             // Neither of these is meant for the agents' note, so having them set must still give
             // nullopt and not an empty text.
             g.guestCeilingMB = 4096;
             g.turnDevices = std::map<std::int32_t, std::vector<std::int32_t>>{};
         }),
         std::nullopt},
        {"everything at once", guard([](auto& g) {
             g.ceilingMB = 4096;
             g.slowing = true;
             g.demoted = {7};
             // 1048575 bytes are one short of a MB and show as 0 MB, so sizes are rounded down;
             // 2097152 bytes show as 2 MB. Each paused tree gets its own part, in list order.
             g.paused = {OverloadGuard::Paused(10, "cargo", {10}, 1048575, Date{0}),
                         OverloadGuard::Paused(20, "node", {20}, 2097152, Date{0})};
         }),
         "Every process started by AI has a memory ceiling of 4" + ceilingSentence +
             "; Velko Quenda runs AI processes at background priority while the Mac is overloaded (1 now); paused "
             "cargo (pid 10 and its children, 0 MB) until memory recovers, at most 10 min; paused node (pid 20 and "
             "its children, 2 MB) until memory recovers, at most 10 min. Start nothing heavy. A paused command is "
             "not hung: it continues by itself."},
    };
    for (const auto& c : cases) EXPECT_EQ(c.guard.agentNote(), c.note) << c.what;
}

namespace {

// The guest ceiling depends on two stored files: guard.json holds the value, and the time stamp in
// status.json tells whether the monitor is still running. The helpers write one file each, so a
// test can make either of them stale, damaged or absent while the other stays good.
class GuestCeiling : public testsupport::TempHome {
protected:
    void status(Date timestamp) {
        MiratSnapshot s;
        s.metrics.timestamp = timestamp;
        MiratStore::writeJSON(s, MiratStore::path("status.json"));
    }
    void guard(std::optional<std::int64_t> guestCeilingMB) {
        OverloadGuard g;
        // Differs from the guest ceiling of 6144 used below, so returning the wrong one of the two
        // would show.
        g.ceilingMB = 8192;
        g.guestCeilingMB = guestCeilingMB;
        std::filesystem::create_directories(store);
        writeText(MiratStore::path("guard.json"), g.encode().value());
    }
    // Stands still, so the age of a status is exactly what the test sets.
    support::ManualClock clock{Date{1'800'000'000}};
};

}  // namespace

// Each step spoils one condition and expects 0, which stands for no guest ceiling.
TEST_F(GuestCeiling, OnlyWhileTheMonitorRuns) {
    const Date now = clock.now();
    EXPECT_EQ(OverloadGuard::currentGuestCeilingMB(clock), 0) << "nothing stored";

    guard(6144);
    EXPECT_EQ(OverloadGuard::currentGuestCeilingMB(clock), 0) << "no status";
    // A status counts up to and including 60 s of age; at 61 s the monitor is taken as stopped. An
    // age of -3600 puts the time stamp an hour ahead of the clock, and that still counts as
    // running.
    for (auto [age, expected] : std::vector<std::pair<double, std::int64_t>>{{0, 6144}, {60, 6144}, {61, 0},
                                                                              {-3600, 6144}}) {
        status(now - age);
        EXPECT_EQ(OverloadGuard::currentGuestCeilingMB(clock), expected) << "status " << age << " s old";
    }

    // A fresh status rules out age as the cause, so the zeros that follow come from guard.json
    // alone.
    status(now);
    guard(std::nullopt);
    EXPECT_EQ(OverloadGuard::currentGuestCeilingMB(clock), 0) << "no guest ceiling";
    writeText(MiratStore::path("guard.json"), "{\"ceilingMB\":");
    EXPECT_EQ(OverloadGuard::currentGuestCeilingMB(clock), 0) << "damaged guard.json";
    std::filesystem::remove(MiratStore::path("guard.json"));
    EXPECT_EQ(OverloadGuard::currentGuestCeilingMB(clock), 0) << "no guard.json";

    // Puts a good guard.json back, so that only the damaged status can explain the last 0.
    guard(6144);
    writeText(MiratStore::path("status.json"), "{\"metrics\": 1}");
    EXPECT_EQ(OverloadGuard::currentGuestCeilingMB(clock), 0) << "damaged status.json";
}
