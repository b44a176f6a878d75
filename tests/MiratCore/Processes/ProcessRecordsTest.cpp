// Process records: keys, folding details in, and the JSON the snapshot carries.
#include <gtest/gtest.h>

#include "MiratCore/Foundation/HungMark.hpp"
#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Processes/ProcessSample.hpp"
#include "MiratCore/Processes/ProcessTable.hpp"

using namespace mirat;

namespace {

// A complete sample with its optional fields unset, so that a test sets only the fields it is
// about. The category matters to the killableByAI test, which starts from a task that an AI may
// end.
ProcessSample bareSample() {
    ProcessSample s;
    s.pid = 42;
    s.ppid = 1;
    s.name = "make";
    s.path = "/usr/bin/make";
    s.arguments = "make -j8";
    s.cpuPercent = 12.5;
    s.memoryBytes = 1024;
    s.category = ProcessCategory::aiTask;
    return s;
}

TEST(ProcessRecords, ProcessKeyTellsReusedPidsApart) {
    EXPECT_EQ(processKey(42, 1700000000), "42:1700000000");
    // The start time is part of the key, so pid 42 reused one second later counts as another
    // process.
    EXPECT_NE(processKey(42, 1700000000), processKey(42, 1700000001));
    EXPECT_EQ(processKey(7, 0), "7:0");
}

TEST(ProcessRecords, CategoryRawValues) {
    EXPECT_EQ(rawValue(ProcessCategory::userApp), "user_app");
    EXPECT_EQ(processCategory("ai_infra"), ProcessCategory::aiInfra);
    // Text that matches no raw value gives an empty result, with no default category in its place.
    EXPECT_FALSE(processCategory("AI_AGENT"));
}

TEST(ProcessRecords, SampleWithoutOptionalsRoundTrips) {
    ProcessSample s = bareSample();
    auto text = MiratStore::encoder().encode(s);
    ASSERT_TRUE(text);
    auto j = nlohmann::json::parse(*text);
    // Unset optionals are left out of the JSON instead of being written as null, and decoding has
    // to take a missing key as unset for the round trip to hold.
    for (const char* key : {"appName", "realBytes", "privateBytes", "diskReadPerSec", "diskWritePerSec", "bundleID",
                            "agentPid", "readyThreads"})
        EXPECT_FALSE(j.contains(key)) << key;
    EXPECT_EQ(j["category"], "ai_task");
    EXPECT_EQ(MiratStore::decoder().decode<ProcessSample>(*text), s);

    s.appName = "Xcode";
    s.agentPid = 900;
    s.readyThreads = 2;
    s.diskReadPerSec = 1.5;
    EXPECT_EQ(MiratStore::decoder().decode<ProcessSample>(*MiratStore::encoder().encode(s)), s);
}

TEST(ProcessRecords, SampleDecodingRefusesMissingKeysAndUnknownCategories) {
    auto j = nlohmann::json(bareSample());
    // Each copy of the valid JSON gets a single defect, so the throw can only come from that.
    // Unlike the optional keys, orphaned must be present.
    auto withoutOrphaned = j;
    withoutOrphaned.erase("orphaned");
    EXPECT_THROW(MiratStore::decoder().decode<ProcessSample>(withoutOrphaned.dump()), support::Error);
    auto badCategory = j;
    badCategory["category"] = "daemon";
    EXPECT_THROW(MiratStore::decoder().decode<ProcessSample>(badCategory.dump()), support::Error);
}

TEST(ProcessRecords, KillableByAIAndDiskRate) {
    ProcessSample s = bareSample();
    s.agentPid = 900;
    // A task may be ended for its own agent, 900, but not for 901 or without an agent. Being
    // orphaned lifts the need for a match, while the aiInfra category refuses even agent 900.
    EXPECT_FALSE(s.killableByAI(std::nullopt));
    EXPECT_TRUE(s.killableByAI(900));
    EXPECT_FALSE(s.killableByAI(901));
    s.orphaned = true;
    EXPECT_TRUE(s.killableByAI(std::nullopt));
    s.category = ProcessCategory::aiInfra;
    EXPECT_FALSE(s.killableByAI(900));

    // An unset rate counts as zero: 0 with neither, 10.5 with reads alone, then 10.5 + 1 = 11.5.
    // These values are exact in binary, so plain equality works.
    EXPECT_EQ(s.diskPerSec(), 0);
    s.diskReadPerSec = 10.5;
    EXPECT_EQ(s.diskPerSec(), 10.5);
    s.diskWritePerSec = 1;
    EXPECT_EQ(s.diskPerSec(), 11.5);
}

TEST(ProcessRecords, AppGroupRoundTrips) {
    // The values fill the members in declaration order, so a member inserted in the middle of
    // AppGroup would shift those after it.
    AppGroup g{"Xcode", "/Applications/Xcode.app", std::nullopt, 300, 4, 55.5, 1 << 20, ProcessCategory::userApp,
               std::nullopt, std::uint64_t{4096}, std::nullopt};
    auto text = *MiratStore::encoder().encode(g);
    EXPECT_EQ(text.find("bundleID"), std::string::npos);
    EXPECT_EQ(MiratStore::decoder().decode<AppGroup>(text), g);
}

TEST(ProcessRecords, ApplyFoldsDetailsIntoTheReading) {
    ProcessReading r;
    r.pid = 5;
    r.name = "kernelname";
    ProcessTable::Details d;
    d.arguments = "x";
    d.cpuNanos = 10;
    r.apply(d);
    EXPECT_EQ(r.name, "kernelname");  // no path: the kernel's name stays
    // When the details name no responsible process, the process counts as its own.
    EXPECT_EQ(r.responsiblePid, 5);
    EXPECT_EQ(r.cpuNanos, 10u);

    // A second apply replaces the earlier fallbacks: the name becomes the last part of the path,
    // and 3 takes the place of 5.
    d.path = "/usr/bin/make";
    d.responsiblePid = 3;
    d.readyThreads = 2;
    r.apply(d);
    EXPECT_EQ(r.name, "make");
    EXPECT_EQ(r.responsiblePid, 3);
    EXPECT_EQ(r.readyThreads, 2);
}

TEST(ProcessRecords, HungMarkCoding) {
    MiratStore::HungMark m{"node", support::Date::fromSecondsSince1970(1800000000)};
    auto text = *MiratStore::encoder().encode(m);
    // The time is written in UTC: 1800000000 s is 20833 days of 86400 s plus 28800 s, hence 08:00.
    EXPECT_EQ(text, "{\"name\":\"node\",\"since\":\"2027-01-15T08:00:00Z\"}");
    EXPECT_EQ(MiratStore::decoder().decode<MiratStore::HungMark>(text), m);
    // A mark without its date is refused, not given a default one.
    EXPECT_THROW(MiratStore::decoder().decode<MiratStore::HungMark>("{\"name\":\"node\"}"), support::Error);
}

}  // namespace
