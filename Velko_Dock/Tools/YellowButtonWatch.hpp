#pragma once
// The yellow-button watch: resting the pointer on a window's minimize button opens the placement panel for
// that window, just below the pointer. Two paths lead there, both with a dwell of 0.45 s: the rest path
// (the pointer has not moved for 0.45 s), and the sampling path (checks at most every 0.2 s while the
// pointer moves; minimize buttons seen for more than 0.45 s open the panel although the pointer never
// stopped).
#include <cstdint>
#include <memory>
#include <optional>

#include "Support/Clock.hpp"
#include "Support/Date.hpp"
#include "Support/Geometry.hpp"
#include "Velko_Dock/Tools/ToolServices.hpp"
#include "platform/Accessibility.hpp"
#include "platform/EventMonitor.hpp"

namespace velko {

class WindowTools;

// The window whose minimize button lies under the point (top-left global coordinates), or null. Blocks
// up to 0.1 s per Accessibility call.
platform::AXElementRef minimizeButtonWindow(platform::Accessibility& accessibility, support::Point point);

class YellowButtonWatch : public SharedInstance<YellowButtonWatch> {
public:
    static constexpr double restDelay = 0.45;
    static constexpr double sampleInterval = 0.2;  // checks lie more than this apart
    static constexpr double dwell = 0.45;          // sightings more than this apart open the panel
    static constexpr double hitTestTimeout = 0.1;

    YellowButtonWatch(ToolServices& services, WindowTools& settings);
    virtual ~YellowButtonWatch();
    YellowButtonWatch(const YellowButtonWatch&) = delete;
    YellowButtonWatch& operator=(const YellowButtonWatch&) = delete;

    // Installs the mouse-moved monitor when the yellow-button setting is on (after removing the old one).
    // A rest check already waiting is left to run.
    virtual void start();

    // The monitor's handler.
    void mouseMoved();

    std::optional<platform::MonitorToken> monitor;
    bool asking = false;                 // a sampling check is running
    support::Date lastAsked{-1e300};     // start of the last sampling check; the distant past
    std::optional<support::Date> since;  // first sighting of a minimize button in this hover
    support::TaskId rest;                // the pending rest check

private:
    void restCheck(std::uint64_t generation);
    bool placementPanelOpen() const;
    void openPanel(const platform::AXElementRef& window, support::Point pointer);

    ToolServices& services_;
    WindowTools& settings_;
    // Counts pointer moves: a rest check whose move is no longer the last one is cancelled, also while
    // its hit test runs.
    std::uint64_t restGeneration_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace velko
