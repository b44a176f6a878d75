#pragma once
// The small record the monitor's widget shows, built from one snapshot and kept as widget.json in the
// suite's app-group container, where the widget (another program) reads it whenever it likes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "MiratCore/Advice/LoadLevel.hpp"
#include "MiratCore/Sensors/NetworkConnection.hpp"
#include "Support/Date.hpp"
#include "Support/Json.hpp"

namespace mirat {

struct MiratSnapshot;

struct WidgetSnapshot {
    struct Disk {
        std::string name;
        std::int64_t freeBytes = 0;
        std::int64_t totalBytes = 0;
        bool external = false;  // every volume but the root one

        bool operator==(const Disk&) const = default;
    };

    struct App {
        std::string name;
        std::string bundlePath;
        double cpuPercent = 0;
        std::uint64_t memoryBytes = 0;
        bool ai = false;  // an AI agent; AI infrastructure and tasks are not

        bool operator==(const App&) const = default;
    };

    static constexpr const char* appGroup = "ZKT481WNB3.com.ombel.VelkoMirat";

    support::Date date;
    LoadLevel level = LoadLevel::ok;
    std::optional<std::int64_t> health;
    double cpu = 0;
    std::uint64_t memoryUsed = 0;
    std::uint64_t memoryTotal = 0;
    std::string pressure;
    std::uint64_t swapBytes = 0;
    std::optional<double> cpuCelsius;
    std::int64_t jobs = 0;
    std::vector<Disk> disks;  // the root volume first, then the others in the metrics' order
    std::vector<App> apps;    // at most 4
    std::optional<NetworkConnection> network;

    static WidgetSnapshot make(MiratSnapshot snapshot);

    // widget.json in the container, or nothing when there is no container.
    static std::optional<std::string> fileURL();
    // Writes widget.json by atomic replacement; without a container, or on any failure, nothing happens.
    void save() const;
    // Nothing without a container, or when the file is missing, unreadable or does not decode.
    static std::optional<WidgetSnapshot> load();

    // Where the app group's container lies. There are no app-group containers here, so by default it is
    // a fixed per-user folder below the data folder (support::paths::appGroupContainer); a lookup that
    // gives nothing stands for a system without the container. nullptr restores the default.
    static void setContainerLookup(std::function<std::optional<std::string>()> lookup);
    static std::optional<std::string> containerFolder();

    bool operator==(const WidgetSnapshot&) const = default;
};

void to_json(nlohmann::json& j, const WidgetSnapshot::Disk& d);
void from_json(const nlohmann::json& j, WidgetSnapshot::Disk& d);
void to_json(nlohmann::json& j, const WidgetSnapshot::App& a);
void from_json(const nlohmann::json& j, WidgetSnapshot::App& a);
void to_json(nlohmann::json& j, const WidgetSnapshot& w);
// Every key is required but "health", "cpuCelsius" and "network", which may be missing or null.
void from_json(const nlohmann::json& j, WidgetSnapshot& w);

}  // namespace mirat

template <>
struct std::hash<mirat::WidgetSnapshot::Disk> {
    std::size_t operator()(const mirat::WidgetSnapshot::Disk& d) const noexcept;
};
template <>
struct std::hash<mirat::WidgetSnapshot::App> {
    std::size_t operator()(const mirat::WidgetSnapshot::App& a) const noexcept;
};
