/*
 * Checks the fixed table of two modules, dock and bar: the values derived from each row, the
 * preference keys each one owns, and whether stored preferences show it in use. The in-use check
 * is handed a map and a function that reads a Boolean out of a value, so the tests bring their own
 * value type and reader. A copy of the dock row under another id plays a module without key rules.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_set>
#include <variant>

#include "MiratCore/Foundation/ModuleApp.hpp"

using mirat::ModuleApp;

namespace {
// A stand-in for a property-list value: Boolean, integer or text.
using Value = std::variant<bool, long, std::string>;
using Preferences = std::map<std::string, Value>;
// Only a real Boolean counts. The integer 1 and the text "true" give nothing, so neither can mark
// a module as in use.
std::optional<bool> asBool(const Value& v) {
    if (auto b = std::get_if<bool>(&v)) return *b;
    return std::nullopt;
}
bool inUse(const ModuleApp& m, const Preferences& p) { return m.isInUse(p, asBool); }

ModuleApp unknownModule() {
    ModuleApp m = ModuleApp::dock();
    // Name and product stay those of the dock, so a differing answer about keys must come from the
    // id.
    m.id = "clock";
    return m;
}
}  // namespace

TEST(ModuleTable, RowsAndDerivedValues) {
    ASSERT_EQ(ModuleApp::all().size(), 2u);
    EXPECT_EQ(ModuleApp::all()[0], ModuleApp::bar());
    EXPECT_EQ(ModuleApp::all()[1], ModuleApp::dock());

    const ModuleApp& dock = ModuleApp::dock();
    EXPECT_EQ(dock.id, "dock");
    EXPECT_EQ(dock.name(), "Velko Dock");
    EXPECT_EQ(dock.bundleID(), "com.ombel.VelkoDock");
    EXPECT_EQ(dock.product.feed, std::string("https://") + VELKO_UPDATE_HOST + "/apps/dock/version.json");
    EXPECT_EQ(dock.page, std::string("https://") + VELKO_UPDATE_HOST + "/apps/dock/");
    EXPECT_FALSE(dock.product.formerName);
    EXPECT_EQ(dock.connectedKey(), "moduleConnected.dock");

    const ModuleApp& bar = ModuleApp::bar();
    EXPECT_EQ(bar.name(), "Velko Bar");
    EXPECT_EQ(bar.bundleID(), "com.ombel.VelkoBar");
    EXPECT_EQ(bar.product.feed, std::string("https://") + VELKO_UPDATE_HOST + "/apps/bar/version.json");
    EXPECT_EQ(bar.connectedKey(), "moduleConnected.bar");

    // Equality and hashing see every field, the product's former name included.
    ModuleApp renamed = dock;
    // An empty former name is not the same as an absent one.
    renamed.product.formerName = "";
    EXPECT_NE(renamed, dock);
    // Four insertions leave three elements, since the second dock is a duplicate and the renamed
    // copy is not.
    std::unordered_set<ModuleApp> set{bar, dock, renamed, dock};
    EXPECT_EQ(set.size(), 3u);
}

TEST(ModuleTable, KeyOwnership) {
    struct Case {
        // This is a reference, so the module must outlive the table; the unknown one is therefore
        // a named local.
        const ModuleApp& module;
        const char* key;
        bool owned;
    };
    const ModuleApp other = unknownModule();
    // Matching is by prefix and by case: "tools" itself belongs to the dock, "Tools" does not. A
    // status item key must both begin as one and contain one of the bar's own item names, so
    // "xVelkoMiratHidden" fails.
    const Case cases[] = {
        {ModuleApp::dock(), "toolsSwitcher", true},
        {ModuleApp::dock(), "tools", true},
        {ModuleApp::dock(), "Tools", false},
        {ModuleApp::dock(), "menuBarSections", false},
        {ModuleApp::bar(), "menuBarSections", true},
        {ModuleApp::bar(), "menuBar", true},
        {ModuleApp::bar(), "MenuBarSections", false},
        {ModuleApp::bar(), "NSStatusItem Preferred Position VelkoMiratAlwaysHidden", true},
        {ModuleApp::bar(), "NSStatusItem VisibleCC VelkoMiratHidden-1", true},
        {ModuleApp::bar(), "NSStatusItem Preferred Position Clock", false},
        {ModuleApp::bar(), "NSStatusItem velkomirathidden", false},
        {ModuleApp::bar(), "xVelkoMiratHidden", false},
        {ModuleApp::bar(), "toolsSwitcher", false},
        {other, "toolsSwitcher", false},
        {other, "menuBarSections", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.module.ownsKey(c.key), c.owned) << c.module.id << " / " << c.key;
}

TEST(ModuleTable, InUse) {
    const ModuleApp& dock = ModuleApp::dock();
    const ModuleApp& bar = ModuleApp::bar();
    EXPECT_FALSE(inUse(dock, {}));
    EXPECT_FALSE(inUse(dock, {{"toolsSwitcher", false}, {"toolsPreviews", std::string("true")}, {"toolsX", 1L}}));
    // One owned key set to true is enough, whatever the others say.
    EXPECT_TRUE(inUse(dock, {{"toolsSwitcher", false}, {"toolsSnapping", true}, {"menuBarSections", false}}));
    // Both values are true, but the dock owns neither key.
    EXPECT_FALSE(inUse(dock, {{"Tools", true}, {"menuBarSections", true}}));

    EXPECT_FALSE(inUse(bar, {}));
    EXPECT_TRUE(inUse(bar, {{"menuBarSections", true}}));
    EXPECT_FALSE(inUse(bar, {{"menuBarSections", false}, {"toolsSnapping", true}}));
    EXPECT_FALSE(inUse(bar, {{"menuBarSections", std::string("yes")}}));
    EXPECT_FALSE(inUse(bar, {{"menuBarSections", 1L}}));

    EXPECT_FALSE(inUse(unknownModule(), {{"toolsSnapping", true}, {"menuBarSections", true}}));
}
