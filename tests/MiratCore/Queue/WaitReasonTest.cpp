/*
 * Checks the two steps that explain why a job waits. JobQueue::waitReason picks a code from the
 * load's free-text reasons, and WaitReason::text turns a code and an optional count into a
 * sentence. JobQueue::isHardBlocked reads the same reasons but answers separately, so one code can
 * come with either answer.
 */
#include <gtest/gtest.h>

#include "MiratCore/Queue/JobQueue.hpp"

using namespace mirat;

namespace {

TEST(WaitReason, Text) {
    struct Case {
        const char* code;
        std::optional<std::int64_t> count;
        const char* text;
    };
    // Only the first two codes use the count, with a singular at 1; a missing count reads as 0,
    // and "memory" ignores its 4. Codes are compared with case, so "Running" gets the general text
    // like any unknown code.
    const Case cases[] = {
        {"running", 1, "1 job running"},
        {"running", 3, "3 jobs running"},
        {"running", std::nullopt, "0 jobs running"},
        {"outsideSimulators", 1, "1 simulator outside the queue"},
        {"outsideSimulators", 2, "2 simulators outside the queue"},
        {"settling", std::nullopt, "the job just started has not shown in the load yet"},
        {"cpu", std::nullopt, "the CPU is full"},
        {"thermal", std::nullopt, "the Mac is hot"},
        {"memory", 4, "memory is short"},
        {"disk", std::nullopt, "the disk is almost full"},
        {"load", std::nullopt, "the Mac is busy"},
        {"simulatorService", std::nullopt, "the simulator service is not responding"},
        {"simulatorCap", std::nullopt, "the limit of simulator jobs is reached"},
        {"Running", 1, "the Mac is busy"},
        {"", std::nullopt, "the Mac is busy"},
    };
    for (const auto& c : cases) EXPECT_EQ(WaitReason::text(c.code, c.count), c.text) << c.code;
}

TEST(WaitReason, FromTheLoadAndHardBlock) {
    struct Case {
        std::vector<std::string> reasons;
        const char* code;
        bool hard;
    };
    // Heat and memory win over a CPU reason even when that stands first. Wording sets the block:
    // "almost full" is hard, "low" is not.
    const Case cases[] = {
        {{}, "load", false},
        {{"thermal state serious, CPU is throttled"}, "thermal", true},
        {{"CPU busy: 80%", "thermal state critical, CPU is throttled"}, "thermal", true},
        {{"memory pressure warning"}, "memory", false},
        {{"CPU saturated: 98%", "memory pressure critical"}, "memory", true},
        {{"boot disk almost full: 2 GB free"}, "disk", true},
        {{"boot disk low: 9 GB free"}, "disk", false},
        {{"CPU busy: 80%"}, "cpu", false},
        {{"cpu saturated"}, "load", false},
        {{"many processes"}, "load", false},
    };
    for (const auto& c : cases) {
        Assessment a;
        a.reasons = c.reasons;
        // front() on an empty vector is undefined, hence the check.
        SCOPED_TRACE(c.reasons.empty() ? std::string("none") : c.reasons.front());
        EXPECT_EQ(JobQueue::waitReason(a), c.code);
        EXPECT_EQ(JobQueue::isHardBlocked(a), c.hard);
    }
}

}  // namespace
