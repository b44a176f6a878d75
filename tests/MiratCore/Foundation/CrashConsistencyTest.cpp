#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "TestSupport.hpp"

namespace store = mirat::MiratStore;

namespace {

struct Counter {
    std::string tag;
    long n = 0;
    std::vector<long> padding;
};
void to_json(nlohmann::json& j, const Counter& c) { j = {{"tag", c.tag}, {"n", c.n}, {"padding", c.padding}}; }
void from_json(const nlohmann::json& j, Counter& c) {
    j.at("tag").get_to(c.tag);
    j.at("n").get_to(c.n);
    j.at("padding").get_to(c.padding);
}

class CrashConsistency : public testsupport::TempHome {};

}  // namespace

// A writer killed at any moment leaves either the previous or the next record, whole, and never a
// temporary file that a listing of records would take for one.
TEST_F(CrashConsistency, KilledWritersNeverLeaveAHalfRecord) {
    std::string folder = store::path("records");
    std::string file = folder + "/rec.json";
    store::writeJSON(Counter{"start", 0, {}}, file);
    std::mt19937 rng(12345);
    long lastSeen = 0;
    for (int round = 0; round < 40; ++round) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Large enough that a write takes more than one system call's worth of time.
            Counter c{"child", lastSeen, std::vector<long>(20000, round)};
            for (;;) {
                ++c.n;
                store::writeJSON(c, file);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 4000));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);

        auto rec = store::readJSON<Counter>(file);
        ASSERT_TRUE(rec) << "round " << round << ": record does not decode";
        EXPECT_GE(rec->n, lastSeen);
        lastSeen = rec->n;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.path().extension() == ".json") {
                EXPECT_EQ(entry.path().filename(), "rec.json");
            }
        }
    }
}
