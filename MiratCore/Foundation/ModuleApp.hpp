#pragma once
// The suite's module table: the modules the host application can carry, and the rules that tie each
// module to the host's preferences.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MiratCore/Foundation/SelfUpdate.hpp"

namespace mirat {

struct ModuleApp {
    std::string id;  // "bar" or "dock"; unique in the table
    SelfUpdate::Product product;
    std::string page;  // the module's web page

    const std::string& name() const { return product.name; }
    const std::string& bundleID() const { return product.bundleID; }
    // The host's preference key whose Boolean true means the host claims this module.
    std::string connectedKey() const { return "moduleConnected." + id; }

    // Whether a key of the host's preferences belongs to this module's settings.
    bool ownsKey(std::string_view key) const;

    // Whether the host's preferences show the module as in use. `preferences` is any map from text keys
    // to property-list values; `asBool(value)` gives the value when it is a Boolean, else nothing.
    template <class Map, class AsBool>
    bool isInUse(const Map& preferences, AsBool asBool) const {
        if (id == "bar") {
            auto it = preferences.find("menuBarSections");
            if (it == preferences.end()) return false;
            return asBool(it->second).value_or(false);
        }
        if (id == "dock") {
            for (const auto& [key, value] : preferences)
                if (std::string_view(key).starts_with("tools") && asBool(value) == std::optional<bool>(true)) return true;
        }
        return false;
    }

    static const ModuleApp& bar();
    static const ModuleApp& dock();
    // bar, then dock.
    static const std::vector<ModuleApp>& all();

    bool operator==(const ModuleApp&) const = default;
};

}  // namespace mirat

template <>
struct std::hash<mirat::ModuleApp> {
    std::size_t operator()(const mirat::ModuleApp& m) const noexcept;
};
