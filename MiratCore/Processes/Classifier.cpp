/*
 * Assigns each process a category, telling AI agents and their tasks apart from ordinary
 * applications and system processes. The constructor prepares one snapshot of the process table:
 * the caller's own parent chain, the agents, the nearest agent above the caller, and the tree
 * below guest jobs. `classify` then applies an ordered list of rules in which the first match
 * decides, so moving a rule changes results. `explain` and `Session::myAgent` each build a
 * classifier from a fresh table for the running program.
 */
#include "MiratCore/Processes/Classifier.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "MiratCore/Processes/DesktopApps.hpp"
#include "MiratCore/Processes/GuestJobs.hpp"

namespace mirat {

namespace {

// ASCII text is lowered directly. Other text goes through ICU with the root locale, so the result
// does not depend on the user's language, as it would for the Turkish dotless i.
std::string lowercased(const std::string& text) {
    bool ascii = true;
    for (unsigned char c : text) ascii = ascii && c < 0x80;
    std::string out;
    if (ascii) {
        out = text;
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

bool mentionsMcp(const ProcessReading& r) {
    // Matches "mcp" in any letter case and anywhere in the name or arguments. The space stops a
    // match from forming across the two, such as a name ending in "m" before arguments starting
    // with "cp".
    return lowercased(r.name + " " + r.arguments).find("mcp") != std::string::npos;
}

}  // namespace

// Names are compared exactly, letter case included, which is why both "python" and "Python" are
// listed. Versioned names such as "python3.12" are caught by the prefix test in `isAgentCommand`.
const std::vector<std::string>& Classifier::interpreters() {
    static const std::vector<std::string> names{"node", "bun", "deno", "python", "python3", "Python"};
    return names;
}

// The closing slash makes each entry match whole folder names only: "/usr/" does not match
// "/usrdata/x".
const std::vector<std::string>& Classifier::systemPrefixes() {
    static const std::vector<std::string> prefixes{"/System/", "/usr/", "/bin/", "/sbin/", "/Library/Apple/",
                                                   "/private/", "/Library/Developer/CommandLineTools/"};
    return prefixes;
}

const std::string& Classifier::simulatorAppPath() {
    static const std::string path = "/Applications/Xcode.app/Contents/Developer/Applications/Simulator.app";
    return path;
}

// The steps depend on each other: the command and application sets must be filled before agents
// are looked for, and the agents must be known before `myAgent` is picked. `cfg` and `table` have
// been moved from, so the body reads only the members.
Classifier::Classifier(MiratConfig cfg, ProcessTable::Readings table, std::int32_t startPid,
                       const std::set<std::int32_t>& guestPids)
    : config(std::move(cfg)), readings(std::move(table)) {
    me = ::getuid();
    commands.insert(config.agentCommands.begin(), config.agentCommands.end());
    for (const auto& app : config.aiApps) apps.insert(lowercased(app));

    std::vector<std::int32_t> chain;
    std::int32_t pid = startPid;
    // Climbs from parent to parent until pid 1, a pid missing from the table or one already
    // visited. The start pid joins the chain even if the table lacks it.
    while (pid > 1) {
        if (selfChain.count(pid)) break;
        selfChain.insert(pid);
        chain.push_back(pid);
        auto it = readings.find(pid);
        if (it == readings.end()) break;
        pid = it->second.ppid;
    }

    for (const auto& [p, r] : readings)
        if (isAgentCommand(r)) agents.insert(p);
    // `chain` keeps the nearest-first order that the set loses. For 500 under 400 under 300, with
    // both 400 and 300 agents, `myAgent` is 400.
    for (std::int32_t p : chain)
        if (agents.count(p)) {
            myAgent = p;
            break;
        }

    if (!guestPids.empty()) {
        std::set<std::int32_t> roots;
        // Guest pids that are no longer in the table are dropped before the tree is built.
        for (std::int32_t g : guestPids)
            if (readings.count(g)) roots.insert(g);
        std::map<std::int32_t, std::int32_t> parents;
        for (const auto& [p, r] : readings) parents.emplace(p, r.ppid);
        guestTree = GuestJobs::withDescendants(roots, parents);
    }
}

// A configured command name is enough by itself. An interpreter counts only when its arguments
// contain one of the markers, since its name says nothing about the script it runs.
bool Classifier::isAgentCommand(const ProcessReading& r) const {
    if (commands.count(r.name)) return true;
    const auto& interp = interpreters();
    if (std::find(interp.begin(), interp.end(), r.name) != interp.end() || startsWith(r.name, "python")) {
        for (const auto& marker : config.agentArgumentMarkers)
            if (r.arguments.find(marker) != std::string::npos) return true;
        return false;
    }
    return false;
}

// Reduces a path inside "/Applications/Foo Bar.app" to "foo bar", the form in which `apps` is
// stored. Only the last extension is cut, and a leading dot is kept as part of the name.
std::optional<std::string> Classifier::bundleName(const std::string& path) {
    auto bundle = ProcessTable::appBundlePath(path);
    if (!bundle) return std::nullopt;
    std::string last = *bundle;
    if (auto slash = last.rfind('/'); slash != std::string::npos) last = last.substr(slash + 1);
    if (auto dot = last.rfind('.'); dot != std::string::npos && dot > 0) last = last.substr(0, dot);
    return lowercased(last);
}

bool Classifier::isAIBundle(const std::string& path) const {
    auto name = bundleName(path);
    return name && apps.count(*name);
}

// A helper outside any AI bundle still counts when the process responsible for it lives in one.
bool Classifier::isAIApp(const ProcessReading& r) const {
    if (isAIBundle(r.path)) return true;
    if (r.responsiblePid == r.pid) return false;
    auto it = readings.find(r.responsiblePid);
    if (it == readings.end()) return false;
    return isAIBundle(it->second.path);
}

// The search starts at the parent and returns the nearest agent. It gives up at pid 1 or below, or
// where a parent is missing from the table.
std::optional<std::int32_t> Classifier::agentAncestor(const ProcessReading& r) const {
    std::int32_t pid = r.ppid;
    if (pid < 2 || agents.empty()) return std::nullopt;
    // A chain longer than the table has come round to a process it passed.
    for (std::size_t steps = 0; steps < readings.size(); ++steps) {
        auto it = readings.find(pid);
        if (it == readings.end()) return std::nullopt;
        if (agents.count(pid)) return pid;
        pid = it->second.ppid;
        if (pid < 2) return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> Classifier::owningBundle(const ProcessReading& r, const ProcessTable::Readings& readings) {
    if (r.path.find("/CoreSimulator/") != std::string::npos) return simulatorAppPath();
    // The responsible process is asked before `r` itself, so a helper is credited to the
    // application it works for. If the table lacks that process, `r` stands in for it.
    const ProcessReading* responsible = &r;
    if (auto it = readings.find(r.responsiblePid); it != readings.end()) responsible = &it->second;
    // A process that is its own responsible one is looked at once.
    const bool self = responsible == &r;
    const std::string* candidates[] = {&responsible->path, &responsible->arguments, &r.path, &r.arguments};
    for (std::size_t i = 0; i < (self ? 2u : 4u); ++i) {
        const std::string* candidate = candidates[i];
        // Arguments are candidates as well as paths, but only when they begin with an absolute
        // path.
        if (candidate->empty() || candidate->front() != '/') continue;
        if (auto bundle = ProcessTable::appBundlePath(*candidate)) return bundle;
    }
    // On a Linux desktop: the application whose unit the process runs in, by its desktop entry.
    if (auto entry = DesktopApps::ofControlGroup(responsible->controlGroup)) return entry;
    if (!self)
        if (auto entry = DesktopApps::ofControlGroup(r.controlGroup)) return entry;
    return std::nullopt;
}

// `remembered` is an agent pid the caller knows from earlier, needed because a process whose
// parent has exited no longer shows its origin. Where a rule returns `res` without setting a
// category, the default of `Result` stands.
Classifier::Result Classifier::classify(const ProcessReading& r, std::optional<std::int32_t> remembered) const {
    Result res;
    // 1. Other users' processes.
    if (r.uid != me) return res;
    // 2. The running program's own chain.
    if (selfChain.count(r.pid)) {
        // Members of the chain that are not agents themselves, such as a shell between the agent
        // and this program, count as infrastructure, not as tasks.
        res.category = isAgentCommand(r) || isAIBundle(r.path) ? ProcessCategory::aiAgent : ProcessCategory::aiInfra;
        return res;
    }
    // 3, 4. Agents.
    if (agents.count(r.pid) || isAgentCommand(r)) {
        res.category = ProcessCategory::aiAgent;
        return res;
    }
    // 5. Guest jobs and their descendants.
    if (guestTree.count(r.pid)) {
        res.category = ProcessCategory::aiTask;
        return res;
    }
    // 6. Under a running agent.
    if (auto agent = agentAncestor(r)) {
        res.agentPid = agent;
        res.category = mentionsMcp(r) ? ProcessCategory::aiInfra : ProcessCategory::aiTask;
        return res;
    }
    // 7. Left behind by an agent that lineage remembers.
    if (r.ppid == 1 && remembered) {
        res.agentPid = remembered;
        res.category = mentionsMcp(r) ? ProcessCategory::aiInfra : ProcessCategory::aiTask;
        auto it = readings.find(*remembered);
        // Orphaned when the remembered pid is gone or now belongs to something that is not an
        // agent. A pid alone would not do, because the system reuses them.
        res.orphaned = !(it != readings.end() && isAgentCommand(it->second));
        return res;
    }
    // 8. Applications of AI makers.
    if (isAIApp(r)) {
        res.category = ProcessCategory::aiAgent;
        return res;
    }
    // 9. Applications.
    if (auto bundle = owningBundle(r, readings)) {
        // Bundles under these two folders count as system even though they are applications.
        res.category = startsWith(*bundle, "/System/Library/") || startsWith(*bundle, "/Library/Apple/")
                           ? ProcessCategory::system
                           : ProcessCategory::userApp;
        return res;
    }
    // 10. Everything else by where it runs from.
    if (r.path.empty()) return res;
    for (const auto& prefix : systemPrefixes())
        if (startsWith(r.path, prefix)) return res;
    res.category = ProcessCategory::userApp;
    return res;
}

std::string Classifier::explain(std::int32_t pid) {
    auto table = ProcessTable::read(2.0);
    auto it = table.find(pid);
    if (it == table.end()) return "no such pid";
    // Copied because the table is moved into the classifier on the next line.
    const ProcessReading r = it->second;
    Classifier c(MiratConfig::load(), std::move(table), ::getpid(), GuestJobs::pids());
    // No remembered agent is passed, so rule 7 cannot apply and the answer may differ from that of
    // a caller that keeps lineage.
    Result res = c.classify(r);

    std::string out = r.name + " pid " + std::to_string(r.pid) + " ppid " + std::to_string(r.ppid) + " uid " +
                      std::to_string(r.uid);
    out += "\npath: " + r.path;
    out += "\nargs: " + r.arguments;
    out += "\nresponsible: " + std::to_string(r.responsiblePid) + " ";
    auto resp = c.readings.find(r.responsiblePid);
    out += resp == c.readings.end() ? std::string("?") : resp->second.path;
    out += "\nowning bundle: " + owningBundle(r, c.readings).value_or("-");
    out += std::string("\nagent CLI: ") + (c.isAgentCommand(r) ? "true" : "false");
    out += std::string(", AI app: ") + (c.isAIApp(r) ? "true" : "false");
    auto ancestor = c.agentAncestor(r);
    out += ", agent ancestor: " + (ancestor ? std::to_string(*ancestor) : std::string("-"));
    out += "\n\u2192 " + std::string(rawValue(res.category));
    if (res.agentPid) {
        out += " (agent " + std::to_string(*res.agentPid);
        if (res.orphaned) out += ", orphaned";
        out += ")";
    }
    out += "; my agent: " + (c.myAgent ? std::to_string(*c.myAgent) : std::string("-"));
    return out;
}

namespace Session {

std::optional<std::int32_t> myAgent() {
    // Worked out on the first call and kept for the life of the process, so later changes to the
    // configuration or the process tree are not seen. Initialisation of a local static runs once
    // even if several threads call together.
    static const std::optional<std::int32_t> agent = [] {
        Classifier c(MiratConfig::load(), ProcessTable::read(2.0), ::getpid(), GuestJobs::pids());
        return c.myAgent;
    }();
    return agent;
}

}  // namespace Session

}  // namespace mirat
