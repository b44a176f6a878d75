#pragma once
// Accessibility: the elements of other applications (their windows, title-bar buttons, the Dock's
// items), their attributes and actions, the element under a point, and the trust check.
//
// An element is a reference-counted handle (copies share the element). Every call on it may block
// until the owning application answers or the element's messaging time-out runs out, so callers that
// must stay responsive make these calls off the main thread. Calls never throw: failures come back as
// an AXError. Positions and sizes are in top-left global coordinates (origin at the top-left corner of
// the primary screen, y downward).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Support/Geometry.hpp"
#include "platform/Common.hpp"

namespace platform {

enum class AXError {
    success,
    failure,
    illegalArgument,
    invalidElement,        // the element is gone (its window closed, its application quit)
    cannotComplete,        // the application did not answer within the messaging time-out
    attributeUnsupported,
    actionUnsupported,
    noValue,
    apiDisabled,           // this process is not trusted for Accessibility
};

class AXElement;
using AXElementRef = std::shared_ptr<AXElement>;
using AXElementList = std::vector<AXElementRef>;

// An Accessibility value box: a point (as "AXPosition" holds) or a size (as "AXSize" holds).
struct AXValue {
    std::variant<support::Point, support::Size> box;

    static AXValue point(support::Point p) { return AXValue{p}; }
    static AXValue size(support::Size s) { return AXValue{s}; }
    std::optional<support::Point> pointValue() const {
        if (auto p = std::get_if<support::Point>(&box)) return *p;
        return std::nullopt;
    }
    std::optional<support::Size> sizeValue() const {
        if (auto s = std::get_if<support::Size>(&box)) return *s;
        return std::nullopt;
    }
    bool operator==(const AXValue&) const = default;
};

// A location attribute ("AXURL"), as the application reports it.
struct AXUrl {
    std::string url;
    bool operator==(const AXUrl&) const = default;
};

// What an attribute can hold: a Boolean, a number, text, a value box, one element, a list of elements
// or a location.
using AXAttributeValue = std::variant<bool, double, std::string, AXValue, AXElementRef, AXElementList, AXUrl>;

// The outcome of a read: the value exactly when `error` is success.
template <class T>
struct AXResult {
    AXError error = AXError::failure;
    std::optional<T> value;

    bool ok() const { return error == AXError::success && value.has_value(); }
    static AXResult success(T v) { return AXResult{AXError::success, std::move(v)}; }
    static AXResult failure(AXError e) { return AXResult{e, std::nullopt}; }
};

class AXElement {
public:
    virtual ~AXElement() = default;

    virtual AXResult<AXAttributeValue> copyAttributeValue(const std::string& attribute) = 0;
    virtual AXError setAttributeValue(const std::string& attribute, const AXAttributeValue& value) = 0;
    virtual AXError performAction(const std::string& action) = 0;

    // Bounds every later call on this element and on the elements read through it; 0 restores the
    // system's default.
    virtual AXError setMessagingTimeout(double seconds) = 0;

    // The deepest element at the point (top-left global coordinates). Asked of the system-wide element
    // it searches every application; asked of an application element, only that application.
    virtual AXResult<AXElementRef> elementAtPosition(float x, float y) = 0;

    // The window server's number of a window element (0 is never a window).
    virtual AXResult<WindowNumber> windowNumber() = 0;
    virtual AXResult<Pid> pid() = 0;

    // Two handles for the same element.
    virtual bool isSameElement(const AXElement& other) const = 0;
};

// Watches one element for notifications while it lives (an AXObserver with notifications added on one
// element). Its handler runs on a thread of the backend, never after the watch has been destroyed; it
// must return quickly (hand the work to the main queue). It is given the element's frame with the
// change where the backend tells it (as `frame()` below).
class AXObservation {
public:
    virtual ~AXObservation() = default;
    // The element's frame (as its position and size read) as the backend learned it with the latest
    // notification, for a backend that tells it; nothing before the first one or when it cannot tell:
    // callers then read the element.
    virtual std::optional<support::Rect> frame() const { return std::nullopt; }
};
using AXNotificationHandler =
    std::function<void(const std::string& notification, const std::optional<support::Rect>& frame)>;

class Accessibility {
public:
    virtual ~Accessibility() = default;

