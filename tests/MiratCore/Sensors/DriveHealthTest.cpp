// NVMe drive health: the log page's fields, and the drive list read through a simulated registry.
#include <gtest/gtest.h>

#include <memory>

#include "DriveTestPages.hpp"
#include "MiratCore/Sensors/DriveHealth.hpp"
#include "MiratCore/Sensors/SensorSources.hpp"
#include "sim/DrivesSim.hpp"

namespace {

using namespace drivetest;
using mirat::DriveHealth;

TEST(DriveHealthParse, FieldsOfTheLogPage) {
    Log l;
    l.warning = 0x04;
    // 0x013F is 319 kelvin, and 319 - 273 gives the 46 degrees expected below.
    l.kelvin = 0x013F;
    l.spare = 97;
    l.threshold = 10;
    // Above 100 on purpose: the value must come through without being capped.
    l.used = 130;
    l.unitsRead = 1;
    l.unitsWritten = 3;
    l.cycles = 1500;
    // Needs more than 32 bits, so a counter cut to 32 bits would read as 1.
    l.hours = 0x1'0000'0001ull;
    l.unsafe = 42;
    l.media = 2;
    auto log = nvmeLog(l);
    log[32 + 8] = 0xFF;  // upper half of the 16-byte counter: ignored
    auto d = DriveHealth::parse("Drive", log);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->name, "Drive");
    EXPECT_EQ(d->criticalWarning, 4);
    EXPECT_EQ(d->celsius, 46);
    EXPECT_EQ(d->availableSpare, 97);
    EXPECT_EQ(d->spareThreshold, 10);
    EXPECT_EQ(d->percentUsed, 130);
    // One unit is 1000 blocks of 512 bytes, so 1 gives 512,000 bytes and 3 gives 1,536,000.
    // Counting the 0xFF byte set above would add 255 times 2^64 units.
    EXPECT_EQ(d->bytesRead, 512000.0);
    EXPECT_EQ(d->bytesWritten, 1536000.0);
    EXPECT_EQ(d->powerCycles, 1500u);
    EXPECT_EQ(d->powerOnHours, 0x1'0000'0001ull);
    EXPECT_EQ(d->unsafeShutdowns, 42u);
    EXPECT_EQ(d->mediaErrors, 2u);
    // The log page holds neither of these; DriveHealth::all takes them from the registry.
    EXPECT_FALSE(d->serial);
    EXPECT_FALSE(d->isInternal);
    EXPECT_TRUE(d->isFailing());

    // Zero kelvin stands for no reading, so the temperature is absent and not -273.
    l.kelvin = 0;
    EXPECT_FALSE(DriveHealth::parse("x", nvmeLog(l))->celsius);
    l.kelvin = 200;  // below zero stays as it is
    EXPECT_EQ(DriveHealth::parse("x", nvmeLog(l))->celsius, -73);
    // The fields reach up to byte 192, so a page one byte shorter is refused as a whole.
    EXPECT_TRUE(DriveHealth::parse("x", nvmeLog(l, 192)));
    EXPECT_FALSE(DriveHealth::parse("x", nvmeLog(l, 191)));
}

TEST(DriveHealthParse, Failing) {
    // Any one sign is enough: a warning bit, a media error, or spare below its threshold. The
    // comparison is strict, so a spare of 9 with threshold 10 fails while 10 with 10 does not.
    struct Case {
        std::uint8_t warning, spare, threshold;
        std::uint64_t media;
        bool failing;
    } cases[] = {{0, 100, 10, 0, false}, {1, 100, 10, 0, true}, {0, 9, 10, 0, true}, {0, 10, 10, 0, false},
                 {0, 100, 10, 1, true}};
    for (const auto& c : cases) {
        Log l;
        l.warning = c.warning;
        l.spare = c.spare;
        l.threshold = c.threshold;
        l.media = c.media;
        EXPECT_EQ(DriveHealth::parse("x", nvmeLog(l))->isFailing(), c.failing);
    }
}

class DriveHealthAll : public ::testing::Test {
protected:
    void SetUp() override {
        registry = std::make_shared<platform::SimDriveRegistry>();
        mirat::SensorSources::setIoRegistry(registry);
    }
    void TearDown() override { mirat::SensorSources::setIoRegistry(nullptr); }
    // Puts the drive under "/pci" and into the class list that is searched. The log is stored
    // separately by path, so a drive can be listed and still have none to read.
    void drive(const std::string& path, nlohmann::json properties, bool withLog = true) {
        auto& e = registry->add(path, "/pci", std::move(properties));
        registry->classes["IOBlockStorageDevice"].push_back(e);
        if (withLog) registry->nvmeLogs[path] = nvmeLog(Log{});
    }
    std::shared_ptr<platform::SimDriveRegistry> registry;
};

TEST_F(DriveHealthAll, NamesSerialsAndInterconnects) {
    // The serial on the parent serves drives that have no such property themselves, as nvme2
    // shows.
    registry->add("/pci", "", {{"Serial Number", "FROM-PARENT"}});
    drive("/nvme0", {{"NVMe SMART Capable", true},
                     {"Device Characteristics", {{"Product Name", "  Fast SSD\t"}}},
                     {"Serial Number", " S123 "},
                     {"Protocol Characteristics", {{"Physical Interconnect Location", "Internal"}}}});
    // Only the ends of a name are trimmed, so the line break inside it stays.
    drive("/nvme1", {{"NVMe SMART Capable", true},
                     {"Device Characteristics", {{"Product Name", "Two\nLines"}}},
                     {"Serial Number", "   "},
                     {"Protocol Characteristics", {{"Physical Interconnect Location", "External"}}}});
    // With no product name the drive is called "SSD"; the vendor name is not used instead.
    drive("/nvme2", {{"NVMe SMART Capable", true}, {"Device Characteristics", {{"Vendor Name", "X"}}}});
    drive("/nvme3", {{"NVMe SMART Capable", false}});
    // The capability has to be a real boolean; the text "true" does not count.
    drive("/nvme4", {{"NVMe SMART Capable", "true"}});
    drive("/usb", nlohmann::json::object());
    drive("/nvme5", {{"NVMe SMART Capable", true}}, false);  // no log: left out
    auto all = DriveHealth::all();
    // Seven devices were added and three remain, in the order they were added.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].name, "Fast SSD");
    EXPECT_EQ(all[0].serial, "S123");
    EXPECT_EQ(all[0].isInternal, true);
    EXPECT_EQ(all[1].name, "Two\nLines");
    EXPECT_FALSE(all[1].serial);  // blank serials are absent, not searched further up
    EXPECT_EQ(all[1].isInternal, false);
    EXPECT_EQ(all[2].name, "SSD");
    EXPECT_EQ(all[2].serial, "FROM-PARENT");
    // Without an interconnect property the location is unknown, which is different from the false
    // of an external drive.
    EXPECT_FALSE(all[2].isInternal);
}

TEST_F(DriveHealthAll, NothingWhenTheMatchFails) {
    // This drive would be listed if the match worked, so the empty result comes from the failing
    // match alone.
    drive("/nvme0", {{"NVMe SMART Capable", true}});
    registry->failing.insert("IOBlockStorageDevice");
    EXPECT_TRUE(DriveHealth::all().empty());
}

}  // namespace
