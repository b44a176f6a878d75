#include "MiratCore/Queue/JobQueue.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Processes/ReadingSources.hpp"
#include "Support/Crypto.hpp"
#include "Support/Files.hpp"
#include "Support/SetAside.hpp"
#include "platform/LivePid.hpp"

namespace mirat::JobQueue {

namespace files = support::files;
using Json = nlohmann::json;
using State = QueueTicket::State;
using Result = QueueRecord::Result;

namespace {

std::string queuePath() { return MiratStore::path("queue.json"); }
std::string lockPath() { return MiratStore::path("queue.lock"); }
std::string runnersPath() { return MiratStore::path("runners.json"); }
std::string dayPath() { return MiratStore::path("queue-history.json"); }
std::string weekPath() { return MiratStore::path("queue-history-week.json"); }

// ---- clock ----

std::mutex& clockMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<const support::Clock>& clockSlot() {
    static std::shared_ptr<const support::Clock> c;
    return c;
}
Date clockNow() {
    std::shared_ptr<const support::Clock> c;
    {
        std::lock_guard lock(clockMutex());
        c = clockSlot();
    }
    return c ? c->now() : Date::now();
}

// ---- files that cannot be read whole ----

// Moves the file to "<name>.unreadable-N" with the first N not taken, so that an earlier copy is never
// replaced and the name never ends in ".json". Nothing when the move fails: the write then replaces it.
void setAside(const std::string& path) { files::setAside(path, path + ".unreadable", 1); }

// The elements of a JSON array as their texts, without decoding them; nothing when the text is no
// array of values. Each element's own text is checked where it is decoded.
std::optional<std::vector<std::string_view>> arrayElements(std::string_view text) {
    std::size_t i = 0;
    const auto blanks = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\r' || text[i] == '\t')) ++i;
    };
    if (text.substr(0, 3) == "\xEF\xBB\xBF") i = 3;  // a byte order mark, which the decoder passes over too
    blanks();
    if (i >= text.size() || text[i] != '[') return std::nullopt;
    ++i;
    blanks();
    std::vector<std::string_view> out;
    if (i < text.size() && text[i] == ']') {
        ++i;
        blanks();
        if (i != text.size()) return std::nullopt;
        return out;
    }
    for (;;) {
        const std::size_t start = i;
        int depth = 0;
        bool inString = false;
        for (; i < text.size(); ++i) {
            const char c = text[i];
            if (inString) {
                if (c == '\\')
                    ++i;
                else if (c == '"')
                    inString = false;
                continue;
            }
            if (c == '"') {
                inString = true;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (depth == 0) break;
                --depth;
            } else if (c == ',' && depth == 0) {
                break;
            }
        }
        if (i >= text.size()) return std::nullopt;
        std::size_t end = i;
        while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\n' || text[end - 1] == '\r' || text[end - 1] == '\t'))
            --end;
        if (end == start) return std::nullopt;
        out.push_back(text.substr(start, end - start));
        if (text[i] == ',') {
            ++i;
            blanks();
            continue;
        }
        if (text[i] != ']') return std::nullopt;
        ++i;
        blanks();
        if (i != text.size()) return std::nullopt;
        return out;
    }
}

// Values already decoded, by their stored text: every queue cycle reads the whole queue and every
// recording the whole history, and nearly all of their elements are written back as they were stored,
// so nearly all were decoded before. An element's decoding depends on its text alone.
template <class T>
class TextMemo {
public:
    explicit TextMemo(std::size_t limit) : limit_(limit) {}
    std::optional<T> find(std::string_view text) {
        std::lock_guard hold(lock_);
        auto it = values_.find(text);
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }
    void add(std::string_view text, const T& value) {
        std::lock_guard hold(lock_);
        if (values_.size() >= limit_) values_.clear();
        values_.emplace(std::string(text), value);
    }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::size_t limit_;
    std::mutex lock_;
    std::unordered_map<std::string, T, Hash, std::equal_to<>> values_;
};

TextMemo<QueueRecord>& recordMemo() {
    static auto* memo = new TextMemo<QueueRecord>(2 * weekCap + dayCap);
    return *memo;
}

TextMemo<QueueTicket>& ticketMemo() {
    static auto* memo = new TextMemo<QueueTicket>(1024);
    return *memo;
}

// queue.json as read: the tickets that decode, and each element that does not, with the ids of the
// tickets before it (nearest first) so it can go back to its place.
struct QueueFile {
    struct Kept {
        std::vector<std::string> anchors;
        Json element;
    };
    std::vector<QueueTicket> tickets;
    std::vector<Kept> kept;
    bool unreadable = false;  // exists, but is not JSON or not an array
};

QueueFile readQueueFile() {
    QueueFile file;
    auto bytes = files::readFile(queuePath());
    if (!bytes) return file;
    const auto elements = arrayElements(*bytes);
    if (!elements) {
        file.unreadable = true;
        return file;
    }
    auto& memo = ticketMemo();
    std::vector<std::string> ids;
    for (const std::string_view text : *elements) {
        if (auto known = memo.find(text)) {
            file.tickets.push_back(std::move(*known));
            ids.push_back(file.tickets.back().id);
            continue;
        }
        Json element;
        try {
            element = support::json::parse(text);
        } catch (const std::exception&) {
            // Not JSON as a whole.
            file.tickets.clear();
            file.kept.clear();
            file.unreadable = true;
            return file;
        }
        try {
            file.tickets.push_back(element.get<QueueTicket>());
            memo.add(text, file.tickets.back());
            ids.push_back(file.tickets.back().id);
        } catch (const std::exception&) {
            file.kept.push_back({{ids.rbegin(), ids.rend()}, std::move(element)});
        }
    }
    return file;
}

std::optional<std::string> encodeQueueFile(const QueueFile& file) {
    std::unordered_map<std::string, std::size_t> position;
    for (std::size_t i = file.tickets.size(); i-- > 0;) position[file.tickets[i].id] = i;
    // Kept elements go right after the nearest earlier ticket that is still there, else first.
    std::vector<std::vector<const Json*>> after(file.tickets.size() + 1);
    for (const auto& k : file.kept) {
        std::size_t slot = 0;
        for (const auto& id : k.anchors) {
            if (auto it = position.find(id); it != position.end()) {
                slot = it->second + 1;
                break;
            }
        }
        after[slot].push_back(&k.element);
    }
    try {
        Json out = Json::array();
        for (const Json* e : after[0]) out.push_back(*e);
        for (std::size_t i = 0; i < file.tickets.size(); ++i) {
            out.push_back(file.tickets[i]);
            for (const Json* e : after[i + 1]) out.push_back(*e);
        }
        return support::json::encode(out);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

struct HistoryFile {
    std::vector<QueueRecord> records;
    bool unreadable = false;
};

HistoryFile readHistoryFile(const std::string& path) {
    HistoryFile file;
    auto bytes = files::readFile(path);
    if (!bytes) return file;
    try {
        file.records = decoder().decode<std::vector<QueueRecord>>(*bytes);
    } catch (const std::exception&) {
        file.unreadable = true;
    }
    return file;
}

void sortNewestFirst(std::vector<QueueRecord>& records) {
    std::stable_sort(records.begin(), records.end(),
                     [](const QueueRecord& a, const QueueRecord& b) { return a.ended > b.ended; });
}

std::vector<QueueRecord> mergedHistory(Date now, const HistoryFile& week, const HistoryFile& day) {
    std::vector<QueueRecord> out = week.records;
    std::set<std::string> ids;
    for (const auto& r : week.records) ids.insert(r.id);
    for (const auto& r : day.records)
        if (!ids.count(r.id)) out.push_back(r);
    std::erase_if(out, [&](const QueueRecord& r) { return !(now - r.ended < weekWindow); });
    sortNewestFirst(out);
    return out;
}

// A history file as a recording reads it: each record with its text, so that what is already stored
// is written back as it is and only new records are encoded. The text is missing for a record that
// cannot be encoded.
struct HistoryEntry {
    QueueRecord record;
    std::optional<std::string> text;
};
struct HistoryEntries {
    std::vector<HistoryEntry> entries;
    bool unreadable = false;
};

HistoryEntries readHistoryEntries(const std::optional<std::string>& bytes) {
    HistoryEntries file;
    if (!bytes) return file;
    try {
        const auto elements = arrayElements(*bytes);
        if (!elements) throw support::Error("not a list of records");
        file.entries.reserve(elements->size());
        auto& memo = recordMemo();
        for (const std::string_view element : *elements) {
            if (auto known = memo.find(element)) {
                file.entries.push_back({std::move(*known), std::string(element)});
                continue;
            }
            QueueRecord r = support::json::parse(element).get<QueueRecord>();
            memo.add(element, r);
            file.entries.push_back({std::move(r), std::string(element)});
        }
    } catch (const std::exception&) {
        file.entries.clear();
        file.unreadable = true;
    }
    return file;
}

// Both files are written from one list and the day file takes the list's first records, so the day
// file is normally the week file's beginning, byte for byte. Then it holds no record the week file
// lacks and need not be decoded.
bool dayIsWeekStart(const std::string& day, const std::string& week) {
    if (day == "[]") return true;
    if (day.size() < 2 || day.back() != ']' || day.size() > week.size()) return false;
    const std::size_t n = day.size() - 1;
    return week.compare(0, n, day, 0, n) == 0 && (week[n] == ',' || week[n] == ']');
}

void sortEntriesNewestFirst(std::vector<HistoryEntry>& entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const HistoryEntry& a, const HistoryEntry& b) { return a.record.ended > b.record.ended; });
}

void writeEntries(const std::string& path, const std::vector<HistoryEntry>& entries, bool setAsideFirst) {
    std::size_t size = 2;
    for (const auto& e : entries) {
        if (!e.text) return;  // as when the whole list cannot be encoded
        size += e.text->size() + 1;
    }
    std::string bytes;
    bytes.reserve(size);
    bytes += '[';
    for (const auto& e : entries) {
        if (bytes.size() > 1) bytes += ',';
        bytes += *e.text;
    }
    bytes += ']';
    if (setAsideFirst) setAside(path);
    files::writeAtomically(path, bytes);
}

// Adds the records to both history files at once: each file is read once and written once.
void writeRecords(std::vector<QueueRecord> records) {
    if (records.empty()) return;
    const Date now = clockNow();
    std::vector<HistoryEntry> fresh;
    fresh.reserve(records.size());
    for (auto& r : records) {
        auto text = encoder().encode(r);
        fresh.push_back({std::move(r), std::move(text)});
    }
    sortEntriesNewestFirst(fresh);

    const auto weekBytes = files::readFile(weekPath());
    const auto dayBytes = files::readFile(dayPath());
    HistoryEntries week = readHistoryEntries(weekBytes);
    HistoryEntries day;
    if (!dayBytes || week.unreadable || !weekBytes || !dayIsWeekStart(*dayBytes, *weekBytes))
        day = readHistoryEntries(dayBytes);

    // The current history as history(now) gives it: the week file, the day file's own records after it.
    std::vector<HistoryEntry> current = std::move(week.entries);
    if (!day.entries.empty()) {
        std::set<std::string> ids;
        for (const auto& e : current) ids.insert(e.record.id);
        for (auto& e : day.entries)
            if (!ids.count(e.record.id)) current.push_back(std::move(e));
    }
    std::erase_if(current, [&](const HistoryEntry& e) { return !(now - e.record.ended < weekWindow); });
    sortEntriesNewestFirst(current);

    std::vector<HistoryEntry> weekList = std::move(fresh);
    for (auto& e : current) {
        if (weekList.size() >= weekCap) break;
        weekList.push_back(std::move(e));
    }
    if (weekList.size() > weekCap) weekList.erase(weekList.begin() + static_cast<std::ptrdiff_t>(weekCap), weekList.end());
    writeEntries(weekPath(), weekList, week.unreadable);

    std::vector<HistoryEntry> dayList;
    for (const auto& e : weekList) {
        if (dayList.size() == dayCap) break;
        if (now - e.record.ended < dayWindow) dayList.push_back(e);
    }
    writeEntries(dayPath(), dayList, day.unreadable);
}

// The records ended inside the running cycle of this thread; the cycle writes them once, at its end.
thread_local std::vector<QueueRecord>* cycleRecords = nullptr;

// ---- holders ----

std::optional<std::string> holderIdentity(std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    auto basics = ReadingSources::processInfo()->basics(pid);
    if (!basics || basics->startIdentity.empty()) return std::nullopt;
    return basics->startIdentity;
}

QueueTicket* findById(std::vector<QueueTicket>& list, const std::string& id) {
    for (auto& t : list)
        if (t.id == id) return &t;
    return nullptr;
}

// Applies `change` to the first ticket with the id, inside a cycle without upkeep.
void changeTicket(const std::string& id, const std::function<void(QueueTicket&)>& change) {
    withQueue([&](std::vector<QueueTicket>& list) {
        if (auto* t = findById(list, id)) change(*t);
    });
}

// ---- the delayed kill after remove ----

struct DelayedKills {
    std::mutex mutex;
    std::condition_variable done;
    int pending = 0;
};
// Never destroyed: a worker may still be sleeping when the program exits.
DelayedKills& delayedKills() {
    static auto* d = new DelayedKills;
    return *d;
}

void scheduleKill(JobProbe::StartTimes starts, double grace) {
    auto& d = delayedKills();
    {
        std::lock_guard lock(d.mutex);
        ++d.pending;
    }
    std::thread([starts = std::move(starts), grace] {
        JobProbe::sleep(grace);
        JobProbe::killUnchanged(starts);
        auto& dk = delayedKills();
        std::lock_guard lock(dk.mutex);
        --dk.pending;
        dk.done.notify_all();
    }).detach();
}

// ---- moves ----

struct MovePlan {
    std::vector<const QueueTicket*> movable;  // in queue order
    std::size_t from = 0;
    std::size_t to = 0;
};

std::optional<MovePlan> planMove(const std::vector<QueueTicket>& list, const std::string& id, Move move) {
    MovePlan plan;
    for (const auto& t : list)
        if (t.state == State::waiting && !t.cancelled && !t.forced) plan.movable.push_back(&t);
    std::stable_sort(plan.movable.begin(), plan.movable.end(),
                     [](const QueueTicket* a, const QueueTicket* b) { return QueueTicket::queueOrder(*a, *b); });
    const std::size_t n = plan.movable.size();
    auto found = std::find_if(plan.movable.begin(), plan.movable.end(), [&](const QueueTicket* t) { return t->id == id; });
    if (found == plan.movable.end()) return std::nullopt;
    const std::size_t j = static_cast<std::size_t>(found - plan.movable.begin());
    switch (move) {
        case Move::first: plan.to = 0; break;
        case Move::up: plan.to = j <= 1 ? 0 : j - 1; break;
        case Move::down: plan.to = std::min(j + 1, n - 1); break;
        case Move::last: plan.to = n - 1; break;
    }
    plan.from = j;
    if (plan.to == j) return std::nullopt;
    return plan;
}

}  // namespace

