// The controller's keys on Linux: applesmc's key interface on a Mac, the fans of hwmon elsewhere. Both
// answer the parameter record from a table of keys built when the connection opens.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "linux/ProcessProcfs.hpp"
#include "linux/SensorsLinux.hpp"

namespace platform {

namespace {

// Offsets of the parameter record's fields.
constexpr std::size_t kKey = 0, kDataSize = 28, kDataType = 32, kResult = 40, kCommand = 42, kData32 = 44,
                      kBytes = 48;
constexpr std::uint8_t kRead = 5, kWrite = 6, kKeyAtIndex = 8, kKeyInfo = 9;
// The controller's answer to a key it does not have, and to a request it refuses.
constexpr std::uint8_t kNotFound = 0x84, kRefused = 0x82;
// Fans whose keys fit the four characters: "F9Ac" has room for one digit.
constexpr std::size_t kMostFans = 10;

// Copies in host byte order, and memcpy keeps it valid at an offset the compiler can't assume is
// aligned. Nothing checks the bound: the caller must leave four bytes after `at`.
std::uint32_t u32At(const SmcRecord& r, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, r.data() + at, sizeof v);
    return v;
}
void putU32(SmcRecord& r, std::size_t at, std::uint32_t v) { std::memcpy(r.data() + at, &v, sizeof v); }

// A key or type text as the record carries it: its first four bytes, the first most significant.
std::uint32_t pack(std::string_view text) {
    // "FNum" becomes 0x464E756D. Shorter text is not padded, so "ui8" and "ui8 " give different
    // codes; types must keep their trailing blank.
    std::uint32_t code = 0;
    for (std::size_t i = 0; i < text.size() && i < 4; ++i) code = (code << 8) | static_cast<std::uint8_t>(text[i]);
    return code;
}

// Returns a view into the caller's text, so that text must outlive the result. Blanks are kept,
// because key types can end in one.
std::string_view withoutNewline(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\0')) s.remove_suffix(1);
    return s;
}

// Reads one decimal number out of an attribute's text: " 1200\n" gives 1200. A plus sign, a lone
// minus, a decimal point or text after the digits gives nothing, so callers can tell an unreadable
// value from zero.
std::optional<std::int64_t> integerIn(std::string_view s) {
    s = withoutNewline(s);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    bool negative = false;
    if (!s.empty() && s.front() == '-') {
        negative = true;
        s.remove_prefix(1);
    }
    // Eighteen digits always fit a signed 64-bit integer, so the loop below cannot overflow.
    // Leading zeros count towards the limit.
    if (s.empty() || s.size() > 18) return std::nullopt;
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return negative ? -v : v;
}

// Lays a "flt " value out with the lowest byte first, the order numberIn takes it apart in: 1200
// is 0x44960000 and becomes 00 00 96 44.
std::vector<std::uint8_t> floatBytes(double value) {
    const auto f = static_cast<float>(value);
    std::uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    return {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits >> 16),
            static_cast<std::uint8_t>(bits >> 24)};
}

