// The fan engine against a simulated controller whose refusals a test scripts, with a sleeper that
// records instead of sleeping; the speed bounds and presets; the helper's requirement texts.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "MiratCore/Sensors/FanEngine.hpp"
#include "MiratCore/Sensors/FanHelper.hpp"
#include "MiratCore/Sensors/FanPreset.hpp"
#include "sim/SensorsSim.hpp"

namespace {

using mirat::FanEngine;
using mirat::FanPreset;
using mirat::SMC;
using Bytes = std::vector<std::uint8_t>;
using Result = FanEngine::Result;

// A simulated controller that refuses the requests the test's rule names (the rule sees the key and
// the command: 5 read, 6 write, 9 key info).
class ScriptedSmc : public platform::Smc {
public:
    platform::SimSmc sim;
    // Left empty, nothing is refused. The rule is looked up at each call, so a test can set or
    // change it after the connection is open.
    std::function<bool(const std::string& key, std::uint8_t command)> refuse;

    std::unique_ptr<platform::SmcConnection> open() override;
};

// Sits between the engine and the simulation: it decodes each request to ask the rule, and passes
// on those that are not refused unchanged.
class ScriptedConnection : public platform::SmcConnection {
public:
    ScriptedConnection(ScriptedSmc& owner, std::unique_ptr<platform::SmcConnection> inner)
        : owner_(owner), inner_(std::move(inner)) {}
    std::optional<platform::SmcRecord> call(const platform::SmcRecord& sent) override {
        const auto data = SMC::KeyData::decode(sent);
        if (owner_.refuse && owner_.refuse(SMC::codeText(data.key), data.command)) {
            auto refused = sent;
            // A refusal is an answered record whose byte 40 is not zero, rather than an empty
            // result, so the engine sees a controller that replied and said no. The simulation
            // never receives the request and does not count it.
            refused[40] = 0x84;
            return refused;
        }
        return inner_->call(sent);
    }

private:
    // Held by reference, so the controller must outlive its connections.
    ScriptedSmc& owner_;
    std::unique_ptr<platform::SmcConnection> inner_;
};

// Defined here because ScriptedConnection has to be complete before it can be made.
std::unique_ptr<platform::SmcConnection> ScriptedSmc::open() {
    return std::make_unique<ScriptedConnection>(*this, sim.open());
}

// One fan (1200 to 6000 rpm, automatic) and an unset unlock key.
struct Rig {
    Rig() {
        sim.set("FNum", "ui8 ", {1});
        addFan(0, 1200, 6000, 0);
        sim.set("Ftst", "ui8 ", {0});
    }

    // Does not touch FNum: a test that adds a second fan must also raise the count to 2.
    void addFan(int n, float minRPM, float maxRPM, std::uint8_t mode) {
        const std::string f = "F" + std::to_string(n);
        sim.setFloat(f + "Ac", 2000);
        sim.setFloat(f + "Mn", minRPM);
        sim.setFloat(f + "Mx", maxRPM);
        sim.setFloat(f + "Tg", 2000);
        sim.set(f + "Md", "ui8 ", {mode});
    }

    // The engine is made on first use, so a test can shape the controller before it is opened.
    // Later calls return the same engine, which is how its memory of having set the unlock lasts
    // from one step of a test to the next.
    FanEngine& engine() {
        if (!engine_) {
            engine_ = std::make_unique<FanEngine>(SMC::init(*controller));
            // Both hooks capture this, so a Rig must stay where it was built once the engine
            // exists.
            engine_->log = [this](const std::string& line) { lines.push_back(line); };
            engine_->sleep = [this](double seconds) { sleeps.push_back(seconds); };
        }
        return *engine_;
    }

    // The key must exist in the simulation; these helpers don't check for a missing one.
    std::uint8_t byteOf(const std::string& key) { return sim.get(key)->bytes.at(0); }
    std::optional<double> numberOf(const std::string& key) { return SMC::Value{sim.get(key)->type, sim.get(key)->bytes}.number(); }
    static std::vector<double> repeated(double seconds, int times) { return std::vector<double>(static_cast<std::size_t>(times), seconds); }