// ---- runners.json ----

std::vector<RunnerOffer> readRunners() {
    auto bytes = files::readFile(runnersPath());
    if (!bytes) return {};
    try {
        return decoder().decode<std::vector<RunnerOffer>>(*bytes);
    } catch (const std::exception&) {
        return {};
    }
}

void writeRunners(const std::vector<RunnerOffer>& offers) {
    files::createDirectories(MiratStore::folder());
    auto bytes = encoder().encode(offers);
    if (!bytes) return;
    files::writeAtomically(runnersPath(), *bytes);
}

// ---- the cycle ----

void withQueue(const std::function<void(std::vector<QueueTicket>&)>& change) {
    // The lock creates the store folder. Without a lock file the cycle still runs; a lost race is
    // better than a queue that stops.
    files::FileLock lock(lockPath(), files::FileLock::Mode::exclusiveWaiting);
    QueueFile file = readQueueFile();
    std::vector<QueueRecord> ended;
    {
        struct Collect {
            std::vector<QueueRecord>* outer;
            explicit Collect(std::vector<QueueRecord>* mine) : outer(cycleRecords) { cycleRecords = mine; }
            ~Collect() { cycleRecords = outer; }
        } collect(&ended);
        change(file.tickets);
    }
    // History before the queue: a cycle cut short in between leaves an ended ticket in both files,
    // never in neither.
    writeRecords(std::move(ended));
    if (auto bytes = encodeQueueFile(file)) {
        if (file.unreadable) setAside(queuePath());
        files::writeAtomically(queuePath(), *bytes);
    }
}

