/*
 * Asks an echo service which address this machine's requests come from and stamps the answer with
 * the time. fetch copies the current URL, sends one GET bounded in time and size, and hands the
 * body to addressInBody, which accepts it only as a JSON object whose "ip" passes isAddress. The
 * URL is the one piece of shared state and sits behind a mutex, so it can be changed while another
 * thread fetches.
 */
#include "MiratCore/Sensors/PublicAddress.hpp"

#include <arpa/inet.h>

#include <chrono>
#include <mutex>

#include "Support/Http.hpp"

namespace mirat {

namespace js = support::json;

namespace {

constexpr const char* kUrl = "https://api.ipify.org/?format=json";
// The answer is a few dozen bytes; anything far larger is not the echo service.
constexpr std::size_t kMaxBody = 64 * 1024;

struct UrlSlot {
    std::mutex mutex;
    std::string url = kUrl;
};

UrlSlot& urlSlot() {
    // Built on first use, so a caller running during static initialisation still finds a ready
    // slot.
    static UrlSlot s;
    return s;
}

}  // namespace

std::string PublicAddress::url() {
    auto& s = urlSlot();
    std::lock_guard lock(s.mutex);
    // The copy is made while the lock is held, so a caller never reads a string that setUrl is
    // replacing.
    return s.url;
}

void PublicAddress::setUrl(std::string url) {
    auto& s = urlSlot();
    std::lock_guard lock(s.mutex);
    s.url = url.empty() ? kUrl : std::move(url);
}

bool PublicAddress::isAddress(const std::string& text) {
    unsigned char buf[16];
    return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

std::optional<std::string> PublicAddress::addressInBody(std::string_view body) {
    nlohmann::json j;
    try {
        j = js::parse(body);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!j.is_object()) return std::nullopt;
    auto it = j.find("ip");
    if (it == j.end() || !it->is_string()) return std::nullopt;
    std::string ip = it->get<std::string>();
    // inet_pton stops at a zero byte; a text carrying one is not an address literal.
    if (ip.find('\0') != std::string::npos || !isAddress(ip)) return std::nullopt;
    return ip;
}

std::optional<PublicAddress> PublicAddress::fetch() {
    support::http::Request request;
    request.url = url();
    request.headers["User-Agent"] = "VelkoMirat";
    request.timeout = std::chrono::milliseconds(8000);
    request.maxBodyBytes = kMaxBody;
    const auto response = support::http::get(request);
    if (!response.transportOk || response.status != 200) return std::nullopt;
    auto ip = addressInBody(response.body);
    if (!ip) return std::nullopt;
    return PublicAddress{*ip, support::Date::now()};
}

void to_json(nlohmann::json& j, const PublicAddress& a) {
    j = nlohmann::json::object();
    j["ip"] = a.ip;
    j["date"] = a.date;
}

void from_json(const nlohmann::json& j, PublicAddress& a) {
    if (!j.is_object()) throw support::Error("expected an object");
    js::required(j, "ip", a.ip);
    a.date = j.at("date").get<support::Date>();
}

}  // namespace mirat
