#pragma once
// Splits an absolute URL into the parts the system checks (scheme and host), with libcurl's parser.
#include <optional>
#include <string>
#include <string_view>

namespace mirat {

struct UrlParts {
    std::string scheme;  // as written, not lower-cased
    std::string host;    // as written; empty when the URL has none

    // Nothing when the text is not an absolute URL.
    static std::optional<UrlParts> parse(std::string_view text);
};

}  // namespace mirat