// ---- operations ----

std::string enqueue(std::int32_t holder, std::optional<std::int32_t> agent, const std::string& label,
                    const std::string& folder, bool reuse, bool runsCommand, std::optional<std::string> guest,
                    bool remoteOK, const std::vector<std::string>& needs, bool preferRemote, Date now) {
    auto identity = holderIdentity(holder);
    std::string result;
    withQueue([&](std::vector<QueueTicket>& list) {
        upkeep(list, now);
        if (agent && reuse) {
            for (auto& t : list) {
                if (t.agent == agent && t.state == State::waiting && !t.cancelled && t.runsCommand != true &&
                    t.label != simulatorLabel) {
                    t.holder = holder;
                    t.holderStart = identity;
                    t.seen = now;
                    if (!label.empty()) t.label = label;
                    result = t.id;
                    return;
                }
            }
        }
        QueueTicket t;
        t.id = support::crypto::uuid();
        t.holder = holder;
        t.agent = agent;
        t.label = label;
        t.folder = folder;
        t.guest = std::move(guest);
        t.state = State::waiting;
        t.created = now;
        t.seen = now;
        if (runsCommand) t.runsCommand = true;
        if (remoteOK) t.remoteOK = true;
        if (!needs.empty()) t.needs = needs;
        if (remoteOK && preferRemote) t.preferRemote = true;
        t.holderStart = identity;
        result = t.id;
        list.push_back(std::move(t));
    });
    return result;
}

