// What others see of the guard: the owner's log of memory limits, the note for AI agents and the
// ceiling that guest jobs live under.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <deque>

#include "MiratCore/Advice/OverloadGuard.hpp"
#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Processes/TextRepair.hpp"
#include "MiratCore/Advice/MiratSnapshot.hpp"
#include "Support/Files.hpp"

namespace mirat {

namespace {

const char* const kCeilingLog = "ceiling.log";
// The limit counts the new entry: a log holding 500 lines grows to 501 in memory and loses its
// oldest before it is written.
constexpr std::size_t kCeilingLogLines = 500;
// Seconds. A status exactly this old still counts as alive, since only a greater age is turned
// away.
constexpr double kMonitorAlive = 60;

// Names come from other people's processes: a line feed in one must not start a forged entry.
std::string escapedControls(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Read as unsigned char, so the bytes of a multi-byte UTF-8 character are 0x80 or above and
    // pass through. As a signed char they would be negative and fall into the control branch.
    for (unsigned char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            // Four characters and the closing zero: byte 0x1B becomes \x1B.
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

// Appends one entry by rewriting the log: the old text is read, split into lines, cut to the
// newest ones and written back whole. A missing or unreadable file starts as an empty log.
void OverloadGuard::logCeiling(std::int32_t pid, const std::string& name, std::int64_t megabytes, bool set,
                               const std::string& message, Date date) {
    const std::string line = TextRepair::utf8(date.iso8601() + " pid " + std::to_string(pid) + " " +
                                              escapedControls(name) + " " + std::to_string(megabytes) + " MB " +
                                              (set ? std::string("set") : "refused: " + escapedControls(message)));

    const std::string file = MiratStore::path(kCeilingLog);
    // Bytes that are not UTF-8 are repaired rather than taken as unreadable, which would drop every earlier line.
    const std::string old = TextRepair::utf8(support::files::readFile(file).value_or(""));
    // The views point into old and line, so both strings must stay alive and unchanged until the
    // text has been put together.
    std::deque<std::string_view> lines;
    for (std::size_t start = 0; start < old.size();) {
        std::size_t end = old.find('\n', start);
        if (end == std::string::npos) end = old.size();
        // Empty lines are dropped here. A last line without a line feed is kept, because its end
        // was set to the end of the text.
        if (end > start) lines.emplace_back(old.data() + start, end - start);
        start = end + 1;
    }
    lines.emplace_back(line);
    while (lines.size() > kCeilingLogLines) lines.pop_front();

    std::string text;
    for (const auto& l : lines) {
        text += l;
        text += '\n';
    }
    support::files::createDirectories(MiratStore::folder());
    support::files::writeAtomicallyOrSay(file, text);
}

// Builds one sentence group from the record, or nothing when there is nothing to tell. The parts
// are joined with semicolons, and the closing advice depends on whether AI work is slowed or
// paused.
std::optional<std::string> OverloadGuard::agentNote() const {
    const bool guestCeiling = guestCeilingMB && *guestCeilingMB > 0;
    if (!slowing && paused.empty() && ceilingMB <= 0 && !guestCeiling && limited.empty() && !turnDevices)
        return std::nullopt;

    std::vector<std::string> sentences;
    if (ceilingMB >= 1)
        sentences.push_back("every process started by AI has a memory ceiling of " + std::to_string(ceilingMB / 1024) +
                            " GB set by the owner in Velko Quenda: macOS ends a process over it (killed, SIGKILL); "
                            "keep jobs smaller or ask the owner to raise it");
    if (slowing)
        sentences.push_back("Velko Quenda runs AI processes at background priority while the Mac is overloaded (" +
                            std::to_string(demoted.size()) + " now)");
    for (const auto& p : paused)
        sentences.push_back("paused " + p.name + " (pid " + std::to_string(p.root) + " and its children, " +
                            std::to_string(p.bytes / 1048576) + " MB) until memory recovers, at most 10 min");
    // A guest ceiling, limited processes or turn devices pass the first test without adding a
    // sentence. Leaving here also guarantees that note[0] below exists.
    if (sentences.empty()) return std::nullopt;

    std::string note;
    for (const auto& s : sentences) {
        if (!note.empty()) note += "; ";
        note += s;
    }
    // The inner cast matters: toupper is undefined for a negative char.
    note[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(note[0])));
    note += ".";
    if (slowing || !paused.empty()) note += " Start nothing heavy.";
    if (!paused.empty()) note += " A paused command is not hung: it continues by itself.";
    return note;
}

std::int64_t OverloadGuard::currentGuestCeilingMB() { return currentGuestCeilingMB(support::SystemClock{}); }

// Gives the guest ceiling in megabytes, with 0 for none. It believes the stored guard only while
// the status file shows a recent sample, so a ceiling left by a monitor that stopped running is
// not passed on.
std::int64_t OverloadGuard::currentGuestCeilingMB(const support::Clock& clock) {
    const auto snapshot = MiratStore::readJSON<MiratSnapshot>(MiratStore::path("status.json"));
    if (!snapshot) return 0;
    // As the store's status reader: a timestamp in the future is fresh, an age that is no number is not.
    const double age = clock.now() - snapshot->metrics.timestamp;
    if (std::isnan(age) || age > kMonitorAlive) return 0;
    const auto guard = load();
    if (!guard) return 0;
    // The step stores the owner's ceiling in this field when guests have none of their own, so
    // this is the ceiling a guest job really gets.
    return guard->guestCeilingMB.value_or(0);
}

}  // namespace mirat
