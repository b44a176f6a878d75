// Any content of queue.json or of a queue history file: readers never fail, a queue cycle keeps every
// element it cannot decode and every ticket it can, and a recording never loses the old history.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "MiratCore/Queue/JobQueue.hpp"
#include "Support/Files.hpp"
#include "fuzz/FuzzStore.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const support::Date kNow{1800000000};

void clearStore(const std::string& dir) {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) fs::remove(e.path(), ec);
}

std::size_t asideCount(const std::string& dir, const std::string& prefix) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().rfind(prefix + ".unreadable-", 0) == 0) ++n;
    return n;
}

void checkQueue(const std::string& dir, const std::string& input) {
    support::files::writeAtomically(dir + "/queue.json", input);
    auto before = mirat::JobQueue::tickets();
    mirat::JobQueue::withQueue([](std::vector<mirat::QueueTicket>&) {});
    // The tickets come back as they were read.
    if (mirat::JobQueue::tickets() != before) std::abort();
    auto written = support::files::readFile(dir + "/queue.json");
    if (!written) std::abort();
    Json out = Json::parse(*written);
    if (!out.is_array()) std::abort();
    Json in;
    try {
        in = Json::parse(input);
    } catch (const std::exception&) {
        in = nullptr;
    }
    if (in.is_array()) {
        // Nothing dropped: every element is still there, the undecodable ones verbatim.
        if (out.size() != in.size()) std::abort();
    } else if (asideCount(dir, "queue.json") != 1) {
        std::abort();
    }
}

void checkHistory(const std::string& dir, const std::string& input) {
    support::files::writeAtomically(dir + "/queue-history-week.json", input);
    auto before = mirat::JobQueue::history(kNow);
    mirat::QueueRecord r;
    r.id = "NEW";
    r.ended = kNow;
    mirat::JobQueue::record({r});
    auto after = mirat::JobQueue::history(kNow);
    // The new record is there, newest first: only records that ended later (a clock set ahead) come
    // before it.
    const auto at = std::find_if(after.begin(), after.end(), [](const auto& x) { return x.id == "NEW"; });
    if (at == after.end()) std::abort();
    for (auto it = after.begin(); it != at; ++it)
        if (!(it->ended > r.ended)) std::abort();
    // Whatever could be read before is still read, unless the week's cap pushed it out.
    if (before.size() < mirat::JobQueue::weekCap && after.size() < before.size()) std::abort();
    // The file that could not be read was kept aside, byte for byte.
    bool unreadable = false;
    try {
        mirat::JobQueue::decoder().decode<std::vector<mirat::QueueRecord>>(input);
    } catch (const std::exception&) {
        unreadable = true;
    }
    if (unreadable) {
        if (asideCount(dir, "queue-history-week.json") != 1) std::abort();
        auto kept = support::files::readFile(dir + "/queue-history-week.json.unreadable-1");
        if (!kept || *kept != input) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = [] {
        mirat::JobQueue::setClock(std::make_shared<support::ManualClock>(kNow));
        return true;
    }();
    (void)ready;
    const std::string& dir = fuzzing::storeFolder();
    const std::string input(reinterpret_cast<const char*>(data), size);
    clearStore(dir);
    checkQueue(dir, input);
    clearStore(dir);
    checkHistory(dir, input);
    clearStore(dir);
    (void)mirat::JobQueue::readRunners();
    return 0;
}
