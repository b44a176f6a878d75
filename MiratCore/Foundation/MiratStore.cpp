/*
 * Locates the store folder and keeps the action log in it, one JSON object per line.
 * appendAction() adds a line at the end, while recentActions() and actions() read the tail by
 * bytes or by lines; both pass through decodeLines(), which skips lines that do not decode. The
 * folder is cached under a mutex, and the log's path is built from it on each use, so a store that
 * has moved is followed.
 */
#include "MiratCore/Foundation/MiratStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "Support/Paths.hpp"

namespace mirat::MiratStore {

namespace {
struct Folder {
    std::string path;
    bool final = true;  // false while it is the former place, which another program may move
};
std::mutex folderMutex;
std::optional<Folder> cachedFolder;

Folder computeFolder() {
    if (const char* dir = std::getenv("VELMIRAT_STORE_DIR"); dir && *dir) return {dir};
    std::string path = support::paths::applicationSupportFolder("VelkoMirat");
    // Any answer other than the plain folder under Application Support counts as the former place.
    // A folder from the environment variable is final through the member's default.
    const bool final = path == support::paths::applicationSupportFolder() + "/VelkoMirat";
    return {std::move(path), final};
}
}  // namespace

std::string folder() {
    std::lock_guard lock(folderMutex);
    // A place that is not final is worked out again on each call, so a running process changes
    // over once the helper returns the new path.
    if (!cachedFolder || !cachedFolder->final) cachedFolder = computeFolder();
    return cachedFolder->path;
}

void resetFolderForTesting() {
    std::lock_guard lock(folderMutex);
    cachedFolder.reset();
}

std::string path(const std::string& name) { return support::files::join(folder(), name); }

const Encoder& encoder() {
    static const Encoder e;
    return e;
}

const Decoder& decoder() {
    static const Decoder d;
    return d;
}

std::string Action::identity() const {
    char buf[64];
    // Fixed notation keeps large values out of exponent form and writes the fewest digits that
    // read back the same: 1700000000 comes out without a point and gets ".0" below, while
    // 1700000000.25 stays as it is.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, date.secondsSince1970, std::chars_format::fixed);
    // A number too long for the buffer gives an empty text, which the next line turns into ".0".
    std::string seconds(buf, ec == std::errc() ? end : buf);
    if (seconds.find('.') == std::string::npos) seconds += ".0";
    return seconds + "-" + std::to_string(pid) + "-" + kind + "-" + name;
}

void to_json(Json& j, const Action& a) {
    j = Json{{"date", a.date}, {"actor", a.actor}, {"kind", a.kind},
             {"pid", a.pid},   {"name", a.name},   {"detail", a.detail}};
}

void from_json(const Json& j, Action& a) {
    using support::json::required;
    required(j, "date", a.date);
    required(j, "actor", a.actor);
    required(j, "kind", a.kind);
    required(j, "pid", a.pid);
    required(j, "name", a.name);
    required(j, "detail", a.detail);
}

namespace {
const char* kLogName = "actions.jsonl";

// Decodes the pieces between line feeds, in file order, then reverses them.
std::vector<Action> decodeLines(std::string_view text, std::size_t keepLast) {
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t j = text.find('\n', i);
        if (j == std::string_view::npos) j = text.size();
        // Empty lines are dropped here and do not count towards keepLast; lines that later fail to
        // decode do count.
        if (j > i) pieces.push_back(text.substr(i, j - i));
        i = j + 1;
    }
    // With 5 pieces and keepLast 2, start is 3: pieces 3 and 4 are decoded, and piece 4 is
    // returned first.
    std::size_t start = pieces.size() > keepLast ? pieces.size() - keepLast : 0;
    std::vector<Action> out;
    for (std::size_t k = start; k < pieces.size(); ++k) {
        try {
            out.push_back(decoder().decode<Action>(pieces[k]));
        } catch (const std::exception&) {
        }
    }
    return {out.rbegin(), out.rend()};
}

// Replaces each invalid UTF-8 sequence with U+FFFD, as the platform's lossy decoding does.
std::string lossyUtf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    std::size_t n = in.size(), i = 0;
    while (i < n) {
        unsigned char c = s[i];
        // The lead byte gives the length of the sequence; 0 marks a byte that cannot start one,
        // such as a stray continuation byte.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = len > 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) ok = (s[i + k] & 0xC0) == 0x80;
        if (ok && len > 1) {
            unsigned cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
            for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
            // A well-formed bit pattern can still be invalid: a value written with more bytes than
            // it needs (C0 80 for 0), one above 10FFFF, or a surrogate half.
            ok = !(len == 2 && cp < 0x80) && !(len == 3 && cp < 0x800) && !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) &&
                 !(cp >= 0xD800 && cp <= 0xDFFF) && !(len == 2 && c < 0xC2);
        }
        if (ok) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Skip the maximal invalid prefix: the lead byte, plus continuation bytes it could have owned.
            std::size_t skip = 1;
            while (len > 1 && skip < len && i + skip < n && (s[i + skip] & 0xC0) == 0x80) ++skip;
            // For the bytes E2 82 41 the skip is 2, so the broken start becomes one U+FFFD and the
            // "A" after it is kept.
            i += skip;
        }
    }
    return out;
}

