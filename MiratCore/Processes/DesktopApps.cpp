/*
 * Turns a control group into the path of a desktop entry, and an entry path into a display name or
 * an id. The group's innermost unit yields an id, the id is searched through the data folders in
 * order, and the entry found is read and parsed before its path is returned. All answers,
 * including empty ones, sit in one shared state behind a mutex that is released during file
 * access. A generation number taken before the work and compared afterwards keeps a slow lookup
 * from storing an answer that a refresh has since outdated.
 */
#include "MiratCore/Processes/DesktopApps.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "MiratCore/Processes/TextRepair.hpp"
#include "Support/Paths.hpp"

namespace mirat::DesktopApps {

namespace {

// A map that reaches its limit is emptied whole before the next insert, so it stays bounded
// without tracking which answers were used last.
constexpr std::size_t kAnswersLimit = 4096;
constexpr std::size_t kFilesLimit = 1024;
constexpr std::size_t kEntryLimit = 1 << 20;  // desktop entries are a few kilobytes; more is no entry

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t at = text.find(separator, pos);
        parts.push_back(text.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
        if (at == std::string_view::npos) return parts;
        pos = at + 1;
    }
}

// An id names a file below applications/ and nothing else: no way up or across.
bool isPlainId(const std::string& id) {
    if (id.empty() || id.front() == '.') return false;
    for (unsigned char c : id)
        if (c == '/' || c < 0x20 || c == 0x7f) return false;
    return true;
}

// "snap.<snap>.<app>-<uuid>.scope" or "snap.<snap>.<app>.service": snapd names the entries of a
// snap's applications "<snap>_<app>.desktop". Hooks ("snap.<snap>.hook.<name>") are no applications.
std::optional<std::string> snapApplication(std::string_view unit) {
    std::string_view tag;
    if (endsWith(unit, ".scope")) {
        tag = unit.substr(0, unit.size() - 6);
        // The first dash ends the tag, so this must come before unescaping, which would bring the
        // dashes of the names back.
        tag = tag.substr(0, tag.find('-'));  // dashes of the names themselves are escaped
    } else {
        tag = unit.substr(0, unit.size() - 8);
    }
    const std::string plain = unescape(tag);
    const auto parts = split(plain, '.');
    // "snap.foo.bar.service" gives three parts and becomes "foo_bar". A hook such as
    // "snap.foo.hook.configure" has four parts and is turned down here.
    if (parts.size() != 3 || parts[1].empty() || parts[2].empty()) return std::nullopt;
    return std::string(parts[1]) + "_" + std::string(parts[2]);
}

// "app[-<launcher>]-<id>-<random>.scope" or "app[-<launcher>]-<id>[@<instance>].service". The parts
// are split at the dashes of the escaped name: a dash inside the launcher or the id is written "\x2d".
std::optional<std::string> desktopApplication(std::string_view unit) {
    // Compared after unescaping, so that "app-dbus\x2d..." is recognised as well as
    // "app-dbus-...".
    if (startsWith(unescape(unit), "app-dbus-")) return std::nullopt;
    // Skips "app-", which applicationId has already checked. The 6 and 8 below are the lengths of
    // ".scope" and ".service".
    std::string_view body = unit.substr(4);
    std::vector<std::string_view> parts;
    if (endsWith(body, ".scope")) {
        parts = split(body.substr(0, body.size() - 6), '-');
        if (parts.size() < 2) return std::nullopt;  // a scope always ends in its random part
        // "app-gnome-org.gnome.Evince-4242.scope" splits into "gnome", "org.gnome.Evince" and
        // "4242". Dropping the last leaves launcher and id.
        parts.pop_back();
    } else {
        body = body.substr(0, body.size() - 8);
        // The instance is cut off before the split, so its dashes cannot be mistaken for
        // separators of launcher and id.
        if (const auto at = body.find('@'); at != std::string_view::npos) {
            if (body.substr(at + 1) == "autostart") return std::nullopt;
            body = body.substr(0, at);
        }
        parts = split(body, '-');
    }
    // With two parts or more the first is the launcher; more than two come of a launcher that did
    // not escape the dashes of the id.
    std::size_t first = parts.size() >= 2 ? 1 : 0;
    std::string id;
    // The parts after the launcher are joined again with their dashes: "gnome", "a" and "b" give
    // "a-b". A single part is the id itself.
    for (std::size_t i = first; i < parts.size(); ++i) {
        if (i > first) id += '-';
        id += parts[i];
    }
    // Unescaping waits until the parts are separated, and the check follows it because "\x2f" only
    // now becomes a slash.
    id = unescape(id);
    if (!isPlainId(id)) return std::nullopt;
    return id;
}

// What decides whether a cached entry is still valid. A file replaced by renaming another over it
// normally shows by its inode, one edited in place by its size or modification time.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {};
    bool operator==(const FileIdentity& o) const {
        return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
               modified.tv_nsec == o.modified.tv_nsec;
    }
};

