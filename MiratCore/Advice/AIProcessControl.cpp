/*
 * Stops one process, and on request the processes below it, after judging each against a single
 * reading of the process table. The classifier's verdict, helped by the agent remembered in
 * lineage.json, decides who may be stopped; a refused target ends the call before any signal goes
 * out. Targets are then signalled one by one, polled until they end or the deadline passes, and
 * logged. That first table stays the reference throughout: its start times tell whether a pid
 * still means the same process, both before the signal and during the wait.
 */
#include "MiratCore/Advice/AIProcessControl.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <set>
#include <thread>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Processes/ReadingSources.hpp"
#include "MiratCore/Processes/GuestJobs.hpp"

namespace mirat {

nlohmann::ordered_json toJSON(const StopResult& result) {
    nlohmann::ordered_json j;
    j["ok"] = result.ok;
    j["message"] = result.message;
    j["stopped"] = result.stopped;
    j["stillRunning"] = result.stillRunning;
    return j;
}

// A process name or reason may hold bytes that are not valid UTF-8, on which a strict dump throws.
// The replace handler writes U+FFFD for them, so the caller still gets an answer.
std::string encodeJSON(const StopResult& result) {
    // Compact, with "/" written as "\/" like every other record of the suite; a "/" can only stand
    // inside a string in JSON text.
    std::string text = toJSON(result).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

namespace AIProcessControl {

namespace {

constexpr double kTableBudget = 2.0;
// Also the most, roughly, by which the wait in stop() can pass its deadline, since the clock is
// read before each sleep.
constexpr auto kPollStep = std::chrono::milliseconds(100);

std::string joined(const std::vector<std::int32_t>& pids) {
    std::string out;
    for (std::size_t i = 0; i < pids.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(pids[i]);
    }
    return out;
}

// Called once mayStop() has said no. An aiTask therefore gets here just when an agent is asking
// and the task is neither orphaned nor known to be its own; "?" stands for a task whose agent is
// unknown.
std::string refusalReason(const Classifier::Result& v) {
    switch (v.category) {
        case ProcessCategory::aiTask:
            return "it belongs to another live AI session (agent pid " +
                   (v.agentPid ? std::to_string(*v.agentPid) : std::string("?")) +
                   "). Do not disturb it; wait_for_capacity or ask the owner.";
        case ProcessCategory::aiAgent:
            return "it is an AI tool itself (agent CLI or AI app).";
        case ProcessCategory::aiInfra:
            return "it is an MCP server or part of the process chain running this tool.";
        case ProcessCategory::userApp:
            return "it is the owner's app/process, not started by an AI agent. Propose it with suggest_quit_apps instead.";
        // Leaves the switch for the sentence at the end, which also answers for a category without
        // a case here.
        case ProcessCategory::system:
            break;
    }
    return "it is a system process or belongs to another user.";
}

// Walks the tree in post-order, so a child is appended after everything below it. With 10 the
// parent of 20 and 40, and 20 the parent of 30, a walk from 10 yields 30, 20, 40 if all may be
// stopped.
void walk(std::int32_t pid, const Children& children, const ProcessTable::Readings& table,
          std::optional<std::int32_t> agentPid, const Classifier& classifier, const Lineage& lineage,
          std::set<std::int32_t>& visited, std::vector<std::int32_t>& out) {
    auto it = children.find(pid);
    if (it == children.end()) return;
    for (std::int32_t child : it->second) {
        // A table read while pids were reused may hold a loop of parents.
        if (!visited.insert(child).second) continue;
        // The recursion comes before the child's own check, so a child that must be left alone
        // does not hide stoppable tasks under it.
        walk(child, children, table, agentPid, classifier, lineage, visited, out);
        auto reading = table.find(child);
        if (reading != table.end() && mayStop(verdict(reading->second, classifier, lineage), agentPid))
            out.push_back(child);
    }
}

}  // namespace

Lineage loadLineage() {
    auto json = MiratStore::readJSON<nlohmann::json>(MiratStore::path("lineage.json"));
    if (!json || !json->is_object()) return {};
    Lineage lineage;
    // One value that fails to decode discards the entries already read as well: callers get the
    // whole map or an empty one, never a part.
    try {
        for (auto it = json->begin(); it != json->end(); ++it)
            lineage[it.key()] = support::json::strictGet<std::int32_t>(it.value());
    } catch (const std::exception&) {
        return {};
    }
    return lineage;
}

// The lookup key includes the start time, so a new process on a reused pid does not inherit the
// agent of the earlier one.
Classifier::Result verdict(const ProcessReading& reading, const Classifier& classifier, const Lineage& lineage) {
    std::optional<std::int32_t> remembered;
    if (auto it = lineage.find(reading.key()); it != lineage.end()) remembered = it->second;
    return classifier.classify(reading, remembered);
}

// For agent 500, a live task of agent 600 is refused, but the same task once orphaned is allowed.
// A task with no known agent that is not orphaned can be stopped by the owner alone.
bool mayStop(const Classifier::Result& v, std::optional<std::int32_t> agentPid) {
    if (v.category != ProcessCategory::aiTask) return false;
    return !agentPid || v.orphaned || (v.agentPid && *v.agentPid == *agentPid);
}

void stoppableDescendants(std::int32_t pid, const Children& children, const ProcessTable::Readings& table,
                          std::optional<std::int32_t> agentPid, const Classifier& classifier, const Lineage& lineage,
                          std::vector<std::int32_t>& out) {
    // Seeding the set with the starting pid keeps a parent loop from listing it as its own
    // descendant; stop() adds the target itself.
    std::set<std::int32_t> visited{pid};
    walk(pid, children, table, agentPid, classifier, lineage, visited, out);
}

StopResult stop(std::int32_t pid, bool force, bool includeDescendants, const std::string& reason,
                std::optional<std::int32_t> agentPid, const MiratConfig& config) {
    using Clock = std::chrono::steady_clock;
    StopResult result;
    auto table = ProcessTable::read(kTableBudget);
    auto target = table.find(pid);
    if (target == table.end()) {
        result.message = "No process with pid " + std::to_string(pid) + ".";
        return result;
    }
    const ProcessReading targetReading = target->second;

    const Lineage lineage = loadLineage();
    const Classifier classifier(config, table, ::getpid(), GuestJobs::pids());

    const auto targetVerdict = verdict(targetReading, classifier, lineage);
    if (!mayStop(targetVerdict, agentPid)) {
        result.message = "Refused to stop " + targetReading.name + " (pid " + std::to_string(pid) +
                         "): " + refusalReason(targetVerdict);
        // ok stays false here as it does for an unknown pid, but this list is filled, which tells
        // the two answers apart.
        result.stillRunning = {pid};
        return result;
    }

    std::vector<std::int32_t> targets;
    if (includeDescendants) {
        // The table knows only each process's parent, so the reverse map is built from all of it
        // before walking down.
        Children children;
        for (const auto& [child, reading] : table) children[reading.ppid].push_back(child);
        stoppableDescendants(pid, children, table, agentPid, classifier, lineage, targets);
    }
    targets.push_back(pid);

    // SIGTERM can be caught and gives a process time to clean up; SIGKILL cannot, hence the
    // shorter wait further down.
    const int signal = force ? SIGKILL : SIGTERM;
    const std::string signalName = force ? "SIGKILL" : "SIGTERM";
    auto control = ReadingSources::processControl();
    std::vector<std::int32_t> signalled, notSignalled;
    for (std::int32_t p : targets) {
        auto reading = table.find(p);
        if (reading == table.end()) {
            notSignalled.push_back(p);
            continue;
        }
        auto fresh = ProcessTable::readPid(p);
        if (!fresh || fresh->startTime != reading->second.startTime) {
            notSignalled.push_back(p);
            continue;
        }
        // The start time from the table goes along with the signal, so a pid that changes hands
        // after the check above can still be answered with notThatProcess.
        switch (control->signal(p, reading->second.startTime, signal)) {
            case platform::SignalOutcome::signalled: signalled.push_back(p); break;
            case platform::SignalOutcome::notThatProcess: notSignalled.push_back(p); break;
            case platform::SignalOutcome::refused: break;  // counted nowhere
        }
    }

    // Stays empty when nothing was signalled, and the wait is then skipped.
    std::vector<std::int32_t> alive;
    if (!signalled.empty()) {
        const auto deadline = Clock::now() + (force ? std::chrono::seconds(1) : std::chrono::seconds(3));
        alive = signalled;
        auto source = ReadingSources::processInfo();
        while (Clock::now() < deadline) {
            std::this_thread::sleep_for(kPollStep);
            std::erase_if(alive, [&](std::int32_t p) {
                // An ended process still has a record until its parent reaps it: its state tells.
                auto fresh = source->basics(p);
                if (!fresh || fresh->state == platform::ProcessState::zombie ||
                    fresh->state == platform::ProcessState::dead)
                    return true;
                // A different start time means the pid already belongs to a newer process, so the
                // one that was signalled has ended.
                auto reading = table.find(p);
                return reading != table.end() && fresh->startTime != reading->second.startTime;
            });
            if (alive.empty()) break;
        }
    }

    // The log covers each signalled process whether or not it ended, because the signal is the
    // action being recorded.
    for (std::int32_t p : signalled) {
        MiratStore::Action action;
        action.date = support::Date::now();
        action.actor = agentPid ? "ai" : "owner";
        action.kind = "stop_ai_process";
        action.pid = p;
        auto reading = table.find(p);
        action.name = reading != table.end() ? reading->second.name : "?";
        action.detail = signalName + "; " + reason;
        MiratStore::appendAction(action);
    }

    // Every signalled pid lands in exactly one of the two lists, and stopped keeps the order of
    // signalling.
    for (std::int32_t p : signalled)
        if (std::find(alive.begin(), alive.end(), p) == alive.end()) result.stopped.push_back(p);
    result.stillRunning = alive;

    // ok means the request got past the checks, not that everything ended. If 30, 20 and 10 get
    // SIGTERM and 20 ignores it, the message says 3 signalled and 2 exited, and stillRunning holds
    // 20.
    result.ok = true;
    result.message = "Sent " + signalName + " to " + std::to_string(signalled.size()) + " process(es); " +
                     std::to_string(result.stopped.size()) + " exited.";
    if (!result.stillRunning.empty())
        result.message += " Still running: " + joined(result.stillRunning) + " \u2014 call again with force=true if needed.";
    if (!notSignalled.empty())
        result.message += " Not signalled: " + joined(notSignalled) +
                          " \u2014 ended while checking (the pid may now be another process).";
    return result;
}

}  // namespace AIProcessControl

}  // namespace mirat
