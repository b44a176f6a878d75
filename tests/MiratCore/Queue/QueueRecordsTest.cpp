/*
 * Pins down the stored form of queue tickets, history records and runner offers, and the values
 * derived from them. Most tests encode a value with the queue's own encoder, inspect or spoil the
 * JSON, and decode it again with the matching decoder. This guards what must stay readable: which
 * keys are required, what is tolerated, and how results unknown to an older reader are written.
 * The remaining tests cover the sort order of the queue, small derived values, the age limit of an
 * offer and the runners file.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "MiratCore/Queue/JobQueue.hpp"
#include "MiratCore/Simulators/QueueRecords.hpp"
#include "TestSupport.hpp"

using namespace mirat;
using Json = nlohmann::json;
using R = QueueRecord::Result;

namespace {

// Sets only the required fields and leaves the optional ones empty. The fractions .25 and .5 are
// exact in binary, so dates can be compared for equality after a round trip.
QueueTicket bareTicket(std::string id = "A") {
    QueueTicket t;
    t.id = std::move(id);
    t.holder = 42;
    t.label = "build";
    t.folder = "/work/app";
    t.created = Date{1000.25};
    t.seen = Date{1001.5};
    return t;
}

JobLoad load(std::int64_t cpu) { return JobLoad{cpu, 40, 20, "busy", "normal", 12, 2, 1}; }

// Parsing the encoder's text back into a JSON value lets a test look at single keys or damage them
// before decoding.
Json encoded(const auto& value) { return Json::parse(*JobQueue::encoder().encode(value)); }

template <class T>
T decoded(const Json& j) {
    return JobQueue::decoder().decode<T>(j.dump());
}

}  // namespace

// Optional fields without a value must leave no key at all, not a null. A new field that is always
// written would show up here as a tenth key.
TEST(QueueRecords, BareTicketHasOnlyItsNineRequiredKeysWithNumericDates) {
    Json j = encoded(bareTicket());
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"cancelled", "created", "folder", "forced", "holder", "id", "label",
                                              "seen", "state"}));
    EXPECT_DOUBLE_EQ(j["created"].get<double>(), 1000.25);
    EXPECT_EQ(j["state"], "waiting");
    EXPECT_EQ(decoded<QueueTicket>(j), bareTicket());
}

TEST(QueueRecords, FullTicketSurvivesAWriteAndRead) {
    QueueTicket t = bareTicket();
    t.agent = 7;
    t.state = QueueTicket::State::running;
    // The dates cover the epoch itself, a time before it and one with microseconds. The last fails
    // if the encoder writes too few digits to restore the same double.
    t.created = Date{0};
    t.started = Date{1700000000.123456};
    t.leaseUntil = Date{-5.5};
    t.forced = true;
    t.cancelled = true;
    t.runsCommand = true;
    t.silentSeconds = 300;
    t.limitSeconds = 3600;
    t.rank = 12.001;
    t.remoteOK = true;
    t.needs = std::vector<std::string>{"simulator", "gpu"};
    t.runner = "R1";
    t.runnerName = "Studio";
    t.remoteState = RemoteState::returning;
    t.attempts = 1;
    t.guest = "laptop";
    t.preferRemote = true;
    t.remotePaused = "owner is back";
    t.waitReason = "busy";
    t.waitCount = 3;
    t.waitReasons = std::vector<std::string>{"busy", "memory"};
    t.loadSeen = true;
    t.startLoad = load(10);
    // Two figures of this load are missing, so empty values inside a nested object have to survive
    // as well.
    t.peakLoad = JobLoad{90, std::nullopt, std::nullopt, "critical", "warning", 0, 0, 0};
    t.holderStart = "boot:123";
    auto back = decoded<QueueTicket>(encoded(t));
    EXPECT_EQ(back, t);
    EXPECT_EQ(back.created.secondsSince1970, 0);
    EXPECT_EQ(back.started->secondsSince1970, 1700000000.123456);
}

// A null for the optional agent reads as absent, while a null for the required seen is an error.
// An optional key that is present with a bad value also fails the whole ticket, as remoteState,
// needs and peakLoad show.
TEST(QueueRecords, ReadingToleratesUnknownKeysAndNullsButNotBrokenRequiredOnes) {
    Json good = encoded(bareTicket());
    Json extra = good;
    extra["futureKey"] = {1, 2};
    extra["agent"] = nullptr;
    EXPECT_EQ(decoded<QueueTicket>(extra), bareTicket());

    struct Case {
        const char* what;
        std::function<void(Json&)> spoil;
    };
    const Case cases[] = {
        {"missing id", [](Json& j) { j.erase("id"); }},
        {"null seen", [](Json& j) { j["seen"] = nullptr; }},
        {"state not a raw value", [](Json& j) { j["state"] = "paused"; }},
        {"remoteState not a raw value", [](Json& j) { j["remoteState"] = "gone"; }},
        {"holder out of 32 bits", [](Json& j) { j["holder"] = 4294967296LL; }},
        {"forced as a number", [](Json& j) { j["forced"] = 1; }},
        {"date as text", [](Json& j) { j["created"] = "2026-01-01T00:00:00Z"; }},
        {"needs not texts", [](Json& j) { j["needs"] = Json::array({1}); }},
        {"load without swapMB", [](Json& j) {
             Json l = encoded(load(5));
             l.erase("swapMB");
             j["peakLoad"] = l;
         }},
    };
    for (const auto& c : cases) {
        Json j = good;
        c.spoil(j);
        EXPECT_THROW(decoded<QueueTicket>(j), support::Error) << c.what;
    }
}

TEST(QueueRecords, NewerResultsTravelAsFailedWithAReason) {
    QueueTicket t = bareTicket();
    t.waitReasons = std::vector<std::string>{"busy"};
    t.runnerName = "Studio";
    t.peakLoad = load(50);
    for (R result : {R::done, R::failed, R::removed, R::gaveUp, R::timedOut, R::stoppedSilent, R::simulatorDown}) {
        QueueRecord r = QueueRecord::fromTicket(t, Date{2000}, result, -1, load(3));
        Json j = encoded(r);
        // These two results are written as failed, with the real name under reason. A reader that
        // knows only the older names still gets a valid result, while the decoder here restores
        // the exact one from the reason.
        bool newer = result == R::stoppedSilent || result == R::simulatorDown;
        EXPECT_EQ(j["result"], newer ? "failed" : std::string(support::json::enumName(result)));
        EXPECT_EQ(j.contains("reason"), newer);
        if (newer) { EXPECT_EQ(j["reason"], std::string(support::json::enumName(result))); }
        EXPECT_EQ(j["waitedFor"], Json::array({"busy"}));
        EXPECT_EQ(decoded<QueueRecord>(j), r);
    }

    Json base = encoded(QueueRecord::fromTicket(bareTicket(), Date{2000}, R::done));
    struct Case {
        const char* result;
        std::optional<const char*> reason;
        R expected;
    };
    // A reason that names a known result wins, even over an unknown result: whatever with gaveUp
    // reads as gaveUp. An unknown reason is ignored, so done stays done. With no usable name in
    // either place, the record reads as failed.
    const Case reads[] = {
        {"exploded", std::nullopt, R::failed},
        {"done", "nonsense", R::done},
        {"failed", "simulatorDown", R::simulatorDown},
        {"timedOut", std::nullopt, R::timedOut},
        {"whatever", "gaveUp", R::gaveUp},
    };
    for (const auto& c : reads) {
        Json j = base;
        j["result"] = c.result;
        if (c.reason) j["reason"] = *c.reason;
        EXPECT_EQ(decoded<QueueRecord>(j).result, c.expected) << c.result;
    }
}

// Running tickets come first, ordered by creation, so R-old leads in spite of its huge rank.
// Waiting tickets sort by rank, or by creation time when they have none: rank 0 goes before 300
// although that ticket was created at 900. W-a and W-b tie at 300 and fall back to their ids,
// which keeps the order stable between polls.
TEST(QueueRecords, QueueOrder) {
    auto ticket = [](std::string id, QueueTicket::State state, double created, std::optional<double> rank) {
        QueueTicket t = bareTicket(std::move(id));
        t.state = state;
        t.created = Date{created};
        t.rank = rank;
        return t;
    };
    using S = QueueTicket::State;
    std::vector<QueueTicket> list = {
        ticket("W-late", S::waiting, 500, std::nullopt),
        ticket("W-b", S::waiting, 300, std::nullopt),
        ticket("W-a", S::waiting, 300, std::nullopt),
        ticket("W-rank0", S::waiting, 900, 0.0),
        ticket("R-new", S::running, 800, -100.0),  // rank is not read for a running ticket
        ticket("R-old", S::running, 100, 1e12),
    };
    std::sort(list.begin(), list.end(), QueueTicket::queueOrder);
    std::vector<std::string> ids;
    for (const auto& t : list) ids.push_back(t.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"R-old", "R-new", "W-rank0", "W-a", "W-b", "W-late"}));
}

TEST(QueueRecords, DerivedValues) {
    QueueTicket t = bareTicket();
    EXPECT_FALSE(t.silentMinutes());
    // The division cuts toward zero: 59 seconds give 0 minutes, and -61 give -1 where rounding
    // down would give -2.
    for (auto [seconds, minutes] : {std::pair{59, 0}, {120, 2}, {-61, -1}}) {
        t.silentSeconds = seconds;
        EXPECT_EQ(t.silentMinutes(), minutes);
    }
    // A slash at the end does not make the name empty, and the root folder keeps its slash as its
    // name.
    for (auto [folder, name] : {std::pair{"", ""}, {"/a/b/", "b"}, {"/a/b", "b"}, {"b", "b"}, {"/", "/"}}) {
        t.folder = folder;
        EXPECT_EQ(t.folderName(), name) << folder;
    }
    EXPECT_FALSE(t.needsSimulator());
    // The need is matched as a whole word with its exact case, so neither of these near misses
    // counts.
    t.needs = std::vector<std::string>{"Simulator", "simulators"};
    EXPECT_FALSE(t.needsSimulator());
    t.needs->push_back("simulator");
    EXPECT_TRUE(t.needsSimulator());
    t.rank = 5;
    // The rank replaces the creation time, which would give 1000.25 for this ticket.
    EXPECT_EQ(t.orderValue(), 5);
}

TEST(QueueRecords, RunnerAvailability) {
    RunnerOffer offer{"R1", "Studio", true, {"simulator"}, Date{1000}, std::nullopt, 2048};
    // The offer is dated 1000 and holds for 45 seconds, the limit included: 1045 passes and 1045.5
    // does not. A date ahead of the asking time, as with 900, does not make it stale.
    EXPECT_TRUE(offer.isAvailable(Date{1045}));
    EXPECT_FALSE(offer.isAvailable(Date{1045.5}));
    EXPECT_TRUE(offer.isAvailable(Date{900}));
    offer.free = false;
    EXPECT_FALSE(offer.isAvailable(Date{1000}));
}

class RunnersFile : public testsupport::TempHome {};

TEST_F(RunnersFile, WritesAndReadsBackAndTreatsBrokenFilesAsEmpty) {
    EXPECT_TRUE(JobQueue::readRunners().empty());
    std::vector<RunnerOffer> offers = {{"R1", "Studio", false, {}, Date{1.5}, std::string(RunnerOffer::noLink), std::nullopt},
                                       {"R2", "Mini", true, {"simulator"}, Date{2}, std::nullopt, 4096}};
    JobQueue::writeRunners(offers);
    EXPECT_EQ(JobQueue::readRunners(), offers);
    // The three texts fail in different ways: not a list, an entry with a wrong type and missing
    // fields, and JSON that breaks off. Each reads as no runners instead of throwing. The file
    // does not exist at the first read of this test, which gives the same answer.
    for (const char* text : {"{}", "[{\"id\":1}]", "[1,"}) {
        testsupport::writeText(store + "/runners.json", text);
        EXPECT_TRUE(JobQueue::readRunners().empty()) << text;
    }
}
