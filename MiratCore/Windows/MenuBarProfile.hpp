#pragma once
// A saved arrangement of menu-bar icons: the wanted section of each icon, keyed by the icon's key.
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "MiratCore/Windows/MenuBarLayout.hpp"

namespace mirat {

struct MenuBarProfile {
    std::string id;  // UUID text, upper case
    std::string name;
    std::map<std::string, MenuBarLayout::Section> sections;

    // Each profile made without an id gets a new one.
    MenuBarProfile();
    MenuBarProfile(std::string name, std::map<std::string, MenuBarLayout::Section> sections);
    // Throws support::Error when `id` is no UUID.
    MenuBarProfile(std::string_view id, std::string name, std::map<std::string, MenuBarLayout::Section> sections);

    bool operator==(const MenuBarProfile&) const = default;
};

}  // namespace mirat

// {"id": "<UUID>", "name": "...", "sections": {"<icon key>": "shown" | "hidden" | "alwaysHidden"}};
// all three members are required.
template <>
struct nlohmann::adl_serializer<mirat::MenuBarProfile> {
    static void to_json(nlohmann::json& j, const mirat::MenuBarProfile& profile);
    static mirat::MenuBarProfile from_json(const nlohmann::json& j);
};
