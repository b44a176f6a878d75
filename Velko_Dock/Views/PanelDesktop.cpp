/*
 * Keeps one set of hooks for the process and forwards each question to the matching one, falling
 * back to a default where it is empty.
 */
#include "Velko_Dock/Views/PanelDesktop.hpp"

namespace velko::panelDesktop {

namespace {
Hooks& installed() {
    static Hooks hooks;
    return hooks;
}
}  // namespace

// Replaces the whole set: a hook left empty in the new one returns to its default.
void install(Hooks hooks) { installed() = std::move(hooks); }

bool translucent() { return !installed().translucent || installed().translucent(); }

void beforeFirstShow(std::uint64_t window) {
    if (installed().beforeFirstShow) installed().beforeFirstShow(window);
}

void beforeFirstShowInactive(std::uint64_t window) {
    if (installed().beforeFirstShowInactive) installed().beforeFirstShowInactive(window);
}

std::optional<support::Point> originOnScreen(std::uint64_t window) {
    if (!installed().originOnScreen) return std::nullopt;
    return installed().originOnScreen(window);
}

}  // namespace velko::panelDesktop
