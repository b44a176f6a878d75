// External disk health: the two diagnostic pages, the record built from them, the predicates, and
// the scan of enclosures through a simulated registry.
#include <gtest/gtest.h>

#include <memory>

#include "DriveTestPages.hpp"
#include "MiratCore/Sensors/HDDHealth.hpp"
#include "MiratCore/Sensors/SensorSources.hpp"
#include "sim/DrivesSim.hpp"

namespace {

using namespace drivetest;
using mirat::HDDHealth;
using support::Date;

// The status page has three outcomes, and the third matters: a page that can't be judged gives
// nullopt, never a false that would read as a failed disk. The refused rows cover an unlisted byte
// pair, a declared length of 2, a page cut to six bytes although it declares 3, and the other
// page's code 0x85. The length 0x100 would come out as 1 if its two bytes were swapped, and so be
// too short.
TEST(HDDHealthPages, StatusPage) {
    struct Case {
        Bytes page;
        std::optional<bool> expected;
    } cases[] = {
        {passedPage(), true},
        {failedPage(), false},
        {statusPage(0xC2, 0xF4), std::nullopt},
        {statusPage(0xC2, 0x4F, 2), std::nullopt},
        {statusPage(0xC2, 0x4F, 0x100), true},  // the length is big-endian
        {Bytes{0x84, 0, 0, 3, 0, 0xC2}, std::nullopt},
        {Bytes{0x85, 0, 0, 3, 0, 0xC2, 0x4F}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(HDDHealth::smartStatus(c.page), c.expected);
}

// The four refused pages each differ from an accepted one in one respect, so a refusal can be put
// down to that change alone.
TEST(HDDHealthPages, DataPageIsRefusedWhenShortMislabelledOrWithoutChecksum) {
    auto good = dataPage({{5, 1}});
    ASSERT_TRUE(HDDHealth::attributes(good));
    auto badSum = good;
    // Flipping the lowest bit of a byte inside the summed data changes the sum by one, which is
    // enough for the page to be refused.
    badSum[300] ^= 1;
    auto shortPage = good;
    shortPage.pop_back();
    auto shortLength = good;
    // 515 is 0x0203, stored high byte first: 2 in byte 2 and 3 in byte 3. The page keeps its full
    // size, so it is the declared length that gets it refused.
    shortLength[3] = 515 & 0xFF;
    shortLength[2] = 515 >> 8;
    auto otherCode = good;
    otherCode[0] = 0x84;
    for (const auto& page : {badSum, shortPage, shortLength, otherCode}) EXPECT_FALSE(HDDHealth::attributes(page));
    // Bytes before the SMART data do not count in the checksum.
    auto header = good;
    header[5] = 0x77;
    EXPECT_TRUE(HDDHealth::attributes(header));
}

TEST(HDDHealthPages, AttributesTakeTheFirstOfAnIdAndOnlyTheLow32BitsOfCounters) {
    // The raw value for id 5 has a bit set above the low 32, and the second 5 carries a different
    // count, so a wrong cut or a wrong pick shows up in the result. The value for id 194 ends in
    // 0x28, with 0x14 and 0x3C in higher bytes that must not reach the temperature.
    auto page = dataPage({{5, 0x0000000100000007ull}, {0, 99}, {5, 50}, {194, 0x00003C00140028ull},
                          {197, 2}, {198, 3}, {199, 12}, {9, 20000}, {12, 410}});
    auto list = HDDHealth::attributes(page);
    ASSERT_TRUE(list);
    // Nine entries go in; the one with id 0 and the second 5 drop out, which leaves seven.
    ASSERT_EQ(list->size(), 7u);  // empty entry and repeated id left out
    // The list keeps the whole raw value. The cut to 32 bits comes later, in fromAttributes, which
    // turns 0x100000007 into the 7 checked below.
    EXPECT_EQ((*list)[0].raw, 0x100000007ull);
    EXPECT_EQ((*list)[0].flags, 0x33);
    EXPECT_EQ((*list)[0].value, 100);
    EXPECT_EQ((*list)[0].worst, 99);

    // Without a serial the name serves as the id as well.
    auto h = HDDHealth::fromAttributes(std::nullopt, "WD Elements", true, *list, Date{100});
    EXPECT_EQ(h.id, "WD Elements");
    EXPECT_EQ(h.reallocated, 7u);
    // Only the lowest byte is the temperature: 0x28 is 40.
    EXPECT_EQ(h.celsius, 40);
    EXPECT_EQ(h.pending, 2u);
    EXPECT_EQ(h.uncorrectable, 3u);
    EXPECT_EQ(h.crcErrors, 12u);
    EXPECT_EQ(h.powerOnHours, 20000u);
    EXPECT_EQ(h.powerCycles, 410u);
    // The before-values never come from a page. HDDWatch::update fills them in from the previous
    // reading.
    EXPECT_FALSE(h.reallocatedBefore);

    // Neither 0 nor 100 is taken as a temperature, and the field then stays absent. 0x164 has
    // 0x64, which is 100, as its lowest byte, so it ends the same way as the plain 100.
    for (std::uint64_t raw : {0ull, 100ull, 0x164ull}) {
        auto t = HDDHealth::fromAttributes("x", "n", true, *HDDHealth::attributes(dataPage({{194, raw}})), Date{});
        EXPECT_FALSE(t.celsius) << raw;
    }
}

// Shows how reading joins smartStatus and attributes: attributes alone are enough for a record, a
// failed status alone is too, but a passed status alone is not.
TEST(HDDHealthPages, ReadingFromThePages) {
    HDDHealth::Unit unit{"SER1", "WD Elements", 5};
    auto full = HDDHealth::reading(unit, passedPage(), dataPage({{5, 0}}), Date{7});
    ASSERT_TRUE(full);
    EXPECT_EQ(full->id, "SER1");
    EXPECT_EQ(full->passed, true);
    // A raw count of zero is a known value and must stay apart from an absent one, because
    // isUnknown depends on the difference.
    EXPECT_EQ(full->reallocated, 0u);

    // A status alone tells only a failure.
    EXPECT_FALSE(HDDHealth::reading(unit, passedPage(), std::nullopt, Date{7}));
    auto failed = HDDHealth::reading(unit, failedPage(), std::nullopt, Date{7});
    ASSERT_TRUE(failed);
    // Comparing the whole record shows that nothing else was filled in: the counters stay absent
    // instead of turning into zeros.
    HDDHealth expected;
    expected.id = "SER1";
    expected.name = "WD Elements";
    expected.passed = false;
    expected.date = Date{7};
    EXPECT_EQ(*failed, expected);
    // A broken data page is as good as none; a broken status leaves passed absent.
    auto broken = dataPage({{5, 0}});
    // The changed byte spoils the checksum, so only the passed status is left, and that gives no
    // reading.
    broken[100] ^= 0xFF;
    EXPECT_FALSE(HDDHealth::reading(unit, passedPage(), broken, Date{7}));
    auto noStatus = HDDHealth::reading(unit, Bytes{}, dataPage({{5, 0}}), Date{7});
    ASSERT_TRUE(noStatus);
    // This asks whether the optional holds a value. A stored false would make the check fail.
    EXPECT_FALSE(noStatus->passed);
}

// No row expects more than one flag. A failing disk is not also called worrying, and an absent
// value makes a disk unknown only if nothing failing or worrying was found. A reallocated count of
// 3 that was 3 before is worrying; 4 after 3 is failing. CRC errors count only when they grow: 12
// after 10 is worrying, 10 after 10 is nothing. One pending sector fails the disk even with all
// other values absent.
TEST(HDDHealthPredicates, Table) {
    using U = std::optional<std::uint64_t>;
    struct Case {
        std::optional<bool> passed;
        U reallocated, before, pending, uncorrectable, crc, crcBefore;
        bool failing, worrying, unknown;
    } cases[] = {
        {true, 3, 3, 0, 0, {}, {}, false, true, false},
        {true, 4, 3, 0, 0, {}, {}, true, false, false},
        {true, 0, {}, 0, 0, 12, 10, false, true, false},
        {true, {}, {}, 0, 0, 12, 10, false, true, false},
        {{}, 0, {}, 0, 0, {}, {}, false, false, true},
        {true, 0, {}, {}, 0, {}, {}, false, false, true},
        {{}, {}, {}, 1, {}, {}, {}, true, false, false},
        {false, 5, {}, 0, 0, {}, {}, true, false, false},
        {true, 0, 0, 0, 0, 10, 10, false, false, false},
    };
    // The index is printed on a mismatch, because the rows have no names.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        HDDHealth h;
        h.passed = c.passed;
        h.reallocated = c.reallocated;
        h.reallocatedBefore = c.before;
        h.pending = c.pending;
        h.uncorrectable = c.uncorrectable;
        h.crcErrors = c.crc;
        h.crcErrorsBefore = c.crcBefore;
        EXPECT_EQ(h.isFailing(), c.failing) << i;
        EXPECT_EQ(h.isWorrying(), c.worrying) << i;
        EXPECT_EQ(h.isUnknown(), c.unknown) << i;
    }
}

// Serials that are empty, all zeros or BLANK don't identify a disk, so they are refused and scan
// has to build another id. 0x0 is kept because it isn't made of zeros alone.
TEST(HDDHealthUnits, SerialCleaningAndActivity) {
    for (const char* s : {"", "BLANK", "0", "000000"}) EXPECT_FALSE(HDDHealth::cleanSerial(s)) << s;
    EXPECT_EQ(HDDHealth::cleanSerial("0x0"), "0x0");
    EXPECT_EQ(HDDHealth::activityOf({{"Bytes (Read)", 10}, {"Bytes (Write)", 5}}), 15u);
    // A negative number and a number stored as text each count as zero. The sum is then a real 0,
    // not an absent value.
    EXPECT_EQ(HDDHealth::activityOf({{"Bytes (Read)", -10}, {"Bytes (Write)", "5"}}), 0u);
}

// One USB enclosure: usb device > target > (enclosure services nub, disk nub).
class HDDScan : public ::testing::Test {
protected:
    // SensorSources holds the registry for the whole program, so it has to be in place before a
    // test calls scan, and TearDown must take it out again for the tests that follow.
    void SetUp() override {
        registry = std::make_shared<platform::SimDriveRegistry>();
        mirat::SensorSources::setIoRegistry(registry);
    }
    void TearDown() override { mirat::SensorSources::setIoRegistry(nullptr); }

    // Adds an enclosure under its own USB device and returns the services nub's path.
    std::string enclosure(const std::string& tag, nlohmann::json usb, nlohmann::json disk,
                          const std::string& vendor = "WD      ") {
        registry->add("/usb" + tag, "", std::move(usb));
        registry->add("/usb" + tag + "/target", "/usb" + tag, nlohmann::json::object());
        const std::string ses = "/usb" + tag + "/target/ses";
        // The type tells the two nubs apart: 13 for enclosure services, 0 for the disk. The
        // default vendor is padded with spaces to eight characters, so the scan has to ignore
        // padding when it compares.
        registry->add(ses, "/usb" + tag + "/target", {{"Peripheral Device Type", 13}, {"Vendor Identification", vendor}});
        registry->add("/usb" + tag + "/target/disk", "/usb" + tag + "/target", std::move(disk));
        auto& list = registry->classes["IOSCSIPeripheralDeviceNub"];
        // Both entries are looked up by path here, so they must have been added to the registry
        // first.
        list.push_back(registry->entries[ses]);
        list.push_back(registry->entries["/usb" + tag + "/target/disk"]);
        return ses;
    }
    // Each disk reports 100 bytes read and 20 written, hence the activity of 120 in the expected
    // units. An empty vendor or product leaves the key out altogether, as opposed to storing an
    // empty text.
    static nlohmann::json disk(const std::string& vendor, const std::string& product) {
        nlohmann::json d = {{"Peripheral Device Type", 0}, {"Statistics", {{"Bytes (Read)", 100}, {"Bytes (Write)", 20}}}};
        if (!vendor.empty()) d["Vendor Identification"] = vendor;
        if (!product.empty()) d["Product Identification"] = product;
        return d;
    }

    std::shared_ptr<platform::SimDriveRegistry> registry;
};

TEST_F(HDDScan, IdentifiesEachEnclosureDisk) {
    // A usable serial wins over the location. Vendor and product are trimmed separately and joined
    // with one space.
    enclosure("1", {{"USB Serial Number", " 5758A1 "}, {"locationID", 418}}, disk("WD  ", " Elements 25A2 "));
    // BLANK is refused as a serial, so the id becomes the name plus the location in hex: 418 is
    // 0x1a2.
    enclosure("2", {{"USB Serial Number", "BLANK"}, {"locationID", 418}}, disk("", "My Passport"));
    // With neither a usable serial nor a location, the name alone is the id.
    enclosure("3", {{"USB Serial Number", "0000"}}, disk("WDC", "Book"));
    enclosure("4", nlohmann::json::object(), disk("", ""));                    // no name: skipped
    enclosure("5", nlohmann::json::object(), disk("WDC", "Other"), "WDX");     // not WD
    // The filter decides which disks are read, not which are listed: every unit found is still
    // returned.
    auto scan = HDDHealth::scan(Date{1}, [](const HDDHealth::Unit&) { return false; });
    std::vector<HDDHealth::Unit> expected{{"5758A1", "WD Elements 25A2", 120},
                                          {"My Passport@1a2", "My Passport", 120},
                                          {"WDC Book", "WDC Book", 120}};
    EXPECT_EQ(scan.units, expected);
    EXPECT_TRUE(scan.readings.empty());
    EXPECT_EQ(registry->opens(), 0);  // a filter that says no opens nothing
}

TEST_F(HDDScan, ReadsAcceptedDisksWithOnlyReceiveDiagnosticResults) {
    auto a = enclosure("1", {{"USB Serial Number", "A"}}, disk("WD", "One"));
    auto b = enclosure("2", {{"USB Serial Number", "B"}}, disk("WD", "Two"));
    auto c = enclosure("3", {{"USB Serial Number", "C"}}, disk("WD", "Three"));
    auto d = enclosure("4", {{"USB Serial Number", "D"}}, disk("WD", "Four"));
    // The simulated pages are keyed by the path of the services nub and then by page code, because
    // the diagnostic commands go to that nub and not to the disk.
    registry->scsiPages[a] = {{0x84, {passedPage()}}, {0x85, {dataPage({{5, 2}})}}};
    registry->scsiPages[b] = {{0x84, {failedPage()}}, {0x85, {dataPage({}), 0, 2}}};  // data page fails
    registry->scsiPages[c] = {{0x84, {passedPage()}}, {0x85, {dataPage({{5, 0}})}}};
    registry->busy.insert(c);                                                          // held by someone else
    registry->scsiPages[d] = {{0x84, {Bytes{}}}};                                      // good status, no bytes
    auto scan = HDDHealth::scan(Date{9}, [](const HDDHealth::Unit&) { return true; });
    ASSERT_EQ(scan.units.size(), 4u);
    // Four units give two readings: a has both pages, and b has a failed status, which is enough
    // alone.
    ASSERT_EQ(scan.readings.size(), 2u);
    EXPECT_EQ(scan.readings[0].id, "A");
    EXPECT_EQ(scan.readings[0].reallocated, 2u);
    EXPECT_EQ(scan.readings[0].date, Date{9});
    EXPECT_EQ(scan.readings[1].id, "B");
    EXPECT_EQ(scan.readings[1].passed, false);
    EXPECT_FALSE(scan.readings[1].reallocated);

    const auto commands = registry->commands();
    // Without this the loop below would pass even if no command had been sent.
    ASSERT_FALSE(commands.empty());
    // The scan may send nothing but this one command. Byte 1 says that the page code in byte 2 is
    // valid, and bytes 3 and 4 hold the reply size, high byte first: 520 is 0x0208, so 2 and 8.
    for (const auto& [path, cdb] : commands) {
        EXPECT_EQ(cdb[0], 0x1C) << path;
        EXPECT_EQ(cdb[1], 0x01);
        EXPECT_EQ(cdb[5], 0x00);
        if (cdb[2] == 0x84) { EXPECT_EQ((cdb[3] << 8) | cdb[4], 16); }
        else EXPECT_EQ((cdb[3] << 8) | cdb[4], 520);
    }
    // The device of d is left after its status page gave nothing; c was never sent anything.
    EXPECT_EQ(std::count_if(commands.begin(), commands.end(), [&](const auto& x) { return x.first == d; }), 1);
    EXPECT_EQ(std::count_if(commands.begin(), commands.end(), [&](const auto& x) { return x.first == c; }), 0);
    // A hold taken by someone else must survive the scan.
    EXPECT_TRUE(registry->busy.count(c));
    EXPECT_FALSE(registry->busy.count(a));  // released after reading
}

// A failed registry match ends in two empty lists, the same result as having no enclosure
// attached.
TEST_F(HDDScan, FailedMatchGivesNothing) {
    registry->failing.insert("IOSCSIPeripheralDeviceNub");
    auto scan = HDDHealth::scan(Date{1}, nullptr);
    EXPECT_TRUE(scan.units.empty());
    EXPECT_TRUE(scan.readings.empty());
}

}  // namespace
