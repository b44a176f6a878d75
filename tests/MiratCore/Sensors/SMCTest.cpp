// The controller's value codecs and record layout, and its key, fan and write operations against a
// simulated controller.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "MiratCore/Sensors/SMC.hpp"
#include "Support/Json.hpp"
#include "sim/SensorsSim.hpp"

namespace {

using mirat::SMC;
using Bytes = std::vector<std::uint8_t>;

// One row of the decoding table. An empty number means the value must be refused, and the label is
// printed on a mismatch so that the failing row can be told from the others.
struct DecodeCase {
    const char* label;
    std::string type;
    Bytes bytes;
    std::optional<double> number;
};

TEST(SMCCodec, DecodesEachTypeAndRefusesShortOrUnknownValues) {
    // fpe2 holds quarters, high byte first: 0x0190 is 400, and 400 / 4 gives 100. sp78 is a signed
    // 16-bit number of 1/256 steps: 0xFF80 is -128, and -128 / 256 gives -0.5. The ui8 row carries
    // a second byte to show that surplus bytes are ignored, while too few bytes refuse the value.
    const DecodeCase cases[] = {
        {"flt little-endian", "flt ", {0x00, 0x00, 0x80, 0x3F}, 1.0},
        {"flt too short", "flt ", {0x00, 0x00, 0x80}, std::nullopt},
        {"ui8", "ui8 ", {0xC8, 0x01}, 200.0},
        {"flag", "flag", {0x01}, 1.0},
        {"ui16 big-endian", "ui16", {0x01, 0x02}, 258.0},
        {"ui32 big-endian", "ui32", {0x00, 0x01, 0x00, 0x02}, 65538.0},
        {"fpe2", "fpe2", {0x01, 0x90}, 100.0},
        {"sp78 negative", "sp78", {0xFF, 0x80}, -0.5},
        {"sp78 too short", "sp78", {0x12}, std::nullopt},
        {"type without its blank", "flt", {0x00, 0x00, 0x80, 0x3F}, std::nullopt},
        {"unknown type", "ch8*", {0x41}, std::nullopt},
    };
    for (const auto& c : cases) {
        SMC::Value v{c.type, c.bytes};
        // Both sides are optionals, so a refused value matches only a row that expects none; a
        // decoded 0 would not pass for it.
        EXPECT_EQ(v.number(), c.number) << c.label;
    }
}

struct EncodeCase {
    const char* label;
    std::string type;
    double value;
    std::optional<Bytes> bytes;
};

TEST(SMCCodec, EncodesWritableTypesWithTheirClampsAndNothingForOthers) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The clamp acts on the scaled number: 5000 * 4 is 20000, over the 14-bit limit 0x3FFF, so the
    // key gets 4095.75. Fractions finer than a quarter are cut, not rounded: 100.9 * 4 is 403.6,
    // stored as 403 or 0x0193. NaN and infinity have no integer form and give nothing instead of a
    // clamped value.
    const EncodeCase cases[] = {
        {"fpe2 above its ceiling", "fpe2", 5000, Bytes{0x3F, 0xFF}},
        {"fpe2 fraction cut off", "fpe2", 100.9, Bytes{0x01, 0x93}},
        {"fpe2 negative", "fpe2", -5, Bytes{0x00, 0x00}},
        {"ui8 above 255", "ui8 ", 300, Bytes{0xFF}},
        {"flag", "flag", 1.7, Bytes{0x01}},
        {"flt", "flt ", 1.0, Bytes{0x00, 0x00, 0x80, 0x3F}},
        {"ui16 not writable", "ui16", 1, std::nullopt},
        {"sp78 not writable", "sp78", 1, std::nullopt},
        {"NaN to ui8", "ui8 ", nan, std::nullopt},
        {"infinity to fpe2", "fpe2", inf, std::nullopt},
        {"NaN to flag", "flag", nan, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(SMC::encode(c.type, c.value), c.bytes) << c.label;
    // A float key takes any number as it is.
    auto bytes = SMC::encode("flt ", inf);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(SMC::Value({"flt ", *bytes}).number(), inf);
}

TEST(SMCCodec, KeyCodesPackTheFirstFourBytesAndNonAsciiReadsAsQuestionMarks) {
    // The first character becomes the most significant byte, so 'F' (0x46) leads the number.
    EXPECT_EQ(SMC::code("FNum"), 0x464E756Du);
    EXPECT_EQ(SMC::code("F10Ac"), SMC::code("F10A"));
    EXPECT_EQ(SMC::code("ab"), 0x6162u);  // a short text packs only its own bytes
    EXPECT_EQ(SMC::codeText(0x464E756Du), "FNum");
    // Only the byte 0xC2 is outside ASCII, yet all four characters turn into question marks,
    // including the readable ones.
    EXPECT_EQ(SMC::codeText(0x41C24142u), "????");
}

TEST(SMCCodec, RecordLayoutPutsEveryFieldAtItsOffset) {
    SMC::KeyData d;
    // The four bytes differ from one another, so a field stored in the wrong byte order shows up
    // in the checks below.
    d.key = 0x01020304;
    d.dataSize = 2;
    d.dataType = SMC::code("fpe2");
    d.dataAttributes = 0xD4;
    d.result = 0x84;
    d.command = 6;
    d.data32 = 0x0A0B0C0D;
    d.bytes[0] = 0x3F;
    // The payload has 32 bytes starting at offset 48, so its last byte lands at 48 + 31 = 79.
    d.bytes[31] = 0xEE;
    const auto r = d.encode();
    EXPECT_EQ(r[0], 0x04);  // little-endian key
    EXPECT_EQ(r[3], 0x01);
    EXPECT_EQ(r[28], 2);
    EXPECT_EQ(r[32], 0x32);  // '2' of "fpe2", least significant first
    EXPECT_EQ(r[35], 0x66);
    EXPECT_EQ(r[36], 0xD4);
    EXPECT_EQ(r[40], 0x84);
    EXPECT_EQ(r[42], 6);
    EXPECT_EQ(r[44], 0x0D);
    EXPECT_EQ(r[48], 0x3F);
    EXPECT_EQ(r[79], 0xEE);
    // Nothing assigned above reaches these offsets, so they must hold zero and not leftover
    // memory.
    for (std::size_t i : {4u, 9u, 10u, 11u, 12u, 27u, 37u, 41u, 43u}) EXPECT_EQ(r[i], 0) << i;
    const auto back = SMC::KeyData::decode(r);
    // Encoding the decoded record again compares all its bytes at once, including the fields not
    // checked one by one above.
    EXPECT_EQ(back.encode(), r);
}

class SMCSim : public ::testing::Test {
protected:
    // Tests keep this handle so that they can change keys and refusals after the controller is
    // open. It belongs to the fixture and so outlives the SMC object a test body holds.
    std::shared_ptr<platform::SimSmc> sim = std::make_shared<platform::SimSmc>();
    std::unique_ptr<SMC> open() {
        auto smc = SMC::init(*sim);
        // An ASSERT cannot be used in a function that returns a value, so a failed open is
        // recorded here and the null pointer is still returned.
        EXPECT_TRUE(smc);
        return smc;
    }
    // Stores a speed as fpe2, high byte first: 1200 becomes 4800, or 0x12C0, stored as 0x12, 0xC0.
    // The speed must lie from 0 to below 16384 to fit 16 bits.
    void fpe2(const std::string& key, double rpm) {
        const auto raw = static_cast<std::uint16_t>(rpm * 4);
        sim->set(key, "fpe2", {static_cast<std::uint8_t>(raw >> 8), static_cast<std::uint8_t>(raw)});
    }
};

TEST_F(SMCSim, ARefusedOpenGivesNothing) {
    sim->refuseOpen = true;
    EXPECT_FALSE(SMC::init(*sim));
}

TEST_F(SMCSim, FansSkipOnesWithoutASpeedAndFillMissingKeysWithDefaults) {
    // The count covers three fans, but fan 1 is dropped for lack of F1Ac. Fan 2 keeps its own
    // index instead of moving up to 1.
    sim->set("FNum", "ui8 ", {3});
    fpe2("F0Ac", 1200);
    fpe2("F0Mx", 6000);
    sim->set("F0Md", "ui8 ", {2});
    // fan 1 has no speed key
    fpe2("F1Mn", 1000);
    sim->setFloat("F2Ac", 2000.5F);
    fpe2("F2Tg", 2500);
    sim->setFloat("F2Md", 1.0F);
    auto smc = open();
    auto fans = smc->fans();
    ASSERT_EQ(fans.size(), 2u);
    // The missing minimum becomes 0 while the missing target stays empty. Mode 2 does not set the
    // last flag; mode 1 on fan 2 does, even when stored as a float.
    EXPECT_EQ(fans[0], (mirat::FanInfo{0, 1200, 0, 6000, std::nullopt, false}));
    EXPECT_EQ(fans[1], (mirat::FanInfo{2, 2000.5, 0, 0, 2500, true}));
    auto text = support::json::encodeValue(fans[0]);
    ASSERT_TRUE(text);
    // An empty target is left out of the JSON altogether, not written as null.
    EXPECT_EQ(text->find("targetRPM"), std::string::npos);
    EXPECT_EQ(support::json::decode<mirat::FanInfo>(*support::json::encodeValue(fans[1])), fans[1]);
}

TEST_F(SMCSim, NoFanCountMeansNoFans) {
    // A speed key alone is not enough: fans are looked for only up to the count in FNum.
    fpe2("F0Ac", 1200);
    EXPECT_TRUE(open()->fans().empty());
    sim->set("FNum", "ui8 ", {0});
    EXPECT_TRUE(open()->fans().empty());
}

TEST_F(SMCSim, ReadsTakeTheTypeFromTheKeyInfoAndRefuseBadSizes) {
    sim->set("TC0P", "sp78", {0x2A, 0x80});
    sim->set("ZERO", "ui8 ", {});
    // One byte more than the 32 that the record's payload can hold.
    sim->set("HUGE", "ch8*", Bytes(33, 0x41));
    auto smc = open();
    auto v = smc->read("TC0P");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->type, "sp78");
    EXPECT_EQ(v->bytes, (Bytes{0x2A, 0x80}));
    // 0x2A80 is 10880, and 10880 / 256 gives 42.5.
    EXPECT_EQ(smc->number("TC0P"), 42.5);
    EXPECT_FALSE(smc->read("ZERO"));
    EXPECT_FALSE(smc->read("HUGE"));
    EXPECT_FALSE(smc->read("NONE"));
    sim->refusedReads.insert("TC0P");
    EXPECT_FALSE(smc->read("TC0P"));
    // A type without a number still reads as bytes.
    sim->set("RAW!", "ch8*", {0x41, 0x42});
    EXPECT_TRUE(smc->read("RAW!"));
    EXPECT_FALSE(smc->number("RAW!"));
}

TEST_F(SMCSim, WriteNumberEncodesByTheKeysTypeAndWritesNothingItCannotEncode) {
    fpe2("F0Tg", 1000);
    sim->set("F0Md", "ui8 ", {0});
    sim->set("TC0P", "sp78", {0x2A, 0x00});
    auto smc = open();
    // Success means that the write was accepted, not that 5000 was stored: the clamp sends 0x3FFF,
    // as the recorded write below shows.
    EXPECT_TRUE(smc->writeNumber("F0Tg", 5000));
    EXPECT_TRUE(smc->writeNumber("F0Md", 1));
    EXPECT_FALSE(smc->writeNumber("TC0P", 40));  // not a writable type
    EXPECT_FALSE(smc->writeNumber("F0Tg", std::numeric_limits<double>::quiet_NaN()));
    EXPECT_FALSE(smc->writeNumber("NONE", 1));
    const auto writes = sim->writes();
    // The three failed calls must leave no trace, so only the two accepted writes are recorded.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0], (std::pair<std::string, Bytes>{"F0Tg", {0x3F, 0xFF}}));
    EXPECT_EQ(writes[1], (std::pair<std::string, Bytes>{"F0Md", {0x01}}));
}

TEST_F(SMCSim, RawWritesNeedTheKeysExactSizeAndReportARefusal) {
    sim->set("F0Md", "ui8 ", {0});
    auto smc = open();
    // The key holds one byte, so two bytes are turned down before a write command goes out.
    EXPECT_FALSE(smc->write("F0Md", {1, 0}));
    EXPECT_EQ(sim->requests(SMC::writeCommand), 0);  // nothing sent
    sim->refusedWrites.insert("F0Md");
    EXPECT_FALSE(smc->write("F0Md", {1}));
    sim->refusedWrites.clear();
    sim->failingCalls = 1;  // the info request fails outright
    EXPECT_FALSE(smc->write("F0Md", {1}));
    // The single failing call is used up, so the same write now goes through.
    EXPECT_TRUE(smc->write("F0Md", {1}));
    EXPECT_EQ(sim->get("F0Md")->bytes, (Bytes{1}));
}

TEST_F(SMCSim, KeysAreListedInTheControllersOrderAndNoneWithoutACount) {
    sim->set("TB0T", "flt ", {0, 0, 0, 0});
    sim->set("Tp01", "flt ", {0, 0, 0, 0});
    sim->set("FNum", "ui8 ", {0});
    auto smc = open();
    // This is the order in which the keys were set; sorting would put FNum first.
    EXPECT_EQ(smc->keys(), (std::vector<std::string>{"TB0T", "Tp01", "FNum"}));
    EXPECT_EQ(smc->keyAt(1), "Tp01");
    // Indexes start at 0, so 3 is one past the last of the three keys.
    EXPECT_EQ(smc->keyAt(3), std::nullopt);
    // The number of keys is itself read from this key; without it the list is empty even though
    // the keys are still there.
    sim->refusedReads.insert("#KEY");
    EXPECT_TRUE(smc->keys().empty());
}

}  // namespace
