/*
 * Turns one flat list of processes into a pid lookup and child lists, and answers tree questions
 * by walking those lists with an explicit stack. The overloads that take a vector build a
 * temporary index, forward to the overload that takes one, and return data that no longer depends
 * on it. Simulators enter through "launchd_sim": the index reads a UDID from its arguments,
 * attribution matches that UDID or the device's name against the claimers, and the tree under each
 * attributed pid is collected. Index and claims hold pointers into the caller's vector, which must
 * stay alive and unchanged while they are used.
 */
#include "MiratCore/Advice/ProcessTrees.hpp"

#include <dirent.h>
#include <unicode/brkiter.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <unordered_set>

#include "MiratCore/Foundation/InfoPlist.hpp"
#include "Support/Files.hpp"

namespace mirat {

namespace {

// childrenOf returns a reference, so a pid without children needs an empty list that outlives the
// call.
const std::vector<const ProcessSample*> kNoChildren;

// ICU takes a backslash before any ASCII character that is not a letter or digit as that character
// itself; letters, digits and everything beyond ASCII are literal already.
icu::UnicodeString literalPattern(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x80 && !std::isalnum(u)) escaped += '\\';
        escaped += c;
    }
    return icu::UnicodeString::fromUTF8(escaped);
}

// Matches "name=<N>" closed by the end, a comma, a quote, an apostrophe or " -" (the next option).
class NameMatcher {
public:
    explicit NameMatcher(const std::string& name) {
        UErrorCode status = U_ZERO_ERROR;
        icu::UnicodeString pattern = icu::UnicodeString::fromUTF8("name=");
        pattern += literalPattern(name);
        // The closing group keeps a name from matching a longer one: "iPhone 15" is found in
        // "name=iPhone 15,OS=17" but not in "name=iPhone 15 Pro", where the space is followed by
        // "P" and not by a hyphen.
        pattern += icu::UnicodeString::fromUTF8("($|,|\"|'| -)");
        pattern_.reset(icu::RegexPattern::compile(pattern, 0, status));
        // A pattern that does not compile leaves the pointer null, and matches() then answers
        // false for any arguments.
        if (U_FAILURE(status)) pattern_.reset();
    }
    bool matches(const std::string& arguments) const {
        if (!pattern_) return false;
        UErrorCode status = U_ZERO_ERROR;
        icu::UnicodeString text = icu::UnicodeString::fromUTF8(arguments);
        // The matcher works on `text` without copying it, so the string has to be a named local
        // that lives as long as the matcher.
        std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(text, status));
        if (U_FAILURE(status) || !matcher) return false;
        bool found = matcher->find(status);
        return U_SUCCESS(status) && found;
    }

private:
    std::unique_ptr<icu::RegexPattern> pattern_;
};

}  // namespace

// ---- the index ----

SampleIndex::SampleIndex(const std::vector<ProcessSample>& samples) : samples_(samples) {
    byPid_.reserve(samples.size());
    children_.reserve(samples.size());
    for (const auto& s : samples) {
        // emplace ignores a pid it already holds, while the child lists below take both samples of
        // a duplicate pid. A walk by pid and a walk by sample can therefore differ on such a
        // table.
        byPid_.emplace(s.pid, &s);
        children_[s.ppid].push_back(&s);
        if (auto udid = launchdSimUDID(s)) launchdByUDID_[*udid] = s.pid;
    }
}

const ProcessSample* SampleIndex::find(std::int32_t pid) const {
    auto it = byPid_.find(pid);
    return it == byPid_.end() ? nullptr : it->second;
}

const std::vector<const ProcessSample*>& SampleIndex::childrenOf(std::int32_t pid) const {
    auto it = children_.find(pid);
    return it == children_.end() ? kNoChildren : it->second;
}

// ---- trees ----

PidSet processTreePids(const PidSet& roots, const std::vector<ProcessSample>& samples) {
    if (roots.empty()) return {};
    return processTreePids(roots, SampleIndex(samples));
}

