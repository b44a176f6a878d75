/*
 * Exercises how the store saves and loads status, history, lineage and the cleanup marker under a
 * temporary home. The fixture installs a clock that tests move by hand and a process source
 * limited to this process's own children, so a test decides both how old a status looks and which
 * monitor processes exist. Clock, process source and process table are shared beyond a single
 * test, so SetUp replaces them before the first store call and TearDown puts them back. Tests save
 * through the store and read back, or write raw file text to reach content the store would not
 * produce itself.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Advice/StatusFiles.hpp"
#include "MiratCore/Processes/ProcessTable.hpp"
#include "MiratCore/Processes/ReadingSources.hpp"
#include "TestSupport.hpp"
#include "linux/ProcessInfoLinux.hpp"

namespace store = mirat::MiratStore;
using mirat::MetricHistory;
using support::Date;
using testsupport::readText;
using testsupport::writeText;

namespace statusfilestest {
namespace {

// A whole second, 2023-11-14T22:13:20Z, so it survives the trip through the files unchanged and
// matches the text the tests look for.
const Date t0{1'700'000'000};

// Only the test's own children: nothing of the machine's other processes can make the check true.
class OwnChildren : public platform::LinuxProcessInfo {
public:
    std::vector<std::int32_t> listPids() override {
        std::vector<std::int32_t> out;
        // A pid whose basics cannot be read, for instance because it ended after the listing, is
        // left out.
        for (std::int32_t pid : LinuxProcessInfo::listPids())
            if (auto b = basics(pid); b && b->ppid == ::getpid()) out.push_back(pid);
        return out;
    }
};

// A child that names itself (and, as root, may take another user) and then waits to be killed.
class NamedChild {
public:
    // Returns once the child has its name: the child sends one byte after naming itself and the
    // parent waits for it. A failed pipe, fork or user change leaves named() false, which the
    // tests assert on.
    explicit NamedChild(const char* name, uid_t uid = ::getuid()) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            if (uid != ::getuid()) {
                // Groups go first, because after giving up root's user id the process may no
                // longer change its groups.
                if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(1);
                // Changing the user makes /proc show the process as root's until it is dumpable again.
                ::prctl(PR_SET_DUMPABLE, 1);
            }
            ::prctl(PR_SET_NAME, name);
            char byte = 1;
            if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
            // The child must not return from here, or it would go on running the tests as a second
            // copy.
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char byte = 0;
        // The parent has closed its own write end, so a child that exits early gives end of file
        // here instead of blocking the read.
        named_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    // The guard keeps -1 away from kill, where it means every process this user may signal.
    // Waiting reaps the child, so no zombie of that name is left for the next check.
    ~NamedChild() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // A copy would kill and wait for the same pid a second time.
    NamedChild(const NamedChild&) = delete;
    NamedChild& operator=(const NamedChild&) = delete;
    bool named() const { return named_; }

private:
    pid_t pid_ = -1;
    bool named_ = false;
};

class StatusFiles : public testsupport::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        clock = std::make_shared<support::ManualClock>(t0);
        store::setClock(clock);
        mirat::ProcessTable::resetForTesting();
        mirat::ReadingSources::setProcessInfo(std::make_shared<OwnChildren>());
    }
    void TearDown() override {
        mirat::ReadingSources::setProcessInfo(nullptr);
        mirat::ProcessTable::resetForTesting();
        store::setClock(nullptr);
        TempHome::TearDown();
    }

    void saveStatusAt(Date timestamp) {
        mirat::MiratSnapshot s;
        s.metrics.timestamp = timestamp;
        store::saveStatus(s);
    }

    std::shared_ptr<support::ManualClock> clock;
};

MetricHistory::Point point(Date date, double netIn) {
    MetricHistory::Point p;
    p.date = date;
    p.netIn = netIn;
    return p;
}

}  // namespace

TEST_F(StatusFiles, LoadStatusOnlyWhileFreshEnough) {
    EXPECT_FALSE(store::loadStatus(30));
    // The limit is inclusive: 30 s still loads, 40 s does not. A timestamp 60 s in the future
    // counts as fresh.
    for (auto [age, fresh] : {std::pair{10.0, true}, {30.0, true}, {40.0, false}, {-60.0, true}}) {
        SCOPED_TRACE(age);
        saveStatusAt(t0 - age);
        auto loaded = store::loadStatus(30);
        ASSERT_EQ(loaded.has_value(), fresh);
        if (fresh) { EXPECT_EQ(loaded->metrics.timestamp, t0 - age); }
    }
    EXPECT_TRUE(std::filesystem::exists(store + "/status.json"));
    // Valid JSON without the required keys gives no status, however generous the age limit.
    writeText(store + "/status.json", R"({"metrics":{}})");
    EXPECT_FALSE(store::loadStatus(1e9));
}

TEST_F(StatusFiles, MonitorRunsWhileTheStatusIsTwentySecondsOldAtMost) {
    EXPECT_FALSE(store::isMonitorRunning());
    // status.json keeps whole seconds, so the clock moves instead of the timestamp.
    saveStatusAt(t0);
    clock->set(t0 + 20);
    EXPECT_TRUE(store::isMonitorRunning());
    clock->set(t0 + 20.5);
    EXPECT_FALSE(store::isMonitorRunning());
    {
        // The saved status is still 20.5 s old here, so the child alone turns the answer to true,
        // and its end turns it back.
        NamedChild monitor("Velko Mirat");
        ASSERT_TRUE(monitor.named());
        EXPECT_TRUE(store::isMonitorRunning());
    }
    EXPECT_FALSE(store::isMonitorRunning());
}

TEST_F(StatusFiles, MonitorProcessNamedExactlyAndOfThisUser) {
    struct Case {
        const char* name;
        bool counts;
    };
    // All these names fit the 15 bytes Linux keeps for a process name, so none is cut before it is
    // compared.
    for (const auto& c : {Case{"Velko Mirat", true}, Case{"Velko Quenda", true}, Case{"Velko Mirat 2", false},
                          Case{"velko mirat", false}, Case{"Velko", false}}) {
        SCOPED_TRACE(c.name);
        NamedChild child(c.name);
        ASSERT_TRUE(child.named());
        EXPECT_EQ(store::isMonitorRunning(), c.counts);
    }
    if (::getuid() != 0) GTEST_SKIP() << "another user's process needs root to start";
    // It is still a child of this process and so still listed; what rules it out is its owner.
    NamedChild other("Velko Mirat", 65534);
    ASSERT_TRUE(other.named());
    EXPECT_FALSE(store::isMonitorRunning());
}

TEST_F(StatusFiles, HistoryReplaysThePointsThroughAppend) {
    EXPECT_EQ(store::loadHistory(), MetricHistory{});
    // Whole seconds on disk: 0.4 s apart becomes the same second, and only the first is kept.
    MetricHistory::Points points{point(t0, 100), point(t0 + 0.4, 200), point(t0 + 2, 50), point(t0 + 1, 70),
                                 point(t0 + 3, 10)};
    store::saveHistory(points);
    auto h = store::loadHistory();
    ASSERT_EQ(h.points.size(), 3u);
    EXPECT_EQ(h.points[0].netIn, 100);
    EXPECT_EQ(h.points[1].date, t0 + 2);
    EXPECT_EQ(h.points[2].date, t0 + 3);
    // The first point adds nothing; the next two count rate times seconds since the kept point
    // before: 50 * 2 + 10 * 1 = 110. The point at t0 + 1 came after t0 + 2 and was dropped.
    EXPECT_EQ(h.totalIn, 50 * 2 + 10);

    const std::string text = readText(store + "/history.json");
    EXPECT_EQ(text.front(), '[');
    EXPECT_NE(text.find(R"("date":"2023-11-14T22:13:20Z")"), std::string::npos);

    // One point without a required key makes the whole file unreadable.
    writeText(store + "/history.json",
              R"([{"date":"2023-11-14T22:13:20Z","cpu":0,"memory":0,"netIn":0,"netOut":0,"diskRead":0,"diskWrite":0},)"
              R"({"date":"2023-11-14T22:13:21Z","cpu":0,"memory":0,"netIn":0,"netOut":0,"diskRead":0}])");
    EXPECT_EQ(store::loadHistory(), MetricHistory{});
}

TEST_F(StatusFiles, LineageEmptyMapNeverCreatesTheFile) {
    const std::string file = store + "/lineage.json";
    store::saveLineage({});
    EXPECT_FALSE(std::filesystem::exists(file));
    store::saveLineage({{"103:1000", 99}, {"1:5", -1}});
    EXPECT_EQ(readText(file), R"({"103:1000":99,"1:5":-1})");
    // Once the file exists, an empty map does overwrite it; otherwise the old entries would come
    // back on the next load.
    store::saveLineage({});
    EXPECT_EQ(readText(file), "{}");
}

TEST_F(StatusFiles, CleanupMarkerIsAnyEntryOfItsName) {
    const std::string marker = store + "/cleanup-user-folders";
    EXPECT_FALSE(store::cleanupUserFoldersAllowed());
    store::setCleanupUserFoldersAllowed(false);  // nothing to remove: silent
    EXPECT_FALSE(store::cleanupUserFoldersAllowed());

    store::setCleanupUserFoldersAllowed(true);
    EXPECT_TRUE(store::cleanupUserFoldersAllowed());
    EXPECT_EQ(readText(marker), "\"2023-11-14T22:13:20Z\"");
    store::setCleanupUserFoldersAllowed(false);
    EXPECT_FALSE(std::filesystem::exists(marker));

    writeText(marker, "");
    EXPECT_TRUE(store::cleanupUserFoldersAllowed());
    std::filesystem::remove(marker);
    // Presence alone decides, so an empty file and even a folder grant permission, and withdrawing
    // it has to remove the folder too.
    std::filesystem::create_directory(marker);
    EXPECT_TRUE(store::cleanupUserFoldersAllowed());
    store::setCleanupUserFoldersAllowed(false);
    EXPECT_FALSE(store::cleanupUserFoldersAllowed());
}
}  // namespace statusfilestest
