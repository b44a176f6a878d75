/*
 * Decides whether a feed offers a release worth installing, and finds the installed copy and the
 * work folder for a product. check passes the fetched bytes to parseRelease, which accepts or
 * refuses the feed as a whole, and only then compares build and version with the running copy's.
 * The allowed download host is shared state: a test may replace it while other threads read it, so
 * both sides take the same mutex.
 */
#include "MiratCore/Foundation/SelfUpdate.hpp"

#include <cstdint>
#include <limits>
#include <mutex>

#include "MiratCore/Foundation/InfoPlist.hpp"
#include "MiratCore/Foundation/UrlParts.hpp"
#include "Support/Json.hpp"
#include "Support/Paths.hpp"

namespace mirat::SelfUpdate {

namespace {
std::mutex hostMutex;
std::string hostOverride;

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
}  // namespace

std::string updateHost() {
    std::lock_guard lock(hostMutex);
    // Returned by value, so the caller's text stays valid after the lock is released, even if the
    // override changes.
    return hostOverride.empty() ? std::string(VELKO_UPDATE_HOST) : hostOverride;
}

void setUpdateHostForTesting(const std::string& host) {
    std::lock_guard lock(hostMutex);
    hostOverride = host;
}

std::vector<std::string> Product::bundleNames() const {
    std::vector<std::string> names{name + ".app"};
    if (formerName) names.push_back(*formerName + ".app");
    return names;
}

const Product& Product::host() {
    // The feed address is fixed from the build setting; a test's host override changes only which
    // download URLs parseRelease accepts.
    static const Product product{"Velko Quenda", std::string(hostBundleID),
                                 "https://" VELKO_UPDATE_HOST "/apps/mirat/version.json", "Velko Mirat"};
    return product;
}

void to_json(nlohmann::json& j, const Release& r) {
    j = nlohmann::json{{"version", r.version}, {"build", r.build}, {"url", r.url}, {"sha256", r.sha256}};
}

// Reads the four fields as they stand, without the host and checksum checks that parseRelease
// makes on a feed.
void from_json(const nlohmann::json& j, Release& r) {
    using support::json::required;
    required(j, "version", r.version);
    required(j, "build", r.build);
    required(j, "url", r.url);
    required(j, "sha256", r.sha256);
}

std::optional<Release> parseRelease(std::string_view bytes) {
    nlohmann::json feed;
    try {
        feed = nlohmann::json::parse(bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!feed.is_object()) return std::nullopt;
    // A key that is missing and one that holds something other than text give the same empty
    // result, so a numeric "version" refuses the feed.
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = feed.find(key);
        if (it == feed.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto version = text("version");
    if (!version) return std::nullopt;
    auto url = text("url");
    if (!url) return std::nullopt;
    auto sha = text("sha256");
    if (!sha) return std::nullopt;

    // Only the maker's host over https: no download is ever started from anywhere else.
    auto parts = UrlParts::parse(*url);
    if (!parts || parts->scheme != "https" || parts->host.empty() || parts->host != updateHost()) return std::nullopt;

    if (sha->size() != 64) return std::nullopt;
    for (char& c : *sha) {
        if (!isHexDigit(c)) return std::nullopt;
        // Lowercased because prepare compares this text directly with fileSHA256's lowercase
        // output; "AB" becomes "ab".
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }

    // An unusable build does not refuse the feed: 4.5, true or null leave "0", while 42 gives "42"
    // and a text is taken unchanged.
    std::string build = "0";
    if (auto it = feed.find("build"); it != feed.end()) {
        if (it->is_string()) {
            build = it->get<std::string>();
        } else if (it->is_number_unsigned()) {
            // The platform's integer is signed 64-bit: a larger number is not an integer to it.
            auto v = it->get<std::uint64_t>();
            if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) build = std::to_string(v);
        } else if (it->is_number_integer()) {
            // The parser stores non-negative integers as unsigned, so parsed numbers that arrive
            // here are negative.
            build = std::to_string(it->get<std::int64_t>());
        }
    }
    return Release{std::move(*version), std::move(build), std::move(*url), std::move(*sha)};
}

std::optional<Release> check(const Product& product, const std::string& version, const std::string& build,
                             const AppUpdates::Fetch& fetch) {
    std::string bytes = fetch(product.feed);
    auto release = parseRelease(bytes);
    if (!release) throw URLError(URLError::Code::cannotParseResponse);
    // Either one being newer is enough: a higher version is offered even when its build is not
    // newer.
    if (AppUpdates::isNewer(release->build, build) || AppUpdates::isNewer(release->version, version)) return release;
    return std::nullopt;
}

std::optional<InstalledCopy> bundleInfo(const Product& product, const std::vector<std::string>& folders) {
    // Names are the outer loop, so a copy under the current name in the last folder wins over one
    // under the former name in the first.
    for (const auto& bundleName : product.bundleNames()) {
        for (const auto& folder : folders) {
            std::string path = folder + "/" + bundleName;
            auto info = InfoPlist::read(path + "/Contents/Info.plist");
            // A missing identifier also compares unequal, so a bundle without one is passed over
            // like a foreign one and the search goes on.
            if (!info || info->text("CFBundleIdentifier") != product.bundleID) continue;
            return InstalledCopy{path, info->text("CFBundleShortVersionString").value_or("0"),
                                 info->text("CFBundleVersion").value_or("0")};
        }
    }
    return std::nullopt;
}

std::string workFolder(const Product& product) {
    std::string base = support::paths::cachesFolder("VelkoMirat") + "/";
    // The comparison covers every field of Product, not just the identifier: a descriptor with the
    // host's bundleID but another feed gets its own "update-" folder.
    return base + (product == Product::host() ? std::string("update") : "update-" + product.bundleID);
}

}  // namespace mirat::SelfUpdate

namespace {
// Mixes one value into the running seed; the result depends on the order of the calls, so equal
// values in different fields do not cancel out.
void combine(std::size_t& seed, std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }
}  // namespace

std::size_t std::hash<mirat::SelfUpdate::Product>::operator()(const mirat::SelfUpdate::Product& p) const noexcept {
    std::hash<std::string> h;
    std::size_t seed = 0;
    combine(seed, h(p.name));
    combine(seed, h(p.bundleID));
    combine(seed, h(p.feed));
    // Whether a former name exists is mixed in on its own, keeping an absent name distinct from an
    // empty one, as operator== does.
    combine(seed, p.formerName ? 1 : 0);
    if (p.formerName) combine(seed, h(*p.formerName));
    return seed;
}

std::size_t std::hash<mirat::SelfUpdate::Release>::operator()(const mirat::SelfUpdate::Release& r) const noexcept {
    std::hash<std::string> h;
    std::size_t seed = 0;
    // Covers the same four fields as operator==, so equal releases hash alike; a field added to
    // Release belongs here too.
    for (const auto* s : {&r.version, &r.build, &r.url, &r.sha256}) combine(seed, h(*s));
    return seed;
}
