/*
 * Chooses how an application is quit by comparing its bundle path, and carries the choice through
 * JSON as one string. Reading accepts just the two names that writing produces and throws on other
 * text, so a new case needs both functions changed.
 */
#include "MiratCore/Advice/QuitPlan.hpp"

#include "MiratCore/Processes/Classifier.hpp"

namespace mirat {

QuitPlan QuitPlan::forBundlePath(const std::string& bundlePath) {
    return bundlePath == Classifier::simulatorAppPath() ? shutDownSimulators : terminateApp;
}

void to_json(nlohmann::json& j, const QuitPlan& plan) {
    j = plan.value == QuitPlan::shutDownSimulators ? "shutDownSimulators" : "terminateApp";
}

void from_json(const nlohmann::json& j, QuitPlan& plan) {
    auto text = support::json::strictGet<std::string>(j);
    if (text == "terminateApp") {
        plan = QuitPlan::terminateApp;
    } else if (text == "shutDownSimulators") {
        plan = QuitPlan::shutDownSimulators;
    } else {
        throw support::Error("unknown quit plan " + text);
    }
}

}  // namespace mirat
