/*
 * Finds the newest beta build of a Mac app through App Store Connect and turns it into an update
 * outcome. client() reads the stored ids and the private key file and signs a short-lived token;
 * get() attaches that token to each request and hands it to the client's request function.
 * latestBuild() first resolves the bundle id to an app id, then parseBuilds() picks a build from
 * the answer, and outcome() compares it with the installed app. Absent data comes back as nullopt,
 * while transport, address and signing failures throw. The only changeable shared state is the API
 * host override, guarded by a mutex.
 */
#include "MiratCore/Updates/TestFlight.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "MiratCore/Foundation/MiratStore.hpp"
#include "MiratCore/Foundation/URLError.hpp"
#include "MiratCore/Updates/AppStoreSource.hpp"
#include "MiratCore/Foundation/AppUpdates.hpp"
#include "Support/Crypto.hpp"
#include "Support/Error.hpp"
#include "Support/Files.hpp"
#include "Support/Json.hpp"
#include "Support/Paths.hpp"

#ifndef VELKO_ASC_API_HOST
#define VELKO_ASC_API_HOST "api.appstoreconnect.apple.com"
#endif
#ifndef VELKO_TESTFLIGHT_HOST
#define VELKO_TESTFLIGHT_HOST "beta.itunes.apple.com"
#endif

namespace mirat::TestFlight {

using Json = nlohmann::json;

namespace {

// Guards apiOverride, which apiHost() and setApiHostForTesting() may touch from different threads.
std::mutex hostMutex;
std::string apiOverride;

// States in which parseBuilds() accepts a build. One in any other state is passed over and the
// next older one is tried.
const std::set<std::string, std::less<>>& betaStates() {
    static const std::set<std::string, std::less<>> states{"IN_BETA_TESTING", "READY_FOR_BETA_TESTING", "BETA_APPROVED"};
    return states;
}

// JSON Web Tokens need the URL alphabet without padding. The 64-byte signature, for instance, is
// 88 characters in plain base64 and 86 here, after the two "=" are dropped.
std::string base64url(std::string_view bytes) {
    std::string s = support::crypto::base64Encode(bytes);
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == '=') continue;
        out += c == '+' ? '-' : c == '/' ? '_' : c;
    }
    return out;
}

// Refuses every passphrase, so an encrypted key fails instead of prompting on a terminal.
int noPassphrase(char*, int, int, void*) { return 0; }

// One deleter for four OpenSSL types: the overload follows from the pointer's type, so each object
// meets its own free function on every exit, exceptions included.
struct Deleter {
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};

// Being noreturn, it lets callers use a checked pointer straight after the check without an else
// branch.
[[noreturn]] void fail(const char* what) {
    // OpenSSL's queued reasons could quote the key's text; they are dropped, not passed on.
    ERR_clear_error();
    throw support::Error(what);
}

// ECDSA P-256 over SHA-256, as the 64 bytes r‖s.
std::string signES256(EVP_PKEY* key, std::string_view input) {
    std::unique_ptr<EVP_MD_CTX, Deleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) fail("The token could not be signed.");
    const auto* data = reinterpret_cast<const unsigned char*>(input.data());
    std::size_t length = 0;
    // With no buffer this call only reports the largest size the signature can have. The next call
    // signs and sets length to the bytes really written, which can be fewer, so the DER decoding
    // below goes by length and not by der.size().
    if (EVP_DigestSign(ctx.get(), nullptr, &length, data, input.size()) != 1) fail("The token could not be signed.");
    std::vector<unsigned char> der(length);
    if (EVP_DigestSign(ctx.get(), der.data(), &length, data, input.size()) != 1) fail("The token could not be signed.");
    const unsigned char* p = der.data();
    std::unique_ptr<ECDSA_SIG, Deleter> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length)));
    if (!sig) fail("The token could not be signed.");
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    // r and s still belong to sig: they must not be freed and are valid only while sig lives.
    ECDSA_SIG_get0(sig.get(), &r, &s);
    unsigned char raw[64];
    // Padding keeps both halves at a fixed width. An r that needs only 31 bytes gets a zero byte
    // in front; without it s would not start at offset 32 and the signature would not verify.
    if (BN_bn2binpad(r, raw, 32) != 32 || BN_bn2binpad(s, raw + 32, 32) != 32) fail("The token could not be signed.");
    return std::string(reinterpret_cast<const char*>(raw), sizeof raw);
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Characters a URL's path and query may carry as they are, and "%" only before two hex digits.
bool isValidPathAndQuery(const std::string& p) {
    // get() appends this text to the host name, so without the leading slash a text like ".x"
    // would become part of the host.
    if (p.empty() || p[0] != '/') return false;
    for (std::size_t i = 0; i < p.size(); ++i) {
        auto c = static_cast<unsigned char>(p[i]);
        if (c == '%') {
            // Two characters must follow: "/a%41" passes, "/a%4" ends too early and is refused.
            // The digits themselves are then visited by the loop as plain characters.
            if (i + 2 >= p.size() || !isHex(p[i + 1]) || !isHex(p[i + 2])) return false;
            continue;
        }
        // Brackets are missing here because get() escapes them first. Spaces, control bytes, "#"
        // and everything outside ASCII are refused.
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     std::string_view("-._~!$&'()*+,;=:@/?").find(static_cast<char>(c)) != std::string_view::npos;
        if (!plain) return false;
    }
    return true;
}