PidSet processTreePids(const PidSet& roots, const SampleIndex& index) {
    PidSet result;
    std::vector<std::int32_t> stack;
    // Only roots present in the sample start a walk, so a pid that has ended does not appear in
    // the result, nor do children that still name it as parent.
    for (std::int32_t root : roots)
        if (index.contains(root)) stack.push_back(root);
    while (!stack.empty()) {
        std::int32_t pid = stack.back();
        stack.pop_back();
        // The result doubles as the visited set, which ends the walk when parent links loop. With
        // 10 the parent of 20 and 20 the parent of 10, root 10 pops 10, 20, 10, and the second 10
        // is skipped.
        if (!result.insert(pid).second) continue;
        for (const ProcessSample* child : index.childrenOf(pid)) stack.push_back(child->pid);
    }
    return result;
}

std::vector<ProcessSample> aiTaskSamples(const std::vector<ProcessSample>& samples) {
    std::vector<ProcessSample> out;
    for (const auto& s : samples)
        if (s.category == ProcessCategory::aiTask) out.push_back(s);
    return out;
}

bool isSuiteProcess(const ProcessSample& sample) {
    // The slashes on both sides require the bundle to be a whole folder name in the path, at any
    // depth, so helpers nested inside a bundle count too. The process name must match exactly.
    return sample.name == "velmirat" || sample.path.find("/Velko Quenda.app/") != std::string::npos ||
           sample.path.find("/Velko Mirat.app/") != std::string::npos;
}

std::vector<ProcessSample> dropSuiteProcesses(const std::vector<ProcessSample>& samples) {
    std::vector<ProcessSample> out;
    for (const auto& s : samples)
        if (!isSuiteProcess(s)) out.push_back(s);
    return out;
}

// ---- simulators ----

std::optional<std::string> launchdSimUDID(const ProcessSample& sample) {
    if (sample.name != "launchd_sim") return std::nullopt;
    auto at = sample.arguments.find("/Devices/");
    if (at == std::string::npos) return std::nullopt;
    // Characters as people see them (grapheme clusters), so a UDID is never cut inside one.
    icu::UnicodeString rest = icu::UnicodeString::fromUTF8(sample.arguments.substr(at + 9));
    UErrorCode status = U_ZERO_ERROR;
    // The root locale keeps the boundaries independent of the user's language settings.
    std::unique_ptr<icu::BreakIterator> characters(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !characters) return std::nullopt;
    characters->setText(rest);
    std::int32_t start = characters->first();
    int hyphens = 0;
    for (int i = 0; i < 36; ++i) {
        std::int32_t end = characters->next();
        // Fewer than 36 characters after the folder name means there is no UDID.
        if (end == icu::BreakIterator::DONE) return std::nullopt;
        // A hyphen counts only when it is a cluster of its own; one carrying a combining mark is
        // longer than one code unit.
        if (end - start == 1 && rest.charAt(start) == u'-') ++hyphens;
        start = end;
    }
    // A UDID such as 8-4-4-4-12 has 32 digits and 4 hyphens, 36 in all. Neither the hyphens'
    // positions nor the other characters are checked.
    if (hyphens != 4) return std::nullopt;
    std::string udid;
    // After 36 rounds `start` is the end of the last counted character, so whatever follows the
    // UDID is left out.
    rest.tempSubString(0, start).toUTF8String(udid);
    return udid;
}

std::map<std::string, std::string> simulatorDeviceNames(const std::string& devicesFolder) {
    std::map<std::string, std::string> names;
    // realpath allocates its result with malloc when given no buffer, so it has to be released
    // with free.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(devicesFolder.c_str(), nullptr), &std::free);
    if (!real) return names;
    const std::string folder = real.get();
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    // The names are copied out first, since an entry is only valid until the next readdir or
    // closedir.
    std::vector<std::string> entries;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") entries.push_back(std::move(name));
    }
    ::closedir(dir);
    for (const auto& entry : entries) {
        auto plist = InfoPlist::read(support::files::join(support::files::join(folder, entry), "device.plist"));
        if (!plist) continue;
        // The folder's own name becomes the UDID key; the plist supplies only the display name.
        if (auto name = plist->text("name")) names[entry] = *name;
    }
    return names;
}

SimulatorAttribution attributeSimulators(const std::vector<ProcessSample>& processes,
                                         const std::vector<ProcessSample>& claimers,
                                         const std::set<std::string>& known,
                                         const std::map<std::string, std::string>& deviceNames) {
    SampleIndex index(processes);
    std::vector<const ProcessSample*> claimerPointers;
    for (const auto& c : claimers) claimerPointers.push_back(&c);
    auto claims = attributeSimulators(index, claimerPointers, known, deviceNames);
    SimulatorAttribution out;
    out.devices = std::move(claims.devices);
    // The claims point into `processes`, so the samples are copied to give the caller a result
    // that stands by itself.
    for (const ProcessSample* s : claims.samples) out.samples.push_back(*s);
    out.names = std::move(claims.names);
    return out;
}

