#pragma once
// The system management controller: keys of four characters, read and written through one 80-byte
// parameter record per request. The record's layout and the value codecs live here, apart from the
// connection, so that they run on any platform. An SMC holds only its open connection and takes no
// lock: callers serialise requests on one object.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Smc.hpp"

namespace mirat {

struct FanInfo {
    std::int64_t id = 0;
    double rpm = 0;
    double minRPM = 0;
    double maxRPM = 0;
    std::optional<double> targetRPM;
    bool manual = false;
    bool operator==(const FanInfo&) const = default;
};

void to_json(nlohmann::json& j, const FanInfo& f);
void from_json(const nlohmann::json& j, FanInfo& f);

class SMC {
public:
    struct Value {
        std::string type;  // e.g. "flt ", "fpe2" (trailing blanks belong to the code)
        std::vector<std::uint8_t> bytes;
        // The decoded number; nothing for an unknown type or too few bytes.
        std::optional<double> number() const;
        bool operator==(const Value&) const = default;
    };

    // The parameter record, field by field; every field not set by a request stays zero.
    struct KeyData {
        std::uint32_t key = 0;
        std::array<std::uint8_t, 6> version{};
        std::array<std::uint8_t, 16> powerLimit{};
        std::uint32_t dataSize = 0;
        std::uint32_t dataType = 0;
        std::uint8_t dataAttributes = 0;
        std::uint8_t result = 0;
        std::uint8_t status = 0;
        std::uint8_t command = 0;
        std::uint32_t data32 = 0;
        std::array<std::uint8_t, 32> bytes{};

        platform::SmcRecord encode() const;
        static KeyData decode(const platform::SmcRecord& record);
    };

    struct KeyInfo {
        std::uint32_t dataSize = 0;
        std::uint32_t dataType = 0;
        std::uint8_t attributes = 0;
    };

    static constexpr std::uint8_t readCommand = 5;
    static constexpr std::uint8_t writeCommand = 6;
    static constexpr std::uint8_t keyAtIndexCommand = 8;
    static constexpr std::uint8_t keyInfoCommand = 9;

    explicit SMC(std::unique_ptr<platform::SmcConnection> connection);

    // Opens the installed controller (or the one given); nothing when there is none or it refuses.
    static std::unique_ptr<SMC> init();
    static std::unique_ptr<SMC> init(platform::Smc& controller);

    // One request; nothing when the exchange failed or the controller set the result byte.
    std::optional<KeyData> call(const KeyData& sent);
    std::optional<KeyInfo> keyInfo(std::uint32_t key);
    std::optional<Value> read(std::string_view key);
    std::optional<double> number(std::string_view key);
    bool write(std::string_view key, const std::vector<std::uint8_t>& bytes);
    bool writeNumber(std::string_view key, double value);
    std::optional<std::string> keyAt(std::uint32_t index);
    std::vector<std::string> keys();
    std::optional<FanInfo> fan(std::int64_t n);
    std::vector<FanInfo> fans();

    // "FNum" -> 0x464E756D: the first four bytes of the UTF-8 text, first byte most significant.
    static std::uint32_t code(std::string_view text);
    // The reverse; "????" when a byte is not ASCII.
    static std::string codeText(std::uint32_t code);
    // The bytes that write `value` to a key of `type`; nothing for a type that cannot be written, and
    // for a value that is not finite unless the type is "flt ".
    static std::optional<std::vector<std::uint8_t>> encode(std::string_view type, double value);

private:
    std::unique_ptr<platform::SmcConnection> connection_;
};

}  // namespace mirat
