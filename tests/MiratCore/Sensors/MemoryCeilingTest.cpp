// Memory ceilings: the limits set for each request on the simulated backend, the error texts, the
// owner from the process readings, and a process that has ended on this machine's own backend.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "MiratCore/Processes/ReadingSources.hpp"
#include "MiratCore/Sensors/MemoryCeiling.hpp"
#include "linux/MemoryLimitsLinux.hpp"
#include "sim/MemoryLimitsSim.hpp"
#include "sim/ProcessInfoSim.hpp"

namespace {

namespace MemoryCeiling = mirat::MemoryCeiling;
using Limit = MemoryCeiling::Limit;
using platform::MemoryLimitProperties;

// Puts a simulated limits object and simulated process readings in place of the program-wide
// sources before each test and takes them out afterwards, because a source left installed would
// carry over into the next test. The tests keep their own pointers to both, so they can prepare a
// state and look at what was recorded.
class MemoryCeilingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Only process 300 exists at the start. Tests use numbers that were never added, such as
        // 301 and 999, for the missing process.
        limits->addProcess(300);
        MemoryCeiling::setLimits(limits);
        mirat::ReadingSources::setProcessInfo(processes);
    }
    void TearDown() override {
        MemoryCeiling::setLimits(nullptr);
        mirat::ReadingSources::setProcessInfo(nullptr);
    }

    std::shared_ptr<platform::SimMemoryLimits> limits = std::make_shared<platform::SimMemoryLimits>();
    std::shared_ptr<platform::SimProcessInfo> processes = std::make_shared<platform::SimProcessInfo>();
};

TEST_F(MemoryCeilingTest, RequestsBecomeTheSameLimitForBothStatesAndReadBackAsTheActiveOne) {
    struct Case {
        std::int64_t megabytes;
        std::int32_t limit;
        bool fatal;
    };
    // Zero and anything below become -1 and not fatal; anything above the 32-bit maximum is held
    // at 2147483647. Plain narrowing would turn 5'000'000'000 into 705032704 and the smallest
    // 64-bit value into 0.
    const Case cases[] = {
        {4096, 4096, true},
        {1, 1, true},
        {0, -1, false},
        {-5, -1, false},
        {2147483647, 2147483647, true},
        {5'000'000'000, 2147483647, true},
        {std::numeric_limits<std::int64_t>::min(), -1, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MemoryCeiling::set(300, c.megabytes), std::nullopt) << c.megabytes;
        const std::uint32_t attributes = c.fatal ? 1 : 0;
        // The last recorded request belongs to this round of the loop. Its first pair is the
        // active half, its second the inactive one.
        EXPECT_EQ(limits->sets().back().second, (MemoryLimitProperties{c.limit, attributes, c.limit, attributes}))
            << c.megabytes;
        EXPECT_EQ(MemoryCeiling::get(300), (Limit{c.limit, c.fatal})) << c.megabytes;
    }
}

TEST_F(MemoryCeilingTest, GetReportsOnlyTheActiveHalf) {
    // Written straight to the simulation, since MemoryCeiling::set would make both halves equal.
    // Reading the wrong half would give 64 and fatal.
    ASSERT_EQ(limits->set(300, {512, 0, 64, 1}), 0);
    EXPECT_EQ(MemoryCeiling::get(300), (Limit{512, false}));
    EXPECT_EQ(MemoryCeiling::get(301), std::nullopt);
}

TEST_F(MemoryCeilingTest, FailuresCarryTheSystemsDescription) {
    limits->addProcess(400);
    limits->refuse(400, EPERM);
    EXPECT_EQ(MemoryCeiling::set(999, 4096), "SET_MEMLIMIT_PROPERTIES: No such process");
    EXPECT_EQ(MemoryCeiling::set(400, 4096), "SET_MEMLIMIT_PROPERTIES: Operation not permitted");
    // Neither refused request may leave a record.
    EXPECT_TRUE(limits->sets().empty());
}

TEST_F(MemoryCeilingTest, NothingInstalledMeansThisMachinesOwnLimits) {
    // The simulation from SetUp has to go first, or it would still answer.
    MemoryCeiling::setLimits(nullptr);
    EXPECT_EQ(MemoryCeiling::limits(), platform::machineMemoryLimits());
    MemoryCeiling::setLimits(limits);
    EXPECT_EQ(MemoryCeiling::limits(), limits);
}

TEST_F(MemoryCeilingTest, OwnerIsTheEffectiveUserOfTheProcess) {
    processes->put(300, 1, 501, "ollama", 1000);
    EXPECT_EQ(MemoryCeiling::owner(300), 501u);
    EXPECT_EQ(MemoryCeiling::owner(301), std::nullopt);
}

TEST_F(MemoryCeilingTest, EndedProcessOnThisMachineIsRefusedWithTheSystemsText) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit skips the exit handlers and buffered output the child inherited from the test program.
    if (child == 0) ::_exit(0);
    int status = 0;
    // Until it is waited for, an ended child keeps its number as a zombie. Only after this call
    // does the number belong to no process.
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    MemoryCeiling::setLimits(std::make_shared<platform::LinuxMemoryLimits>());
    auto text = MemoryCeiling::set(child, 4096);
    ASSERT_TRUE(text);
    // rfind from position 0 tests for a prefix; the rest of the text is left open.
    EXPECT_EQ(text->rfind("SET_MEMLIMIT_PROPERTIES: ", 0), 0u) << *text;
    EXPECT_EQ(MemoryCeiling::get(child), std::nullopt);
}

}  // namespace