void start(const std::string& id, Date now, double lease) {
    withQueue([&](std::vector<QueueTicket>& list) {
        for (auto& t : list) {
            if (t.id == id && t.state == State::waiting && !t.cancelled) {
                t.state = State::running;
                t.started = now;
                t.leaseUntil = now + lease;
                t.waitReason.reset();
                t.waitCount.reset();
                return;
            }
        }
    });
}

bool renew(const std::string& id, Date now, double lease) {
    bool renewed = false;
    withQueue([&](std::vector<QueueTicket>& list) {
        upkeep(list, now);
        for (auto& t : list) {
            if (t.id == id && t.state == State::running) {
                t.leaseUntil = now + lease;
                t.seen = now;
                renewed = true;
                return;
            }
        }
    });
    return renewed;
}

bool renew(const std::string& label, std::optional<std::int32_t> agent, Date now, double lease) {
    if (!agent) return false;
    bool renewed = false;
    withQueue([&](std::vector<QueueTicket>& list) {
        upkeep(list, now);
        for (auto& t : list) {
            if (t.agent == agent && t.label == label && t.state == State::running) {
                t.leaseUntil = now + lease;
                t.seen = now;
                renewed = true;
                return;
            }
        }
    });
    return renewed;
}

void finish(const std::string& id, std::optional<std::int32_t> status, bool timedOut,
            std::optional<QueueRecord::Result> result, Date now, std::optional<JobLoad> endLoad) {
    withQueue([&](std::vector<QueueTicket>& list) {
        auto it = std::find_if(list.begin(), list.end(), [&](const QueueTicket& t) { return t.id == id; });
        if (it == list.end()) return;
        Result r;
        if (it->state == State::waiting) {
            r = Result::gaveUp;
        } else if (result) {
            r = *result;
        } else if (timedOut) {
            r = Result::timedOut;
        } else if (status && *status != 0) {
            r = Result::failed;
        } else {
            r = Result::done;
        }
        record({QueueRecord::fromTicket(*it, now, r, status, endLoad)});
        list.erase(it);
    });
}

