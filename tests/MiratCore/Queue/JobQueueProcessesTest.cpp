// The queue shared by several processes on real files, and the signals its remove sends.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "EndedLeaderChild.hpp"
#include "MiratCore/Processes/ReadingSources.hpp"
#include "MiratCore/Queue/JobQueue.hpp"
#include "Support/Files.hpp"
#include "Support/Tools.hpp"
#include "TestSupport.hpp"
#include "linux/ProcessInfoLinux.hpp"
#include "sim/ProcessInfoSim.hpp"

// POSIX has the program declare this itself; it is handed to posix_spawn so that the shell gets
// the test's environment.
extern char** environ;

using namespace mirat;
using Json = nlohmann::json;
using R = QueueRecord::Result;

namespace {

// Forked workers that start together when released and report lines through a pipe.
class Workers {
public:
    // Forks the workers at once, but each blocks on the gate pipe until release. The work runs in
    // a copy of the test process, so changes to captured variables stay in the child and results
    // come back only through the pipe or the files on disk.
    Workers(int count, const std::function<void(int index, int out)>& work) {
        int gate[2], report[2];
        if (::pipe(gate) != 0 || ::pipe(report) != 0) throw std::runtime_error("pipe");
        for (int i = 0; i < count; ++i) {
            pid_t pid = ::fork();
            if (pid == 0) {
                ::close(gate[1]);
                ::close(report[0]);
                char go;
                // The child has closed its own copy of the write end, so if the parent goes away
                // without a release, read meets the end of the pipe and the worker exits with 2.
                if (::read(gate[0], &go, 1) != 1) ::_exit(2);
                // The child leaves through _exit right after its work, so it never returns into
                // the test body and runs none of the parent's cleanup.
                work(i, report[1]);
                ::_exit(0);
            }
            pids_.push_back(pid);
        }
        ::close(gate[0]);
        ::close(report[1]);
        // The parent's copy of the report pipe's write end is closed by now. If it stayed open,
        // finish would never see the end of the output.
        gate_ = gate[1];
        report_ = report[0];
    }
    // Writes one byte for each worker, and each takes exactly one. It closes the gate, so it can
    // be called only once, and it must come before finish.
    void release() {
        std::string go(pids_.size(), 'g');
        (void)!::write(gate_, go.data(), go.size());
        ::close(gate_);
    }
    // Everything the workers wrote, once all have ended; true when each exited with 0.
    bool finish(std::string& output) {
        // The output is drained before any waitpid: a worker that fills the pipe blocks in write
        // and would never exit if the parent waited for it first.
        char buf[4096];
        ssize_t n;
        while ((n = ::read(report_, buf, sizeof buf)) > 0) output.append(buf, static_cast<std::size_t>(n));
        ::close(report_);
        bool ok = true;
        for (pid_t pid : pids_) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            // The loop goes on after a failure so that every worker is reaped.
            ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        return ok;
    }

private:
    std::vector<pid_t> pids_;
    // The parent's ends of the two pipes; release closes the first and finish the second.
    int gate_ = -1, report_ = -1;
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        out.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

// Text and newline go out in a single write. POSIX does not split short writes to a pipe, so lines
// from several workers cannot mix.
void report(int fd, const std::string& line) {
    std::string l = line + "\n";
    (void)!::write(fd, l.data(), l.size());
}

class QueueProcesses : public testsupport::TempHome {
protected:
    // These overrides belong to the whole process and not to the fixture, so they would leak into
    // the next test if they stayed set.
    void TearDown() override {
        ReadingSources::setProcessInfo(nullptr);
        JobProbe::setSignalSender(nullptr);
        JobProbe::setSleeper(nullptr);
        support::tools::resetPaths();
        TempHome::TearDown();
    }
    // Fills in the arguments that most tests leave alone and returns the id of the ticket. The
    // holder must be a running process, or the next cycle ends its ticket.
    std::string enqueue(std::int32_t holder, Date now, bool runsCommand = false) {
        return JobQueue::enqueue(holder, std::nullopt, "job", "/src", false, runsCommand, std::nullopt, false, {},
                                 false, now);
    }
    // Read when the fixture is built, before any fork, so workers that enqueue with it name the
    // test process as holder. Their tickets therefore outlive the workers.
    const std::int32_t me = ::getpid();
};

}  // namespace

TEST_F(QueueProcesses, ConcurrentEnqueuesLoseNothingAndReadersAlwaysSeeAWholeFile) {
    constexpr int kProcesses = 6, kEach = 25;
    const Date now = Date::now();
    Workers workers(kProcesses, [&](int, int out) {
        for (int k = 0; k < kEach; ++k) report(out, enqueue(me, now));
    });
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, broken{0};
    // Started after the workers were forked, so no fork copies a process with a second thread, and
    // before release, so it is reading while they write.
    std::thread reader([&] {
        while (!done) {
            auto bytes = support::files::readFile(store + "/queue.json");
            // Before the first enqueue there may be no file yet, which is not a broken read.
            if (!bytes) continue;
            ++reads;
            try {
                // A half-written file would fail to parse here, so this shows that writers replace
                // the file as a whole.
                if (!Json::parse(*bytes).is_array()) ++broken;
            } catch (const std::exception&) {
                ++broken;
            }
        }
    });
    workers.release();
    std::string output;
    bool ok = workers.finish(output);
    // Set only after the last worker has ended, so the reader covers all of the writes. The join
    // comes before the first ASSERT because returning from the test with a joinable thread would
    // terminate the program.
    done = true;
    reader.join();
    ASSERT_TRUE(ok);
    EXPECT_EQ(broken, 0);
    // Without a single read the check for broken files would pass while proving nothing.
    EXPECT_GT(reads, 0);

    auto reported = lines(output);
    std::set<std::string> ids(reported.begin(), reported.end());
    EXPECT_EQ(reported.size(), std::size_t(kProcesses * kEach));
    // The set drops duplicates, so equal sizes mean that no two processes were given the same id.
    EXPECT_EQ(ids.size(), reported.size());
    std::set<std::string> stored;
    for (auto& t : JobQueue::tickets()) stored.insert(t.id);
    EXPECT_EQ(stored, ids);
}

TEST_F(QueueProcesses, MixedChangesLeaveEachEndedJobOnceInTheHistory) {
    constexpr int kProcesses = 4, kEach = 15;
    Workers workers(kProcesses, [&](int, int out) {
        for (int k = 0; k < kEach; ++k) {
            std::string id = enqueue(me, Date::now());
            // A job finished without having been started counts as given up. The other two
            // remainders start it first and then finish it with exit code 0 or remove it, which
            // makes 20 jobs of each kind in 4 * 15.
            if (k % 3 == 0) {
                JobQueue::finish(id, std::nullopt, false, std::nullopt, Date::now(), std::nullopt);
            } else {
                JobQueue::start(id, Date::now(), 600);
                if (k % 3 == 1) {
                    JobQueue::finish(id, 0, false, std::nullopt, Date::now(), std::nullopt);
                } else if (!JobQueue::remove(id, Date::now(), 0)) {
                    ::_exit(3);
                }
            }
            // The remainder travels with the id so that the parent knows which result to expect.
            report(out, id + " " + std::to_string(k % 3));
        }
    });
    workers.release();
    std::string output;
    ASSERT_TRUE(workers.finish(output));

    std::map<std::string, int> count;
    std::map<std::string, R> result;
    for (const auto& r : JobQueue::history(Date::now())) {
        ++count[r.id];
        result[r.id] = r.result;
    }
    auto reported = lines(output);
    ASSERT_EQ(reported.size(), std::size_t(kProcesses * kEach));
    // Indexed by the remainder k % 3 that the worker reported.
    const R expected[] = {R::gaveUp, R::done, R::removed};
    for (const auto& line : reported) {
        // An id is 36 characters long, so the space is at index 36 and the remainder starts at 37.
        std::string id = line.substr(0, 36);
        EXPECT_EQ(count[id], 1) << id;
        EXPECT_EQ(result[id], expected[std::stoi(line.substr(37))]) << id;
    }
    // No further ids may be in the history, which also rules out records for jobs that were never
    // reported.
    EXPECT_EQ(count.size(), reported.size());
    EXPECT_TRUE(JobQueue::tickets().empty());
}

TEST_F(QueueProcesses, AProcessKilledWhileHoldingTheLockLeavesTheOldFileAndReleasesIt) {
    const Date now = Date::now();
    std::string kept = enqueue(me, now);
    const std::string before = testsupport::readText(store + "/queue.json");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        // The child empties the list in memory and then stops inside the callback, with the lock
        // held and before the result can be written back.
        JobQueue::withQueue([&](std::vector<QueueTicket>& list) {
            list.clear();
            (void)!::write(ready[1], "x", 1);
            ::pause();
        });
        ::_exit(0);
    }
    char c;
    // Blocks until the child is inside the callback; a kill before that would not test the lock at
    // all.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(testsupport::readText(store + "/queue.json"), before);
    // This enqueue needs the same lock and would hang if the lock outlived its dead owner. It adds
    // to the old list, so the cleared copy never reached the file.
    std::string next = enqueue(me, now);
    auto list = JobQueue::tickets();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, kept);
    EXPECT_EQ(list[1].id, next);
}

