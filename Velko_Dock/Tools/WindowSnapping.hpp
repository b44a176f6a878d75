#pragma once
// Edge snapping: dragging a window by its title bar to a screen edge or corner places it in that zone.
// Three global mouse monitors follow other applications' drags: the press finds the window under the
// pointer (within 60 points of its top), the drag becomes a move once the window's origin changes at
// the same size, the zone under the pointer is shown as an overlay, and the release places the window
// 0.05 s later, off the main thread. It runs whatever the system's own edge-tiling setting says. A release
// that never reaches the monitors must not leave the overlay on screen: the left button found up at a
// drag event or at a check four times a second counts as the release, and a dragged window that is gone
// ends the drag. The same check reads the frame and the pointer, so a pointer at rest still gets its zone.
// The window's moves are also observed as they happen: a window found back at its start frame with the
// pointer elsewhere ends the drag at once, the window manager cancelled the move (Escape), and the
// release looks at the window once more for the same reason. A window manager may give a maximized
// window its former size as the move begins; a window that then moves at that size is moved. A zone on
// the edge the press lay at counts only once the pointer has left that edge's margin. A lookup's result
// counts only for the press that asked for it. Once the move is known, drags away from every screen edge
// have nothing to do: the monitors are told to hold them back. Escape during a followed drag ends it (the
// window manager ends its move), and the placement is not made for a window found back at its start.
// A press with the window manager's move modifier (Alt or Super) held may lie anywhere in the window.
// A drag during which the current desktop changes (a window manager that switches desktops while a window
// is held at a side edge: fluxbox, openbox, xfwm4) ends there and places nothing.
// The overlay follows its zone's screen as the screens change; a screen gone by the placement places
// nothing.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "MiratCore/Windows/ScreenGeometry.hpp"
#include "MiratCore/Windows/WindowZone.hpp"
#include "Support/Date.hpp"
#include "Support/Geometry.hpp"
#include "Velko_Dock/Tools/ToolServices.hpp"
#include "Velko_Dock/Views/SnappingOverlay.hpp"
#include "platform/Accessibility.hpp"
#include "platform/EventMonitor.hpp"
#include "platform/Screens.hpp"

namespace velko {

class WindowTools;

// The window under the point (top-left global coordinates) with its frame, when the point lies at most
// 60 points below the window's top edge (`ratio` device pixels a point, its screen's), or anywhere in it
// with `anywhere` (the window manager's move modifier held). Blocks up to 0.2 s per Accessibility call.
std::optional<std::pair<platform::AXElementRef, support::Rect>> windowUnderPointerForDrag(
    platform::Accessibility& accessibility, support::Point point, bool anywhere = false, double ratio = 1);

class WindowSnapping : public SharedInstance<WindowSnapping> {
public:
    static constexpr double hitTestTimeout = 0.2;
    static constexpr double grabDepth = 60;        // how far below its top a window may be grabbed
    static constexpr double frameReadInterval = 0.05;
    // In points: each screen's device pixel ratio makes them pixels.
    static constexpr double edgeMargin = 6;
    static constexpr double cornerMargin = 60;
    static constexpr double snapDelay = 0.05;
    static constexpr double dragCheckInterval = 0.25;
    // How long the overlay's window outlives a drag, for the next one; then it goes with its image.
    static constexpr double overlayLinger = 2;
    // How far from the press point the pointer must be, with the window back at its start frame, for the
    // move to count as cancelled: window managers hold a window at a screen or window edge for some
    // 10 to 20 pixels of pointer travel.
    static constexpr double cancelDistance = 32;
    // Frames read for the window's observed moves are at least this far apart: about one a screen frame.
    static constexpr double observedReadInterval = 1.0 / 60;
    static constexpr double observedReadSlack = 0.004;
    // How far inside the sides and the bottom of a maximized window's restored frame the pointer lies when
    // the window manager restored it under the pointer: a resize has the pointer on the edge it moves.
    static constexpr double restoreInset = 16;
    // The modifiers with which window managers move a window pressed anywhere in it (Alt; Super on GNOME).
    static constexpr std::uint64_t moveModifiers = platform::modifierFlag::option | platform::modifierFlag::command;

    WindowSnapping(ToolServices& services, WindowTools& settings);
    virtual ~WindowSnapping();
    WindowSnapping(const WindowSnapping&) = delete;
    WindowSnapping& operator=(const WindowSnapping&) = delete;

    // Installs the three mouse monitors when the snapping setting is on (after removing the old ones and the
    // overlay).
    virtual void start();

    // The monitors' handlers; each reads the pointer itself.
    void mouseDown();
    void mouseDragged();
    void mouseUp();
    // Forgets the drag and hides the overlay.
    void reset();
    // Shows the overlay over `frame` on the screen whose frame is `screen` (AppKit coordinates): the one
    // window of the overlay, shaped to it.
    void showOverlay(const support::Rect& frame, const support::Rect& screen);
    // Places the window into the zone of the screen's visible frame, at the window's current size.
    void snap(const platform::AXElementRef& window, mirat::WindowZone zone, const platform::ScreenInfo& screen);

