// Drive verdicts: NVMe and external-disk judgements, including the implausible readings.
#include <gtest/gtest.h>

#include "MiratCore/Sensors/DriveVerdict.hpp"

namespace {

using mirat::DiskLevel;
using mirat::DiskReason;
using mirat::DiskVerdict;
using mirat::DriveHealth;
using mirat::HDDHealth;
using C = DiskVerdict::Counter;
using L = std::optional<DiskLevel>;
using R = std::optional<DiskReason>;

// The arguments stand in the order the table rows use, so ssd(15, 10, 0, 0, 0) is a spare of 15
// against a threshold of 10.
DriveHealth ssd(std::int64_t spare, std::int64_t threshold, std::int64_t used, std::int64_t warning,
                std::uint64_t media) {
    DriveHealth d;
    d.name = "Fast SSD";
    d.serial = "S1";
    d.availableSpare = spare;
    d.spareThreshold = threshold;
    d.percentUsed = used;
    d.criticalWarning = warning;
    d.mediaErrors = media;
    return d;
}

// The rows separate level from steady: a critical warning of 2 fails the level but leaves steady
// to the other readings, while 4 fails both. They also fix which reason wins. Media errors go
// ahead of a low spare, and with warning 2 a wear of 85 is named instead of the warning, but with
// warning 6 (4 and 2 together) the warning is named even at wear 90.
TEST(DriveVerdictSSD, Table) {
    struct Case {
        DriveHealth drive;
        L level, steady;
        R reason;
    } cases[] = {
        {ssd(100, 10, 79, 0, 0), DiskLevel::ok, DiskLevel::ok, {}},
        {ssd(15, 10, 0, 0, 0), DiskLevel::watch, DiskLevel::watch, DiskReason::spare},
        {ssd(99, 60, 0, 0, 0), DiskLevel::watch, DiskLevel::watch, DiskReason::spare},
        {ssd(9, 10, 0, 0, 0), DiskLevel::fail, DiskLevel::fail, DiskReason::spare},
        {ssd(9, 10, 0, 0, 1), DiskLevel::fail, DiskLevel::fail, DiskReason::media},
        {ssd(100, 10, 0, 2, 0), DiskLevel::fail, DiskLevel::ok, DiskReason::critical},
        {ssd(100, 10, 85, 2, 0), DiskLevel::fail, DiskLevel::watch, DiskReason::wear},
        {ssd(100, 10, 85, 0, 0), DiskLevel::watch, DiskLevel::watch, DiskReason::wear},
        {ssd(100, 10, 0, 4, 0), DiskLevel::fail, DiskLevel::fail, DiskReason::critical},
        {ssd(100, 10, 90, 6, 0), DiskLevel::fail, DiskLevel::fail, DiskReason::critical},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto v = DiskVerdict::ssd(cases[i].drive);
        EXPECT_EQ(v.level, cases[i].level) << i;
        EXPECT_EQ(v.steady, cases[i].steady) << i;
        EXPECT_EQ(v.reason, cases[i].reason) << i;
        EXPECT_TRUE(v.complete);
        EXPECT_FALSE(v.smartFailed);
        // The media counter is present even when it is zero, and it is the only counter an SSD
        // verdict carries.
        EXPECT_EQ(v.counts, (std::map<C, std::uint64_t>{{C::media, cases[i].drive.mediaErrors}})) << i;
    }
    auto healthy = DiskVerdict::ssd(ssd(100, 10, 79, 0, 0));
    EXPECT_EQ(healthy.id, "ssd:S1");
    EXPECT_EQ(healthy.spare, 100);
    EXPECT_EQ(healthy.wear, 79);
    // Without a serial the id falls back to the drive's name.
    auto noSerial = ssd(100, 10, 0, 0, 0);
    noSerial.serial.reset();
    EXPECT_EQ(DiskVerdict::ssd(noSerial).id, "ssd:Fast SSD");
}

TEST(DriveVerdictSSD, ImplausibleReadingsAreNotJudged) {
    // Each drive breaks one limit: spare above 100, threshold above 100, and a media count one
    // past the largest 32-bit value. One such reading withholds the whole judgement, counts and
    // wear included, yet the verdict still says complete.
    for (const auto& d : {ssd(101, 10, 0, 0, 0), ssd(100, 101, 0, 0, 0), ssd(100, 10, 0, 0, 4294967296ull)}) {
        auto v = DiskVerdict::ssd(d);
        EXPECT_FALSE(v.level);
        EXPECT_FALSE(v.steady);
        EXPECT_FALSE(v.reason);
        EXPECT_TRUE(v.counts.empty());
        EXPECT_FALSE(v.spare);
        EXPECT_FALSE(v.wear);
        EXPECT_TRUE(v.complete);
    }
    // 4294967295 is the largest media count still judged, one below the rejected value above.
    EXPECT_TRUE(DiskVerdict::ssd(ssd(100, 10, 0, 0, 4294967295ull)).steady);
    // Decoded records may hold any number: still judged, without overflow.
    EXPECT_EQ(DiskVerdict::ssd(ssd(0, INT64_MIN, 0, 0, 0)).steady, DiskLevel::ok);
}

// An empty optional stands for a reading the disk did not give. The CRC counts are not parameters,
// so a test that needs them sets them afterwards.
HDDHealth hdd(std::optional<bool> passed, std::optional<std::uint64_t> reallocated, std::optional<std::uint64_t> pending,
              std::optional<std::uint64_t> uncorrectable, std::optional<std::uint64_t> before = {}) {
    HDDHealth h;
    h.id = "U1";
    h.name = "WD Elements";
    h.passed = passed;
    h.reallocated = reallocated;
    h.pending = pending;
    h.uncorrectable = uncorrectable;
    h.reallocatedBefore = before;
    return h;
}

// A reallocated count of 65535 is not taken as a number: it empties all the counts and makes the
// verdict incomplete, while 65534 is judged as usual. A failed SMART status decides even then, but
// a missing status leaves the disk unjudged although its three counts are kept. Growth since the
// earlier reading (3 to 5) raises only the level to fail; an unchanged 5 stays at watch. A pending
// sector outranks reallocated ones.
TEST(DriveVerdictHDD, Table) {
    struct Case {
        HDDHealth disk;
        L level, steady;
        R reason;
        bool complete;
        std::size_t counts;
    } cases[] = {
        {hdd(true, 0, 0, 0), DiskLevel::ok, DiskLevel::ok, {}, true, 3},
        {hdd(false, {}, {}, {}), DiskLevel::fail, DiskLevel::fail, DiskReason::smart, false, 0},
        {hdd(false, 65535, 0, 0), DiskLevel::fail, DiskLevel::fail, DiskReason::smart, false, 0},
        {hdd(true, 65535, 0, 0), {}, {}, {}, false, 0},
        {hdd(true, 65534, 0, 0), DiskLevel::watch, DiskLevel::watch, DiskReason::sectors, true, 3},
        {hdd({}, 0, 0, 0), {}, {}, {}, false, 3},
        {hdd(true, 5, 0, 0, 3), DiskLevel::fail, DiskLevel::watch, DiskReason::sectors, true, 3},
        {hdd(true, 5, 0, 0, 5), DiskLevel::watch, DiskLevel::watch, DiskReason::sectors, true, 3},
        {hdd(true, 2, 1, 0), DiskLevel::fail, DiskLevel::fail, DiskReason::unreadable, true, 3},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto v = DiskVerdict::hdd(cases[i].disk);
        EXPECT_EQ(v.id, "hdd:U1");
        EXPECT_FALSE(v.isSSD);
        EXPECT_EQ(v.level, cases[i].level) << i;
        EXPECT_EQ(v.steady, cases[i].steady) << i;
        EXPECT_EQ(v.reason, cases[i].reason) << i;
        EXPECT_EQ(v.complete, cases[i].complete) << i;
        EXPECT_EQ(v.counts.size(), cases[i].counts) << i;
    }
    // A grown CRC count raises the level alone.
    auto crc = hdd(true, 0, 0, 0);
    // Growth from 10 to 12 is what counts here; the sector counts are zero, so steady has nothing
    // else to react to.
    crc.crcErrors = 12;
    crc.crcErrorsBefore = 10;
    auto v = DiskVerdict::hdd(crc);
    EXPECT_EQ(v.level, DiskLevel::watch);
    EXPECT_EQ(v.steady, DiskLevel::ok);
}

// SSDs come first in their given order and hard disks after them, although the extras are filled
// the other way round here. Missing extras give an empty list.
TEST(DriveVerdict, AllKeepsOrderAndWearSteps) {
    EXPECT_TRUE(DiskVerdict::all(std::nullopt).empty());
    mirat::MonitorExtras extras;
    extras.hdds = std::vector<HDDHealth>{hdd(true, 0, 0, 0)};
    auto second = ssd(100, 10, 0, 0, 0);
    second.serial = "S2";
    extras.drives = std::vector<DriveHealth>{ssd(100, 10, 0, 0, 0), second};
    std::vector<std::string> ids;
    for (const auto& v : DiskVerdict::all(extras)) ids.push_back(v.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"ssd:S1", "ssd:S2", "hdd:U1"}));

    // The step is the highest of 80, 90 and 100 that the wear has reached, otherwise 0: 89 gives
    // 80, and 130 stays at 100. No wear reading also gives 0.
    for (auto [wear, step] : std::vector<std::pair<std::optional<std::int64_t>, int>>{
             {{}, 0}, {79, 0}, {80, 80}, {89, 80}, {90, 90}, {99, 90}, {100, 100}, {130, 100}}) {
        DiskVerdict v;
        v.wear = wear;
        EXPECT_EQ(v.wearStep(), step);
    }
}

}  // namespace
