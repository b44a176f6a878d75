#pragma once
// Pictures of single windows, and the screen-recording permission they need.
#include <optional>
#include <vector>

#include "Support/Geometry.hpp"
#include "platform/Common.hpp"

namespace platform {

struct ShareableWindow {
    WindowNumber windowID = 0;
    support::Rect frame;  // points, top-left global coordinates
    bool operator==(const ShareableWindow&) const = default;
};

class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;

    // Whether pictures may be taken; never prompts.
    virtual bool preflightAccess() = 0;
    // Asks the user for the permission; gives the answer as it stands right after asking.
    virtual bool requestAccess() = 0;

    // The windows that can be pictured, desktop windows left out, also those not on screen. Nothing
    // when the list cannot be read (for example without the permission). Blocks; call it off the main
    // thread.
    virtual std::optional<std::vector<ShareableWindow>> shareableWindows() = 0;

    // The window alone (whatever covers it), at width × height pixels, without the pointer and without
    // its shadow. Nothing when the capture fails. Blocks; any thread.
    virtual std::optional<Image> captureWindow(const ShareableWindow& window, int width, int height) = 0;
};

}  // namespace platform