// A process killed at any moment of its cycles (while it reads, writes the history or replaces the
// queue) leaves files that decode, and every ticket it was told of is in the queue or in the history.
TEST_F(QueueProcesses, KilledAtAnyMomentTheFilesDecodeAndNoTicketIsLost) {
    const Date start = Date::now();
    // A long history makes the finishing cycle's writes long enough to be cut into.
    std::vector<QueueRecord> old;
    for (int i = 0; i < 400; ++i) {
        QueueRecord r;
        r.id = "old-" + std::to_string(i);
        r.label = "job";
        r.created = start - 3600;
        r.ended = start - 1800 - i;
        old.push_back(r);
    }
    JobQueue::record(old);
    std::set<std::string> told;
    // These tickets belong to the test process and are never finished, so they must still be there
    // after every round of kills.
    for (int i = 0; i < 3; ++i) told.insert(enqueue(me, start));

    // A missing file counts as a failure. Each element is converted as well, because a file can be
    // valid JSON and still hold a ticket or record that does not decode.
    auto decodes = [&](const std::string& name) {
        auto text = support::files::readFile(store + "/" + name);
        if (!text) return false;
        try {
            auto top = Json::parse(*text);
            if (!top.is_array()) return false;
            if (name == "queue.json") {
                for (const auto& t : top) (void)t.get<QueueTicket>();
            } else {
                for (const auto& r : top) (void)r.get<QueueRecord>();
            }
            return true;
        } catch (const std::exception&) {
            return false;
        }
    };

    // The fixed seed repeats the same delays on every run, though the point where a kill lands
    // still depends on scheduling.
    std::mt19937 rng(53);
    for (int round = 0; round < 40; ++round) {
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(out[0]);
            // The child never leaves this loop by itself; only SIGKILL ends it. It holds its
            // tickets under its own pid, so after its death a later cycle can end any that are
            // left.
            for (;;) {
                const Date now = Date::now();
                auto id = JobQueue::enqueue(::getpid(), std::nullopt, "crash", "/src", false, false, std::nullopt,
                                            false, {}, false, now);
                // Reported as soon as enqueue returns, so from here on the ticket must survive a
                // kill. That includes the moment when finish moves it from the queue to the
                // history.
                report(out[1], id);
                JobQueue::start(id, now, 600);
                JobQueue::renew(id, now, 600);
                JobQueue::finish(id, 0, false, std::nullopt, now, std::nullopt);
            }
        }
        ::close(out[1]);
        // Between 500 and 8499 microseconds, so that kills land at different points of the cycles.
        std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 8000));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        // The pipe keeps what was written before the kill, and with both write ends closed the
        // read loop comes to an end.
        std::string reported;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(out[0], buf, sizeof buf)) > 0) reported.append(buf, static_cast<std::size_t>(n));
        ::close(out[0]);
        for (const auto& line : lines(reported))
            if (line.size() == 36) told.insert(line);  // a line cut short was never acted on

        for (const char* name : {"queue.json", "queue-history.json", "queue-history-week.json"})
            ASSERT_TRUE(decodes(name)) << "round " << round << ": " << name;
        // A ticket may be in the queue, in the history or in both, so the two are merged. The told
        // set grows from round to round, so earlier ids are checked again each time.
        std::set<std::string> kept;
        for (const auto& t : JobQueue::tickets()) kept.insert(t.id);
        for (const auto& r : JobQueue::history(Date::now())) kept.insert(r.id);
        for (const auto& id : told) ASSERT_TRUE(kept.count(id)) << "round " << round << ": lost " << id;
    }
    // Nothing left a temporary file that a listing would take for a record.
    for (const auto& e : std::filesystem::directory_iterator(store)) {
        const std::string name = e.path().filename().string();
        if (e.path().extension() == ".json")
            EXPECT_TRUE(name == "queue.json" || name == "queue-history.json" || name == "queue-history-week.json")
                << name;
    }
}

