// Power Device report descriptors read into report fields, values taken out of reports, the elements
// a device gives for the wanted usages, and the hidraw listing over a fake /sys and /dev (no device
// is ever opened: the node is a plain file, which refuses the report requests).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "TestSupport.hpp"
#include "linux/HidDescriptor.hpp"
#include "linux/HidPowerLinux.hpp"
#include "linux/SensorsLinux.hpp"

namespace {

using platform::hid::ReportField;
using platform::hid::ReportKind;
namespace hid = platform::hid;

// A small UPS: the load in the power summary (feature 1), output power and apparent power as signed
// inputs in tenths (input 2), the rated power (a constant feature) and the output's own load behind a
// padding byte (feature 2).
const std::vector<std::uint8_t> ups = {
    0x05, 0x84, 0x09, 0x04, 0xA1, 0x01,              // Power Device page, UPS, application
    0x09, 0x24, 0xA1, 0x02,                          //   PowerSummary
    0x85, 0x01, 0x09, 0x35, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x01, 0xB1, 0x02,
    0xC0,                                            //   end
    0x09, 0x1C, 0xA1, 0x02,                          //   Output
    0x85, 0x02, 0x09, 0x34, 0x09, 0x33, 0x16, 0x00, 0x80, 0x26, 0xFF, 0x7F, 0x55, 0x06, 0x75, 0x10, 0x95, 0x02,
    0x81, 0x02,                                      //     two signed 16-bit inputs
    0x09, 0x44, 0x55, 0x07, 0x15, 0x00, 0x75, 0x10, 0x95, 0x01, 0xB1, 0x03,  // rated power, constant
    0x75, 0x08, 0x95, 0x01, 0xB1, 0x01,              //     padding
    0x09, 0x35, 0xB1, 0x02,                          //     the output's load
    0xC0, 0xC0};

// Builds an expected field in the order of ReportField's members, except that the page moves to
// the end, where it can default to 0x84. Offset and size are in bits.
ReportField field(ReportKind kind, std::uint8_t id, std::uint32_t offset, std::uint32_t size, bool isSigned,
                  std::uint32_t usage, std::uint32_t collection, std::uint32_t exponent, std::uint32_t page = 0x84) {
    return ReportField{kind, id, offset, size, isSigned, page, usage, collection, exponent};
}

TEST(HidDescriptor, PowerDeviceFields) {
    auto d = hid::parseDescriptor(ups);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->numbered);
    EXPECT_EQ(d->primaryUsagePage, 0x84u);
    // Offsets run separately for each report kind and number. In feature 2 the rated power takes
    // bits 0 to 15 and the padding 16 to 23, so the load starts at 24. The padding has no usage
    // and yields no field, while the rated power, constant as well, does. The load shows exponent
    // 7 because unit settings stay in force until replaced. A negative logical minimum (0x8000)
    // makes the two inputs signed.
    const std::vector<ReportField> expected = {
        field(ReportKind::feature, 1, 0, 8, false, 0x35, 0x24, 0),
        field(ReportKind::input, 2, 0, 16, true, 0x34, 0x1C, 6),
        field(ReportKind::input, 2, 16, 16, true, 0x33, 0x1C, 6),
        field(ReportKind::feature, 2, 0, 16, false, 0x44, 0x1C, 7),
        field(ReportKind::feature, 2, 24, 8, false, 0x35, 0x1C, 7),
    };
    EXPECT_EQ(d->fields, expected);
    // Whole bytes without the report number, padding included: feature 2 has 16 + 8 + 8 bits,
    // which is 4 bytes.
    const std::map<std::pair<ReportKind, std::uint8_t>, std::size_t> sizes = {
        {{ReportKind::feature, 1}, 1}, {{ReportKind::input, 2}, 4}, {{ReportKind::feature, 2}, 4}};
    EXPECT_EQ(d->reportBytes, sizes);
}

