#pragma once
// The App Store Connect client that finds the newest TestFlight beta of an installed application,
// with the user's own API key: the key's identifiers are kept in "testflight.json" in the store, the
// private key stays in the user's key file and is read only to sign a ten-minute token.
//
// The token never leaves this client except as the Authorization header of a request to the API host
// over https, and redirects are not followed, so it cannot be handed to another host. It is never
// logged, and the key text is wiped from memory once signed.
//
// The API host and the beta-link host are build settings (VELKO_ASC_API_HOST, VELKO_TESTFLIGHT_HOST).
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "MiratCore/Updates/AppUpdateRecords.hpp"
#include "Support/Date.hpp"
#include "Support/Http.hpp"

namespace mirat::TestFlight {

struct Key {
    std::string keyID;
    std::string issuerID;

    bool operator==(const Key&) const = default;
};
void to_json(nlohmann::json& j, const Key& k);
void from_json(const nlohmann::json& j, Key& k);

struct Build {
    std::string appID;
    std::string version;  // the marketing version
    std::string build;    // the build number

    bool operator==(const Build&) const = default;
};

// Sends a request and gives the body; throws on any failure. Called from several checks at once.
using Request = std::function<std::string(const support::http::Request&)>;

// The status-200-only sender: a transport failure throws URLError as the fetch does; any other status
// throws URLError::Code::userAuthenticationRequired. Only https addresses are sent, never redirected.
std::string send(const support::http::Request& request);

struct Client {
    std::string token;
    Request request = send;
};

std::string apiHost();
std::string betaHost();
// Host, optionally with ":port"; an empty text restores the build setting.
void setApiHostForTesting(const std::string& host);

// "testflight.json" in the store; missing, unreadable or undecodable gives none.
std::optional<Key> loadKey();
// Writes the key reference, or removes the file when there is none. Failures are dropped.
void saveKey(const std::optional<Key>& key);

// <home>/.appstoreconnect/private_keys/AuthKey_<keyID>.p8
std::string keyFilePath(std::string_view keyID);

// True for a key id that may become part of the key file's name: upper-case letters and digits.
bool isValidKeyID(std::string_view keyID);

// A client with a token signed now; none when the key reference, its id, the key file or the signing
// fails. Never throws.
std::optional<Client> client(Request request = send);

// An ES256 JSON Web Token for the API, valid for 600 s from `now` (whole seconds). The PEM text must
// hold a P-256 private key (PKCS#8 or SEC1, unencrypted); throws support::Error otherwise.
std::string makeToken(std::string_view keyID, std::string_view issuerID, std::string_view pem, support::Date now);

// One authorized GET of an API path, 20 s; the path's "[" and "]" are sent as "%5B" and "%5D". A path
// that does not make a valid address throws URLError::Code::badURL; an answer that is not a JSON object
// throws (URLError::Code::cannotParseResponse when it is JSON of another kind).
nlohmann::json get(std::string_view path, const Client& client);

// The App Store Connect app id of the application with exactly this bundle identifier, if listed.
std::optional<std::string> appID(std::string_view bundleID, const Client& client);
// The newest beta build in a current beta state; none when the app is not listed or no build qualifies.
std::optional<Build> latestBuild(std::string_view bundleID, const Client& client);
std::optional<Build> parseBuilds(const nlohmann::json& answer, const std::string& appID);

// Whether the bundle's store receipt is a sandbox (TestFlight) receipt.
bool isTestFlightBuild(const std::string& appPath);

// "itms-beta://" alone, or with the beta host and "/v1/app/<appID>".
std::string betaLink(const std::optional<std::string>& appID);

// The outcome for a testFlight candidate given the newest beta build (none: unchecked).
AppUpdates::Outcome outcome(const AppUpdates::Candidate& candidate, const std::optional<Build>& build);

}  // namespace mirat::TestFlight