TEST_F(QueueProcesses, ALeaseEndsAtTheFirstCycleAfterIt) {
    const Date t0 = Date::now();
    std::string id = enqueue(me, t0);
    JobQueue::start(id, t0, 1);
    // Any cycle would do to trigger the check. Here it runs exactly at the end of the 1 s lease,
    // which does not yet count as over.
    enqueue(me, t0 + 1);
    EXPECT_EQ(JobQueue::tickets().size(), 2u);
    enqueue(me, t0 + 1.001);
    auto list = JobQueue::tickets();
    EXPECT_TRUE(std::none_of(list.begin(), list.end(), [&](const QueueTicket& t) { return t.id == id; }));
    auto h = JobQueue::history(t0 + 2);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].id, id);
    EXPECT_EQ(h[0].result, R::done);
    // The recorded end is the time of the cycle that noticed it, not t0 + 1 when the lease ran
    // out.
    EXPECT_EQ(h[0].ended, t0 + 1.001);
}

// A holder that has exited gives up its tickets and its slot at the next cycle, also while its parent
// has not reaped it yet and signal 0 still reaches it.
TEST_F(QueueProcesses, AHolderThatExitsIsEndedAtTheNextCycle) {
    for (const bool reaped : {true, false}) {
        SCOPED_TRACE(reaped ? "reaped" : "not reaped yet");
        // The second pass needs an empty store, or it would find the records of the first.
        std::filesystem::remove_all(store);
        // The holder blocks on this pipe until the parent closes it. It closes its own copy of the
        // write end first, since with that open its read would never end.
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        pid_t holder = ::fork();
        if (holder == 0) {
            ::close(gate[1]);
            char c;
            (void)!::read(gate[0], &c, 1);
            ::_exit(0);
        }
        const Date now = Date::now();
        std::string running = enqueue(holder, now);
        JobQueue::start(running, now, 600);
        std::string waiting = enqueue(holder, now);
        EXPECT_EQ(JobQueue::live(now).size(), 2u);
        ::close(gate[0]);
        ::close(gate[1]);
        if (reaped) {
            ::waitpid(holder, nullptr, 0);
        } else {
            siginfo_t info{};
            // WNOWAIT waits for the exit but leaves the zombie in place, which is the state this
            // pass is about.
            ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(holder), &info, WEXITED | WNOWAIT), 0);
            // The pid still answers signal 0, so a check for mere existence would take the dead
            // holder for a running one.
            ASSERT_EQ(::kill(holder, 0), 0);
        }
        // live leaves out tickets of dead holders without a cycle; the enqueue after it is the
        // cycle that moves them to the history.
        EXPECT_TRUE(JobQueue::live(now).empty());
        enqueue(me, now);
        std::map<std::string, R> results;
        for (auto& r : JobQueue::history(now)) results[r.id] = r.result;
        // The started ticket counts as done and the one that only waited as given up.
        EXPECT_EQ(results, (std::map<std::string, R>{{running, R::done}, {waiting, R::gaveUp}}));
        if (!reaped) {
            // This returns the pid only if the zombie is still there to be collected, and it also
            // cleans up after the test.
            EXPECT_EQ(::waitpid(holder, nullptr, WNOHANG), holder) << "the queue reaps nothing";
        }
    }
}