    std::shared_ptr<ScriptedSmc> controller = std::make_shared<ScriptedSmc>();
    // An alias into the controller, which therefore has to be declared first.
    platform::SimSmc& sim = controller->sim;
    std::vector<double> sleeps;
    std::vector<std::string> lines;

private:
    // Declared last so that it is destroyed first, while the controller its connection refers to
    // is still alive.
    std::unique_ptr<FanEngine> engine_;
};

// Rig is kept apart from the gtest fixture so that table tests can build a fresh one for each
// case.
class FanEngineTest : public ::testing::Test, public Rig {};

TEST(FanEngineClamp, BoundsSpeedsAndPresetsByTheFanRange) {
    struct Case {
        double rpm, lo, hi, bounded;
    };
    // A lower bound of 0 means there is no range: 9000 passes above the 6000, and only negative
    // speeds are lifted to 0. When the upper bound lies below the lower one, as in 2000..1500, the
    // lower one wins.
    const Case cases[] = {
        {800, 1200, 6000, 1200}, {7000, 1200, 6000, 6000}, {3000, 1200, 6000, 3000},
        {-10, 0, 6000, 0},       {9000, 0, 6000, 9000},    {0, 0, 0, 0},
        {1000, 2000, 2000, 2000}, {9000, 2000, 1500, 2000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FanEngine::clampRPM(c.rpm, c.lo, c.hi), c.bounded) << c.rpm << " in " << c.lo << ".." << c.hi;

    // 4080 lies 60% of the way up the range: 1200 + 0.6 * 4800. Automatic has no target at all,
    // which differs from the target of 0 that a fan without a range gets.
    EXPECT_EQ(mirat::targetRPM(FanPreset::boost, 1200, 6000), 4080);
    EXPECT_EQ(mirat::targetRPM(FanPreset::max, 1200, 6000), 6000);
    EXPECT_EQ(mirat::targetRPM(FanPreset::auto_, 1200, 6000), std::nullopt);
    EXPECT_EQ(mirat::targetRPM(FanPreset::boost, 2000, 2000), 2000);
    EXPECT_EQ(mirat::targetRPM(FanPreset::max, 0, 0), 0);
}

TEST(FanPresetText, ListsTheThreeRawValuesInOrderAndKnowsNoOther) {
    std::vector<std::string> raw;
    for (auto p : mirat::allFanPresets()) {
        raw.emplace_back(mirat::rawValue(p));
        EXPECT_EQ(mirat::fanPreset(mirat::rawValue(p)), p);
    }
    EXPECT_EQ(raw, (std::vector<std::string>{"auto", "boost", "max"}));
    // The match is exact: case and a trailing space both count.
    for (const char* other : {"Auto", "", "boost ", "min"}) EXPECT_EQ(mirat::fanPreset(other), std::nullopt) << other;
}

TEST(FanHelperIds, RequirementsNameEachSideAndTheTeam) {
    const std::string team = std::string(mirat::FanHelperIDs::teamID);
    EXPECT_EQ(team.size(), 10u);
    EXPECT_EQ(mirat::FanHelperIDs::clientRequirement(),
              "identifier \"com.ombel.VelkoMirat\" and anchor apple generic and certificate leaf[subject.OU] = \"" + team + "\"");
    EXPECT_EQ(mirat::FanHelperIDs::helperRequirement(),
              "identifier \"com.ombel.VelkoMirat.FanHelper\" and anchor apple generic and certificate leaf[subject.OU] = \"" +
                  team + "\"");
    // Compares addresses, not texts: both calls must return a reference to the same stored string.
    EXPECT_EQ(&mirat::FanHelperIDs::clientRequirement(), &mirat::FanHelperIDs::clientRequirement());
}

TEST_F(FanEngineTest, FanAlreadyManualGetsOnlyItsTargetWithTheWholePartInTheTexts) {
    // With the mode already 1, the engine must skip the mode write; the single write counted below
    // proves it. The target keeps its fraction as a float, while the texts cut 2500.7 to 2500.
    sim.set("F0Md", "ui8 ", {1});
    const Result r = engine().setManual(0, 2500.7);
    EXPECT_EQ(r, (Result{true, "fan 0: 2500 rpm"}));
    ASSERT_EQ(sim.writes().size(), 1u);
    EXPECT_EQ(sim.writes()[0].first, "F0Tg");
    EXPECT_FLOAT_EQ(static_cast<float>(*numberOf("F0Tg")), 2500.7f);
    EXPECT_EQ(lines, (std::vector<std::string>{"fan 0 manual 2500 rpm (asked 2500)"}));
    EXPECT_TRUE(sleeps.empty());
    EXPECT_FALSE(engine().unlockedByUs());
}

TEST_F(FanEngineTest, RequestIsBoundedBeforeItIsWritten) {
    EXPECT_EQ(engine().setManual(0, 800), (Result{true, "fan 0: 1200 rpm"}));
    EXPECT_EQ(numberOf("F0Tg"), 1200);
    EXPECT_EQ(byteOf("F0Md"), 1);
    // The log keeps both the bounded speed and the one asked for.
    EXPECT_EQ(lines.back(), "fan 0 manual 1200 rpm (asked 800)");
}

TEST_F(FanEngineTest, RefusedModeIsUnlockedOnceThenSetAndOurUnlockGivenBackWithTheLastManualFan) {
    // Refuses mode writes for as long as Ftst is not 1. It reads the simulation live, so the
    // engine's own unlock is what lifts the refusal.
    controller->refuse = [this](const std::string& key, std::uint8_t command) {
        return key == "F0Md" && command == 6 && byteOf("Ftst") != 1;
    };
    EXPECT_EQ(engine().setManual(0, 3000), (Result{true, "fan 0: 3000 rpm"}));
    // Three refused tries wait 0.05 s each, then one 3 s wait follows the unlock. The first mode
    // write after that succeeds, so there are no further waits.
    EXPECT_EQ(sleeps, (std::vector<double>{0.05, 0.05, 0.05, 3.0}));
    EXPECT_EQ(lines, (std::vector<std::string>{"Ftst=1, waiting for thermalmonitord to yield",
                                               "fan 0 manual 3000 rpm (asked 3000)"}));
    EXPECT_TRUE(engine().unlockedByUs());
    EXPECT_EQ(byteOf("Ftst"), 1);
    EXPECT_EQ(byteOf("F0Md"), 1);

    lines.clear();
    // The rule is still in force, so the mode has to go back to 0 before Ftst is cleared; the
    // other order would be refused. The log lists the release first because the fan's own line is
    // written at the end.
    EXPECT_EQ(engine().setAuto(0), (Result{true, "fan 0: auto"}));
    EXPECT_EQ(byteOf("F0Md"), 0);
    EXPECT_EQ(byteOf("Ftst"), 0);
    EXPECT_FALSE(engine().unlockedByUs());
    EXPECT_EQ(lines, (std::vector<std::string>{"Ftst=0", "fan 0 auto: true"}));
}

TEST_F(FanEngineTest, UnlockStaysWhileAnotherFanIsManualOrWhenSomeoneElseSetIt) {
    sim.set("FNum", "ui8 ", {2});
    addFan(1, 1200, 6000, 1);
    sim.set("F0Md", "ui8 ", {1});
    // The test sets the unlock itself, so the engine does not own it. The first setAuto leaves it
    // with fan 1 still manual; the second has no manual fan left and so shows that ownership alone
    // keeps it.
    sim.set("Ftst", "ui8 ", {1});
    EXPECT_TRUE(engine().setAuto(0).success);
    EXPECT_EQ(byteOf("Ftst"), 1) << "fan 1 is still manual";

    EXPECT_TRUE(engine().setAuto(1).success);
    EXPECT_EQ(byteOf("Ftst"), 1) << "this engine did not set the unlock";
    EXPECT_EQ(lines, (std::vector<std::string>{"fan 0 auto: true", "fan 1 auto: true"}));
}

TEST_F(FanEngineTest, ResetAllReturnsManualFansAndReleasesAnyUnlock) {
    sim.set("FNum", "ui8 ", {2});
    addFan(1, 1200, 6000, 1);
    sim.set("Ftst", "ui8 ", {1});
    // Unlike setAuto, resetAll clears an unlock the engine did not set.
    EXPECT_TRUE(engine().resetAll());
    EXPECT_EQ(byteOf("F1Md"), 0);
    EXPECT_EQ(byteOf("Ftst"), 0);
    EXPECT_EQ(lines, (std::vector<std::string>{"fan 1 auto: true", "Ftst=0"}));
    for (const auto& [key, bytes] : sim.writes()) EXPECT_NE(key, "F0Md") << "fan 0 was not manual";

    // Nothing manual and nothing unlocked: true, and nothing is written.
    const auto writes = sim.writes().size();
    // Clears the earlier lines so that the check below sees only what the second reset logs.
    lines.clear();
    EXPECT_TRUE(engine().resetAll());
    EXPECT_EQ(sim.writes().size(), writes);
    EXPECT_TRUE(lines.empty());
}

TEST_F(FanEngineTest, ResetAllFailsWhenAFanStaysManualButStillReleases) {
    sim.set("F0Md", "ui8 ", {1});
    sim.set("Ftst", "ui8 ", {1});
    sim.refusedWrites = {"F0Md"};
    EXPECT_FALSE(engine().resetAll());
    // Ten refused tries, each followed by a wait. The failure doesn't stop the reset: Ftst is
    // still cleared, and the false result reports the fan.
    EXPECT_EQ(sleeps, repeated(0.05, 10));
    EXPECT_EQ(lines, (std::vector<std::string>{"fan 0 auto: false", "Ftst=0"}));
    EXPECT_EQ(byteOf("Ftst"), 0);
}

TEST_F(FanEngineTest, ManualModeFailuresStopWithTheirMessageAfterTheirTries) {
    struct Case {
        const char* label;
        std::function<void(Rig&)> setUp;
        std::string message;
        std::vector<double> sleeps;
        bool unlockedByUs;
    };
    auto refuseMode = [](Rig& t) { t.sim.refusedWrites.insert("F0Md"); };
    // The waits of the longest failure in order: three tries at 0.05 s, 3 s after the unlock, then
    // a hundred more tries at 0.1 s.
    std::vector<double> stillRefused = repeated(0.05, 3);
    stillRefused.push_back(3.0);
    for (double s : repeated(0.1, 100)) stillRefused.push_back(s);
    // With an unwritable Ftst, the 103 waits are three for the mode and a hundred for the unlock.
    // When the mode is refused even after the unlock, unlockedByUs stays true, so the engine still
    // knows it has an unlock to give back. A missing fan fails without any wait.
    const Case cases[] = {
        {"no unlock key", [&](Rig& t) { refuseMode(t); t.sim.remove("Ftst"); },
         "manual mode refused for fan 0", repeated(0.05, 3), false},
        {"unlock key not writable", [&](Rig& t) { refuseMode(t); t.sim.refusedWrites.insert("Ftst"); },
         "Ftst unlock failed", repeated(0.05, 103), false},
        {"mode refused after the unlock", refuseMode, "manual mode refused for fan 0", stillRefused, true},
        {"no such fan", [](Rig& t) { t.sim.remove("F0Ac"); }, "no fan 0", {}, false},
    };
    for (const auto& c : cases) {
        // A new Rig for each case, since waits, refusals and the unlock would otherwise carry
        // over.
        Rig t;
        c.setUp(t);
        EXPECT_EQ(t.engine().setManual(0, 3000), (Result{false, c.message})) << c.label;
        EXPECT_EQ(t.sleeps, c.sleeps) << c.label;
        EXPECT_EQ(t.engine().unlockedByUs(), c.unlockedByUs) << c.label;
        EXPECT_NE(t.byteOf("F0Md"), 1) << c.label;
    }
}

TEST_F(FanEngineTest, UnwrittenTargetIsJudgedByItsReadBack) {
    struct Case {
        float readBack;
        bool success;
    };
    // The target counts as reached when the read-back is less than 50 rpm away: 3049 passes and
    // 3050 does not. NaN must fail too, although no comparison with it holds.
    const Case cases[] = {{2975, true}, {3049, true}, {2940, false}, {3050, false},
                          {std::numeric_limits<float>::quiet_NaN(), false}};
    for (const auto& c : cases) {
        Rig t;
        // Already manual, so the target write is the only step that can fail.
        t.sim.set("F0Md", "ui8 ", {1});
        t.sim.setFloat("F0Tg", c.readBack);
        t.sim.refusedWrites = {"F0Tg"};
        const Result r = t.engine().setManual(0, 3000);
        EXPECT_EQ(r, (c.success ? Result{true, "fan 0: 3000 rpm"} : Result{false, "target write failed for fan 0"}))
            << c.readBack;
        EXPECT_EQ(t.sleeps, repeated(0.05, 10)) << c.readBack;
    }
}

TEST_F(FanEngineTest, SpeedsThatAreNotFiniteFailBeforeAnyRequestAndHugeOnesStayExact) {
    for (double rpm : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(engine().setManual(0, rpm), (Result{false, "rpm not finite for fan 0"})) << rpm;
        // Covers key info, reads and writes. The first pass also creates the engine, so opening it
        // sends none of these either.
        EXPECT_EQ(sim.requests(9) + sim.requests(5) + sim.requests(6), 0) << rpm;
    }

    // A fan without a range keeps any speed; an fpe2 target takes the controller's ceiling.
    sim.setFloat("F0Mn", 0);
    sim.set("F0Tg", "fpe2", {0, 0});
    // 1e12 does not fit a 32-bit integer, so the texts need a wider conversion. They give the
    // speed asked for even though the stored bytes are capped.
    EXPECT_EQ(engine().setManual(0, 1e12), (Result{true, "fan 0: 1000000000000 rpm"}));
    EXPECT_EQ(sim.get("F0Tg")->bytes, (Bytes{0x3F, 0xFF}));
    EXPECT_EQ(lines.back(), "fan 0 manual 1000000000000 rpm (asked 1000000000000)");

    // Bounding lifts -0.5 to 0, and the asked speed is cut toward zero, so it prints as 0 without
    // a sign.
    EXPECT_EQ(engine().setManual(0, -0.5), (Result{true, "fan 0: 0 rpm"}));
    EXPECT_EQ(lines.back(), "fan 0 manual 0 rpm (asked 0)");
}

TEST_F(FanEngineTest, ControllerWithOnlyTheLowerCaseModeKeyIsDrivenThroughIt) {
    sim.remove("F0Md");
    sim.set("F0md", "ui8 ", {0});
    EXPECT_EQ(engine().modeKey(0), "F0md");
    EXPECT_TRUE(engine().setManual(0, 3000).success);
    EXPECT_EQ(byteOf("F0md"), 1);
    // fans() does not report this fan as manual although F0md holds 1; resetAll below returns it
    // to automatic all the same.
    EXPECT_FALSE(engine().fans().at(0).manual);

    sim.set("Ftst", "ui8 ", {1});
    EXPECT_TRUE(engine().resetAll());
    EXPECT_EQ(byteOf("F0md"), 0);
    // Index 0 is the line setManual logged, so index 1 is the first one from the reset.
    EXPECT_EQ(lines.at(1), "fan 0 auto: true");
    EXPECT_EQ(byteOf("Ftst"), 0);
}

TEST_F(FanEngineTest, AutoModeRefusedAfterTenTries) {
    sim.set("F0Md", "ui8 ", {1});
    sim.refusedWrites = {"F0Md"};
    EXPECT_EQ(engine().setAuto(0), (Result{false, "auto mode refused for fan 0"}));
    // The last refused try is followed by a wait as well, hence ten waits.
    EXPECT_EQ(sleeps, repeated(0.05, 10));
    EXPECT_EQ(lines, (std::vector<std::string>{"fan 0 auto: false"}));
}

}  // namespace
