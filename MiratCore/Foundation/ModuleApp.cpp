/*
 * Builds the two module rows on first use, each with its page and version address derived from the
 * id, and decides by key name which host preferences belong to which module.
 */
#include "MiratCore/Foundation/ModuleApp.hpp"

namespace mirat {

namespace {
ModuleApp makeRow(const std::string& id, const std::string& name, const std::string& bundleID) {
    const std::string base = std::string("https://") + VELKO_UPDATE_HOST + "/apps/" + id + "/";
    return ModuleApp{id, SelfUpdate::Product{name, bundleID, base + "version.json", std::nullopt}, base};
}
}  // namespace

bool ModuleApp::ownsKey(std::string_view key) const {
    if (id == "bar") {
        if (key.starts_with("menuBar")) return true;
        // Other status items store keys with the same prefix, so a key must also contain one of
        // these two names to count.
        return key.starts_with("NSStatusItem") && (key.find("VelkoMiratHidden") != std::string_view::npos ||
                                                   key.find("VelkoMiratAlwaysHidden") != std::string_view::npos);
    }
    if (id == "dock") return key.starts_with("tools");
    return false;
}

const ModuleApp& ModuleApp::bar() {
    static const ModuleApp row = makeRow("bar", "Velko Bar", "com.ombel.VelkoBar");
    return row;
}

const ModuleApp& ModuleApp::dock() {
    static const ModuleApp row = makeRow("dock", "Velko Dock", "com.ombel.VelkoDock");
    return row;
}

const std::vector<ModuleApp>& ModuleApp::all() {
    // The list holds copies: its entries compare equal to bar() and dock() but are different
    // objects.
    static const std::vector<ModuleApp> rows{bar(), dock()};
    return rows;
}

}  // namespace mirat

std::size_t std::hash<mirat::ModuleApp>::operator()(const mirat::ModuleApp& m) const noexcept {
    // id, then the product's fields as the product hashes them, then the page.
    std::hash<std::string> h;
    std::size_t seed = h(m.id);
    // Shifting the running seed into each step makes the order of the fields matter. Every value
    // mixed in belongs to the row, so rows with equal fields hash the same.
    seed ^= std::hash<mirat::SelfUpdate::Product>()(m.product) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    seed ^= h(m.page) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
}
