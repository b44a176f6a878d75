// The 72-hour memory of projects too big to send, in remote-too-big.json of a temporary store.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MiratCore/Queue/RemoteTooBig.hpp"
#include "Support/Json.hpp"
#include "TestSupport.hpp"

using namespace mirat;
using support::Date;

namespace {

class RemoteTooBigTest : public testsupport::TempHome {
protected:
    std::string file() const { return store + "/remote-too-big.json"; }
    support::json::Json stored() const { return support::json::parse(testsupport::readText(file())); }

    const Date t0 = Date::fromSecondsSince1970(1'800'000'000.25);
    static constexpr double hour = 3600;
};

TEST_F(RemoteTooBigTest, KeptSeventyTwoHoursUnderADigestKey) {
    RemoteTooBig::record("/Users/me/app", "runner-1", t0);
    // The file holds the digest of the pair, never the texts, and the date in seconds since 2001.
    auto j = stored();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j.begin().key(), RemoteTooBig::key("/Users/me/app", "runner-1"));
    EXPECT_EQ(j.begin().value().get<double>(), t0.secondsSince2001());

    EXPECT_EQ(RemoteTooBig::since("/Users/me/app", "runner-1", t0 + 71 * hour), t0);
    EXPECT_EQ(RemoteTooBig::since("/Users/me/app", "runner-1", t0 + 72 * hour), std::nullopt);
    EXPECT_EQ(RemoteTooBig::since("/Users/me/app", "runner-2", t0), std::nullopt);
    // A lookup that drops an entry does not write.
    EXPECT_EQ(stored().size(), 1u);

    // A later recording of another pair drops the expired one from the file.
    RemoteTooBig::record("other", "runner-1", t0 + 73 * hour);
    j = stored();
    EXPECT_EQ(j.size(), 1u);
    EXPECT_TRUE(j.contains(RemoteTooBig::key("other", "runner-1")));
}

TEST_F(RemoteTooBigTest, EntriesDatedAfterTheRecordingStay) {
    RemoteTooBig::record("a", "b", t0 + 100 * hour);
    RemoteTooBig::record("c", "d", t0);
    EXPECT_EQ(stored().size(), 2u);
    EXPECT_EQ(RemoteTooBig::since("a", "b", t0), t0 + 100 * hour);
}

TEST_F(RemoteTooBigTest, KeysOfThePair) {
    EXPECT_EQ(RemoteTooBig::key("a", "b"), "7e18f737311b2dc3b2f269dd78396b0351f14fb66efa879f768cb23181883c78");
    EXPECT_NE(RemoteTooBig::key("ab", "c"), RemoteTooBig::key("a", "bc"));
}

TEST_F(RemoteTooBigTest, UnreadableFileCountsAsEmpty) {
    const char* contents[] = {"not json", "[1]", R"({"k":"2026-01-01T00:00:00Z"})", ""};
    for (const char* text : contents) {
        testsupport::writeText(file(), text);
        EXPECT_EQ(RemoteTooBig::since("a", "b", t0), std::nullopt) << text;
        RemoteTooBig::record("a", "b", t0);
        EXPECT_EQ(RemoteTooBig::since("a", "b", t0 + hour), t0) << text;
        EXPECT_EQ(stored().size(), 1u) << text;
    }
}

TEST_F(RemoteTooBigTest, RecordingsFromManyThreadsAreAllKept) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) RemoteTooBig::record("project" + std::to_string(t), std::to_string(i), t0);
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(stored().size(), 160u);
}

}  // namespace