// A holder whose main thread ended while another thread runs on still runs: its running ticket and its
// slot outlast another holder's cycles, and go at the first cycle after its last thread ends.
TEST_F(QueueProcesses, AHolderWhoseMainThreadEndedKeepsItsRunningTicket) {
    testsupport::EndedLeaderChild holder;
    ASSERT_TRUE(holder.ready());
    const Date now = Date::now();
    const std::string running = enqueue(holder.pid(), now);
    JobQueue::start(running, now, 600);
    const std::string mine = enqueue(me, now);  // another holder's cycle

    const auto list = JobQueue::tickets();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, running);
    EXPECT_EQ(list[0].state, QueueTicket::State::running);
    // Only the started ticket gives its holder a slot; the waiting one of this process does not
    // appear.
    EXPECT_EQ(JobQueue::runningHolders(list, {}), (std::set<std::int32_t>{holder.pid()}));
    EXPECT_EQ(JobQueue::live(now).size(), 2u);
    EXPECT_TRUE(JobQueue::history(now).empty());

    // Now the last thread is gone too, but the process is not reaped, so the next cycle must see
    // that it has ended from more than its pid.
    ASSERT_TRUE(holder.killLeavingUnreaped());
    const std::string next = enqueue(me, now);
    const auto history = JobQueue::history(now);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].id, running);
    EXPECT_EQ(history[0].result, R::done);
    std::vector<std::string> ids;
    for (const auto& t : JobQueue::tickets()) ids.push_back(t.id);
    // The other tickets keep their order, and the new one joins at the end.
    EXPECT_EQ(ids, (std::vector<std::string>{mine, next}));
    EXPECT_TRUE(holder.reap());
}