bool remove(const std::string& id, Date now, double grace) {
    std::optional<QueueTicket> removed;
    withQueue([&](std::vector<QueueTicket>& list) {
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const QueueTicket& t) { return t.id == id && t.state == State::running; });
        if (it == list.end()) return;
        record({QueueRecord::fromTicket(*it, now, Result::removed)});
        removed = std::move(*it);
        list.erase(it);
    });
    if (!removed) return false;
    if (removed->runsCommand == true && removed->holder >= 2) {
        // A ticket that knows its holder's start signals only that same process: the pid may have
        // been reused by now. Tickets written without the key are taken on the pid alone.
        if (removed->holderStart && holderIdentity(removed->holder) != removed->holderStart) return true;
        auto tree = descendants(removed->holder, processParents());
        auto starts = JobProbe::startTimes(tree);
        terminateTree(tree);
        scheduleKill(std::move(starts), grace);
    }
    return true;
}

void cancel(const std::string& id) {
    changeTicket(id, [](QueueTicket& t) { t.cancelled = true; });
}

void force(const std::string& id) {
    changeTicket(id, [](QueueTicket& t) { t.forced = true; });
}

bool canMove(const std::vector<QueueTicket>& tickets, const std::string& id, Move move) {
    return planMove(tickets, id, move).has_value();
}

