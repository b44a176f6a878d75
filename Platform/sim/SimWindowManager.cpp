// Edge tiling on the simulated desktop, kept as the system it stands for keeps it: in the preference
// domain "com.apple.WindowManager" under "EnableTilingByEdgeDrag", every failure to read it counting
// as on.
#include <memory>

#include "platform/Preferences.hpp"
#include "sim/SimServices.hpp"

namespace platform {

namespace {

class SimWindowManagerSettings final : public WindowManagerSettings {
public:
    explicit SimWindowManagerSettings(Preferences& preferences) : preferences_(preferences) {}

    EdgeTiling edgeTilingEnabled() override { return {enabled(), TilingDesktop::unknown}; }

private:
    bool enabled() {
        PreferenceDomain* domain = preferences_.domain("com.apple.WindowManager");
        if (!domain) return true;
        auto value = domain->value("EnableTilingByEdgeDrag");
        if (!value) return true;
        return value->boolValue().value_or(true);
    }

    Preferences& preferences_;
};

}  // namespace

std::unique_ptr<WindowManagerSettings> makeSimWindowManagerSettings(Preferences& preferences) {
    return std::make_unique<SimWindowManagerSettings>(preferences);
}

}  // namespace platform
