/*
 * Turns the bytes of a property list into a shared dictionary node and looks up texts in it.
 * read() only loads the file and leaves the rest to parse(), which takes ownership of the tree
 * that text() later queries.
 */
#include "MiratCore/Foundation/InfoPlist.hpp"

#include <plist/plist.h>

#include <cstdint>
#include <limits>

#include "Support/Files.hpp"

namespace mirat {

std::optional<InfoPlist> InfoPlist::read(const std::string& path) {
    auto bytes = support::files::readFile(path);
    if (!bytes) return std::nullopt;
    return parse(*bytes);
}

std::optional<InfoPlist> InfoPlist::parse(std::string_view bytes) {
    // The library takes a 32-bit length, so a larger size would be cut by the cast below and only
    // part of the bytes parsed.
    if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    if (!root) return std::nullopt;
    // Owned before the type check, so a root that is not a dictionary is freed on that early
    // return too.
    std::shared_ptr<void> owned(root, [](void* p) { plist_free(static_cast<plist_t>(p)); });
    if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
    return InfoPlist(std::move(owned));
}

std::optional<std::string> InfoPlist::text(const std::string& key) const {
    plist_t node = plist_dict_get_item(static_cast<plist_t>(root_.get()), key.c_str());
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    // By pointer and length: the copying reader aborts on a text with a NUL inside, and the file comes
    // from a downloaded image.
    std::uint64_t length = 0;
    const char* value = plist_get_string_ptr(node, &length);
    if (!value) return std::nullopt;
    return std::string(value, length);
}

}  // namespace mirat
