/*
 * Answers sensor requests from values a test has set: controller keys through fixed-layout
 * records, and HID, power and registry listings as plain copies. A connection from SimSmc::open()
 * passes each record to answer(), which counts it, finds the key by its packed code and fills a
 * reply. A failed exchange gives no record at all, while a refused one gives a record with the
 * result byte set. Connections share the state of the SimSmc that opened them.
 */
#include "sim/SensorsSim.hpp"

#include <algorithm>
#include <cstring>

namespace platform {

namespace {

// Offsets of the parameter record's fields.
constexpr std::size_t kKey = 0, kDataSize = 28, kDataType = 32, kAttributes = 36, kResult = 40, kCommand = 42,
                      kData32 = 44, kBytes = 48;
constexpr std::uint8_t kRefused = 0x84;

// Fields are copied in the machine's own byte order; memcpy avoids an unaligned read.
std::uint32_t u32At(const SmcRecord& r, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, r.data() + at, sizeof v);
    return v;
}
void putU32(SmcRecord& r, std::size_t at, std::uint32_t v) { std::memcpy(r.data() + at, &v, sizeof v); }

}  // namespace

class SimSmcConnection : public SmcConnection {
public:
    explicit SimSmcConnection(SimSmc& owner) : owner_(owner) {}
    std::optional<SmcRecord> call(const SmcRecord& sent) override { return owner_.answer(sent); }

private:
    // A plain reference: the SimSmc must outlive the connections it opened.
    SimSmc& owner_;
};

// "#KEY" packs to 0x234B4559. Characters after the fourth are dropped, so texts that share their
// first four name the same key; "AB" gives 0x4142.
std::uint32_t SimSmc::pack(const std::string& text) {
    std::uint32_t code = 0;
    for (std::size_t i = 0; i < text.size() && i < 4; ++i) code = (code << 8) | static_cast<std::uint8_t>(text[i]);
    return code;
}

void SimSmc::set(const std::string& key, const std::string& type, std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    const auto code = pack(key);
    names_[code] = key;
    Key value{type, std::move(bytes), 0};
    // An existing key is replaced in its place, so the indexes that request 8 uses do not move.
    for (auto& [c, k] : keys_)
        if (c == code) {
            k = std::move(value);
            return;
        }
    keys_.emplace_back(code, std::move(value));
}

void SimSmc::setFloat(const std::string& key, float value) {
    std::vector<std::uint8_t> bytes(4);
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    // 1.0 has the bits 0x3F800000 and is stored as 00 00 80 3F, whatever the byte order of the
    // machine.
    for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (8 * i));
    set(key, "flt ", std::move(bytes));
}

void SimSmc::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto code = pack(key);
    // Keys after the removed one move down by one index.
    keys_.erase(std::remove_if(keys_.begin(), keys_.end(), [&](const auto& e) { return e.first == code; }), keys_.end());
}

std::optional<SimSmc::Key> SimSmc::get(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto code = pack(key);
    for (const auto& [c, k] : keys_)
        if (c == code) return k;
    return std::nullopt;
}

int SimSmc::opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
}

int SimSmc::requests(std::uint8_t command) const {
    std::lock_guard lock(mutex_);
    auto it = requests_.find(command);
    return it == requests_.end() ? 0 : it->second;
}

std::vector<std::pair<std::string, std::vector<std::uint8_t>>> SimSmc::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

std::unique_ptr<SmcConnection> SimSmc::open() {
    std::lock_guard lock(mutex_);
    // A refused open is not counted.
    if (refuseOpen) return nullptr;
    ++opens_;
    return std::make_unique<SimSmcConnection>(*this);
}

std::optional<SmcRecord> SimSmc::answer(const SmcRecord& sent) {
    std::lock_guard lock(mutex_);
    const std::uint8_t command = sent[kCommand];
    // Counted before the scripted failure, so exchanges that fail are in the count as well.
    ++requests_[command];
    if (failingCalls > 0) {
        --failingCalls;
        return std::nullopt;
    }
    SmcRecord out{};
    const std::uint32_t code = u32At(sent, kKey);
    putU32(out, kKey, code);
    out[kCommand] = command;
    auto refuse = [&] {
        out[kResult] = kRefused;
        return out;
    };
    const Key* key = nullptr;
    Key count;
    for (const auto& [c, k] : keys_)
        if (c == code) key = &k;
    if (!key && code == pack("#KEY")) {
        const auto n = static_cast<std::uint32_t>(keys_.size());
        // Most significant byte first: 300 keys give 00 00 01 2C. The value lives in a local, and
        // key points to it until the reply is built.
        count = Key{"ui32", {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)}, 0};
        key = &count;
    }
    std::string name;
    if (auto it = names_.find(code); it != names_.end()) {
        name = it->second;
    } else {
        // A code that was never set has no stored name, so its text is unpacked from the code,
        // first character from the top byte, leaving out zero bytes.
        for (int shift = 24; shift >= 0; shift -= 8)
            if (auto c = static_cast<char>(code >> shift)) name += c;
    }
    switch (command) {
    case 9:
        if (!key) return refuse();
        putU32(out, kDataSize, static_cast<std::uint32_t>(key->bytes.size()));
        putU32(out, kDataType, pack(key->type));
        out[kAttributes] = key->attributes;
        return out;
    case 5:
        if (!key || refusedReads.count(name)) return refuse();
        // A read carries at most 32 bytes, even when the stored value is longer.
        std::copy_n(key->bytes.begin(), std::min<std::size_t>(key->bytes.size(), 32), out.begin() + kBytes);
        return out;
    case 6: {
        // The computed "#KEY" count cannot be written; one set by the test is an ordinary key.
        if (!key || key == &count || refusedWrites.count(name)) return refuse();
        const std::uint32_t size = u32At(sent, kDataSize);
        // The size must equal the stored one, so a write cannot change a key's length. The test
        // comes before the copy, which relies on at most 32 bytes.
        if (size != key->bytes.size() || size > 32) return refuse();
        std::vector<std::uint8_t> bytes(sent.begin() + kBytes, sent.begin() + kBytes + size);
        for (auto& [c, k] : keys_)
            if (c == code) k.bytes = bytes;
        writes_.emplace_back(name, std::move(bytes));
        return out;
    }
    case 8: {
        const std::uint32_t index = u32At(sent, kData32);
        // Indexes start at 0, so with 3 keys index 3 is refused. The computed "#KEY" is not among
        // them.
        if (index >= keys_.size()) return refuse();
        putU32(out, kKey, keys_[index].first);
        return out;
    }
    default:
        return refuse();
    }
}

bool SimHid::available() {
    std::lock_guard lock(mutex_);
    ++availabilityChecks;
    return isAvailable;
}

std::optional<std::vector<HidTemperatureService>> SimHid::temperatureServices() {
    std::lock_guard lock(mutex_);
    return services;
}

std::optional<std::vector<nlohmann::json>> SimPowerSources::descriptions() {
    std::lock_guard lock(mutex_);
    return list;
}

std::optional<std::vector<nlohmann::json>> SimIoRegistry::services(const std::string& className) {
    std::lock_guard lock(mutex_);
    // A failing class gives nothing, while an unknown class gives an empty list.
    if (failing.count(className)) return std::nullopt;
    auto it = classes.find(className);
    if (it == classes.end()) return std::vector<nlohmann::json>{};
    return it->second;
}

}  // namespace platform
