/*
 * Reads and writes typed values of the controller by key, and builds fan readings from them. A
 * request is filled into a KeyData, packed into the fixed record, exchanged through call and
 * unpacked again. read and write first ask keyInfo for the key's size and type, because the
 * request must carry the size and the type decides how the bytes become a number. number, keys and
 * fans are layered on read, so a failure at the bottom comes up as an empty result or a skipped
 * entry.
 */
#include "MiratCore/Sensors/SMC.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "MiratCore/Sensors/SensorSources.hpp"
#include "Support/Json.hpp"

namespace mirat {

namespace js = support::json;

void to_json(nlohmann::json& j, const FanInfo& f) {
    j = nlohmann::json::object();
    j["id"] = f.id;
    j["rpm"] = f.rpm;
    j["minRPM"] = f.minRPM;
    j["maxRPM"] = f.maxRPM;
    js::putOptional(j, "targetRPM", f.targetRPM);
    j["manual"] = f.manual;
}

// Takes the same names that to_json writes, so the two change together. Anything but an object is
// refused before f is touched.
void from_json(const nlohmann::json& j, FanInfo& f) {
    if (!j.is_object()) throw support::Error("expected an object");
    js::required(j, "id", f.id);
    js::required(j, "rpm", f.rpm);
    js::required(j, "minRPM", f.minRPM);
    js::required(j, "maxRPM", f.maxRPM);
    js::optional(j, "targetRPM", f.targetRPM);
    js::required(j, "manual", f.manual);
}

namespace {

// Copied with memcpy because a field's offset in the byte record promises no alignment for T. The
// size comes from T alone, so the type of a KeyData field fixes how many bytes of the record it
// fills.
template <class T>
void put(platform::SmcRecord& r, std::size_t at, const T& v) {
    std::memcpy(r.data() + at, &v, sizeof v);
}
template <class T>
void take(const platform::SmcRecord& r, std::size_t at, T& v) {
    std::memcpy(&v, r.data() + at, sizeof v);
}

// Reads two bytes unchecked, so callers test the length first. The bytes 12 34 give 0x1234.
std::uint16_t bigEndian16(const std::vector<std::uint8_t>& b) {
    return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

}  // namespace

platform::SmcRecord SMC::KeyData::encode() const {
    // Multi-byte integers go in host order, which the controller's driver shares.
    static_assert(std::endian::native == std::endian::little);
    // Zeroed first, since the gaps between fields (bytes 10 to 11, 37 to 39 and 43) are not
    // assigned below. The last field runs from 48 to 79 and fills the record exactly.
    platform::SmcRecord r{};
    put(r, 0, key);
    put(r, 4, version);
    put(r, 12, powerLimit);
    put(r, 28, dataSize);
    put(r, 32, dataType);
    r[36] = dataAttributes;
    r[40] = result;
    r[41] = status;
    r[42] = command;
    put(r, 44, data32);
    put(r, 48, bytes);
    return r;
}

// The mirror of encode: an offset changed in one must change in the other.
SMC::KeyData SMC::KeyData::decode(const platform::SmcRecord& r) {
    KeyData d;
    take(r, 0, d.key);
    take(r, 4, d.version);
    take(r, 12, d.powerLimit);
    take(r, 28, d.dataSize);
    take(r, 32, d.dataType);
    d.dataAttributes = r[36];
    d.result = r[40];
    d.status = r[41];
    d.command = r[42];
    take(r, 44, d.data32);
    take(r, 48, d.bytes);
    return d;
}

// The type text picks the decoding, and it must match with its trailing blank. Bytes beyond those
// a type needs are ignored.
std::optional<double> SMC::Value::number() const {
    const auto n = bytes.size();
    if (type == "flt ") {
        if (n < 4) return std::nullopt;
        // Floats come low byte first, unlike the integer types below: 00 00 80 3F gives
        // 0x3F800000, which is 1.0.
        std::uint32_t bits = static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
                             (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
        return static_cast<double>(std::bit_cast<float>(bits));
    }
    if (type == "ui8 " || type == "flag") {
        if (n < 1) return std::nullopt;
        return static_cast<double>(bytes[0]);
    }
    if (type == "ui16") {
        if (n < 2) return std::nullopt;
        return static_cast<double>(bigEndian16(bytes));
    }
    if (type == "ui32") {
        if (n < 4) return std::nullopt;
        return static_cast<double>((static_cast<std::uint32_t>(bytes[0]) << 24) | (static_cast<std::uint32_t>(bytes[1]) << 16) |
                                   (static_cast<std::uint32_t>(bytes[2]) << 8) | static_cast<std::uint32_t>(bytes[3]));
    }
    if (type == "fpe2") {
        if (n < 2) return std::nullopt;
        // The low two bits are the fraction, so 0x1F40 is 8000 quarters, or 2000.
        return static_cast<double>(bigEndian16(bytes)) * 0.25;
    }
    if (type == "sp78") {
        if (n < 2) return std::nullopt;
        // The cast to a signed type must come before the division: 0xFF80 is then -128 and gives
        // -0.5, where unsigned it would give 255.5.
        return static_cast<double>(static_cast<std::int16_t>(bigEndian16(bytes))) / 256.0;
    }
    return std::nullopt;
}

SMC::SMC(std::unique_ptr<platform::SmcConnection> connection) : connection_(std::move(connection)) {}

std::unique_ptr<SMC> SMC::init() {
    auto controller = SensorSources::smc();
    return init(*controller);
}

std::unique_ptr<SMC> SMC::init(platform::Smc& controller) {
    auto connection = controller.open();
    if (!connection) return nullptr;
    return std::make_unique<SMC>(std::move(connection));
}

std::optional<SMC::KeyData> SMC::call(const KeyData& sent) {
    auto answer = connection_->call(sent.encode());
    if (!answer) return std::nullopt;
    auto data = KeyData::decode(*answer);
    // A refusal by the controller and a failed exchange look the same to callers from here on.
    if (data.result != 0) return std::nullopt;
    return data;
}

std::optional<SMC::KeyInfo> SMC::keyInfo(std::uint32_t key) {
    KeyData sent;
    sent.key = key;
    sent.command = keyInfoCommand;
    auto answer = call(sent);
    if (!answer) return std::nullopt;
    return KeyInfo{answer->dataSize, answer->dataType, answer->dataAttributes};
}

std::optional<SMC::Value> SMC::read(std::string_view key) {
    const auto packed = code(key);
    auto info = keyInfo(packed);
    // The upper bound keeps the copy below inside the 32-byte array of the answer.
    if (!info || info->dataSize < 1 || info->dataSize > 32) return std::nullopt;
    KeyData sent;
    sent.key = packed;
    sent.dataSize = info->dataSize;
    sent.command = readCommand;
    auto answer = call(sent);
    if (!answer) return std::nullopt;
    Value v;
    // The type comes from the key info, not from the answer to the read.
    v.type = codeText(info->dataType);
    v.bytes.assign(answer->bytes.begin(), answer->bytes.begin() + info->dataSize);
    return v;
}

std::optional<double> SMC::number(std::string_view key) {
    auto value = read(key);
    if (!value) return std::nullopt;
    return value->number();
}

bool SMC::write(std::string_view key, const std::vector<std::uint8_t>& bytes) {
    const auto packed = code(key);
    auto info = keyInfo(packed);
    // The length must match the key's own size exactly; nothing is padded or cut. The limit of 32
    // protects the copy into the request.
    if (!info || bytes.size() != info->dataSize || bytes.size() > 32) return false;
    KeyData sent;
    sent.key = packed;
    sent.dataSize = info->dataSize;
    sent.command = writeCommand;
    std::copy(bytes.begin(), bytes.end(), sent.bytes.begin());
    return call(sent).has_value();
}

// Covers fewer types than number() decodes: "ui16", "ui32" and "sp78" can be read, but yield
// nothing here.
std::optional<std::vector<std::uint8_t>> SMC::encode(std::string_view type, double value) {
    if (type == "flt ") {
        const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(value));
        return std::vector<std::uint8_t>{static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                                         static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
    }
    // A number that is not finite has no integer form: nothing is written rather than a clamped guess.
    if (!std::isfinite(value)) return std::nullopt;
    if (type == "ui8 " || type == "flag") {
        // Clamped before the cast, because converting a double outside the target's range is
        // undefined. The fraction is then dropped: 99.9 writes 99, and -5 writes 0.
        const double clamped = std::clamp(value, 0.0, 255.0);
        return std::vector<std::uint8_t>{static_cast<std::uint8_t>(clamped)};
    }
    if (type == "fpe2") {
        // Quarters, cut and not rounded: 1200.3 becomes 4801, sent as 12 C1, which reads back as
        // 1200.25.
        const auto raw = static_cast<std::uint16_t>(std::clamp(value * 4, 0.0, 16383.0));
        return std::vector<std::uint8_t>{static_cast<std::uint8_t>(raw >> 8), static_cast<std::uint8_t>(raw)};
    }
    return std::nullopt;
}

bool SMC::writeNumber(std::string_view key, double value) {
    // The current value is read only to learn the key's type, so a key that cannot be read is not
    // written either. A full run takes four requests: info and read here, info and write in write.
    auto current = read(key);
    if (!current) return false;
    auto bytes = encode(current->type, value);
    if (!bytes) return false;
    return write(key, *bytes);
}

std::optional<std::string> SMC::keyAt(std::uint32_t index) {
    KeyData sent;
    // This request leaves the key at zero and names the entry by its index; the controller's
    // answer carries the packed key.
    sent.command = keyAtIndexCommand;
    sent.data32 = index;
    auto answer = call(sent);
    if (!answer) return std::nullopt;
    return codeText(answer->key);
}

std::vector<std::string> SMC::keys() {
    std::vector<std::string> out;
    auto count = number("#KEY");
    // Written as a negated comparison so that a NaN count is refused too.
    if (!count || !(*count >= 1)) return out;
    // The cap of 2^32 keeps the last index within 32 bits and the double within the range of the
    // cast. An index that fails is skipped, so the list can be shorter than the count.
    const auto n = static_cast<std::uint64_t>(std::min(*count, 4294967296.0));
    for (std::uint64_t i = 0; i < n; ++i)
        if (auto key = keyAt(static_cast<std::uint32_t>(i))) out.push_back(std::move(*key));
    return out;
}

std::optional<FanInfo> SMC::fan(std::int64_t n) {
    // Appended piece by piece: g++ 12 misreads "F" + text at -O3 as an overlapping copy.
    const std::string index = std::to_string(n);
    auto keyOf = [&](const char* suffix) {
        std::string key(1, 'F');
        key.append(index).append(suffix);
        return key;
    };
    // The actual speed decides whether the fan exists at all. A missing minimum or maximum becomes
    // 0, while a missing target stays empty.
    auto rpm = number(keyOf("Ac"));
    if (!rpm) return std::nullopt;
    FanInfo f;
    f.id = n;
    f.rpm = *rpm;
    f.minRPM = number(keyOf("Mn")).value_or(0);
    f.maxRPM = number(keyOf("Mx")).value_or(0);
    f.targetRPM = number(keyOf("Tg"));
    auto mode = number(keyOf("Md"));
    // A missing mode key, or a mode other than 1, counts as not manual.
    f.manual = mode && *mode == 1;
    return f;
}

std::vector<FanInfo> SMC::fans() {
    std::vector<FanInfo> out;
    auto count = number("FNum");
    if (!count || !(*count >= 1)) return out;
    const auto n = static_cast<std::int64_t>(std::min(*count, 4294967296.0));
    // Each id is the controller's own index, so when fan 1 of three cannot be read, the ids are 0
    // and 2.
    for (std::int64_t i = 0; i < n; ++i)
        if (auto f = fan(i)) out.push_back(*f);
    return out;
}

std::uint32_t SMC::code(std::string_view text) {
    std::uint32_t packed = 0;
    // The unsigned cast stops a byte of 0x80 or more from spreading its sign over the bytes
    // already packed. A shorter text leaves the high bytes zero: "AB" gives 0x4142.
    for (std::size_t i = 0; i < text.size() && i < 4; ++i) packed = (packed << 8) | static_cast<std::uint8_t>(text[i]);
    return packed;
}

std::string SMC::codeText(std::uint32_t packed) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) {
        // Shifts by 24, 16, 8 and 0, so 0x666C7420 gives "flt " with its blank, as the type
        // comparisons expect. One byte outside ASCII replaces the whole text.
        const auto byte = static_cast<std::uint8_t>(packed >> (8 * (3 - i)));
        if (byte >= 0x80) return "????";
        out[static_cast<std::size_t>(i)] = static_cast<char>(byte);
    }
    return out;
}

}  // namespace mirat
