#pragma once
// The machine's public address as an HTTPS echo service sees it.
#include <optional>
#include <string>
#include <string_view>

#include "Support/Date.hpp"
#include "Support/Json.hpp"

namespace mirat {

struct PublicAddress {
    std::string ip;
    support::Date date;

    bool operator==(const PublicAddress&) const = default;

    // The echo service's address; tests point it at a local server. Empty restores the built-in one.
    static std::string url();
    static void setUrl(std::string url);

    // Blocks for at most the request's 8 s; nothing on any failure (transport, status, body, address).
    static std::optional<PublicAddress> fetch();
    // The address in an echo-service answer: the "ip" text of a JSON object, when it is an address literal.
    static std::optional<std::string> addressInBody(std::string_view body);
    static bool isAddress(const std::string& text);
};

void to_json(nlohmann::json& j, const PublicAddress& a);
void from_json(const nlohmann::json& j, PublicAddress& a);

}  // namespace mirat