TEST(HidDescriptor, ItemForms) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> pagesAndUsages;  // of the fields, in order
    };
    // The low two bits of an item's first byte give its data length, 3 standing for four bytes. So
    // 0x0B takes 34 00 84 00, low byte first, as 0x00840034: page 0x84 in the upper half, usage
    // 0x34 in the lower. In the range case four fields share the usages 0x33 to 0x35, and the
    // fourth repeats 0x35. Input flags of 0x00 lack bit 1, which marks a variable field.
    const Case cases[] = {
        {"a usage range, its last usage standing for the rest",
         {0x05, 0x84, 0x19, 0x33, 0x29, 0x35, 0x75, 0x08, 0x95, 0x04, 0x81, 0x02},
         {{0x84, 0x33}, {0x84, 0x34}, {0x84, 0x35}, {0x84, 0x35}}},
        {"a four-byte usage carries its own page", {0x05, 0x01, 0x0B, 0x34, 0x00, 0x84, 0x00, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02},
         {{0x84, 0x34}}},
        {"push and pop restore the page",
         {0x05, 0x84, 0xA4, 0x05, 0x01, 0xB4, 0x09, 0x35, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02}, {{0x84, 0x35}}},
        {"a long item is skipped", {0xFE, 0x02, 0x10, 0xAA, 0xBB, 0x05, 0x84, 0x09, 0x34, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02},
         {{0x84, 0x34}}},
        {"array fields carry no values", {0x05, 0x84, 0x09, 0x34, 0x75, 0x08, 0x95, 0x01, 0x81, 0x00}, {}},
        {"locals end with their main item", {0x05, 0x84, 0x09, 0x34, 0xA1, 0x00, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02}, {}},
        {"a pop with nothing pushed and an extra end are ignored", {0xB4, 0xC0, 0x05, 0x84, 0x09, 0x34, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02},
         {{0x84, 0x34}}},
    };
    for (const auto& c : cases) {
        auto d = hid::parseDescriptor(c.bytes);
        ASSERT_TRUE(d) << c.name;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
        for (const auto& f : d->fields) got.emplace_back(f.usagePage, f.usage);
        EXPECT_EQ(got, c.pagesAndUsages) << c.name;
    }
    // Truncated items make the descriptor unusable.
    for (std::vector<std::uint8_t> cut : {std::vector<std::uint8_t>{0x05, 0x84, 0x26, 0xFF}, {0xFE, 0x05, 0x10, 0x00},
                                          {0x27, 0x00, 0x00}}) {
        // Each stops inside an item: 0x26 announces two data bytes and has one, the long item
        // announces five and has one, 0x27 announces four and has two.
        EXPECT_FALSE(hid::parseDescriptor(cut));
    }
}

// Counts and sizes a device may claim are not trusted: the fields stop where no report could hold them.
TEST(HidDescriptor, HugeCountsStayBounded) {
    const std::vector<std::uint8_t> bytes = {0x05, 0x84, 0x09, 0x34, 0x75, 0x20, 0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x02,
                                             0x09, 0x35, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02};
    auto d = hid::parseDescriptor(bytes);
    ASSERT_TRUE(d);
    // Each field takes 4 bytes, so maxReportBytes / 4 of them fit. The 0x35 field would begin past
    // the limit and is not added, which is why the last one is still 0x34.
    EXPECT_EQ(d->fields.size(), hid::maxReportBytes / 4);
    EXPECT_EQ(d->fields.back().usage, 0x34u);
    // The report's size still counts what was claimed beyond the limit, so it can be told from a
    // report that just fills it.
    EXPECT_GT(d->reportBytes.at({ReportKind::input, 0}), hid::maxReportBytes);
}