// Null stands for both "not an object" and "no such key", so lookups can be chained without
// exceptions. The pointer leads into the given document and is valid only as long as that is.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const std::string* textAt(const Json& object, const char* key) {
    const Json* v = member(object, key);
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

using Index = std::unordered_map<std::string, const Json*>;

// The attributes of the included record a build's relationship names, if any.
const Json* related(const Json& build, const char* relationship, const char* type, const Index& index) {
    // Follows relationships, then data, then id, and looks up "type/id" in the index, for example
    // "preReleaseVersions/7". Any missing step gives null, as does a data member that is a list.
    const Json* rels = member(build, "relationships");
    const Json* rel = rels ? member(*rels, relationship) : nullptr;
    const Json* data = rel ? member(*rel, "data") : nullptr;
    const std::string* id = data ? textAt(*data, "id") : nullptr;
    if (!id) return nullptr;
    auto it = index.find(std::string(type) + "/" + *id);
    return it == index.end() ? nullptr : it->second;
}

}  // namespace

// Only the two ids are written; the private key stays in its own file, which client() finds
// through the key id.
void to_json(Json& j, const Key& k) { j = Json{{"issuerID", k.issuerID}, {"keyID", k.keyID}}; }

void from_json(const Json& j, Key& k) {
    support::json::required(j, "keyID", k.keyID);
    support::json::required(j, "issuerID", k.issuerID);
}

std::string apiHost() {
    // The host is copied while the lock is held, so a later override cannot change what the caller
    // got.
    std::lock_guard lock(hostMutex);
    return apiOverride.empty() ? std::string(VELKO_ASC_API_HOST) : apiOverride;
}

std::string betaHost() { return VELKO_TESTFLIGHT_HOST; }

// An empty host brings the built-in one back.
void setApiHostForTesting(const std::string& host) {
    std::lock_guard lock(hostMutex);
    apiOverride = host;
}

std::optional<Key> loadKey() { return MiratStore::readJSON<Key>(MiratStore::path("testflight.json")); }

// Passing no key forgets the stored one. The error code overload keeps an already missing file
// from throwing.
void saveKey(const std::optional<Key>& key) {
    std::string file = MiratStore::path("testflight.json");
    if (key) {
        MiratStore::writeJSON(*key, file);
    } else {
        std::error_code ec;
        std::filesystem::remove(file, ec);
    }
}

// Puts the id into the path as it is, so isValidKeyID() must have accepted it first.
std::string keyFilePath(std::string_view keyID) {
    return support::paths::homeFolder() + "/.appstoreconnect/private_keys/AuthKey_" + std::string(keyID) + ".p8";
}