    std::vector<platform::MonitorToken> monitors;
    // Made at the first zone shown and kept, hidden, for the rest of the drag and a short while after it.
    std::unique_ptr<SnappingOverlay> overlay;
    platform::AXElementRef window;            // pressed on at mouse-down
    std::optional<support::Rect> startFrame;  // its frame then (top-left coordinates)
    bool moving = false;
    std::optional<mirat::WindowZone> zone;
    std::optional<platform::ScreenInfo> zoneScreen;
    support::Date lastAsked{-1e300};  // the distant past
    support::Point pressPoint;        // the pointer at mouse-down
    // The edges of its screen whose margins the press lay in (one bit each): zones on them do not count
    // until the pointer has left that edge's margin.
    unsigned pressEdges = 0;
    std::optional<platform::ScreenInfo> pressScreen;
    // The first frame seen away from the start frame, when its size differed (a resize, or the size a
    // window manager gives back to a maximized window as its move begins).
    std::optional<support::Rect> firstResize;
    std::optional<support::Size> movingSize;  // the size the window moves at

protected:
    ToolServices& services_;
    WindowTools& settings_;

private:
    struct ZoneHit {
        std::optional<mirat::WindowZone> zone;
        std::optional<platform::ScreenInfo> screen;
        support::Rect screenFrame;                // of that screen, top-left coordinates
        double ratio = 1;                         // its device pixels per point
        std::vector<mirat::ScreenFrames> frames;  // of every screen, for the conversions
    };
    // The zone under the point, on the screen that contains it.
    ZoneHit zoneAt(support::Point p);
    // Hides the overlay.
    void closeOverlay();
    // Closes the overlay's window and forgets it.
    void dropOverlay();
    // While a window is known: whether the button is still held, the window still there, and the zone
    // under the pointer, wherever it rests.
    void checkDrag();
    // Learns from a frame of the dragged window read with the pointer at `p` (the button held unless told
    // otherwise): whether the drag is a move, or a move the window manager cancelled, which ends the drag.
    // False once the drag has ended.
    bool followFrame(const std::optional<support::Rect>& frame, support::Point p, bool held = true);
    // Whether a window seen at `frame` with the pointer at `p` is back at the start frame of its move with the
    // pointer elsewhere: the window manager ended the move (Escape).
    bool backAtStart(const support::Rect& frame, support::Point p, const support::Rect& start, support::Point pressed) const;
    // Whether `frame` is the start frame, maximized, restored by the window manager under the pointer as its
    // move began.
    bool restoredUnderPointer(const support::Rect& frame, support::Point p);
    // The Escape monitor's handler.
    void keyDown(const platform::InputEvent& e);
    // Takes the zone under the pointer and, with `show`, shows it (or none).
    void updateZone(support::Point p, bool show = true);
    // Whether the left button was found up (not when the buttons cannot be read).
    bool leftButtonFoundUp();
    // Whether the current desktop is no longer the one of the press: the drag then ends here.
    bool leftTheDesktop();
    // Whether the left button is held; nothing when the buttons cannot be read.
    std::optional<bool> leftButtonHeld();
    void addMonitor(platform::EventType type, void (WindowSnapping::*handler)());
    // Tells the monitors that drags at and around `p` have nothing to do, when that is so.
    void quietDrags(support::Point p);
    // The dragged window's frame: as the news of its moves told it where the backend tells it, else read.
    std::optional<support::Rect> observedFrame();
    // Starts observing the dragged window's moves and resizes.
    void observeWindow();
    // The dragged window moved or was resized: its frame is taken from the news or read (at most every
    // observedReadInterval).
    void windowChanged();

    support::TaskId dragCheck_;
    support::TaskId overlayDrop_;
    // Counts the presses: a lookup's result is for the press it was asked for, and a placement under way on
    // another thread stops at the next press.
    std::shared_ptr<std::atomic<std::uint64_t>> presses_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    bool released_ = false;  // the release of the current press was seen
    std::unique_ptr<platform::AXObservation> observation_;
    std::shared_ptr<std::atomic<bool>> movingSeen_;  // `moving`, for the observation's handler
    support::Date lastObservedRead_{-1e300};
    support::TaskId observedRead_;
    support::Point lastPointer_;  // at the press or the last drag event
    bool draggedSinceCheck_ = false;
    // Where the drags of this press are held back by the monitors: null until then; and the screens' layout
    // it was reckoned in (a monitor drops it when the layout changes).
    support::Rect quietRegion_ = support::Rect::null();
    std::vector<mirat::ScreenFrames> quietLayout_;
    // The screens' layout the overlay was placed in.
    std::vector<mirat::ScreenFrames> zoneLayout_;
    std::optional<platform::MonitorToken> escapeMonitor_;  // while a drag is followed
    std::uint64_t pressFlags_ = 0;  // the modifiers held at the left press last told
    std::uint64_t press_ = 0;  // the left press last told, as the monitors number it
    platform::SpaceId pressSpace_ = 0;  // the current desktop when the press came
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace velko
