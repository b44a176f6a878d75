#pragma once
// Identifiers of the menu-bar records: UUIDs in their standard 36-character text form.
#include <optional>
#include <string>
#include <string_view>

namespace mirat {

// The UUID's standard upper-case text, or nothing when `text` is no UUID (8-4-4-4-12 hexadecimal
// digits in either case). Two spellings of one UUID give the same text, so ids compare as UUIDs.
std::optional<std::string> canonicalUuid(std::string_view text);

// A new random identifier.
std::string newRecordId();

}  // namespace mirat
