/*
 * Checks how simulators.json becomes a SimLedger and what the ledger then answers about devices,
 * agents and jobs. The file tests write text into a temporary store and call load, which gives
 * either a whole ledger or nothing: one bad field refuses the file and leaves it as it was.
 * loadFresh adds an age limit to that. The remaining tests build ledgers in memory to check the
 * count of other agents' simulators, the sorted list of AI devices and the job made from a queue
 * ticket.
 */
#include <gtest/gtest.h>

#include "MiratCore/Simulators/QueueCoders.hpp"
#include "MiratCore/Simulators/SimLedger.hpp"
#include "TestSupport.hpp"

using namespace mirat;
using Json = nlohmann::json;

namespace {

// The same instant as updated in full(). A quarter of a second is exact in binary, so dates can be
// compared for equality after a trip through JSON.
const Date kNow{1'800'000'000.25};

SimLedger::Device device(std::string udid, std::string name, bool ai, std::optional<std::int32_t> agent,
                         bool inJob = false) {
    return {udid, std::move(name), ai, agent, kNow - 100, kNow - 10, inJob, 1u << 30, std::nullopt};
}

std::vector<std::string> names(const std::vector<SimLedger::Device>& devices) {
    std::vector<std::string> out;
    for (const auto& d : devices) out.push_back(d.name);
    return out;
}

class SimLedgerFile : public testsupport::TempHome {
protected:
    void write(const std::string& text) { testsupport::writeText(store + "/simulators.json", text); }
    void write(const Json& j) { write(j.dump()); }
    // A string literal converts equally well to std::string and to Json, so without this overload
    // a call with one would be ambiguous.
    void write(const char* text) { write(std::string(text)); }

    // A complete file that the tests read as it is or break in one place. Its second claim leaves
    // out the optional fields, and "future" is a key the reader does not know.
    Json full() {
        return Json::parse(R"({
            "devices": {"ABC": {"udid": "ABC", "name": "iPhone 15", "ai": true, "agent": 42, "firstSeen": 1800000000.5,
                                "lastNamed": 1800000010, "inJob": false, "bytes": 18446744073709551615, "root": 900}},
            "owners": {"DEF": 1799999999.75},
            "claims": [{"key": "iPhone 15", "agent": 42, "at": 1800000001, "boots": false}, {"key": "", "at": 5}],
            "updated": 1800000000.25,
            "future": "ignored"})");
    }
};

TEST_F(SimLedgerFile, ReadsTheFile) {
    write(full());
    auto ledger = SimLedger::load();
    ASSERT_TRUE(ledger);
    ASSERT_EQ(ledger->devices.size(), 1u);
    const auto& d = ledger->devices.at("ABC");
    // The byte count is the largest unsigned 64-bit value, which reading through a double would
    // turn into 2^64. Dates are accepted both as whole numbers and with a fraction.
    EXPECT_EQ(d, (SimLedger::Device{"ABC", "iPhone 15", true, 42, Date{1800000000.5}, Date{1800000010}, false,
                                    18446744073709551615ull, 900}));
    EXPECT_EQ(ledger->owners, (std::map<std::string, Date>{{"DEF", Date{1799999999.75}}}));
    // Fields the second claim lacks read as nullopt, not as 0 or false, so "not said" stays
    // distinct from "does not boot".
    EXPECT_EQ(ledger->claims, (std::vector<SimLedger::Claim>{{"iPhone 15", 42, Date{1800000001}, false},
                                                             {"", std::nullopt, Date{5}, std::nullopt}}));
    EXPECT_EQ(ledger->updated, kNow);

    // Written back with the queue coders, the ledger reads the same.
    auto text = JobQueue::encoder().encode(*ledger);
    ASSERT_TRUE(text);
    write(*text);
    EXPECT_EQ(SimLedger::load(), ledger);
}

TEST_F(SimLedgerFile, EmptyLedger) {
    // owners may be left out, unlike claims, whose absence makes the file unreadable.
    write(R"({"devices": {}, "claims": [], "updated": 1800000000.25})");
    SimLedger expected;
    expected.updated = kNow;
    EXPECT_EQ(SimLedger::load(), expected);

    // The empty ledger is never fresh, and leaves out owners and every absent field.
    EXPECT_EQ(SimLedger().updated, Date::distantPast());
    SimLedger withEmptyOwners;
    // Set but empty, which differs from absent in memory yet is written the same way: the key is
    // dropped.
    withEmptyOwners.owners.emplace();
    withEmptyOwners.devices["A"] = device("A", "iPad", false, std::nullopt);
    withEmptyOwners.claims.push_back({"A", std::nullopt, kNow, std::nullopt});
    auto j = Json::parse(*JobQueue::encoder().encode(withEmptyOwners));
    EXPECT_FALSE(j.contains("owners"));
    EXPECT_FALSE(j["devices"]["A"].contains("agent"));
    EXPECT_FALSE(j["devices"]["A"].contains("root"));
    // Compares the whole object, so a null written for agent or boots would fail here too.
    EXPECT_EQ(j["claims"][0], (Json{{"key", "A"}, {"at", kNow.secondsSince1970}}));
}

TEST_F(SimLedgerFile, UnreadableFilesGiveNoLedger) {
    EXPECT_EQ(SimLedger::load(), std::nullopt);  // no file
    // Values are not converted to fit: 1 is not taken for true, a date must be a number, and
    // 4294967296 is refused, not cut down to 32 bits.
    const std::vector<std::pair<const char*, std::function<void(Json&)>>> breakages = {
        {"device without bytes", [](Json& j) { j["devices"]["ABC"].erase("bytes"); }},
        {"negative bytes", [](Json& j) { j["devices"]["ABC"]["bytes"] = -1; }},
        {"ai as a number", [](Json& j) { j["devices"]["ABC"]["ai"] = 1; }},
        {"agent beyond 32 bits", [](Json& j) { j["devices"]["ABC"]["agent"] = 4294967296; }},
        {"udid null", [](Json& j) { j["devices"]["ABC"]["udid"] = nullptr; }},
        {"date as text", [](Json& j) { j["updated"] = "2026-12-16T04:50:53Z"; }},
        {"no claims", [](Json& j) { j.erase("claims"); }},
        {"claim without at", [](Json& j) { j["claims"][0].erase("at"); }},
        {"boots as text", [](Json& j) { j["claims"][0]["boots"] = "no"; }},
        {"owners as a list", [](Json& j) { j["owners"] = Json::array(); }},
        {"devices as a list", [](Json& j) { j["devices"] = Json::array(); }},
    };
    for (const auto& [name, breakIt] : breakages) {
        SCOPED_TRACE(name);
        Json j = full();
        breakIt(j);
        write(j);
        EXPECT_EQ(SimLedger::load(), std::nullopt);
        EXPECT_EQ(testsupport::readText(store + "/simulators.json"), j.dump());  // never repaired
    }
    // Covers text that does not parse, such as the empty and the cut-off one, and valid JSON whose
    // top level is not an object.
    for (const char* text : {"", "[]", "{\"devices\": {", "null"}) {
        write(std::string(text));
        EXPECT_EQ(SimLedger::load(), std::nullopt) << text;
    }
}

TEST_F(SimLedgerFile, LoadFresh) {
    EXPECT_EQ(SimLedger::loadFresh(kNow), std::nullopt);
    write(full());
    // An age of exactly 60 s is still fresh and 60.5 s is not. A ledger updated after now has a
    // negative age and passes.
    EXPECT_TRUE(SimLedger::loadFresh(kNow + 60));
    EXPECT_FALSE(SimLedger::loadFresh(kNow + 60.5));
    EXPECT_TRUE(SimLedger::loadFresh(kNow - 3600));  // updated after now
}

TEST(SimLedger, AgentCounts) {
    SimLedger ledger;
    ledger.updated = kNow;
    ledger.devices["A"] = device("A", "iPhone", true, 100);
    ledger.devices["B"] = device("B", "iPhone", true, std::nullopt);
    ledger.devices["C"] = device("C", "iPhone", true, 200, true);   // in a job
    ledger.devices["D"] = device("D", "iPhone", false, 200);        // the user's own
    struct Case {
        std::optional<std::int32_t> agent;
        double age;
        std::int64_t count;
    };
    // Only A and B can count, as C is in a job and D is not an AI device. Agent 100 owns A, so
    // just B is left: a device with no known agent counts as someone else's. No agent, or 300,
    // owns neither and gets 2. The ledger is used up to an age of 30 s; at 31 s the count is 0.
    const Case cases[] = {{100, 0, 1}, {std::nullopt, 0, 2}, {300, 0, 2}, {100, 30, 1}, {100, 31, 0}, {std::nullopt, 31, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(ledger.otherAgentsSimulatorCount(c.agent, kNow + c.age), c.count)
            << c.agent.value_or(-1) << " after " << c.age << " s";
    EXPECT_EQ(SimLedger().otherAgentsSimulatorCount(std::nullopt, kNow), 0);
}

TEST(SimLedger, AiDevicesOutsideJobsByName) {
    SimLedger ledger;
    ledger.devices["1"] = device("1", "iPhone 15", true, 1);
    ledger.devices["2"] = device("2", "iPad Air", true, 1);
    ledger.devices["3"] = device("3", "iPhone 15 Pro", true, 1);
    ledger.devices["4"] = device("4", "Apple TV", true, 1, true);
    ledger.devices["5"] = device("5", "Apple Watch", false, 1);
    // The TV is in a job and the watch is not an AI device, so both are left out. A name that is
    // the start of another comes before it.
    EXPECT_EQ(names(ledger.aiDevicesOutsideJobs()), (std::vector<std::string>{"iPad Air", "iPhone 15", "iPhone 15 Pro"}));

    // A name typed with a combining accent sorts as the composed one (after every ASCII letter).
    SimLedger accents;
    // By plain bytes this would come first, since it begins with an ASCII E, which is below Z. The
    // sort uses the composed letter, while the name itself comes back as it was typed.
    accents.devices["1"] = device("1", "E\u0301cran", true, 1);
    accents.devices["2"] = device("2", "Zed", true, 1);
    EXPECT_EQ(names(accents.aiDevicesOutsideJobs()), (std::vector<std::string>{"Zed", "E\u0301cran"}));

    // Equal names keep the map's order.
    SimLedger twins;
    // B is inserted first but A must come out first, so ties follow the UDID key. A sort that
    // reorders equal names could break this.
    twins.devices["B"] = device("B", "iPhone", true, 1);
    twins.devices["A"] = device("A", "iPhone", true, 2);
    auto list = twins.aiDevicesOutsideJobs();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].udid, "A");
    EXPECT_EQ(list[1].udid, "B");
}

TEST(SimLedger, JobFromTicket) {
    QueueTicket t;
    t.holder = 7;
    t.agent = 9;
    // A ticket that does not say whether it runs a command is treated like one that says no: both
    // give a turn-only job, and only an explicit true does not.
    for (auto [runsCommand, turnOnly] : {std::pair<std::optional<bool>, bool>{std::nullopt, true}, {false, true}, {true, false}}) {
        t.runsCommand = runsCommand;
        EXPECT_EQ(SimLedger::Job(t), SimLedger::Job(7, 9, turnOnly));
    }
}

}  // namespace