FileIdentity identityOf(const struct stat& st) { return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim}; }

// Everything the lookups share; each access to the fields below holds the lock.
struct State {
    std::mutex lock;
    std::optional<std::vector<std::string>> folders;  // set by tests
    // Raised whenever answers are dropped. A lookup remembers the value it started with and stores
    // its answer only if the value is still the same.
    std::uint64_t generation = 0;
    // This generation's answers.
    std::unordered_map<std::string, std::optional<std::string>> groups;  // control group -> entry path
    std::unordered_map<std::string, std::optional<std::string>> names;   // entry path -> Name=
    // Entries read, kept while their file stays the same.
    std::unordered_map<std::string, std::pair<FileIdentity, EntryText>> files;
};

State& state() {
    // Allocated once and never destroyed, so threads that still run while the program exits find
    // it intact.
    static auto* s = new State;
    return *s;
}

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entry of `rest` below `folder`, where each dash of the id may stand for a subfolder.
std::optional<std::string> lookIn(const std::string& folder, const std::string& rest) {
    // The undivided name goes first. For "kde4-okular" that is "kde4-okular.desktop", and only
    // then "okular.desktop" inside the subfolder "kde4".
    const std::string file = folder + "/" + rest + ".desktop";
    if (isRegularFile(file)) return file;
    for (std::size_t dash = rest.find('-'); dash != std::string::npos; dash = rest.find('-', dash + 1)) {
        // Never "..": an id names a file inside the applications folder.
        if (dash == 0 || rest[0] == '.') continue;
        const std::string sub = folder + "/" + rest.substr(0, dash);
        // Only subfolders that exist are entered, which keeps an id with many dashes from trying
        // every possible division.
        if (!isFolder(sub)) continue;
        if (auto found = lookIn(sub, rest.substr(dash + 1))) return found;
    }
    return std::nullopt;
}

// The entry's text, read again only when the file changed.
std::optional<EntryText> readEntry(const std::string& path) {
    auto& s = state();
    struct stat st {};
    // This stat runs on every call, cached or not: its result is what tells whether the kept text
    // still belongs to the file.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    {
        std::lock_guard lock(s.lock);
        if (auto it = s.files.find(path); it != s.files.end() && it->second.first == identityOf(st))
            return it->second.second;
    }
    // The path may have come to name a pipe since the stat above; without O_NONBLOCK, opening it
    // could wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string text;
    // Checked again on the open descriptor, so that the size and the identity stored below
    // describe the file being read and not one that stood at the path earlier.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= kEntryLimit;
    if (ok) {
        text.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < text.size()) {
            const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR) continue;
            // A read error or an early end of file stops the loop; the text is then cut to the
            // bytes received.
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        text.resize(got);
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    EntryText entry = parse(text);
    std::lock_guard lock(s.lock);
    if (s.files.size() >= kFilesLimit) s.files.clear();
    s.files.insert_or_assign(path, std::make_pair(identityOf(st), entry));
    return entry;
}

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