TEST_F(QueueProcesses, AReusedPidGetsNoSignal) {
    // The holder stands as this process in a simulated process table; signals are only recorded.
    auto sim = std::make_shared<platform::SimProcessInfo>();
    platform::SimProcess p;
    // The pid is real but its start data is made up, so the test can change who owns the pid
    // without waiting for the system to reuse it.
    p.basics = platform::ProcessBasics{me, 1, 0, "holder", 1000, 1000000123, "boot-a:500"};
    sim->put(p);
    ReadingSources::setProcessInfo(sim);
    std::mutex m;
    std::vector<std::pair<std::int32_t, int>> sent;
    // Records the signal and returns 0 for success, as kill does. The holder here is the test
    // process itself, so a real signal would end the test. The lock allows for calls from other
    // threads.
    JobProbe::setSignalSender([&](std::int32_t pid, int sig) {
        std::lock_guard lock(m);
        sent.push_back({pid, sig});
        return 0;
    });
    // The 5 s of grace before a KILL pass at once.
    JobProbe::setSleeper([](double) {});
    testsupport::TempDir dir;
    testsupport::writeText(dir.path() + "/ps-output", "");
    ::setenv("FAKE_PS_OUTPUT", (dir.path() + "/ps-output").c_str(), 1);
    support::tools::setPath("ps", testsupport::testBinDir() + "/queue/ps");

    const Date now = Date::now();
    std::string id = enqueue(me, now, true);
    EXPECT_EQ(JobQueue::tickets()[0].holderStart, "boot-a:500");
    JobQueue::start(id, now, 600);
    // Same pid, another process: another start on this boot, or a start that cannot be read.
    for (const char* identity : {"boot-a:900", ""}) {
        sim->update(me, [&](platform::SimProcess& x) { x.basics.startIdentity = identity; });
        // The first pass uses the ticket made above. After its removal the queue is empty, so the
        // second pass needs a new one.
        if (JobQueue::tickets().empty()) {
            // The original start has to be back while enqueue runs, because that is when the
            // ticket records it; the mismatch is put in place afterwards.
            sim->update(me, [&](platform::SimProcess& x) { x.basics.startIdentity = "boot-a:500"; });
            id = enqueue(me, now, true);
            sim->update(me, [&](platform::SimProcess& x) { x.basics.startIdentity = identity; });
            JobQueue::start(id, now, 600);
        }
        // The removal itself succeeds and is recorded; only the signals are held back. Waiting for
        // the delayed kills makes sure that none is still to come when the list is checked.
        EXPECT_TRUE(JobQueue::remove(id, now, 5));
        JobQueue::waitForDelayedKills();
        EXPECT_TRUE(sent.empty()) << identity;
    }
    EXPECT_EQ(JobQueue::history(now).front().result, R::removed);

    // killUnchanged keeps to the microsecond start it recorded.
    auto starts = JobProbe::startTimes({me, me, 0});
    // The repeated pid gives one entry, and pid 0 gets 0 as its start.
    EXPECT_EQ(starts, (JobProbe::StartTimes{{0, 0}, {me, 1000000123}}));
    // The new start is only 876 microseconds later and within the same second, so a comparison in
    // whole seconds would miss the change.
    sim->update(me, [&](platform::SimProcess& x) { x.basics.startMicros = 1000000999; });
    JobProbe::killUnchanged(starts);
    EXPECT_FALSE(JobProbe::anyUnchanged(starts));
    EXPECT_TRUE(sent.empty());

    // With its own start unchanged, the holder's tree is ended: TERM, CONT, then KILL after the grace.
    sim->update(me, [&](platform::SimProcess& x) { x.basics.startIdentity = "boot-a:500"; });
    id = enqueue(me, now, true);
    JobQueue::start(id, now, 600);
    EXPECT_TRUE(JobQueue::remove(id, now, 5));
    JobQueue::waitForDelayedKills();
    // CONT follows TERM because a stopped process acts on TERM only once it runs again.
    EXPECT_EQ(sent, (std::vector<std::pair<std::int32_t, int>>{{me, SIGTERM}, {me, SIGCONT}, {me, SIGKILL}}));

    // A ticket another writer stored without the key is taken on its pid alone.
    sent.clear();
    id = enqueue(me, now, true);
    JobQueue::start(id, now, 600);
    auto list = JobQueue::tickets();
    // Resetting the start and writing the file directly imitates such a writer; back() is the
    // ticket just added.
    list.back().holderStart.reset();
    testsupport::writeText(store + "/queue.json", *JobQueue::encoder().encode(list));
    // The start differs from the one at enqueue, yet all three signals go out, because the ticket
    // no longer holds a start to compare with.
    sim->update(me, [&](platform::SimProcess& x) { x.basics.startIdentity = "boot-a:1"; });
    EXPECT_TRUE(JobQueue::remove(id, now, 5));
    JobQueue::waitForDelayedKills();
    EXPECT_EQ(sent.size(), 3u);
    ::unsetenv("FAKE_PS_OUTPUT");
}