// Capital ASCII letters and digits only. With neither "/" nor "." possible, the id cannot lead out
// of the key folder.
bool isValidKeyID(std::string_view keyID) {
    if (keyID.empty()) return false;
    for (char c : keyID)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// The token is signed once, here, and is not renewed: a client is good for the ten minutes
// makeToken() grants.
std::optional<Client> client(Request request) {
    auto key = loadKey();
    // The id names a file: nothing but letters and digits may reach the path.
    if (!key || !isValidKeyID(key->keyID)) return std::nullopt;
    auto pem = support::files::readFile(keyFilePath(key->keyID));
    if (!pem) return std::nullopt;
    std::optional<Client> made;
    try {
        made = Client{makeToken(key->keyID, key->issuerID, *pem, support::Date::now()), std::move(request)};
    } catch (const std::exception&) {
        // Does not return from here, so that a failed signing also reaches the wiping of the key
        // text below.
        made.reset();
    }
    // A plain memset just before the buffer is released could be optimized away; this call is not.
    OPENSSL_cleanse(pem->data(), pem->size());
    return made;
}

// Builds "header.claims.signature", each part in base64url. Throws when the key, the time or the
// texts are unusable.
std::string makeToken(std::string_view keyID, std::string_view issuerID, std::string_view pem, support::Date now) {
    // The memory BIO takes its length as an int, so the size is checked before the cast. The BIO
    // reads pem in place, without a copy.
    if (pem.size() > static_cast<std::size_t>(INT32_MAX)) fail("The key is not a P-256 private key.");
    std::unique_ptr<BIO, Deleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) fail("The key is not a P-256 private key.");
    std::unique_ptr<EVP_PKEY, Deleter> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
    if (!key || !EVP_PKEY_is_a(key.get(), "EC")) fail("The key is not a P-256 private key.");
    char group[64] = {};
    std::size_t groupLength = 0;
    // "EC" covers many curves, but ES256 means P-256 alone. A P-384 key passes the check above and
    // is refused here.
    if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &groupLength) != 1 ||
        std::strcmp(group, SN_X9_62_prime256v1) != 0)
        fail("The key is not a P-256 private key.");

    double seconds = std::trunc(now.secondsSince1970);
    // The limit lies below 2^53, so whole seconds are exact in a double, the cast is defined and
    // adding 600 cannot overflow. NaN needs the separate test because it compares false with any
    // limit.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 9.0e15) fail("The token's time is out of range.");
    auto iat = static_cast<std::int64_t>(seconds);
    Json header{{"alg", "ES256"}, {"kid", std::string(keyID)}, {"typ", "JWT"}};
    // Valid for ten minutes: issued at 1000, the token expires at 1600.
    Json claims{{"iss", std::string(issuerID)}, {"iat", iat}, {"exp", iat + 600}, {"aud", "appstoreconnect-v1"}};
    std::optional<std::string> headerText, claimsText;
    try {
        headerText = support::json::encode(header);
        claimsText = support::json::encode(claims);
    } catch (const std::exception&) {
        fail("The token could not be encoded.");  // texts that are not UTF-8
    }
    if (!headerText || !claimsText) fail("The token could not be encoded.");
    // The signature covers the encoded text including the dot, so exactly this text must be sent;
    // encoding the JSON again could break it.
    std::string input = base64url(*headerText) + "." + base64url(*claimsText);
    std::string signature = signES256(key.get(), input);
    return input + "." + base64url(signature);
}

std::string send(const support::http::Request& request) {
    // The bearer token goes over TLS or not at all, and not on to wherever a redirect points.
    if (request.url.rfind("https://", 0) != 0) throw URLError(URLError::Code::badURL);
    // Redirects are turned off here as well as in get(), so the rule also holds for requests built
    // elsewhere.
    support::http::Request r = request;
    r.followRedirects = false;
    support::http::Response response = support::http::get(r);
    if (!response.transportOk) {
        // The first letter is left out so that "Timeout" and "timeout", "Timed out" and "timed
        // out" all match.
        bool timedOut = response.error.find("imeout") != std::string::npos ||
                        response.error.find("imed out") != std::string::npos;
        throw URLError(timedOut ? URLError::Code::timedOut : URLError::Code::unknown, response.error);
    }
    // Any other status counts as a refused login, including 404, 500 and a redirect, which is not
    // followed.
    if (response.status != 200) throw URLError(URLError::Code::userAuthenticationRequired);
    return std::move(response.body);
}

Json get(std::string_view path, const Client& client) {
    std::string p;
    p.reserve(path.size() + 16);
    for (char c : path) {
        // "filter[app]" becomes "filter%5Bapp%5D". This must come before the check, which refuses
        // raw brackets.
        if (c == '[') p += "%5B";
        else if (c == ']') p += "%5D";
        else p += c;
    }
    // Anything outside plain URL characters would not make an address, or would change its host.
    if (!isValidPathAndQuery(p)) throw URLError(URLError::Code::badURL);
    support::http::Request r;
    r.url = "https://" + apiHost() + p;
    r.timeout = std::chrono::seconds(20);
    r.headers["Authorization"] = "Bearer " + client.token;
    r.followRedirects = false;
    std::string body = client.request(r);
    Json answer = support::json::parse(body);
    if (!answer.is_object()) throw URLError(URLError::Code::cannotParseResponse);
    return answer;
}

std::optional<std::string> appID(std::string_view bundleID, const Client& client) {
    Json answer = get("/v1/apps?filter[bundleId]=" + AppUpdates::percentEncodeQueryValue(bundleID) + "&fields[apps]=bundleId",
                      client);
    const Json* data = member(answer, "data");
    if (!data || !data->is_array()) return std::nullopt;
    for (const Json& app : *data) {
        const Json* attributes = member(app, "attributes");
        const std::string* id = attributes ? textAt(*attributes, "bundleId") : nullptr;
        // Only an exact match of the bundle id counts, whatever else the answer lists.
        if (!id || *id != bundleID) continue;
        const std::string* appId = textAt(app, "id");
        // A matching record without a text id ends the search; later records are not tried.
        if (!appId) return std::nullopt;
        return *appId;
    }
    return std::nullopt;
}

