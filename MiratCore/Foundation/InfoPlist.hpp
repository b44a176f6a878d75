#pragma once
// Reads a bundle's Info.plist (XML or binary property list) as a dictionary of values.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mirat {

class InfoPlist {
public:
    // Nothing when the file cannot be read or does not hold a dictionary.
    static std::optional<InfoPlist> read(const std::string& path);
    // The same from the file's bytes.
    static std::optional<InfoPlist> parse(std::string_view bytes);

    // The value under the key when it is a text.
    std::optional<std::string> text(const std::string& key) const;

private:
    explicit InfoPlist(std::shared_ptr<void> root) : root_(std::move(root)) {}
    std::shared_ptr<void> root_;  // the libplist dictionary node
};

}  // namespace mirat