TEST(HidDescriptor, FieldValues) {
    const std::vector<std::uint8_t> data = {0xF6, 0xFF, 0x34, 0x12};
    struct Case {
        ReportField f;
        std::optional<std::int64_t> value;
    };
    // Bits are counted from the lowest bit of the first byte. F6 FF reads as 0xFFF6, or -10 when
    // signed. Offset 20 skips the low four bits of 0x1234 and leaves 0x123. The last case would
    // need bits 24 to 39 of a 32-bit report and gives no value instead of a partial one.
    const Case cases[] = {
        {field(ReportKind::input, 0, 0, 16, true, 0, 0, 0), -10},
        {field(ReportKind::input, 0, 0, 16, false, 0, 0, 0), 0xFFF6},
        {field(ReportKind::input, 0, 20, 12, false, 0, 0, 0), 0x123},
        {field(ReportKind::input, 0, 16, 16, false, 0, 0, 0), 0x1234},
        {field(ReportKind::input, 0, 0, 32, true, 0, 0, 0), 0x1234FFF6},
        {field(ReportKind::input, 0, 24, 16, false, 0, 0, 0), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(hid::fieldValue(c.f, data), c.value) << c.f.bitOffset << "+" << c.f.bitSize;
}

TEST(HidPowerElements, EachReportReadOnceAndFailuresLeaveValuesAbsent) {
    auto d = hid::parseDescriptor(ups);
    ASSERT_TRUE(d);
    std::map<std::pair<ReportKind, std::uint8_t>, int> asked;
    // Takes the place of the device: counts the requests and returns report data without the
    // report number in front. Feature 1 is refused, so its element has to appear without a value.
    auto reader = [&](ReportKind kind, std::uint8_t id, std::size_t bytes) -> std::optional<std::vector<std::uint8_t>> {
        ++asked[{kind, id}];
        if (kind == ReportKind::input) return std::vector<std::uint8_t>{0x2E, 0x09, 0x48, 0x0D};  // 2350, 3400
        if (id == 2) {
            EXPECT_EQ(bytes, 4u);
            return std::vector<std::uint8_t>{0x84, 0x03, 0x00, 0x2A};  // 900 W, padding, 42 %
        }
        return std::nullopt;
    };
    auto all = platform::powerElements(*d, {0x33, 0x34, 0x35, 0x44}, reader);
    // The elements follow the order of the descriptor, not of the wanted usages: 0x34 comes before
    // 0x33, and 0x35 turns up twice, once for each collection.
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0].value, std::nullopt);  // feature 1 refused
    EXPECT_EQ(all[1].value, 2350);
    EXPECT_EQ(all[2].value, 3400);
    EXPECT_EQ(all[3].value, 900);
    EXPECT_TRUE(all[3].feature);
    EXPECT_EQ(all[3].unitExponent, 7u);
    EXPECT_EQ(all[4].value, 42);
    // Five elements come from three reports, so elements that share a report must be filled from
    // one read.
    for (const auto& [key, n] : asked) EXPECT_EQ(n, 1);

    asked.clear();
    auto some = platform::powerElements(*d, {0x44}, reader);
    ASSERT_EQ(some.size(), 1u);
    EXPECT_EQ(some[0].usage, 0x44u);
    EXPECT_EQ(asked.size(), 1u);  // only the report holding it
}

TEST(HidPowerLinux, ListsPowerDevicesByDevicePath) {
    namespace fs = std::filesystem;
    testsupport::TempDir dir;
    const fs::path root = dir.path();
    // It has a field with usage 0x34 of page 0x84, but its outer collection is on page 0x01. A
    // wanted usage alone does not make it a power device.
    const std::vector<std::uint8_t> keyboard = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x84, 0x09, 0x34,
                                                0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0xC0};
    auto add = [&](const std::string& node, const std::string& devicePath, const std::vector<std::uint8_t>& descriptor,
                   bool withNode) {
        const fs::path device = root / "sys/devices" / devicePath;
        fs::create_directories(device);
        std::ofstream(device / "report_descriptor", std::ios::binary)
            .write(reinterpret_cast<const char*>(descriptor.data()), static_cast<std::streamsize>(descriptor.size()));
        fs::create_directories(root / "sys/class/hidraw" / node);
        // The class entry reaches the device through a link, as in sysfs; the location reported is
        // the link's resolved target.
        fs::create_directory_symlink(device, root / "sys/class/hidraw" / node / "device");
        fs::create_directories(root / "dev");
        if (withNode) testsupport::writeText((root / "dev" / node).string(), "");
    };
    // Node numbers and device paths are in opposite order, so the result below shows which one the
    // list is sorted by: usb-a, on hidraw1, comes first.
    add("hidraw0", "usb-b/0003:0764:0501.0002", ups, true);
    add("hidraw1", "usb-a/0003:051D:0002.0001", ups, true);
    add("hidraw2", "usb-c/0003:046D:C31C.0003", keyboard, true);  // another primary page
    add("hidraw3", "usb-0/0003:0764:0501.0004", ups, false);      // no node to open

    platform::LinuxHid backend(platform::SensorRoots{(root / "sys").string(), (root / "proc").string(), (root / "dev").string()});
    auto devices = backend.powerDevices({0x34, 0x44});
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->size(), 2u);
    EXPECT_EQ((*devices)[0].location, fs::canonical(root / "sys/devices/usb-a/0003:051D:0002.0001").string());
    EXPECT_EQ((*devices)[1].location, fs::canonical(root / "sys/devices/usb-b/0003:0764:0501.0002").string());
    ASSERT_EQ((*devices)[0].elements.size(), 2u);
    EXPECT_EQ((*devices)[0].elements[0].usage, 0x34u);
    EXPECT_FALSE((*devices)[0].elements[0].value);  // a plain file answers no report request

    platform::LinuxHid none(platform::SensorRoots{(root / "nothing").string(), (root / "proc").string(), (root / "dev").string()});
    auto empty = none.powerDevices({});
    // Without a hidraw class directory the answer is an empty list, which differs from no answer.
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

}  // namespace
