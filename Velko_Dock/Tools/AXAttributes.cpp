/*
 * Each reader asks an element for one attribute and passes the answer on only if it holds the
 * wanted type, and axFrame combines two such answers into a rectangle.
 */
#include "Velko_Dock/Tools/AXAttributes.hpp"

namespace velko {

using platform::AXElementList;
using platform::AXElementRef;
using platform::AXValue;

std::optional<AXValue> axValueAttribute(const AXElementRef& element, const std::string& attribute) {
    return axAttribute<AXValue>(element, attribute);
}

std::optional<AXElementRef> axElementAttribute(const AXElementRef& element, const std::string& attribute) {
    auto value = axAttribute<AXElementRef>(element, attribute);
    // An answer can have the element type and still be null; both cases become nothing, so callers
    // may dereference what they get.
    if (!value || !*value) return std::nullopt;
    return value;
}

std::optional<AXElementList> axElementsAttribute(const AXElementRef& element, const std::string& attribute) {
    return axAttribute<AXElementList>(element, attribute);
}

std::optional<std::string> axStringAttribute(const AXElementRef& element, const std::string& attribute) {
    return axAttribute<std::string>(element, attribute);
}

std::optional<double> axNumberAttribute(const AXElementRef& element, const std::string& attribute) {
    if (!element) return std::nullopt;
    auto result = element->copyAttributeValue(attribute);
    if (!result.ok()) return std::nullopt;
    if (auto d = std::get_if<double>(&*result.value)) return *d;
    // A true value gives 1.0 and a false one 0.0, while text or an element falls through to
    // nothing.
    if (auto b = std::get_if<bool>(&*result.value)) return *b ? 1.0 : 0.0;
    return std::nullopt;
}

std::optional<support::Rect> axFrame(const AXElementRef& element) {
    auto position = axValueAttribute(element, platform::ax::position);
    if (!position) return std::nullopt;
    // This is a second request, so an element that moves in between can yield a frame mixed from
    // both moments.
    auto size = axValueAttribute(element, platform::ax::size);
    if (!size) return std::nullopt;
    return support::Rect(position->pointValue().value_or(support::Point{}), size->sizeValue().value_or(support::Size{}));
}

}  // namespace velko
