#pragma once
// The window switcher (⌥Tab): offers the windows of all applications, or of the frontmost one, and
// brings the chosen one forward when ⌥ is released. The switcher's own code fills this in; for now it
// holds the state the hot-key dispatcher reads and the entry points it calls.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "Support/Clock.hpp"
#include "Velko_Dock/FloatingPanel.hpp"
#include "Velko_Dock/ToolServices.hpp"
#include "Velko_Dock/WindowListing.hpp"

namespace velko {

class WindowTools;

class WindowSwitcher : public SharedInstance<WindowSwitcher> {
public:
    // The layout of the switcher panel, stored as its raw value.
    enum class Style { grid, carousel, list };
    static const std::array<Style, 3>& allStyles();
    static std::string_view rawValue(Style style);
    // Exactly "grid", "carousel" or "list"; anything else gives nothing.
    static std::optional<Style> styleFromRawValue(std::string_view raw);

    WindowSwitcher(ToolServices& services, WindowTools& settings);
    virtual ~WindowSwitcher();
    WindowSwitcher(const WindowSwitcher&) = delete;
    WindowSwitcher& operator=(const WindowSwitcher&) = delete;

    // Starts an opening: sets `loading`, `steps` = 0 and `backward`, then lists the windows.
    virtual void open(bool backward, bool currentApplicationOnly);
    // Moves the selection by delta, wrapping around.
    virtual void step(std::int64_t delta);
    // Moves the selection by delta rows of the current layout.
    virtual void stepRow(std::int64_t delta);
    // Hides the switcher without switching.
    virtual void close();

    std::vector<WindowInfo> windows;  // at most 40
    std::int64_t selection = 0;
    std::unique_ptr<FloatingPanel> panel;  // present while the switcher is shown
    support::TaskId watch;                 // the ⌥ watch while shown
    bool loading = false;
    std::int64_t steps = 0;  // presses counted while loading
    bool backward = false;

protected:
    ToolServices& services_;
    WindowTools& settings_;
};

}  // namespace velko

template <>
struct std::hash<velko::WindowSwitcher::Style> {
    std::size_t operator()(velko::WindowSwitcher::Style style) const noexcept {
        return std::hash<std::string_view>()(velko::WindowSwitcher::rawValue(style));
    }
};