    // Whether this process may use Accessibility; never prompts.
    virtual bool isProcessTrusted() = 0;
    // Asks the user to trust this process (the system shows its prompt when it is not yet trusted);
    // gives the trust as it is right after asking.
    virtual bool requestTrust() = 0;

    // Never null; an element for a pid that is not running answers every call with invalidElement.
    virtual AXElementRef applicationElement(Pid pid) = 0;
    virtual AXElementRef systemWideElement() = 0;

    // Tells `handler` of each of the notifications (ax::movedNotification, ax::resizedNotification,
    // ax::destroyedNotification, the last with no frame) on the element as they happen, until the
    // observation is destroyed. Null when the element cannot be
    // observed (it is gone, or the backend has no notifications): callers then read the element again.
    virtual std::unique_ptr<AXObservation> observe(const AXElementRef& element,
                                                   const std::vector<std::string>& notifications,
                                                   AXNotificationHandler handler) {
        (void)element, (void)notifications, (void)handler;
        return nullptr;
    }
};

// Names of attributes, actions, roles and subroles the window tools use.
namespace ax {
inline constexpr const char* position = "AXPosition";
inline constexpr const char* size = "AXSize";
inline constexpr const char* role = "AXRole";
inline constexpr const char* subrole = "AXSubrole";
inline constexpr const char* title = "AXTitle";
inline constexpr const char* windows = "AXWindows";
inline constexpr const char* window = "AXWindow";
inline constexpr const char* focusedWindow = "AXFocusedWindow";
inline constexpr const char* mainWindow = "AXMainWindow";
inline constexpr const char* focusedApplication = "AXFocusedApplication";
inline constexpr const char* minimized = "AXMinimized";
inline constexpr const char* isMain = "AXMain";
inline constexpr const char* isFocused = "AXFocused";
inline constexpr const char* frontmost = "AXFrontmost";
inline constexpr const char* hidden = "AXHidden";
inline constexpr const char* children = "AXChildren";
inline constexpr const char* parent = "AXParent";
inline constexpr const char* url = "AXURL";
inline constexpr const char* closeButton = "AXCloseButton";
inline constexpr const char* minimizeButton = "AXMinimizeButton";
inline constexpr const char* zoomButton = "AXZoomButton";

inline constexpr const char* movedNotification = "AXMoved";
inline constexpr const char* resizedNotification = "AXResized";
// The window closed or left the screen.
inline constexpr const char* destroyedNotification = "AXUIElementDestroyed";

inline constexpr const char* pressAction = "AXPress";
inline constexpr const char* raiseAction = "AXRaise";

inline constexpr const char* applicationRole = "AXApplication";
inline constexpr const char* systemWideRole = "AXSystemWide";
inline constexpr const char* windowRole = "AXWindow";
inline constexpr const char* buttonRole = "AXButton";
inline constexpr const char* groupRole = "AXGroup";
inline constexpr const char* listRole = "AXList";
inline constexpr const char* dockItemRole = "AXDockItem";

inline constexpr const char* standardWindowSubrole = "AXStandardWindow";
inline constexpr const char* dialogSubrole = "AXDialog";
inline constexpr const char* closeButtonSubrole = "AXCloseButton";
inline constexpr const char* minimizeButtonSubrole = "AXMinimizeButton";
inline constexpr const char* zoomButtonSubrole = "AXZoomButton";
inline constexpr const char* applicationDockItemSubrole = "AXApplicationDockItem";
inline constexpr const char* folderDockItemSubrole = "AXFolderDockItem";
inline constexpr const char* separatorDockItemSubrole = "AXSeparatorDockItem";
inline constexpr const char* trashDockItemSubrole = "AXTrashDockItem";
}  // namespace ax

}  // namespace platform