// The escapes of a string value: \s \n \t \r and \\.
std::string unescapeValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        switch (value[++i]) {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '\\': out += '\\'; break;
            // An unknown escape keeps both characters, so "\q" stays "\q".
            default: out += '\\'; out += value[i];
        }
    }
    return out;
}

void appendFolder(std::vector<std::string>& folders, std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // Relative and empty names are dropped. A folder already listed keeps its earlier place, which
    // matters because the order of the list is the order of the search.
    if (folder.empty() || folder.front() != '/') return;
    for (const auto& f : folders)
        if (f == folder) return;
    folders.push_back(std::move(folder));
}

}  // namespace

std::string unescape(std::string_view name) {
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        // All four characters of an escape must be there. "\x2d" gives 2 * 16 + 13 = 45, a dash;
        // anything incomplete or not hexadecimal is copied unchanged.
        if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x') {
            const int high = hex(name[i + 2]), low = hex(name[i + 3]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 3;
                continue;
            }
        }
        out += name[i];
    }
    return out;
}

std::optional<std::string> applicationId(std::string_view controlGroup) {
    // The innermost unit: a process may sit in a subgroup that its unit made below itself.
    const auto parts = split(controlGroup, '/');
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        const std::string_view unit = *it;
        const bool scope = endsWith(unit, ".scope"), service = endsWith(unit, ".service");
        // Slices and plain subgroups are passed over on the way outwards.
        if (!scope && !service) continue;
        if (startsWith(unit, "app-")) return desktopApplication(unit);
        if (startsWith(unit, "snap.")) {
            auto id = snapApplication(unit);
            if (id && isPlainId(*id)) return id;
            return std::nullopt;
        }
        // The first scope or service met decides. Any other unit ends the search, even when an
        // application's unit encloses it further out.
        return std::nullopt;
    }
    return std::nullopt;
}

std::vector<std::string> dataFolders() {
    {
        auto& s = state();
        std::lock_guard lock(s.lock);
        // Folders set by a test replace the whole list, so the environment has no influence on it.
        if (s.folders) return *s.folders;
    }
    std::vector<std::string> folders;
    const char* home = std::getenv("XDG_DATA_HOME");
    std::string dataHome = home && home[0] == '/' ? std::string(home) : support::paths::homeFolder() + "/.local/share";
    while (dataHome.size() > 1 && dataHome.back() == '/') dataHome.pop_back();
    appendFolder(folders, dataHome);
    // The size tells whether XDG_DATA_DIRS contributed anything. When it is unset, empty, or holds
    // only relative folders or the data home again, the defaults step in.
    const std::size_t before = folders.size();
    if (const char* dirs = std::getenv("XDG_DATA_DIRS"))
        for (auto d : split(dirs, ':')) appendFolder(folders, std::string(d));
    if (folders.size() == before) {
        appendFolder(folders, "/usr/local/share");
        appendFolder(folders, "/usr/share");
    }
    // Where the sessions' profile scripts did not add them.
    appendFolder(folders, dataHome + "/flatpak/exports/share");
    appendFolder(folders, "/var/lib/flatpak/exports/share");
    appendFolder(folders, "/var/lib/snapd/desktop");
    return folders;
}

void setDataFolders(std::optional<std::vector<std::string>> folders) {
    auto& s = state();
    std::lock_guard lock(s.lock);
    s.folders = std::move(folders);
    // A lookup under way may have used the old folders; the new generation stops it from storing
    // its answer. Unlike refresh(), this also drops the texts of the entries.
    ++s.generation;
    s.groups.clear();
    s.names.clear();
    s.files.clear();
}

std::optional<std::string> find(const std::string& id) {
    if (!isPlainId(id)) return std::nullopt;
    for (const auto& folder : dataFolders()) {
        auto path = lookIn(folder + "/applications", id);
        if (!path) continue;
        // The first entry of an id stands for it, also when it says it is deleted.
        auto entry = readEntry(*path);
        // An entry that cannot be read ends the search just as a hidden one does; later folders
        // are not asked.
        if (!entry || entry->hidden) return std::nullopt;
        return path;
    }
    return std::nullopt;
}