TEST_F(QueueProcesses, TicketsFollowTheStartOfTheirCurrentHolder) {
    auto sim = std::make_shared<platform::SimProcessInfo>();
    const std::int32_t parent = ::getppid();
    platform::SimProcess a, b;
    a.basics = platform::ProcessBasics{me, 1, 0, "a", 1, 1000000, "boot:1"};
    b.basics = platform::ProcessBasics{parent, 1, 0, "b", 2, 2000000, "boot:2"};
    sim->put(a);
    sim->put(b);
    ReadingSources::setProcessInfo(sim);
    const Date now = Date::now();
    auto holderStart = [] { return JobQueue::tickets().at(0).holderStart; };
    std::string id = JobQueue::enqueue(me, 5, "job", "", true, false, std::nullopt, false, {}, false, now);
    EXPECT_EQ(holderStart(), "boot:1");
    // The same request from another holder returns the existing ticket, which now belongs to that
    // holder and carries its start.
    EXPECT_EQ(JobQueue::enqueue(parent, 5, "job", "", true, false, std::nullopt, false, {}, false, now), id);
    EXPECT_EQ(holderStart(), "boot:2");
    JobQueue::setHolder(id, me);
    EXPECT_EQ(holderStart(), "boot:1");
    // With the process gone its start cannot be read. The ticket then holds none, instead of
    // keeping a start that may belong to someone else.
    sim->remove(me);
    JobQueue::setHolder(id, me);
    EXPECT_FALSE(holderStart());
}

