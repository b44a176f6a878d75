#pragma once
// Property-list files (XML or binary) to and from PlistValue, through libplist.
#include <optional>
#include <string>
#include <string_view>

#include "platform/PropertyList.hpp"

namespace platform {

// Nothing when the bytes are no property list, are too large, or nest deeper than values ever do.
std::optional<PlistValue> decodePropertyList(std::string_view bytes);
// XML property list.
std::string encodePropertyListXml(const PlistValue& value);

}  // namespace platform
