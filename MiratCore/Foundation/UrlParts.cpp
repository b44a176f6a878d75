#include "MiratCore/Foundation/UrlParts.hpp"

#include <curl/curl.h>

#include <memory>

namespace mirat {

namespace {
struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CharFree {
    void operator()(char* p) const { curl_free(p); }
};
}  // namespace

std::optional<UrlParts> UrlParts::parse(std::string_view text) {
    // A NUL inside would cut the text short for the C parser.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    std::string owned(text);
    std::unique_ptr<CURLU, UrlFree> url(curl_url());
    if (!url) return std::nullopt;
    if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;

    UrlParts parts;
    // libcurl lower-cases the scheme; the system compares it as written, so take it from the text.
    std::size_t colon = owned.find(':');
    if (colon == std::string::npos) return std::nullopt;
    parts.scheme = owned.substr(0, colon);

    char* host = nullptr;
    if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
        std::unique_ptr<char, CharFree> hold(host);
        parts.host = host;
    }
    return parts;
}

}  // namespace mirat