TEST_F(QueueProcesses, RemoveEndsTheHoldersRealProcessTree) {
    // Reads the system's real processes, and no signal sender is set, so the signals in this test
    // are real.
    ReadingSources::setProcessInfo(std::make_shared<platform::LinuxProcessInfo>());
    JobProbe::setSleeper([](double) {});
    pid_t holder = 0;
    // The shell runs sleep in the background and waits for it. With a single plain command it
    // could replace itself with sleep, and there would be no tree of two.
    char sh[] = "/bin/sh", dashC[] = "-c", script[] = "/bin/sleep 60 & wait";
    char* argv[] = {sh, dashC, script, nullptr};
    ASSERT_EQ(::posix_spawn(&holder, "/bin/sh", nullptr, nullptr, argv, environ), 0);
    std::vector<std::int32_t> tree;
    // The shell needs a moment to start its child, so this polls for up to 2000 * 10 ms = 20 s.
    for (int i = 0; i < 2000 && tree.size() < 2; ++i) {
        tree = descendants(holder, processParents());
        if (tree.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The list includes the holder itself: the shell and its sleep.
    ASSERT_EQ(tree.size(), 2u);

    const Date now = Date::now();
    std::string id = enqueue(holder, now, true);
    ASSERT_TRUE(JobQueue::tickets()[0].holderStart);
    JobQueue::start(id, now, 600);
    EXPECT_TRUE(JobQueue::remove(id, now, 0));
    JobQueue::waitForDelayedKills();
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    // The shell must have been ended by a signal; a normal exit would mean that it had merely
    // finished.
    EXPECT_TRUE(WIFSIGNALED(status));
    // The sleeping grandchild went too (it may linger as a zombie of whoever adopted it).
    auto state = [](std::int32_t pid) {
        // The process name stands in parentheses and may itself contain spaces or a closing one,
        // so the search is for the last. In "12 (sleep) S 1" the state letter is two places after
        // it. X stands for a process that is gone.
        auto stat = support::files::readFile("/proc/" + std::to_string(pid) + "/stat");
        if (!stat) return 'X';
        auto close = stat->rfind(')');
        return close == std::string::npos || close + 2 >= stat->size() ? 'X' : (*stat)[close + 2];
    };
    char s = state(tree[1]);
    // A signal takes effect a little after it is sent, and this process is not a child of the test
    // that could be waited for, so its state is polled.
    for (int i = 0; i < 2000 && s != 'X' && s != 'Z'; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        s = state(tree[1]);
    }
    EXPECT_TRUE(s == 'X' || s == 'Z') << s;
}
