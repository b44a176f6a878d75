#pragma once
// The system management controller, reached through one fixed 80-byte parameter record per request.
// The record's layout and the value codecs belong to the caller; a connection only carries records.
// A machine without a controller opens nothing. A connection is not locked: callers serialise use.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace platform {

using SmcRecord = std::array<std::uint8_t, 80>;

class SmcConnection {
public:
    virtual ~SmcConnection() = default;
    // Sends one record and gives the returned one; nothing when the exchange itself failed (the
    // returned record's own result byte is for the caller to judge).
    virtual std::optional<SmcRecord> call(const SmcRecord& sent) = 0;
};

class Smc {
public:
    virtual ~Smc() = default;
    // A new connection, or nullptr when there is no controller or it refuses to be opened.
    virtual std::unique_ptr<SmcConnection> open() = 0;
};

// This machine's own sensor controller (hwmon on Linux), shared by every caller.
std::shared_ptr<Smc> machineSmc();

}  // namespace platform
