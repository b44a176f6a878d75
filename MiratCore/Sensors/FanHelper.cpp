/*
 * Builds the two code requirement texts from one pattern of identifier, anchor and team; each is
 * made on first use and kept, so the returned references stay valid until the program ends.
 */
#include "MiratCore/Sensors/FanHelper.hpp"

namespace mirat::FanHelperIDs {

namespace {

std::string requirement(std::string_view identifier) {
    std::string text = "identifier \"";
    text.append(identifier).append("\" and anchor apple generic and certificate leaf[subject.OU] = \"");
    text.append(teamID).append("\"");
    return text;
}

}  // namespace

const std::string& clientRequirement() {
    static const std::string text = requirement("com.ombel.VelkoMirat");
    return text;
}

const std::string& helperRequirement() {
    static const std::string text = requirement("com.ombel.VelkoMirat.FanHelper");
    return text;
}

}  // namespace mirat::FanHelperIDs
