// Between scans of external disks: due tries, activity, before-values and forgetting vanished disks;
// the names of USB disks without SMART; the Time Machine state from tmutil.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "MiratCore/Sensors/ExternalDisks.hpp"
#include "MiratCore/Sensors/HDDWatch.hpp"
#include "MiratCore/Sensors/SensorSources.hpp"
#include "MiratCore/Sensors/TimeMachineStatus.hpp"
#include "Support/Tools.hpp"
#include "TestSupport.hpp"
#include "sim/SensorsSim.hpp"

namespace {

using mirat::HDDHealth;
using mirat::HDDWatch;
using support::Date;

// Leaves the before-values and the date unset, so any before-value seen in a result was put there
// by update.
HDDHealth reading(const std::string& id, std::uint64_t reallocated, std::optional<std::uint64_t> crc = {}) {
    HDDHealth h;
    h.id = id;
    h.name = "Disk " + id;
    h.passed = true;
    h.reallocated = reallocated;
    h.crcErrors = crc;
    return h;
}

// A disk never tried is due at once. After a try the wait is one hour with the end included: 3599
// seconds is too early, 3600 is due.
TEST(HDDWatch, DueAndActivity) {
    HDDWatch w;
    EXPECT_TRUE(w.isDue("a", Date{10000}));
    w.lastTry["a"] = Date{10000 - 3599};
    EXPECT_FALSE(w.isDue("a", Date{10000}));
    w.lastTry["a"] = Date{10000 - 3600};
    EXPECT_TRUE(w.isDue("a", Date{10000}));

    // Activity counts as changed only if both the stored and the new figure exist and differ. An
    // unknown figure on either side gives false.
    EXPECT_FALSE(w.activityChanged({"a", "A", 500}));  // no stored value
    w.lastActivity["a"] = 500;
    EXPECT_FALSE(w.activityChanged({"a", "A", 500}));
    EXPECT_FALSE(w.activityChanged({"a", "A", std::nullopt}));
    w.lastActivity["a"] = 400;
    EXPECT_TRUE(w.activityChanged({"a", "A", 500}));
}

// The calls build on each other, as the same HDDWatch carries its state from one update to the
// next. Each update takes the units now present, the new readings, the ids that were tried and the
// time.
TEST(HDDWatch, ReadingsLinkToTheOnesBeforeAndOutliveFailedTries) {
    HDDWatch w;
    std::vector<HDDHealth::Unit> units{{"a", "Disk a", 100}, {"b", "Disk b", std::nullopt}};
    auto r = w.update(units, {}, {"a", "b"}, Date{1});
    EXPECT_TRUE(r.hdds.empty());
    // A present disk without any reading is listed as waiting, by name and not by id.
    EXPECT_EQ(r.waiting, (std::vector<std::string>{"Disk a", "Disk b"}));
    EXPECT_EQ(w.lastTry.at("a"), Date{1});
    EXPECT_EQ(w.lastActivity.at("a"), 100u);
    // An absent activity is not stored, so that a later figure isn't compared with a made-up zero.
    EXPECT_FALSE(w.lastActivity.count("b"));

    r = w.update(units, {reading("a", 3, 10)}, {"a"}, Date{2});
    ASSERT_EQ(r.hdds.size(), 1u);
    // The first reading has nothing to be compared with, so growth can't be claimed from it.
    EXPECT_FALSE(r.hdds[0].reallocatedBefore);
    EXPECT_EQ(r.waiting, (std::vector<std::string>{"Disk b"}));
    EXPECT_EQ(w.lastTry.at("b"), Date{1});  // not tried this time

    r = w.update(units, {reading("a", 5, 12)}, {"a"}, Date{3});
    // The previous reading had 3 and 10; the new one has 5 and 12, so both before-values are
    // filled and the count has grown.
    EXPECT_EQ(r.hdds[0].reallocatedBefore, 3u);
    EXPECT_EQ(r.hdds[0].crcErrorsBefore, 10u);
    EXPECT_TRUE(r.hdds[0].reallocatedGrew());
    r = w.update(units, {reading("a", 5)}, {"a"}, Date{4});
    // The before-value moves along with each new reading: it is now 5, not the 3 of two readings
    // ago. The CRC value before is carried over even though this reading has no CRC count itself.
    EXPECT_EQ(r.hdds[0].reallocatedBefore, 5u);
    EXPECT_FALSE(r.hdds[0].reallocatedGrew());
    EXPECT_EQ(r.hdds[0].crcErrorsBefore, 12u);

    // A failed try keeps the last good reading; a vanished disk is forgotten entirely.
    r = w.update(units, {}, {"a"}, Date{5});
    ASSERT_EQ(r.hdds.size(), 1u);
    EXPECT_EQ(r.hdds[0].reallocated, 5u);
    // Only the second unit is passed, so disk a has vanished. If its entries stayed, a disk coming
    // back later would be judged by old values.
    r = w.update({units[1]}, {}, {}, Date{6});
    EXPECT_TRUE(r.hdds.empty());
    EXPECT_FALSE(w.readings.count("a") || w.lastTry.count("a") || w.lastActivity.count("a"));
    r = w.update({}, {}, {}, Date{7});
    EXPECT_TRUE(r.hdds.empty() && r.waiting.empty());
    // Comparing with a fresh object also catches leftovers of disk b, which had a stored try.
    EXPECT_EQ(w, HDDWatch{});
}

TEST(ExternalDisks, UsbNames) {
    auto registry = std::make_shared<platform::SimIoRegistry>();
    // Builds an entry that passes the external and USB conditions; the variants below each break
    // one rule.
    auto usb = [](nlohmann::json device) {
        nlohmann::json e = {{"Protocol Characteristics", {{"Physical Interconnect Location", "External"},
                                                          {"Physical Interconnect", "USB"}}}};
        e["Device Characteristics"] = std::move(device);
        return e;
    };
    // This entry and the NVMe one have proper names, so they would appear in the result if their
    // filter failed.
    auto internal = usb({{"Vendor Name", "ATA"}, {"Product Name", "Inside"}});
    internal["Protocol Characteristics"]["Physical Interconnect Location"] = "Internal";
    auto nvme = usb({{"Product Name", "USB NVMe"}});
    nvme["NVMe SMART Capable"] = true;
    registry->classes["IOBlockStorageDevice"] = {
        usb({{"Vendor Name", " Seagate "}, {"Product Name", "Expansion\t"}}),
        usb({{"Vendor Name", "Seagate"}, {"Product Name", "Expansion"}}),
        usb({{"Vendor Name", ""}, {"Product Name", "Stick"}}),
        usb({{"Vendor Name", "WD"}, {"Product Name", "Elements"}}),
        usb({{"Vendor Name", "  "}}),
        internal,
        nvme,
    };
    mirat::SensorSources::setIoRegistry(registry);
    // The two Seagate entries become equal once spaces and the tab are trimmed, and are listed
    // once. A missing vendor leaves just the product, an entry with only blanks has no name to
    // give, and WD Elements is left out because the caller passed it in.
    EXPECT_EQ(mirat::ExternalDisks::usbNames({"WD Elements"}), (std::vector<std::string>{"Seagate Expansion", "Stick"}));
    registry->failing.insert("IOBlockStorageDevice");
    // Nothing is excluded in this call, so the empty list comes from the failed match.
    EXPECT_TRUE(mirat::ExternalDisks::usbNames({}).empty());
    mirat::SensorSources::setIoRegistry(nullptr);
}

// The key must be the whole word, so ClientRunning doesn't count, and the spaces around the equals
// sign are required. Indentation and a carriage return are tolerated. Text without such a line
// gives nullopt, which is kept apart from a clear 0.
TEST(TimeMachineStatus, Parse) {
    using mirat::TimeMachineStatus::parse;
    EXPECT_EQ(parse("Backup session status:\n{\n    Running = 1;\n}\n"), true);
    EXPECT_EQ(parse("{\n    Running = 0;\n}"), false);
    EXPECT_EQ(parse("\n\n\tRunning = 1;\r\n"), true);
    EXPECT_EQ(parse("    ClientRunning = 1;\n    Running = 0;\n    Running = 1;\n"), false);  // the first such line
    EXPECT_EQ(parse("Running=1\n"), std::nullopt);
    EXPECT_EQ(parse(""), std::nullopt);
}

class TimeMachineTool : public ::testing::Test {
protected:
    void SetUp() override {
        // Redirects the tool to a fake program whose behaviour is chosen through an environment
        // variable.
        support::tools::setPath("tmutil", testsupport::testBinDir() + "/drives/tmutil");
        // Far above what the fake needs on a busy machine; the hanging case shortens it.
        mirat::TimeMachineStatus::setLimitSeconds(20);
    }
    void TearDown() override {
        ::unsetenv("DRIVES_FAKE_MODE");
        // Tool paths are shared by the whole program, so the fake must not stay in place for other
        // tests.
        support::tools::resetPaths();
        mirat::TimeMachineStatus::setLimitSeconds(0);
    }
};

TEST_F(TimeMachineTool, ExitStatusIsIgnoredAndAHangGivesNothing) {
    struct Case {
        const char* mode;
        std::optional<bool> expected;
    } cases[] = {{"fail", true}, {"idle", false}, {"none", std::nullopt}};
    for (const auto& c : cases) {
        ::setenv("DRIVES_FAKE_MODE", c.mode, 1);
        // In the fail mode the answer is still true, because the printed text decides.
        EXPECT_EQ(mirat::TimeMachineStatus::isRunning(), c.expected) << c.mode;
    }
    ::setenv("DRIVES_FAKE_MODE", "hang", 1);
    // Cut from 20 seconds to half a second so that the hanging tool holds up the test only
    // briefly.
    mirat::TimeMachineStatus::setLimitSeconds(0.5);
    EXPECT_EQ(mirat::TimeMachineStatus::isRunning(), std::nullopt);
    // A tool that isn't there ends like one that hangs: the state is unknown, not idle.
    support::tools::setPath("tmutil", testsupport::testBinDir() + "/drives/absent");
    EXPECT_EQ(mirat::TimeMachineStatus::isRunning(), std::nullopt);
}

}  // namespace
