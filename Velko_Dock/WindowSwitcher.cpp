/*
 * Converts panel styles to and from their stored strings and updates the switcher's opening and
 * selection state.
 */
#include "Velko_Dock/WindowSwitcher.hpp"

#include "MiratCore/Windows/WindowSwitcherOrder.hpp"

namespace velko {

const std::array<WindowSwitcher::Style, 3>& WindowSwitcher::allStyles() {
    static const std::array<Style, 3> all{Style::grid, Style::carousel, Style::list};
    return all;
}

std::string_view WindowSwitcher::rawValue(Style style) {
    switch (style) {
        case Style::grid: return "grid";
        case Style::carousel: return "carousel";
        case Style::list: return "list";
    }
    // Reached only by a value outside the enumeration.
    return "grid";
}

std::optional<WindowSwitcher::Style> WindowSwitcher::styleFromRawValue(std::string_view raw) {
    // Searches through rawValue(), so a style missing from allStyles() could not be read back; the
    // match is case-sensitive.
    for (Style style : allStyles())
        if (rawValue(style) == raw) return style;
    return std::nullopt;
}

WindowSwitcher::WindowSwitcher(ToolServices& services, WindowTools& settings)
    : services_(services), settings_(settings) {}

WindowSwitcher::~WindowSwitcher() = default;

void WindowSwitcher::open(bool openBackward, bool) {
    // The list and the selection are left as they were.
    loading = true;
    steps = 0;
    backward = openBackward;
}

void WindowSwitcher::step(std::int64_t delta) {
    selection = mirat::WindowSwitcherOrder::step(selection, delta, static_cast<std::int64_t>(windows.size()));
}

void WindowSwitcher::stepRow(std::int64_t) {}

void WindowSwitcher::close() {}

}  // namespace velko