// The lossy pass copies valid sequences unchanged, including a U+FFFD already in the text, so any
// difference means that something was invalid.
bool isValidUtf8(std::string_view in) { return lossyUtf8(in) == in; }
}  // namespace

void appendAction(const Action& action) {
    support::files::createDirectories(folder());
    auto encoded = encoder().encode(action);
    if (!encoded) return;
    // JSON escapes line feeds inside texts, so this one ends the entry and an action stays on one
    // line.
    std::string line = *encoded + "\n";
    std::string file = path(kLogName);
    // O_APPEND makes the kernel place each write at the current end, so entries from several
    // programs do not overwrite each other.
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // A short write by an earlier writer (a full disk) leaves a line without its line feed; start this
    // one on a fresh line, in the same single write, so the partial line is dropped by the readers
    // instead of swallowing this entry.
    if (int rfd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC); rfd >= 0) {
        struct stat st;
        char last = '\n';
        if (::fstat(rfd, &st) == 0 && st.st_size > 0 && ::pread(rfd, &last, 1, st.st_size - 1) == 1 && last != '\n')
            line.insert(line.begin(), '\n');
        ::close(rfd);
    }
    ssize_t written;
    // An interrupted call that returns a negative value has written nothing, so repeating it
    // cannot double the entry.
    do {
        written = ::write(fd, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    ::close(fd);
}

std::vector<Action> recentActions(std::size_t bytes) {
    std::FILE* f = std::fopen(path(kLogName).c_str(), "rb");
    if (!f) return {};
    long size = 0;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        size = std::ftell(f);
        if (size < 0) size = 0;
    }
    // For a log of 1000 bytes and a limit of 300, reading starts at 700. That is usually inside a
    // line, whose remainder then fails to decode and is dropped. The cast is reached only when the
    // limit is no larger than the size, so it fits.
    long start = static_cast<std::size_t>(size) >= bytes ? size - static_cast<long>(bytes) : 0;
    std::fseek(f, start, SEEK_SET);
    std::string data;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
    bool failed = std::ferror(f);
    std::fclose(f);
    if (failed || data.empty()) return {};
    // The cut can fall inside a multi-byte character, so invalid bytes are replaced rather than
    // refused. The largest possible count means no limit on lines.
    return decodeLines(lossyUtf8(data), static_cast<std::size_t>(-1));
}

std::vector<Action> actions(std::size_t lines) {
    auto data = support::files::readFile(path(kLogName));
    // The file is read whole here, with no cut that could split a character, so an invalid
    // sequence anywhere gives an empty list.
    if (!data || !isValidUtf8(*data)) return {};
    return decodeLines(*data, lines);
}

}  // namespace mirat::MiratStore