std::optional<Build> latestBuild(std::string_view bundleID, const Client& client) {
    auto app = appID(bundleID, client);
    if (!app) return std::nullopt;
    // Newest upload first, at most ten builds: parseBuilds() relies on this order. The included
    // records carry the marketing version and beta states it joins to each build.
    Json answer = get("/v1/builds?filter[app]=" + *app + "&filter[processingState]=VALID&filter[expired]=false" +
                          "&filter[preReleaseVersion.platform]=MAC_OS&sort=-uploadedDate&limit=10" +
                          "&include=preReleaseVersion,buildBetaDetail&fields[builds]=version,preReleaseVersion,buildBetaDetail" +
                          "&fields[preReleaseVersions]=version&fields[buildBetaDetails]=internalBuildState,externalBuildState",
                      client);
    return parseBuilds(answer, *app);
}

std::optional<Build> parseBuilds(const Json& answer, const std::string& appID) {
    // Holds pointers into answer, so it must not outlive it.
    Index index;
    if (const Json* included = member(answer, "included"); included && included->is_array()) {
        for (const Json& item : *included) {
            const std::string* type = textAt(item, "type");
            const std::string* id = textAt(item, "id");
            if (!type || !id) continue;
            // The type is part of the key so that records of different types with the same id stay
            // apart.
            std::string key = *type + "/" + *id;
            const Json* attributes = member(item, "attributes");
            // The last record of a type and id decides: it replaces an earlier one, or removes it
            // when it has no attributes of its own.
            if (attributes && attributes->is_object()) index[key] = attributes;
            else index.erase(key);
        }
    }
    const Json* data = member(answer, "data");
    if (!data || !data->is_array()) return std::nullopt;
    // The first build with a number, a marketing version and an accepted state wins. If the newest
    // is in another state and the second is "BETA_APPROVED", the second is returned.
    for (const Json& build : *data) {
        const Json* attributes = member(build, "attributes");
        const std::string* number = attributes ? textAt(*attributes, "version") : nullptr;
        if (!number) continue;
        const Json* pre = related(build, "preReleaseVersion", "preReleaseVersions", index);
        const std::string* marketing = pre ? textAt(*pre, "version") : nullptr;
        if (!marketing) continue;
        if (const Json* detail = related(build, "buildBetaDetail", "buildBetaDetails", index)) {
            // One accepted state is enough, so a build open only to internal testers also
            // qualifies.
            for (const char* state : {"internalBuildState", "externalBuildState"}) {
                const std::string* s = textAt(*detail, state);
                if (s && betaStates().count(*s)) return Build{appID, *marketing, *number};
            }
        }
    }
    return std::nullopt;
}

// Searches the raw receipt bytes for the marker without decoding them. An app whose receipt cannot
// be read is not a TestFlight build.
bool isTestFlightBuild(const std::string& appPath) {
    auto receipt = support::files::readFile(appPath + "/Contents/_MASReceipt/receipt");
    return receipt && receipt->find("ProductionSandbox") != std::string::npos;
}

std::string betaLink(const std::optional<std::string>& appID) {
    if (!appID) return "itms-beta://";
    return "itms-beta://" + betaHost() + "/v1/app/" + *appID;
}

AppUpdates::Outcome outcome(const AppUpdates::Candidate& candidate, const std::optional<Build>& build) {
    const Uninstall::App& app = candidate.app;
    // No build found is reported as unchecked, which keeps it apart from an app that is up to
    // date.
    if (!build) return AppUpdates::Outcome::unchecked(app.name);
    std::string installedVersion = app.version.value_or("0");
    std::string installedBuild = candidate.build.value_or("0");
    bool newer = false;
    // The marketing version decides first, and the build number only when neither version is
    // newer. With 2.1 (40) installed, 2.1 (41) is an update, while 2.0 (99) is not.
    if (AppUpdates::isNewer(build->version, installedVersion)) newer = true;
    else if (AppUpdates::isNewer(installedVersion, build->version)) newer = false;
    else newer = AppUpdates::isNewer(build->build, installedBuild);
    if (!newer) return AppUpdates::Outcome::none();
    AppUpdates::Update u;
    u.name = app.name;
    u.path = app.path;
    u.installed = installedVersion + " (" + installedBuild + ")";
    u.available = build->version + " (" + build->build + ")";
    u.source = AppUpdates::Source::testFlight;
    u.link = betaLink(build->appID);
    return AppUpdates::Outcome::update(std::move(u));
}

}  // namespace mirat::TestFlight