// The number a write carries, for the types a fan's keys have; nothing for any other.
std::optional<double> numberIn(std::string_view type, const std::vector<std::uint8_t>& b) {
    if (type == "flt " && b.size() >= 4) {
        const std::uint32_t bits = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
        float f = 0;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    // Unlike "flt ", the two-byte integer types put the high byte first. "fpe2" counts quarters:
    // 12 C0 is 4800, times 0.25 gives 1200.
    if (type == "fpe2" && b.size() >= 2) return ((b[0] << 8) | b[1]) * 0.25;
    if ((type == "ui8 " || type == "flag") && !b.empty()) return b[0];
    if (type == "ui16" && b.size() >= 2) return (b[0] << 8) | b[1];
    return std::nullopt;
}

// Whole rpm as a driver takes them, the fraction cut off as the controller's own encodings do; nothing
// for a negative or absurd speed.
std::optional<std::string> wholeText(std::optional<double> value) {
    // The finite and range tests come before the cast because converting a NaN or an oversized
    // double to an integer is undefined. 1200.75 gives "1200\n".
    if (!value || !std::isfinite(*value) || *value < 0 || *value > 1e6) return std::nullopt;
    return std::to_string(static_cast<std::int64_t>(*value)) + "\n";
}

// One key of a table: its type, size and how it is read and written (no writer: not writable).
struct Key {
    // The packed name, which is what requests are matched against.
    std::uint32_t code = 0;
    std::string type;
    // The exact byte count: a read that yields another length and a write that declares another
    // one are both refused.
    std::uint32_t size = 0;
    // Run anew for each read request; an empty result reaches the caller as a refusal, not as a
    // zero value.
    std::function<std::optional<std::vector<std::uint8_t>>()> read;
    std::function<bool(const std::vector<std::uint8_t>&)> write;
};

// Answers the four requests from a table; the controller's order is the table's.
class TableConnection : public SmcConnection {
public:
    // The table is fixed for the life of the connection, so an index handed out by one request
    // stays valid for the next. Only the values behind the keys change.
    explicit TableConnection(std::vector<Key> keys) : keys_(std::move(keys)) {}

    // Always returns a record: failures show in its result byte, never as an empty optional. The
    // record starts zeroed, so a result of 0 means success, and key and command are echoed in
    // failures too.
    std::optional<SmcRecord> call(const SmcRecord& sent) override {
        SmcRecord out{};
        const std::uint32_t code = u32At(sent, kKey);
        const std::uint8_t command = sent[kCommand];
        putU32(out, kKey, code);
        out[kCommand] = command;
        auto fail = [&](std::uint8_t result) {
            out[kResult] = result;
            return out;
        };
        // Handled before the lookup because this request names a position, not a key. The index
        // comes in the 32-bit data field and the answer replaces the echoed key; stepping from 0
        // until kNotFound walks the whole table.
        if (command == kKeyAtIndex) {
            const std::uint32_t index = u32At(sent, kData32);
            if (index >= keys_.size()) return fail(kNotFound);
            putU32(out, kKey, keys_[index].code);
            return out;
        }
        // A linear search, so with duplicate names the first entry in the table answers.
        auto it = std::find_if(keys_.begin(), keys_.end(), [&](const Key& k) { return k.code == code; });
        if (it == keys_.end()) return fail(kNotFound);
        switch (command) {
        case kKeyInfo:
            putU32(out, kDataSize, it->size);
            putU32(out, kDataType, pack(it->type));
            return out;
        case kRead: {
            auto bytes = it->read ? it->read() : std::nullopt;
            // The size is tested before the copy, since the value field takes at most 32 bytes and
            // the caller was told `size` by the key info request.
            if (!bytes || bytes->size() != it->size || bytes->size() > 32) return fail(kRefused);
            std::copy(bytes->begin(), bytes->end(), out.begin() + kBytes);
            return out;
        }
        case kWrite: {
            // The caller must declare the key's own size. This is settled before any bytes are
            // taken from the record, so the writer always gets exactly `size` of them.
            if (!it->write || u32At(sent, kDataSize) != it->size || it->size > 32) return fail(kRefused);
            const std::vector<std::uint8_t> bytes(sent.begin() + kBytes, sent.begin() + kBytes + it->size);
            if (!it->write(bytes)) return fail(kRefused);
            return out;
        }
        default:
            return fail(kRefused);
        }
    }

private:
    std::vector<Key> keys_;
};

// The readers and writers of the keys each hold this pointer, so the file calls live as long as
// the connection, even if the LinuxSmc that opened it is gone.
std::shared_ptr<const SysfsFiles> shared(SysfsFiles files) { return std::make_shared<const SysfsFiles>(std::move(files)); }

// ---- hwmon ----

// Entries named prefix<N>suffix, by N.
std::vector<std::pair<std::uint64_t, std::string>> numbered(const std::string& folder, std::string_view prefix,
                                                             std::string_view suffix) {
    std::vector<std::pair<std::uint64_t, std::string>> out;
    for (auto& name : procfs::listFolder(folder)) {
        std::string_view n = name;
        // The length test demands at least one character between prefix and suffix and keeps the
        // two from overlapping: "fan_input" is passed over, "fan1_input" goes on.
        if (n.size() <= prefix.size() + suffix.size() || !n.starts_with(prefix) || !n.ends_with(suffix)) continue;
        auto digits = n.substr(prefix.size(), n.size() - prefix.size() - suffix.size());
        // At most nine plain digits get through, which is why the parse result below is
        // dereferenced without a test.
        if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        out.emplace_back(*procfs::parseUnsigned(digits), std::move(name));
    }
    // Sorts by number rather than by text, so hwmon2 comes before hwmon10 and fans keep a stable
    // numbering.
    std::sort(out.begin(), out.end());
    return out;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Builds the table for the fans of hwmon. Which keys exist is decided once, here, from the
// attributes present; values are read later. No fans gives an empty table, which makes open()
// report no controller.
std::vector<Key> hwmonKeys(const SensorRoots& roots, const std::shared_ptr<const SysfsFiles>& files) {
    struct Fan {
        std::string folder;
        std::string k;  // the driver's fan number
    };
    std::vector<Fan> fans;
    const std::string base = roots.sys + "/class/hwmon";
    for (const auto& [index, chip] : numbered(base, "hwmon", "")) {
        (void)index;
        // Drivers registered the old way keep their attributes on the device instead.
        std::string folder = base + "/" + chip;
        auto inputs = numbered(folder, "fan", "_input");
        if (inputs.empty()) {
            folder += "/device";
            inputs = numbered(folder, "fan", "_input");
        }
        // Fans are numbered across chips: if the first chip has fan1 and fan3 and the next has
        // fan1, they become F0, F1 and F2. The driver's own number is kept for building paths.
        for (const auto& [k, file] : inputs)
            if (fans.size() < kMostFans) fans.push_back(Fan{folder, std::to_string(k)});
    }
    if (fans.empty()) return {};

    // Makes a reader for one rpm attribute. The file is read at each request, and one that is
    // missing or not a whole number yields nothing, which the connection turns into a refusal.
    auto rpmReader = [files](std::string path) {
        return [files, path]() -> std::optional<std::vector<std::uint8_t>> {
            auto text = files->read(path);
            auto value = text ? integerIn(*text) : std::nullopt;
            if (!value) return std::nullopt;
            return floatBytes(static_cast<double>(*value));
        };
    };
    auto byte = [](std::uint8_t b) {
        return [b]() -> std::optional<std::vector<std::uint8_t>> { return std::vector<std::uint8_t>{b}; };
    };

    std::vector<Key> keys;
    // A constant taken when the table is built, so it always agrees with the F<n> keys beside it.
    // It can't exceed ten and so fits one byte.
    keys.push_back(Key{pack("FNum"), "ui8 ", 1, byte(static_cast<std::uint8_t>(fans.size())), {}});
    for (std::size_t n = 0; n < fans.size(); ++n) {
        const std::string prefix = "F" + std::to_string(n);
        const std::string file = fans[n].folder + "/fan" + fans[n].k;
        keys.push_back(Key{pack(prefix + "Ac"), "flt ", 4, rpmReader(file + "_input"), {}});
        const bool hasMax = exists(file + "_max"), hasTarget = exists(file + "_target");
        // A minimum without a maximum (many chips keep only an alarm minimum) would pin every target to it.
        if (exists(file + "_min") && (hasMax || !hasTarget))
            keys.push_back(Key{pack(prefix + "Mn"), "flt ", 4, rpmReader(file + "_min"), {}});
        if (hasMax) keys.push_back(Key{pack(prefix + "Mx"), "flt ", 4, rpmReader(file + "_max"), {}});
        if (hasTarget) {
            const std::string target = file + "_target";
            keys.push_back(Key{pack(prefix + "Tg"), "flt ", 4, rpmReader(target),
                               [files, target](const std::vector<std::uint8_t>& bytes) {
                                   // Text that wholeText rejects never reaches the driver: a
                                   // negative or non-finite target fails the write.
                                   auto text = wholeText(numberIn("flt ", bytes));
                                   return text && files->write(target, *text);
                               }});
        }
        const std::string enable = fans[n].folder + "/pwm" + fans[n].k + "_enable";
        if (exists(enable)) {
            keys.push_back(Key{pack(prefix + "Md"), "ui8 ", 1, [files, enable]() -> std::optional<std::vector<std::uint8_t>> {
                                   auto text = files->read(enable);
                                   auto mode = text ? integerIn(*text) : std::nullopt;
                                   if (!mode) return std::nullopt;
                                   // Only 1 counts as manual; any other number, such as 0 or 2,
                                   // reads as 0. With no writer given, a write to this key is
                                   // refused.
                                   return std::vector<std::uint8_t>{std::uint8_t(*mode == 1 ? 1 : 0)};
                               }, {}});
        }
    }
    return keys;
}

// ---- applesmc ----

// The driver holds one chosen key for everyone; choosing and reading are one step for this process.
std::mutex& appleSmcMutex() {
    // One mutex for every connection in the process, since they all share the driver's chosen key.
    // It can't hold off other processes, which is why a read also checks the name.
    static std::mutex m;
    return m;
}

struct AppleSmcEntry {
    std::string name;
    std::string type;
    std::uint32_t size = 0;
    // The driver's index for the key, which can differ from its place in the table when unreadable
    // entries were skipped.
    std::uint32_t index = 0;
};

// The index must be written first, as the key_at_index_* attributes describe whichever key was
// chosen last. The caller must hold appleSmcMutex() throughout, or another thread could change the
// choice between these reads.
std::optional<AppleSmcEntry> appleSmcEntry(const SysfsFiles& files, const std::string& device, std::uint32_t index) {
    if (!files.write(device + "/key_at_index", std::to_string(index) + "\n")) return std::nullopt;
    auto name = files.read(device + "/key_at_index_name");
    auto type = files.read(device + "/key_at_index_type");
    auto size = files.read(device + "/key_at_index_data_length");
    auto length = size ? integerIn(*size) : std::nullopt;
    if (!name || !type || !length || *length < 0 || *length > 32) return std::nullopt;
    AppleSmcEntry e;
    e.name = std::string(withoutNewline(*name)).substr(0, 4);
    // Trailing blanks belong to a type ("ui8 "): only the line feed goes.
    e.type = std::string(withoutNewline(*type)).substr(0, 4);
    // Pads a short type so that it compares equal to the four-character names in numberIn: "ui8"
    // becomes "ui8 ".
    e.type.resize(4, ' ');
    e.size = static_cast<std::uint32_t>(*length);
    e.index = index;
    return e;
}

std::optional<std::string> appleSmcDevice(const SensorRoots& roots) {
    const std::string base = roots.sys + "/bus/platform/devices";
    auto names = procfs::listFolder(base);
    // Sorted so that the same device is picked each time if several match.
    std::sort(names.begin(), names.end());
    for (const auto& name : names)
        if (name.starts_with("applesmc") && exists(base + "/" + name + "/key_count")) return base + "/" + name;
    return std::nullopt;
}

std::vector<Key> appleSmcKeys(const std::string& device, const std::shared_ptr<const SysfsFiles>& files) {
    std::vector<AppleSmcEntry> entries;
    {
        // Held for the whole listing, and released at the end of this block because the FNum
        // reader below takes the same mutex, which is not recursive.
        std::lock_guard lock(appleSmcMutex());
        auto countText = files->read(device + "/key_count");
        auto count = countText ? integerIn(*countText) : std::nullopt;
        if (!count || *count < 1) return {};
        // Choosing a key needs root: a refused first choice means the key list is closed to us.
        for (std::int64_t i = 0; i < std::min<std::int64_t>(*count, 65536); ++i) {
            auto e = appleSmcEntry(*files, device, static_cast<std::uint32_t>(i));
            if (!e) {
                if (i == 0) return {};
                // A later entry that can't be read is dropped and the listing goes on. Only a
                // failure at index 0 gives up.
                continue;
            }
            entries.push_back(std::move(*e));
        }
    }
    std::map<std::string, std::size_t> byName;
    // Maps a name to its position in `entries`, which is also its position in `keys`, built below
    // in the same order. emplace keeps the first of duplicate names, as the connection's lookup
    // does.
    for (std::size_t i = 0; i < entries.size(); ++i) byName.emplace(entries[i].name, i);

    std::vector<Key> keys;
    for (const auto& e : entries) {
        Key k{pack(e.name), e.type, e.size, {}, {}};
        // Captures the entry by value, since `entries` is gone once the table is built. Choosing,
        // checking the name and reading the data all happen under one lock.
        k.read = [files, device, e]() -> std::optional<std::vector<std::uint8_t>> {
            std::lock_guard lock(appleSmcMutex());
            if (!files->write(device + "/key_at_index", std::to_string(e.index) + "\n")) return std::nullopt;
            // The name is read back so that a key chosen meanwhile by another process is not misread.
            auto name = files->read(device + "/key_at_index_name");
            if (!name || std::string(withoutNewline(*name)).substr(0, 4) != e.name) return std::nullopt;
            auto data = files->read(device + "/key_at_index_data");
            // The data is raw bytes and may hold newlines or NULs, so it is compared at full
            // length and nothing is trimmed.
            if (!data || data->size() != e.size) return std::nullopt;
            return std::vector<std::uint8_t>(data->begin(), data->end());
        };
        keys.push_back(std::move(k));
    }

    // The fans' writes go through the driver's fan attributes, numbered from 1.
    auto fanCount = [&]() -> std::size_t {
        // Goes through the FNum key's own reader. If the key is missing or its read fails, the
        // count is 0 and every key stays without a writer.
        auto it = byName.find("FNum");
        if (it == byName.end()) return 0;
        auto bytes = keys[it->second].read();
        return bytes && !bytes->empty() ? std::min<std::size_t>((*bytes)[0], kMostFans) : 0;
    }();
    for (std::size_t n = 0; n < fanCount; ++n) {
        const std::string prefix = "F" + std::to_string(n);
        const std::string fan = device + "/fan" + std::to_string(n + 1);
        if (auto it = byName.find(prefix + "Tg"); it != byName.end()) {
            // This reference is good only until the next push_back, which may move the keys. The
            // writer therefore captures the type by value and not the key.
            Key& target = keys[it->second];
            // Decodes by the type the controller reported, so "fpe2" and "flt " targets both work.
            // For F0Tg, the bytes 12 C0 as "fpe2" write "1200\n" to fan1_output.
            target.write = [files, fan, type = target.type](const std::vector<std::uint8_t>& bytes) {
                auto text = wholeText(numberIn(type, bytes));
                return text && files->write(fan + "_output", *text);
            };
        }
        if (!exists(fan + "_manual")) continue;
        auto writeMode = [files, fan](const std::vector<std::uint8_t>& bytes, const std::string& type) {
            auto mode = numberIn(type, bytes);
            if (!mode || !std::isfinite(*mode)) return false;
            // Any nonzero mode asks for manual control, and the driver is only ever given 1 or 0.
            return files->write(fan + "_manual", *mode != 0 ? "1\n" : "0\n");
        };
        if (auto it = byName.find(prefix + "Md"); it != byName.end()) {
            Key& mode = keys[it->second];
            mode.write = [writeMode, t = mode.type](const std::vector<std::uint8_t>& bytes) { return writeMode(bytes, t); };
        } else {
            Key mode{pack(prefix + "Md"), "ui8 ", 1, {}, {}};
            mode.read = [files, fan]() -> std::optional<std::vector<std::uint8_t>> {
                auto text = files->read(fan + "_manual");
                auto value = text ? integerIn(*text) : std::nullopt;
                if (!value) return std::nullopt;
                return std::vector<std::uint8_t>{std::uint8_t(*value == 1 ? 1 : 0)};
            };
            mode.write = [writeMode](const std::vector<std::uint8_t>& bytes) { return writeMode(bytes, "ui8 "); };
            // Added at the end so that the positions in byName stay right for the fans still to
            // come.
            keys.push_back(std::move(mode));
        }
    }
    return keys;
}

// "#KEY" leads the table with the number of keys, itself included, as a controller counts.
std::vector<Key> withKeyCount(std::vector<Key> keys) {
    const bool has = std::any_of(keys.begin(), keys.end(), [](const Key& k) { return k.code == pack("#KEY"); });
    if (!has) {
        // Counts the new entry too: three keys give 4, sent high byte first as 00 00 00 04. It
        // goes in front, which moves every other key up by one, so this must run after all
        // position-based work on the table.
        const auto n = static_cast<std::uint32_t>(keys.size() + 1);
        keys.insert(keys.begin(), Key{pack("#KEY"), "ui32", 4, [n]() -> std::optional<std::vector<std::uint8_t>> {
                                          return std::vector<std::uint8_t>{std::uint8_t(n >> 24), std::uint8_t(n >> 16),
                                                                           std::uint8_t(n >> 8), std::uint8_t(n)};
                                      }, {}});
    }
    return keys;
}

}  // namespace

SysfsFiles SysfsFiles::system() {
    SysfsFiles f;
    f.read = [](const std::string& path) { return procfs::read(path); };
    f.write = [](const std::string& path, const std::string& text) {
        // No O_CREAT: an attribute the driver does not have is not made up.
        int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0) return false;
        // The text goes out in a single call, and a short write counts as failure instead of being
        // continued, since a driver handles each write to an attribute as a value of its own.
        const ssize_t n = ::write(fd, text.data(), text.size());
        const bool closed = ::close(fd) == 0;
        return n == static_cast<ssize_t>(text.size()) && closed;
    };
    return f;
}

LinuxSmc::LinuxSmc(SensorRoots roots, SysfsFiles files) : roots_(std::move(roots)), files_(std::move(files)) {}

// Tries applesmc first and falls back to hwmon when there is no such device or its key list came
// back empty. Each call builds a fresh table, so fans that appear later are seen only by a new
// connection. A null pointer means neither source had keys.
std::unique_ptr<SmcConnection> LinuxSmc::open() {
    auto files = shared(files_);
    std::vector<Key> keys;
    if (auto device = appleSmcDevice(roots_)) keys = appleSmcKeys(*device, files);
    if (keys.empty()) keys = hwmonKeys(roots_, files);
    if (keys.empty()) return nullptr;
    return std::make_unique<TableConnection>(withKeyCount(std::move(keys)));
}

}  // namespace platform