bool move(const std::string& id, Move move) {
    bool moved = false;
    withQueue([&](std::vector<QueueTicket>& list) {
        auto plan = planMove(list, id, move);
        if (!plan) return;
        std::vector<double> values;
        std::vector<std::string> order;
        for (const auto* t : plan->movable) {
            values.push_back(t->orderValue());
            order.push_back(t->id);
        }
        for (std::size_t k = 0; k + 1 < values.size(); ++k)
            if (values[k] >= values[k + 1]) values[k + 1] = values[k] + 0.001;
        std::string movedId = order[plan->from];
        order.erase(order.begin() + static_cast<std::ptrdiff_t>(plan->from));
        order.insert(order.begin() + static_cast<std::ptrdiff_t>(plan->to), movedId);
        for (std::size_t i = 0; i < order.size(); ++i)
            if (auto* t = findById(list, order[i])) t->rank = values[i];
        moved = true;
    });
    return moved;
}

void setHolder(const std::string& id, std::int32_t holder) {
    auto identity = holderIdentity(holder);
    changeTicket(id, [&](QueueTicket& t) {
        t.holder = holder;
        t.holderStart = identity;
    });
}

void setLimits(const std::string& id, std::optional<std::int64_t> silentSeconds,
               std::optional<std::int64_t> limitSeconds) {
    changeTicket(id, [&](QueueTicket& t) {
        t.silentSeconds = silentSeconds;
        t.limitSeconds = limitSeconds;
    });
}

void markLoadSeen(const std::string& id) {
    changeTicket(id, [](QueueTicket& t) { t.loadSeen = true; });
}

void notePeak(const std::string& id, const JobLoad& load) {
    changeTicket(id, [&](QueueTicket& t) {
        if (!t.peakLoad) {
            if (load.cpu >= 0) t.peakLoad = load;
        } else if (load.cpu > t.peakLoad->cpu) {
            t.peakLoad = load;
        }
    });
}

void needSimulator(const std::string& id) {
    changeTicket(id, [](QueueTicket& t) {
        if (t.needsSimulator()) return;
        auto list = t.needs.value_or(std::vector<std::string>{});
        list.push_back("simulator");
        t.needs = std::move(list);
    });
}

void requeue(const std::string& id) {
    Date now = clockNow();
    changeTicket(id, [&](QueueTicket& t) {
        t.state = State::waiting;
        t.started.reset();
        t.runner.reset();
        t.runnerName.reset();
        t.remoteState.reset();
        t.remotePaused.reset();
        t.seen = now;
    });
}

void setRemoteState(const std::string& id, std::optional<RemoteState> state) {
    changeTicket(id, [&](QueueTicket& t) {
        if (t.runner) t.remoteState = state;
    });
}

void setRemotePaused(const std::string& id, std::optional<std::string> reason) {
    changeTicket(id, [&](QueueTicket& t) {
        if (t.runner) t.remotePaused = reason;
    });
}

