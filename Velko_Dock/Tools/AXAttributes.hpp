#pragma once
// Typed readers of Accessibility attributes, and the frame of an element in one call. A reader gives
// nothing when the element is missing, the call fails (an error, a missing attribute, a time-out) or
// the value is not of the reader's type; they never fail loudly. They block until the application
// answers or the element's messaging time-out runs out.
#include <optional>
#include <string>
#include <variant>

#include "Support/Geometry.hpp"
#include "platform/Accessibility.hpp"

namespace velko {

template <class T>
std::optional<T> axAttribute(const platform::AXElementRef& element, const std::string& attribute) {
    if (!element) return std::nullopt;
    auto result = element->copyAttributeValue(attribute);
    if (!result.ok()) return std::nullopt;
    if (auto value = std::get_if<T>(&*result.value)) return *value;
    return std::nullopt;
}

// A point or size value ("AXPosition", "AXSize").
std::optional<platform::AXValue> axValueAttribute(const platform::AXElementRef& element, const std::string& attribute);
// One element ("AXWindow", "AXCloseButton", "AXFocusedWindow"); never a null one.
std::optional<platform::AXElementRef> axElementAttribute(const platform::AXElementRef& element,
                                                         const std::string& attribute);
// A list of elements ("AXWindows", "AXChildren").
std::optional<platform::AXElementList> axElementsAttribute(const platform::AXElementRef& element,
                                                           const std::string& attribute);
// Text ("AXRole", "AXSubrole", "AXTitle").
std::optional<std::string> axStringAttribute(const platform::AXElementRef& element, const std::string& attribute);
// A number; a Boolean counts as 1 or 0 ("AXMinimized", read by callers as a Boolean).
std::optional<double> axNumberAttribute(const platform::AXElementRef& element, const std::string& attribute);

// The element's frame from "AXPosition" and "AXSize" in top-left global coordinates; nothing when it
// does not report both. A value of the wrong kind gives zeros for its part.
std::optional<support::Rect> axFrame(const platform::AXElementRef& element);

}  // namespace velko
