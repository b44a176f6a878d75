#include "MiratCore/Queue/QueueFiles.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_map>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Queue/JobQueue.hpp"
#include "Support/Files.hpp"
#include "Support/SetAside.hpp"

namespace mirat::JobQueue {

namespace files = support::files;
using Json = nlohmann::json;
using support::json::arrayElements;

namespace {

std::string queuePath() { return MiratStore::path("queue.json"); }
std::string dayPath() { return MiratStore::path("queue-history.json"); }
std::string weekPath() { return MiratStore::path("queue-history-week.json"); }

// ---- files that cannot be read whole ----

// Moves the file to "<name>.unreadable-N" with the first N not taken, so that an earlier copy is never
// replaced and the name never ends in ".json". Nothing when the move fails: the write then replaces it.
void setAside(const std::string& path) { files::setAside(path, path + ".unreadable", 1); }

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

}  // namespace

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

namespace {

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

}  // namespace

void writeQueueFile(const QueueFile& file) {
    if (auto bytes = encodeQueueFile(file)) {
        if (file.unreadable) setAside(queuePath());
        files::writeAtomicallyOrSay(queuePath(), *bytes);
    }
}

namespace {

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
    files::writeAtomicallyOrSay(path, bytes);
}

}  // namespace

void writeRecords(std::vector<QueueRecord> records, Date now) {
    if (records.empty()) return;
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

std::vector<QueueRecord> readHistory(Date now) {
    return mergedHistory(now, readHistoryFile(weekPath()), readHistoryFile(dayPath()));
}

}  // namespace mirat::JobQueue
