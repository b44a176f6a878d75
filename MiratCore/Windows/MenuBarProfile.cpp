/*
 * Creates menu-bar profiles and converts them to and from JSON. Decoding ends in the constructor
 * that takes an id, so stored ids pass the same check as ids given by callers, while the other two
 * constructors draw a new id.
 */
#include "MiratCore/Windows/MenuBarProfile.hpp"

#include "MiratCore/Windows/RecordId.hpp"
#include "Support/Error.hpp"
#include "Support/Json.hpp"

namespace mirat {

namespace {

std::string checkedId(std::string_view text) {
    // The canonical text is kept instead of the text passed in, so equality of profiles does not
    // depend on how the id was spelled.
    auto id = canonicalUuid(text);
    if (!id) throw support::Error("Attempted to decode UUID from invalid UUID string.");
    return *id;
}

}  // namespace

MenuBarProfile::MenuBarProfile() : id(newRecordId()) {}

MenuBarProfile::MenuBarProfile(std::string name, std::map<std::string, MenuBarLayout::Section> sections)
    : id(newRecordId()), name(std::move(name)), sections(std::move(sections)) {}

MenuBarProfile::MenuBarProfile(std::string_view id, std::string name,
                               std::map<std::string, MenuBarLayout::Section> sections)
    : id(checkedId(id)), name(std::move(name)), sections(std::move(sections)) {}

}  // namespace mirat

void nlohmann::adl_serializer<mirat::MenuBarProfile>::to_json(nlohmann::json& j, const mirat::MenuBarProfile& p) {
    j = nlohmann::json::object();
    j["id"] = p.id;
    j["name"] = p.name;
    j["sections"] = support::json::encodeMap(p.sections);
}

mirat::MenuBarProfile nlohmann::adl_serializer<mirat::MenuBarProfile>::from_json(const nlohmann::json& j) {
    std::string id, name;
    support::json::required(j, "id", id);
    support::json::required(j, "name", name);
    // at throws when the member is absent, so a profile without sections is refused rather than
    // read as an empty arrangement.
    auto sections = support::json::decodeMap<std::string, mirat::MenuBarLayout::Section>(j.at("sections"));
    return mirat::MenuBarProfile(id, std::move(name), std::move(sections));
}
