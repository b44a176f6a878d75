/*
 * Checks the compact JSON status that an AI agent reads: load, memory, sensors, process rows and
 * advice sentences. `fixture()` gives a busy machine, and the first test compares the whole
 * rendered view; the later ones change parts of that snapshot or call a single builder such as
 * `advice`, `processRow` or `sensors`. Caller agent, row limit and time are arguments, and the
 * caller's agent decides whether a task counts as its own or another's. Disk history and guard
 * state come from storage, so a test that needs them writes them before it builds the view.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "MiratCore/Advice/OverloadGuard.hpp"
#include "MiratCore/Disk/DiskHistory.hpp"
#include "MiratCore/Sampler/CompactStatus.hpp"
#include "TestSupport.hpp"

namespace Compact = mirat::Compact;
using Compact::View;
using mirat::LoadLevel;
using mirat::ProcessCategory;
using support::Date;

namespace compactstatustest {
namespace {

constexpr std::uint64_t kGiB = 1073741824;
const Date kNow{1'780'000'000};

mirat::ProcessSample process(std::int32_t pid, std::string name, ProcessCategory category,
                             std::optional<std::int32_t> agent = {}, bool orphaned = false) {
    mirat::ProcessSample p;
    p.pid = pid;
    p.ppid = 1;
    p.name = std::move(name);
    p.category = category;
    p.agentPid = agent;
    p.orphaned = orphaned;
    return p;
}

mirat::LongCPUProcess longCPU(std::int32_t pid, std::string name, ProcessCategory category,
                              std::optional<std::int32_t> agent = {}, bool orphaned = false) {
    mirat::LongCPUProcess p;
    p.pid = pid;
    p.name = std::move(name);
    p.category = category;
    p.agentPid = agent;
    p.orphaned = orphaned;
    // The row rounds this to 97.9, while the sentences in the advice cut it to 97%.
    p.averageCPU = 97.86;
    p.minutes = 12;
    return p;
}

// A busy machine seen from agent session 500: one process of its own, one orphan, one of another session.
mirat::MiratSnapshot fixture() {
    mirat::MiratSnapshot s;
    auto& m = s.metrics;
    // The view drops the fraction, so the time reads 20:26:30.
    m.timestamp = Date{1'779'999'990.7};
    m.cpu.usage = 0.915;
    m.cpu.logicalCores = 10;
    m.cpu.performanceCores = 6;
    m.cpu.loadAverage1m = 9.04;
    // The exact halves 7.25 here, 1.25 GiB compressed and 40.25 CPU come out as 7.2, 1.2 and 40.2,
    // so rounding half up would fail the whole-view test.
    m.cpu.loadAverage5m = 7.25;
    m.cpu.freeCores = 0.85;
    m.memory.totalBytes = 16 * kGiB;
    m.memory.usedBytes = 12 * kGiB;
    m.memory.availableBytes = 4 * kGiB;
    m.memory.cachedBytes = kGiB / 2;
    m.memory.compressedBytes = kGiB + kGiB / 4;
    m.memory.pressure = "warning";
    m.memory.swapUsedBytes = 2 * kGiB;
    m.memory.swapOutsPerSecond = 12.9;
    m.volumes = {{"/", "Macintosh HD", 500 * std::int64_t{kGiB}, 200 * std::int64_t{kGiB}}};
    m.thermalState = "fair";
    m.lowPowerMode = true;

    auto& a = s.assessment;
    a.level = LoadLevel::busy;
    a.reasons = {"CPU 92% busy"};
    a.recommendedParallelJobs = 1;
    a.recommendedBuildThreads = 2;
    a.advice = {"Wait before starting a build."};
    // Hung processes are given as a count; the name is not in the view.
    a.hungProcesses = {"Finder"};
    mirat::AppGroup xcode;
    xcode.name = "Xcode";
    xcode.bundlePath = "/Applications/Xcode.app";
    xcode.bundleID = "com.apple.dt.Xcode";
    xcode.mainPid = 300;
    xcode.processCount = 3;
    xcode.cpuPercent = 40.25;
    xcode.memoryBytes = 3 * kGiB;
    a.quitCandidates = {xcode};
    auto mine = process(601, "cargo", ProcessCategory::aiTask, 500);
    mine.cpuPercent = 350.4;
    mine.memoryBytes = std::uint64_t{2048} << 20;
    mine.arguments = "cargo build --release";
    // Its agent 77 is not the caller, but the orphan flag alone makes it killable and gives it a
    // sentence of its own.
    auto orphan = process(602, "node", ProcessCategory::aiTask, 77, true);
    orphan.cpuPercent = 99.9;
    orphan.memoryBytes = std::uint64_t{300} << 20;
    // Belongs to agent 900, so the advice counts it without naming it and asks to leave it
    // running.
    auto theirs = process(603, "pytest", ProcessCategory::aiTask, 900);
    theirs.cpuPercent = 120;
    theirs.memoryBytes = std::uint64_t{100} << 20;
    a.heavyAITasks = {mine, orphan, theirs};

    auto claude = process(500, "claude", ProcessCategory::aiAgent);
    claude.cpuPercent = 12.0;
    claude.memoryBytes = std::uint64_t{400} << 20;
    claude.appName = "Claude Code";
    // With a limit of 2 the orphan, third here, drops out of `top_processes`, although its CPU use
    // is above claude's; likewise the third task drops out of `ai_tasks`.
    s.processes = {mine, claude, orphan};
    s.aiTasks = {mine, orphan, theirs};

    mirat::SensorReport r;
    r.model = "Mac14,6";
    r.uptimeSeconds = 90000;
    r.networkInBytesPerSec = 1572864;
    r.networkOutBytesPerSec = 0;
    r.diskReadBytesPerSec = 10485760;
    r.diskWriteBytesPerSec = 524288;
    r.cpuCelsius = 71.26;
    r.socMaxCelsius = 90;  // not shown
    r.hasFans = true;
    // Fan speeds are cut to whole numbers, 2399.9 to 2399 and 5800.5 to 5800, but the link rate
    // below is rounded, 866.5 to 867.
    r.fans = {{0, 2399.9, 1200, 5800.5, std::nullopt, false}};
    r.battery = mirat::SensorReport::Battery{};
    r.battery->percent = 80;
    r.battery->onAC = true;
    r.battery->cycleCount = 120;
    mirat::NetworkConnection wifi;
    wifi.bsdName = "wlan0";
    wifi.name = "Wi-Fi";
    wifi.kind = mirat::NetworkConnection::Kind::wifi;
    wifi.primary = true;
    wifi.inBytesPerSec = 1572864;
    wifi.linkBitsPerSec = 866'500'000;
    wifi.wifi = mirat::NetworkConnection::WiFi{"802.11ac", "5", 36, 80, -55, std::nullopt};
    wifi.address = "192.168.1.2";  // not shown
    r.connections = std::vector<mirat::NetworkConnection>{wifi};
    s.sensors = r;

    s.health = mirat::Health{};
    s.health->score = 78;
    s.health->deductions = {{12, "CPU busy", "ЦП занят", std::nullopt}, {10, "Swap in use", "Своп", std::nullopt}};
    s.zombies = mirat::ZombieReport{3, {{44, "make", 3}}};
    // One task of the caller and one system process, so that both long-CPU sentences appear: one
    // suggests stopping the process, the other says to tell the owner.
    s.longCPU = std::vector<mirat::LongCPUProcess>{longCPU(601, "cargo", ProcessCategory::aiTask, 500),
                                                   longCPU(700, "mds", ProcessCategory::system)};
    return s;
}

class CompactStatus : public testsupport::TempHome {};

TEST_F(CompactStatus, FixtureSnapshotGivesTheWholeView) {
    // Keys are in alphabetical order, so a new key has to be put in at its place. The advice lines
    // follow a fixed order: the assessment's own text, long CPU of the caller, long CPU of others,
    // then heavy work of the caller, orphans and other sessions.
    const std::string expected = R"({
  "advice": [
    "Wait before starting a build.",
    "Your AI processes have kept a core busy for minutes: cargo pid 601 (97% for 12 min). If one is stuck or no longer needed, stop it (kill_ai_process).",
    "Busy for minutes (not yours to stop): mds pid 700 (97% for 12 min). If it slows your work, tell the owner.",
    "Your session's heavy processes: cargo pid 601 (350% CPU, 2048 MB). Stop those you no longer need (kill_ai_process).",
    "Orphaned AI processes (their agent exited): node pid 602 (99% CPU, 300 MB). Safe to stop.",
    "Other AI sessions (agent pid 900) are running heavy work (1 processes): do not stop them; pace yourself."
  ],
  "ai_tasks": [
    {
      "agent_pid": 500,
      "category": "ai_task",
      "command": "cargo build --release",
      "cpu_percent": 350.4,
      "killable_by_ai": true,
      "memory_mb": 2048,
      "name": "cargo",
      "pid": 601,
      "session": "yours"
    },
    {
      "agent_pid": 77,
      "category": "ai_task",
      "cpu_percent": 99.9,
      "killable_by_ai": true,
      "memory_mb": 300,
      "name": "node",
      "pid": 602,
      "session": "orphaned"
    }
  ],
  "cpu": {
    "cores": 10,
    "free_cores": 0.8,
    "load_1m": 9,
    "load_5m": 7.2,
    "performance_cores": 6,
    "usage_percent": 92
  },
  "disks": [
    {
      "free_gb": 200,
      "name": "Macintosh HD",
      "path": "/",
      "total_gb": 500
    }
  ],
  "health": {
    "deductions": [
      {
        "points": 12,
        "reason": "CPU busy"
      },
      {
        "points": 10,
        "reason": "Swap in use"
      }
    ],
    "score": 78
  },
  "hung_processes": 1,
  "level": "busy",
  "long_cpu": [
    {
      "average_cpu_percent": 97.9,
      "category": "ai_task",
      "minutes": 12,
      "name": "cargo",
      "pid": 601,
      "session": "yours"
    },
    {
      "average_cpu_percent": 97.9,
      "category": "system",
      "minutes": 12,
      "name": "mds",
      "pid": 700
    }
  ],
  "low_power_mode": true,
  "memory": {
    "available_gb": 4,
    "cached_gb": 0.5,
    "compressed_gb": 1.2,
    "pressure": "warning",
    "swap_used_gb": 2,
    "swapouts_per_s": 12,
    "total_gb": 16,
    "used_gb": 12
  },
  "owner_apps_quit_candidates": [
    {
      "bundle_id": "com.apple.dt.Xcode",
      "category": "user_app",
      "cpu_percent": 40.2,
      "main_pid": 300,
      "memory_mb": 3072,
      "name": "Xcode",
      "processes": 3
    }
  ],
  "reasons": [
    "CPU 92% busy"
  ],
  "recommended_build_threads": 2,
  "recommended_parallel_jobs": 1,
  "sensors": {
    "battery": {
      "charging": false,
      "cycles": 120,
      "on_ac": true,
      "percent": 80
    },
    "cpu_c": 71.3,
    "disk_read_mb_s": 10,
    "disk_write_mb_s": 0.5,
    "fans": [
      {
        "manual": false,
        "max": 5800,
        "min": 1200,
        "rpm": 2399
      }
    ],
    "model": "Mac14,6",
    "net_in_mb_s": 1.5,
    "net_out_mb_s": 0,
    "network_connections": [
      {
        "band_ghz": "5",
        "channel": 36,
        "in_mb_s": 1.5,
        "interface": "wlan0",
        "kind": "wifi",
        "link_mbit_s": 867,
        "name": "Wi-Fi",
        "out_mb_s": 0,
        "primary": true,
        "rssi_dbm": -55,
        "standard": "802.11ac",
        "width_mhz": 80
      }
    ],
    "uptime_hours": 25
  },
  "thermal": "fair",
  "time": "2026-05-28T20:26:30Z",
  "top_processes": [
    {
      "agent_pid": 500,
      "category": "ai_task",
      "command": "cargo build --release",
      "cpu_percent": 350.4,
      "killable_by_ai": true,
      "memory_mb": 2048,
      "name": "cargo",
      "pid": 601,
      "session": "yours"
    },
    {
      "app": "Claude Code",
      "category": "ai_agent",
      "cpu_percent": 12,
      "killable_by_ai": false,
      "memory_mb": 400,
      "name": "claude",
      "pid": 500
    }
  ],
  "your_agent_pid": 500,
  "zombies": {
    "count": 3,
    "parents": [
      {
        "count": 3,
        "name": "make",
        "pid": 44
      }
    ]
  }
})";
    EXPECT_EQ(Compact::json(Compact::status(fixture(), 2, 500, kNow), true), expected);
}

TEST_F(CompactStatus, ListsOnlyWhenAskedAndOnlyAsManyAsThereAre) {
    // A limit of 0 leaves out the lists and the caller's pid, even though a caller is given;
    // advice and health do not depend on it.
    View none = Compact::status(fixture(), 0, 500, kNow);
    for (const char* key : {"top_processes", "ai_tasks", "your_agent_pid", "owner_apps_quit_candidates"})
        EXPECT_FALSE(none.contains(key)) << key;
    EXPECT_TRUE(none.contains("advice"));
    EXPECT_TRUE(none.contains("health"));

    // The limit of 3 is a maximum: the single quit candidate is returned as it is. Without a
    // caller the lists stay, but `your_agent_pid` is left out.
    View three = Compact::status(fixture(), 3, std::nullopt, kNow);
    EXPECT_EQ(three["top_processes"].size(), 3u);
    EXPECT_EQ(three["owner_apps_quit_candidates"].size(), 1u);
    EXPECT_FALSE(three.contains("your_agent_pid"));
    auto s = fixture();
    s.processes.resize(2);
    // An empty list is treated like an absent one: no `long_cpu` key and no sentence about it.
    s.longCPU = std::vector<mirat::LongCPUProcess>{};  // present but empty
    s.sensors.reset();
    View view = Compact::status(s, 3, 500, kNow);
    EXPECT_EQ(view["top_processes"].size(), 2u);
    EXPECT_FALSE(view.contains("long_cpu"));
    EXPECT_FALSE(view.contains("sensors"));
    for (const auto& line : view["advice"]) EXPECT_EQ(line.get<std::string>().find("for minutes"), std::string::npos);
}

TEST_F(CompactStatus, DiskLowBelowThirtyGiBWithTheChangeOnlyWhenHistoryReachesBack) {
    auto s = fixture();
    // The other volume has a single byte free and stands first, yet gives no warning: the check
    // looks at "/". 32,212,254,720 bytes are exactly 30 GiB, which is still enough.
    s.metrics.volumes = {{"/Volumes/Other", "Other", 100, 1}, {"/", "Macintosh HD", 500 * std::int64_t{kGiB}, 32212254720}};
    EXPECT_FALSE(Compact::status(s, 0, std::nullopt, kNow).contains("disk_low"));

    s.metrics.volumes[1].freeBytes = 32212254719;
    View low = Compact::diskLow(s, kNow);
    ASSERT_TRUE(low.contains("disk_low"));
    // One byte below the limit rounds back to 30.0, so the number alone does not show why the
    // warning is there.
    EXPECT_EQ(low["disk_low"]["free_gb"], Compact::decimal(30.0));
    EXPECT_FALSE(low["disk_low"].contains("free_change_gb"));
    EXPECT_NE(low["disk_low"]["next"].get<std::string>().find("Never delete files yourself."), std::string::npos);

    // A point ten minutes old says nothing about a change; one three days old does.
    mirat::DiskHistory::recordFree({{"/", 32212254719 + 3 * std::int64_t{kGiB}}}, kNow - 3 * 86400);
    // Were this point the base, the change would be about +30 GiB. The base is the older one, 33
    // GiB less one byte, which gives -3.0.
    mirat::DiskHistory::recordFree({{"/", 1}}, kNow - 600);
    View changed = Compact::status(s, 0, std::nullopt, kNow)["disk_low"];
    EXPECT_EQ(changed["free_change_gb"], Compact::decimal(-3.0));
    EXPECT_EQ(changed["free_change_since"], (kNow - 3 * 86400).iso8601());

    s.metrics.volumes.clear();
    EXPECT_EQ(Compact::diskLow(s, kNow), View::object());
}

TEST_F(CompactStatus, CommandsAreCutByCharactersAsPeopleCountThem) {
    struct Case {
        std::string unit;  // one character
        std::size_t count;
        bool cut;
    };
    // The limit is 160 units. "e" with a combining accent takes 3 bytes in UTF-8, so 160 of them
    // are 480 bytes and must stay whole; the joined emoji takes 11 bytes and must not be split at
    // its joiner.
    const Case cases[] = {
        {"a", 160, false},       {"a", 161, true},        {"\u00E9", 160, false},
        {"\u00E9", 161, true},   {"e\u0301", 160, false}, {"e\u0301", 161, true},  // e + combining accent
        {"\U0001F468\u200D\U0001F469", 161, true},                                    // one joined emoji
    };
    for (const auto& c : cases) {
        auto p = process(1, "x", ProcessCategory::userApp);
        for (std::size_t i = 0; i < c.count; ++i) p.arguments += c.unit;
        std::string expected;
        for (std::size_t i = 0; i < (c.cut ? 160 : c.count); ++i) expected += c.unit;
        if (c.cut) expected += "\u2026";
        EXPECT_EQ(Compact::processRow(p, std::nullopt)["command"], expected) << c.unit << " x" << c.count;
    }
    // With no arguments the key is left out, not written as an empty string.
    EXPECT_FALSE(Compact::processRow(process(1, "x", ProcessCategory::userApp), std::nullopt).contains("command"));
}

TEST_F(CompactStatus, SessionsOfRowsFollowTheCallersAgent) {
    struct Case {
        mirat::ProcessSample p;
        Compact::Agent caller;
        const char* session;  // nullptr: no key
        bool killable;
    };
    // A row is killable when it is an AI task and either the caller's own or an orphan. Without a
    // known agent it gets no session and is not killable. The last row shows that a session of
    // "yours" is not enough: a user application is still not killable.
    const Case cases[] = {
        {process(1, "t", ProcessCategory::aiTask, 500), 500, "yours", true},
        {process(1, "t", ProcessCategory::aiTask, 500), std::nullopt, "other", false},
        {process(1, "t", ProcessCategory::aiTask, 500), 501, "other", false},
        {process(1, "t", ProcessCategory::aiTask, 500, true), std::nullopt, "orphaned", true},
        {process(1, "t", ProcessCategory::aiTask), 500, nullptr, false},
        {process(1, "a", ProcessCategory::userApp, 500), 500, "yours", false},
    };
    for (const auto& c : cases) {
        View row = Compact::processRow(c.p, c.caller);
        EXPECT_EQ(row["killable_by_ai"], c.killable);
        if (c.session) {
            EXPECT_EQ(row["session"], c.session);
            EXPECT_EQ(row["agent_pid"], *c.p.agentPid);
        } else {
            EXPECT_FALSE(row.contains("session"));
        }
    }
    // Long-CPU rows carry a session only for AI tasks, whether or not the agent is known.
    EXPECT_EQ(Compact::longCPURow(longCPU(1, "t", ProcessCategory::aiTask), std::nullopt)["session"], "other");
    // Agent and caller match here, yet the category is not an AI task, so no session is written.
    EXPECT_FALSE(Compact::longCPURow(longCPU(1, "s", ProcessCategory::aiAgent, 500), 500).contains("session"));
}

TEST_F(CompactStatus, HeavyProcessSentencesOnlyWhenBusyWithOtherSessionsInTextOrder) {
    auto s = fixture();
    // Long-CPU data and ready-made advice are removed, so each line that remains comes from
    // `heavyAITasks`.
    s.longCPU.reset();
    s.assessment.advice.clear();
    s.assessment.heavyAITasks = {process(1, "a", ProcessCategory::aiTask, 999), process(2, "b", ProcessCategory::aiTask, 1000),
                                 process(3, "c", ProcessCategory::aiTask, 999), process(4, "d", ProcessCategory::aiTask)};
    // The same tasks give no sentence at ok; it is the level that turns these sentences on.
    s.assessment.level = LoadLevel::ok;
    EXPECT_EQ(Compact::advice(s, 500), View::array());

    s.assessment.level = LoadLevel::busy;
    View lines = Compact::advice(s, 500);
    ASSERT_EQ(lines.size(), 1u);
    // Pids are listed once each and sorted as text, so "1000" comes before "999". The task without
    // an agent is in the count of 4 but adds no pid.
    EXPECT_EQ(lines[0], "Other AI sessions (agent pid 1000, 999) are running heavy work (4 processes): do not stop them; "
                        "pace yourself.");

    // With no known agent at all, the sentence is still written and its pid list is empty.
    s.assessment.heavyAITasks = {process(4, "d", ProcessCategory::aiTask)};
    s.assessment.level = LoadLevel::critical;
    EXPECT_EQ(Compact::advice(s, std::nullopt)[0],
              "Other AI sessions (agent pid ) are running heavy work (1 processes): do not stop them; pace yourself.");

    // Without a session of its own, the caller owns nothing: only the orphan is offered.
    s.assessment.heavyAITasks = {process(5, "e", ProcessCategory::aiTask, 500), process(6, "f", ProcessCategory::aiTask, 77, true)};
    lines = Compact::advice(s, std::nullopt);
    ASSERT_EQ(lines.size(), 2u);
    // `rfind` with position 0 tests for a prefix, so wording after the pid is free to change.
    EXPECT_EQ(lines[0].get<std::string>().rfind("Orphaned AI processes (their agent exited): f pid 6 ", 0), 0u);
    EXPECT_EQ(lines[1].get<std::string>().rfind("Other AI sessions (agent pid 500) ", 0), 0u);
}

TEST_F(CompactStatus, LongListsAreShortened) {
    auto s = fixture();
    s.assessment.advice.clear();
    s.assessment.level = LoadLevel::ok;
    std::vector<mirat::LongCPUProcess> list;
    // Odd numbers belong to the caller, even ones to agent 9: five each, one more than a sentence
    // names.
    for (int i = 0; i < 10; ++i) list.push_back(longCPU(100 + i, "p" + std::to_string(i), ProcessCategory::aiTask, i % 2 ? 500 : 9));
    s.longCPU = list;
    std::vector<mirat::ProcessSample> heavy;
    for (int i = 0; i < 7; ++i) heavy.push_back(process(200 + i, "h" + std::to_string(i), ProcessCategory::aiTask, 500));
    s.assessment.heavyAITasks = heavy;
    s.assessment.level = LoadLevel::overloaded;

    View view = Compact::status(s, 1, 500, kNow);
    EXPECT_EQ(view["long_cpu"].size(), 8u);
    ASSERT_EQ(view["advice"].size(), 3u);
    auto named = [](const View& line) {
        const std::string text = line.get<std::string>();
        std::size_t count = 0;
        // Each named process contributes one " pid ". A line about other sessions would match too
        // through "agent pid", but all the heavy tasks here are the caller's.
        for (std::size_t at = text.find(" pid "); at != std::string::npos; at = text.find(" pid ", at + 1)) ++count;
        return count;
    };
    EXPECT_EQ(named(view["advice"][0]), 4u);  // mine: the odd ones
    EXPECT_NE(view["advice"][0].get<std::string>().find("p1 pid 101 (97% for 12 min), p3 pid 103"), std::string::npos);
    EXPECT_EQ(named(view["advice"][1]), 4u);  // others
    EXPECT_EQ(named(view["advice"][2]), 5u);  // heavy
}

TEST_F(CompactStatus, TheGuardNoteComesFirstAndABrokenGuardFileAddsNothing) {
    auto s = fixture();
    s.longCPU.reset();
    s.assessment.level = LoadLevel::ok;
    // The note is taken from stored state, so `save()` must run before `advice`.
    mirat::OverloadGuard guard;
    guard.slowing = true;
    guard.demoted = {601};
    guard.save();
    View lines = Compact::advice(s, 500);
    ASSERT_EQ(lines.size(), 2u);
    // The expected text comes from the guard itself, so this checks its place in the list and not
    // its wording.
    EXPECT_EQ(lines[0], *guard.agentNote());
    EXPECT_EQ(lines[1], "Wait before starting a build.");

    // Written over the saved file and closed at the end of the statement, the broken JSON is what
    // `advice` then finds; the ready-made advice still appears.
    std::ofstream(store + "/guard.json", std::ios::trunc) << "{\"slowing\": tr";
    EXPECT_EQ(Compact::advice(s, 500), View::array({"Wait before starting a build."}));
}

TEST_F(CompactStatus, SensorBlockWithoutFansOrOptionalReadings) {
    mirat::SensorReport r;
    r.model = "Mac";
    r.temperatures = {{"CPU die", 50}};
    // The delimiter x is needed because the text holds a closing bracket followed by a quote,
    // which would end a plain raw string. The temperature list set above does not show.
    EXPECT_EQ(Compact::json(Compact::sensors(r), false),
              R"x({"disk_read_mb_s":0,"disk_write_mb_s":0,"fans":"none (passive cooling)","model":"Mac","net_in_mb_s":0,)x"
              R"x("net_out_mb_s":0,"uptime_hours":0})x");
    // Fans without readings give an empty list, not the passive-cooling text. Likewise an empty
    // list of connections is written, while an absent one has no key.
    r.hasFans = true;
    r.connections = std::vector<mirat::NetworkConnection>{};
    View view = Compact::sensors(r);
    EXPECT_EQ(view["fans"], View::array());
    EXPECT_EQ(view["network_connections"], View::array());

    // One reading that is not a number loses only its own key.
    r.cpuCelsius = std::numeric_limits<double>::quiet_NaN();
    // JSON has no form for NaN or infinity, so these values have to be dropped before the view
    // becomes text.
    r.networkInBytesPerSec = std::numeric_limits<double>::infinity();
    view = Compact::sensors(r);
    EXPECT_FALSE(view.contains("cpu_c"));
    EXPECT_FALSE(view.contains("net_in_mb_s"));
    EXPECT_NE(Compact::json(view, false), "{}");
}

}  // namespace
}  // namespace compactstatustest