void setRemotePaused(std::int32_t holder, std::optional<std::string> reason) {
    withQueue([&](std::vector<QueueTicket>& list) {
        for (auto& t : list) {
            if (t.holder == holder && t.state == State::running) {
                t.remotePaused = reason;
                return;
            }
        }
    });
}

// ---- views ----

std::vector<QueueTicket> tickets() { return readQueueFile().tickets; }

std::vector<QueueTicket> live(const std::vector<QueueTicket>& list, Date now,
                              const std::function<bool(std::int32_t)>& alive) {
    std::vector<QueueTicket> out;
    for (const auto& t : list) {
        if (!alive(t.holder)) continue;
        bool keep = t.state == State::waiting ? now - t.seen <= deadWaiterSeconds
                                              : !t.leaseUntil || !(*t.leaseUntil < now);
        if (keep) out.push_back(t);
    }
    return out;
}

std::vector<QueueTicket> live(Date now) {
    auto out = live(tickets(), now, isLivePid);
    std::stable_sort(out.begin(), out.end(), QueueTicket::queueOrder);
    return out;
}

std::vector<QueueTicket> display(const std::vector<QueueTicket>& list, Date now) {
    std::vector<QueueTicket> out;
    for (const auto& t : list) {
        if (t.cancelled) continue;
        out.push_back(t);
        if (t.state == State::waiting && t.forced) {
            out.back().state = State::running;
            out.back().started = now;
        }
    }
    std::stable_sort(out.begin(), out.end(), QueueTicket::queueOrder);
    return out;
}

std::int64_t waitingCount(const std::vector<QueueTicket>& list) {
    return std::count_if(list.begin(), list.end(),
                         [](const QueueTicket& t) { return t.state == State::waiting && !t.cancelled; });
}

std::set<std::int32_t> runningHolders(const std::vector<QueueTicket>& list, const std::set<std::int32_t>& leaving) {
    std::set<std::int32_t> out;
    for (const auto& t : list)
        if (t.state == State::running && !t.guest && !leaving.count(t.holder)) out.insert(t.holder);
    return out;
}

bool hasOtherWork(const std::vector<QueueTicket>& list, const std::set<std::int32_t>& leaving) {
    return std::any_of(list.begin(), list.end(), [&](const QueueTicket& t) {
        return !t.cancelled && !t.guest && !leaving.count(t.holder);
    });
}

bool simulatorBlocks(const QueueTicket& ticket, const std::optional<SimHealth>& health, Date now) {
    return ticket.state == State::waiting && ticket.needsSimulator() && health && health->blocksSimulators(now);
}

// ---- upkeep and history ----

bool isLivePid(std::int32_t pid) { return platform::isLivePid(pid); }

void upkeep(std::vector<QueueTicket>& list, Date now) {
    std::vector<QueueRecord> ended;
    std::vector<QueueTicket> kept;
    kept.reserve(list.size());
    for (auto& t : list) {
        const bool running = t.state == State::running;
        std::optional<Result> result;
        if (!isLivePid(t.holder)) {
            result = running ? Result::done : Result::gaveUp;
        } else if (running && t.leaseUntil && *t.leaseUntil < now) {
            result = Result::done;
        } else if (!running && now - t.seen > deadWaiterSeconds) {
            result = Result::gaveUp;
        }
        if (result) {
            ended.push_back(QueueRecord::fromTicket(t, now, *result));
        } else {
            kept.push_back(std::move(t));
        }
    }
    list = std::move(kept);
    record(ended);
}

void record(const std::vector<QueueRecord>& records) {
    if (cycleRecords) {
        cycleRecords->insert(cycleRecords->end(), records.begin(), records.end());
        return;
    }
    writeRecords(records);
}

std::vector<QueueRecord> history(Date now) {
    return mergedHistory(now, readHistoryFile(weekPath()), readHistoryFile(dayPath()));
}

// ---- seams ----

void setClock(std::shared_ptr<const support::Clock> clock) {
    std::lock_guard lock(clockMutex());
    clockSlot() = std::move(clock);
}

void waitForDelayedKills() {
    auto& d = delayedKills();
    std::unique_lock lock(d.mutex);
    d.done.wait(lock, [&] { return d.pending == 0; });
}

}  // namespace mirat::JobQueue