SimulatorClaims attributeSimulators(const SampleIndex& index, const std::vector<const ProcessSample*>& claimers,
                                    const std::set<std::string>& known,
                                    const std::map<std::string, std::string>& deviceNames) {
    const auto& launchdByUDID = index.launchdByUDID();
    SimulatorClaims out;
    // A simulator that no longer runs loses its attribution.
    for (const auto& udid : known)
        if (launchdByUDID.count(udid)) out.devices.insert(udid);

    // `devices` holds only running UDIDs at this point, so equal sizes mean that every running
    // simulator is attributed and no arguments need searching.
    if (out.devices.size() < launchdByUDID.size()) {
        std::map<std::string, int> nameCounts;
        // Counts all the given devices, running or not. Two devices named "iPhone 15" give a count
        // of 2, and then neither can be claimed by name, only by UDID.
        for (const auto& [udid, name] : deviceNames) ++nameCounts[name];
        std::map<std::string, NameMatcher> matchers;
        for (const ProcessSample* claimer : claimers) {
            const std::string& arguments = claimer->arguments;
            if (arguments.empty()) continue;
            for (const auto& [udid, pid] : launchdByUDID) {
                if (out.devices.count(udid)) continue;
                bool claims = arguments.find(udid) != std::string::npos;
                if (!claims) {
                    auto named = deviceNames.find(udid);
                    const std::string name = named == deviceNames.end() ? std::string() : named->second;
                    auto count = nameCounts.find(name);
                    if (count != nameCounts.end() && count->second == 1) {
                        // Builds the matcher at a name's first use and keeps it for later
                        // claimers, so each pattern is compiled once per call.
                        auto matcher = matchers.try_emplace(name, name).first;
                        claims = matcher->second.matches(arguments) ||
                                 arguments.find("\"" + name + "\"") != std::string::npos;
                    }
                }
                if (claims) out.devices.insert(udid);
            }
        }
    }

    // Each tree once, even where parent links loop (a pid reused while the table was read).
    std::unordered_set<const ProcessSample*> taken;
    // `taken` is shared by all devices and keyed by sample, not by pid. The at() below cannot
    // throw, because each attributed UDID came from the keys of `launchdByUDID`.
    for (const auto& udid : out.devices) {
        const ProcessSample* launchd = index.find(launchdByUDID.at(udid));
        if (!launchd) continue;
        auto named = deviceNames.find(udid);
        out.names[launchd->pid] = named == deviceNames.end() ? std::string("Simulator") : named->second;
        std::vector<const ProcessSample*> stack{launchd};
        while (!stack.empty()) {
            const ProcessSample* s = stack.back();
            stack.pop_back();
            if (!taken.insert(s).second) continue;
            out.samples.push_back(s);
            for (const ProcessSample* child : index.childrenOf(s->pid)) stack.push_back(child);
        }
    }
    return out;
}

// ---- guest jobs ----

std::map<std::int32_t, std::int32_t> guestRoots(const PidSet& guests, const std::vector<ProcessSample>& samples) {
    if (guests.empty()) return {};
    auto found = guestRoots(guests, SampleIndex(samples));
    return {found.begin(), found.end()};
}

std::unordered_map<std::int32_t, std::int32_t> guestRoots(const PidSet& guests, const SampleIndex& index) {
    std::unordered_map<std::int32_t, std::int32_t> rootOf;
    for (std::int32_t root : guests) {  // ascending: the smaller root claims shared descendants
        if (!index.contains(root)) continue;
        std::vector<std::int32_t> stack{root};
        while (!stack.empty()) {
            std::int32_t pid = stack.back();
            stack.pop_back();
            // A pid that already has a root keeps it, and the walk does not go below it again.
            // With guests 100 and 200, where 200 is a child of 100, the walk from 100 claims 200
            // first and the later walk from 200 adds nothing.
            if (!rootOf.emplace(pid, root).second) continue;
            for (const ProcessSample* child : index.childrenOf(pid)) stack.push_back(child->pid);
        }
    }
    return rootOf;
}

}  // namespace mirat