std::optional<std::string> ofControlGroup(const std::string& controlGroup) {
    if (controlGroup.empty()) return std::nullopt;
    auto& s = state();
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(s.lock);
        // A stored empty answer counts too, so processes outside any application do not repeat the
        // folder search.
        if (auto it = s.groups.find(controlGroup); it != s.groups.end()) return it->second;
        generation = s.generation;
    }
    std::optional<std::string> answer;
    // Runs without the lock, since find() takes it itself through dataFolders() and readEntry()
    // and the mutex is not recursive.
    if (auto id = applicationId(controlGroup)) answer = find(*id);
    std::lock_guard lock(s.lock);
    if (s.generation == generation) {
        if (s.groups.size() >= kAnswersLimit) s.groups.clear();
        // Two threads may work out the same group at once; emplace keeps the answer that came
        // first.
        s.groups.emplace(controlGroup, answer);
    }
    return answer;
}

bool isEntryPath(const std::string& path) { return endsWith(path, ".desktop"); }

std::optional<std::string> identifier(const std::string& path) {
    if (!isEntryPath(path)) return std::nullopt;
    for (const auto& folder : dataFolders()) {
        const std::string prefix = folder + "/applications/";
        // The 8 is the length of ".desktop". A file called just ".desktop" has no id and is passed
        // over.
        if (!startsWith(path, prefix) || path.size() <= prefix.size() + 8) continue;
        // The reverse of the search in lookIn: the path below the folder loses its suffix, and its
        // slashes become dashes.
        std::string id = path.substr(prefix.size(), path.size() - prefix.size() - 8);
        for (char& c : id)
            if (c == '/') c = '-';
        return id;
    }
    return std::nullopt;
}

std::optional<std::string> name(const std::string& path) {
    auto& s = state();
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(s.lock);
        if (auto it = s.names.find(path); it != s.names.end()) return it->second;
        generation = s.generation;
    }
    std::optional<std::string> answer;
    // A missing, unreadable or nameless entry leaves the answer empty, and that too is kept until
    // the next refresh.
    if (auto entry = readEntry(path); entry && entry->name && !entry->name->empty())
        answer = TextRepair::utf8(*entry->name);
    std::lock_guard lock(s.lock);
    if (s.generation == generation) {
        if (s.names.size() >= kAnswersLimit) s.names.clear();
        s.names.emplace(path, answer);
    }
    return answer;
}

EntryText parse(std::string_view text) {
    EntryText entry;
    // The seen flags make the first occurrence of each key count, whatever its value; later ones
    // are ignored.
    bool inGroup = false, seenGroup = false, seenName = false, seenHidden = false;
    for (std::string_view line : split(text, '\n')) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) continue;
        line.remove_prefix(start);
        if (line.front() == '#') continue;
        if (line.front() == '[') {
            // Only the first [Desktop Entry] group counts.
            inGroup = !seenGroup && trimmed(line) == "[Desktop Entry]";
            seenGroup = seenGroup || inGroup;
            continue;
        }
        if (!inGroup) continue;
        // Splits at the first equals sign, so a value may contain more of them. Keys are compared
        // whole, so a translated "Name[de]" is not taken for "Name".
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string key = trimmed(line.substr(0, eq));
        const std::string value = trimmed(line.substr(eq + 1));
        if (key == "Name" && !seenName) {
            entry.name = unescapeValue(value);
            seenName = true;
        } else if (key == "Hidden" && !seenHidden) {
            // Only the exact lower-case "true" hides an entry.
            entry.hidden = value == "true";
            seenHidden = true;
        }
    }
    return entry;
}

void refresh() {
    auto& s = state();
    std::lock_guard lock(s.lock);
    // The texts in files stay, because readEntry compares each with its file before using it.
    ++s.generation;
    s.groups.clear();
    s.names.clear();
}

}  // namespace mirat::DesktopApps
