#pragma once
// How an application is to be quit: the Simulator is not quit itself, its simulators are shut down.
#include <string>

#include "Support/Json.hpp"

namespace mirat {

struct QuitPlan {
    enum Case { terminateApp, shutDownSimulators };
    Case value = terminateApp;

    constexpr QuitPlan(Case c = terminateApp) : value(c) {}
    // shutDownSimulators for Xcode's own Simulator.app path exactly; every other path terminateApp.
    static QuitPlan forBundlePath(const std::string& bundlePath);

    friend bool operator==(const QuitPlan&, const QuitPlan&) = default;
};

void to_json(nlohmann::json& j, const QuitPlan& plan);
void from_json(const nlohmann::json& j, QuitPlan& plan);

}  // namespace mirat
