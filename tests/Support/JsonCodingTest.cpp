/*
 * Checks how dates, maps, enums, record fields and nested values turn into JSON text and back, and
 * how one array's text is split into the texts of its elements. Several tests walk a table of
 * cases and stream the input into the failure message, so that a failing row can be told from the
 * others. Refusals show in two ways: parse, decode, decodeMap and the field readers throw, while
 * encode, tryDecode, parseIso8601 and arrayElements return an empty value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Support/Json.hpp"

using support::Date;
using support::json::Json;
namespace sj = support::json;

namespace {

enum class Shade { light, dark };
SUPPORT_JSON_ENUM(Shade, {Shade::light, "light"}, {Shade::dark, "dark"})

enum class Measure { watts, volts };
SUPPORT_JSON_ENUM(Measure, {Measure::watts, "watts"}, {Measure::volts, "volts"})

}  // namespace

// Lets Measure serve as an object key: a map keyed by it becomes {"volts":1.5}, while Shade,
// without this specialization, gives the flat array ["dark",3]. It stands outside the unnamed
// namespace because a template may only be specialized in a namespace that encloses it.
template <>
struct support::json::KeyEnum<Measure> : std::true_type {};

TEST(JsonCoding, DatesAreWholeSecondUtc) {
    // The -1 row lies before the epoch and must fall on the previous day, not be cut to zero.
    // 951782400 is the leap day of 2000, a century year that has one because it divides by 400.
    struct Case {
        double seconds;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {1740830400.75, "2025-03-01T12:00:00Z"},  // fraction dropped, never rounded up
        {951782400, "2000-02-29T00:00:00Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {4102444799, "2099-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(Date{c.seconds}.iso8601(), c.text) << c.seconds;
}

TEST(JsonCoding, DatesParseWithFractionsAndOffsets) {
    // The offset is taken off the written time to reach UTC: 14:00 at +02:00 and 07:30 at -0430
    // are both 12:00Z. In the same way 23:59:59 at -01:00 on the last day of 9999 would be
    // 00:59:59 in the year 10000, which no longer fits.
    struct Case {
        const char* text;
        // Empty when the text must be refused.
        std::optional<double> seconds;
    } cases[] = {
        {"2025-03-01T12:00:00Z", 1740830400},
        {"2025-03-01T12:00:00.5Z", 1740830400.5},
        {"2025-03-01T14:00:00+02:00", 1740830400},
        {"2025-03-01T07:30:00-0430", 1740830400},
        {"2025-03-01 12:00:00Z", std::nullopt},
        {"2025-13-01T12:00:00Z", std::nullopt},
        {"2025-03-01T12:00:00", std::nullopt},
        {"2025-03-01T12:00:00Zjunk", std::nullopt},
        // Only what can be written back: four-digit years once the offset is applied.
        {"9999-12-31T23:59:59+01:00", 253402297199},
        {"9999-12-31T23:59:59-01:00", std::nullopt},
        {"0000-01-01T00:30:00+01:00", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto d = Date::parseIso8601(c.text);
        // Ends the test on a mismatch, so inside the branch below both optionals hold a value.
        ASSERT_EQ(d.has_value(), c.seconds.has_value()) << c.text;
        if (d) {
            EXPECT_DOUBLE_EQ(d->secondsSince1970, *c.seconds) << c.text;
        }
    }
}

TEST(JsonCoding, CompactSortedEscapedSlashes) {
    // Keys sort by byte value, which puts the capital in "Beta" before "alpha".
    Json j = {{"zeta", 1}, {"alpha", "a/b"}, {"mid", Json::array({true, nullptr})}, {"Beta", 2.5}};
    EXPECT_EQ(sj::encode(j).value(), R"({"Beta":2.5,"alpha":"a\/b","mid":[true,null],"zeta":1})");
    // Escaped slashes read back as plain slashes; a backslash before a slash survives the round trip.
    Json tricky = {{"p", "C:\\/x"}};
    // The string holds a real backslash right before the slash. Code that took the pair for an
    // already escaped slash would lose the backslash on the way back.
    EXPECT_EQ(sj::parse(sj::encode(tricky).value()), tricky);
}

TEST(JsonCoding, NonFiniteNumbersAreRefusedAnywhere) {
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        // The bad number sits in an array inside two objects, so the whole tree has to be
        // searched. Left to itself, the library's dump would write null in its place.
        EXPECT_FALSE(sj::encode(Json{{"a", {{"b", Json::array({1, bad})}}}}).has_value());
    }
    EXPECT_TRUE(sj::encode(Json{{"a", 1e300}}).has_value());
}

// The key type decides the shape. Text, 64-bit integers and enums marked with KeyEnum give an
// object; 32-bit integers and other enums give one array of key, value, key, value.
TEST(JsonCoding, MapKeyKinds) {
    std::map<std::string, int> byText{{"b", 2}, {"a", 1}};
    EXPECT_EQ(sj::encode(sj::encodeMap(byText)).value(), R"({"a":1,"b":2})");

    std::map<std::int64_t, int> byInt64{{-5, 1}, {42, 2}};
    EXPECT_EQ(sj::encode(sj::encodeMap(byInt64)).value(), R"({"-5":1,"42":2})");

    std::map<std::int32_t, std::string> byPid{{7, "x"}, {9, "y"}};
    EXPECT_EQ(sj::encode(sj::encodeMap(byPid)).value(), R"([7,"x",9,"y"])");

    std::map<Measure, double> byKeyEnum{{Measure::volts, 1.5}};
    EXPECT_EQ(sj::encode(sj::encodeMap(byKeyEnum)).value(), R"({"volts":1.5})");

    std::map<Shade, int> byPlainEnum{{Shade::dark, 3}};
    EXPECT_EQ(sj::encode(sj::encodeMap(byPlainEnum)).value(), R"(["dark",3])");

    // Each form reads back to the same map; wrong shapes are errors.
    EXPECT_EQ((sj::decodeMap<std::int64_t, int>(sj::parse(R"({"-5":1,"42":2})"))), byInt64);
    EXPECT_EQ((sj::decodeMap<std::int32_t, std::string>(sj::parse(R"([7,"x",9,"y"])"))), byPid);
    EXPECT_EQ((sj::decodeMap<Measure, double>(sj::parse(R"({"volts":1.5})"))), byKeyEnum);
    // Three items leave the last key without a value.
    EXPECT_THROW((sj::decodeMap<std::int32_t, int>(sj::parse("[1,2,3]"))), support::Error);
    // The whole key has to be a number; "4x" must not pass as 4.
    EXPECT_THROW((sj::decodeMap<std::int64_t, int>(sj::parse(R"({"4x":1})"))), support::Error);
    EXPECT_THROW((sj::decodeMap<Measure, int>(sj::parse(R"({"amps":1})"))), support::Error);
}

TEST(JsonCoding, ArrayElementsAreTheTextsOfOneArray) {
    using Texts = std::vector<std::string_view>;
    // Elements are raw slices: space around them is dropped, space inside them stays, and strings
    // keep their quotes. An empty list is the right answer for "[]" and differs from nullopt,
    // which means the text was refused.
    struct Case {
        std::string_view text;
        std::optional<Texts> elements;
    } cases[] = {
        {"[]", Texts{}},
        {" \r\n\t[ \n ] \n", Texts{}},
        {"\xEF\xBB\xBF[1]", Texts{"1"}},
        {R"([1, "a" ,null])", Texts{"1", R"("a")", "null"}},
        {R"([[1,[2,[]]],{"a":[3,{"b":{}}],"c":"d"},[{}]])",
         Texts{"[1,[2,[]]]", R"({"a":[3,{"b":{}}],"c":"d"})", "[{}]"}},
        // Brackets, braces, commas, quotes and backslashes inside strings do not split.
        {R"(["],[\"\\}{,",{"k":"],[\"\\}{,","v":["}"]}])",
         Texts{R"("],[\"\\}{,")", R"({"k":"],[\"\\}{,","v":["}"]})"}},
        // Each element is checked where it is decoded, not here.
        {"[1 2,x]", Texts{"1 2", "x"}},
        // Not one array of values.
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"1", std::nullopt},
        {R"({"a":[1]})", std::nullopt},
        {R"("[1]")", std::nullopt},
        {"[1][2]", std::nullopt},
        {"[1],[2]", std::nullopt},
        {"[1] x", std::nullopt},
        {"[1]]", std::nullopt},
        {"[1,]", std::nullopt},
        {"[,1]", std::nullopt},
        {"[1,,2]", std::nullopt},
        {"[ , ]", std::nullopt},
        {"[1", std::nullopt},
        {"[[1]", std::nullopt},
        {"[{]", std::nullopt},
        {R"(["a])", std::nullopt},
        {R"(["a\"])", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = sj::arrayElements(c.text);
        ASSERT_EQ(got.has_value(), c.elements.has_value()) << c.text;
        if (!got) continue;
        EXPECT_EQ(*got, *c.elements) << c.text;
        // Where the whole text is JSON, each element's text decodes to the value the decoder finds there.
        const Json whole = Json::parse(c.text.begin(), c.text.end(), nullptr, false);
        // With exceptions turned off, parse returns a discarded value for bad text such as [1
        // 2,x]. Its elements were already compared above, and there is no decoded array to hold
        // them against.
        if (whole.is_discarded()) continue;
        ASSERT_EQ(whole.size(), got->size()) << c.text;
        for (std::size_t i = 0; i < got->size(); ++i) EXPECT_EQ(sj::parse((*got)[i]), whole[i]) << c.text;
    }
}

TEST(JsonCoding, EnumsAreCaseNamesAndUnknownCasesFail) {
    EXPECT_EQ(Json(Shade::dark).dump(), R"("dark")");
    EXPECT_EQ(sj::decode<Shade>(R"("light")"), Shade::light);
    // A lookup that fell back to the first listed pair would turn "dim" into Shade::light.
    EXPECT_THROW(sj::decode<Shade>(R"("dim")"), support::Error);
}

TEST(JsonCoding, InvalidUtf8AndGarbageDoNotParse) {
    // The byte 0xff can't occur in UTF-8 at all.
    EXPECT_THROW(sj::parse("{\"a\":\"\xff\"}"), support::Error);
    EXPECT_THROW(sj::parse("{"), support::Error);
    // Valid JSON of the wrong type: tryDecode answers with an empty value where decode would
    // throw.
    EXPECT_FALSE(sj::tryDecode<int>("\"x\"").has_value());
}

TEST(JsonCoding, RequiredAndOptionalFieldsRefuseSilentConversions) {
    struct Rec {
        std::int32_t pid = 0;
        std::optional<std::uint64_t> size;
        double ratio = 0;
        bool flag = false;
    };
    auto read = [](const char* text) {
        auto j = sj::parse(text);
        Rec r;
        sj::required(j, "pid", r.pid);
        sj::optional(j, "size", r.size);
        sj::required(j, "ratio", r.ratio);
        sj::required(j, "flag", r.flag);
        return r;
    };
    // The third row holds the lowest int32 and the highest uint64, which must still fit. 7.0
    // passes as an integer because nothing is lost, but 2.7 would lose its fraction, 5000000000
    // exceeds 2147483647, and -1 would wrap round to a huge size. Booleans and numbers never stand
    // in for each other, and only "size" may be missing.
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {R"({"pid":7,"size":5,"ratio":1,"flag":true})", true},
        {R"({"pid":7.0,"ratio":0.5,"flag":false})", true},
        {R"({"pid":-2147483648,"size":18446744073709551615,"ratio":1,"flag":true})", true},
        {R"({"pid":5000000000,"ratio":1,"flag":true})", false},
        {R"({"pid":2.7,"ratio":1,"flag":true})", false},
        {R"({"pid":true,"ratio":1,"flag":true})", false},
        {R"({"pid":1,"size":-1,"ratio":1,"flag":true})", false},
        {R"({"pid":1,"ratio":true,"flag":true})", false},
        {R"({"pid":1,"ratio":1,"flag":1})", false},
        {R"({"pid":"1","ratio":1,"flag":true})", false},
    };
    for (const auto& c : cases) {
        bool ok = true;
        try {
            read(c.text);
        } catch (const std::exception&) {
            ok = false;
        }
        EXPECT_EQ(ok, c.ok) << c.text;
    }
}
