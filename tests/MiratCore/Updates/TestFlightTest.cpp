/*
 * Exercises key storage, token signing, requests, answer parsing and the update decision without
 * contacting the real service. Token tests create fresh keys and check the signatures through
 * OpenSSL, independently of the signing code. Request tests hand the client a recording sender,
 * and the last group uses the built-in sender against a local HTTPS server. A build lookup takes
 * two requests, first the app id and then its builds, so queued answers have to be in that order.
 * The API host is a setting for the whole process, which ApiHost holds for one test at a time.
 */
#include "MiratCore/Foundation/LocalHttpsServer.hpp"  // first: it sets up the TLS build of the HTTP server

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "MiratCore/Foundation/URLError.hpp"
#include "MiratCore/Updates/TestFlight.hpp"
#include "Support/Crypto.hpp"
#include "Support/Files.hpp"
#include "TestSupport.hpp"

namespace TestFlight = mirat::TestFlight;
namespace AppUpdates = mirat::AppUpdates;
using mirat::URLError;
using nlohmann::json;

namespace {

// Owns one freshly made private key, so no key material has to be stored with the tests. Copying
// is deleted because two owners would free the same key twice.
struct KeyPair {
    EVP_PKEY* key = nullptr;
    // The trailing argument of this call depends on the key type: a curve name for EC, a size for
    // RSA.
    explicit KeyPair(const char* curve = "P-256") { key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve); }
    KeyPair(const KeyPair&) = delete;
    ~KeyPair() { EVP_PKEY_free(key); }

    // PKCS#8 ("PRIVATE KEY", as .p8 files are) or SEC1 ("EC PRIVATE KEY"); optionally encrypted.
    std::string pem(bool sec1 = false, const char* passphrase = nullptr) const {
        BIO* bio = BIO_new(BIO_s_mem());
        int ok = 0;
        // The traditional form is written without encryption, so a passphrase has no effect when
        // sec1 is set.
        if (sec1) {
            ok = PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        } else if (passphrase) {
            // With neither a key string nor a callback given, OpenSSL takes the last argument as a
            // null-terminated passphrase, so nothing prompts for one.
            ok = PEM_write_bio_PrivateKey(bio, key, EVP_aes_256_cbc(), nullptr, 0, nullptr, const_cast<char*>(passphrase));
        } else {
            ok = PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        }
        EXPECT_EQ(ok, 1);
        char* data = nullptr;
        // data points into the BIO's own buffer, so the text has to be copied before the BIO is
        // freed.
        long n = BIO_get_mem_data(bio, &data);
        std::string out(data, static_cast<std::size_t>(n));
        BIO_free(bio);
        return out;
    }
};

// Gives a well-formed private key of the wrong type, so a refusal must come from checking the key
// type and not from a parse error.
std::string rsaPem() {
    // The cast matters: this is a variadic call that reads a size_t, and a plain int would have
    // the wrong width.
    EVP_PKEY* rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, rsa, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    EVP_PKEY_free(rsa);
    return out;
}

// Undoes the two changes that base64url makes: the - and _ characters, and the dropped padding. A
// 64-byte signature arrives as 86 characters and needs two "=" to reach 88. Text that does not
// decode records a failure and gives an empty string.
std::string fromBase64url(std::string s) {
    for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (s.size() % 4) s += '=';
    auto d = support::crypto::base64Decode(s);
    EXPECT_TRUE(d) << s;
    return d.value_or("");
}

// Splits at each dot and keeps empty parts, so there is one part more than there are dots: "a.b.c"
// gives three, and an empty token gives one empty part.
std::vector<std::string> segments(const std::string& token) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t dot; (dot = token.find('.', start)) != std::string::npos; start = dot + 1)
        out.push_back(token.substr(start, dot - start));
    out.push_back(token.substr(start));
    return out;
}

// Checks the raw r‖s signature of a token against the public half of `key`.
bool verifies(const std::string& token, EVP_PKEY* key) {
    auto parts = segments(token);
    if (parts.size() != 3) return false;
    std::string raw = fromBase64url(parts[2]);
    // Two 32-byte numbers, one after the other. A signer that dropped a leading zero byte would
    // give 63 bytes and be rejected here.
    if (raw.size() != 64) return false;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // The signature object takes over both numbers, so freeing it frees them as well. OpenSSL
    // verifies the DER form, which is why the raw halves are put back together first.
    ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
    unsigned char* der = nullptr;
    // Because der is null, the call allocates the buffer itself, and it must be released with
    // OPENSSL_free.
    int derLength = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    // The signature covers the two parts as sent, still encoded and joined by the dot, not the
    // JSON inside them.
    std::string input = parts[0] + "." + parts[1];
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, der, static_cast<size_t>(derLength), reinterpret_cast<const unsigned char*>(input.data()),
                               input.size()) == 1;
    EVP_MD_CTX_free(ctx);
    OPENSSL_free(der);
    return ok;
}

// Records every request and answers from a queue of bodies.
struct FakeApi {
    std::mutex mutex;
    std::vector<support::http::Request> sent;
    std::vector<std::string> answers;

    // The sender keeps a pointer to this object, so the FakeApi has to outlive the client made
    // from it.
    TestFlight::Client client() {
        return TestFlight::Client{"TOKEN", [this](const support::http::Request& r) {
                                      std::lock_guard lock(mutex);
                                      // Recorded before the queue is looked at, so a request with
                                      // no answer waiting is counted too.
                                      sent.push_back(r);
                                      // An unplanned extra request turns into an error instead of
                                      // being answered with something made up.
                                      if (answers.empty()) throw URLError(URLError::Code::userAuthenticationRequired);
                                      std::string body = answers.front();
                                      answers.erase(answers.begin());
                                      return body;
                                  }};
    }
};

// Holds the host override for one scope. The destructor runs even when an ASSERT leaves the test
// early, so the override does not reach the next test.
struct ApiHost {
    explicit ApiHost(const std::string& host) { TestFlight::setApiHostForTesting(host); }
    ~ApiHost() { TestFlight::setApiHostForTesting(""); }
};

// Adds nothing to TempHome but a suite name of its own; the key reference lives under store and
// the key files under home.
class TestFlightHome : public testsupport::TempHome {};

}  // namespace

TEST_F(TestFlightHome, KeyReferenceLoadsInAnyKeyOrderAndSavingNoneRemovesTheFile) {
    const std::string file = store + "/testflight.json";
    testsupport::writeText(file, R"({"keyID":"ABC123","issuerID":"69a6de7f-1111"})");
    EXPECT_EQ(TestFlight::loadKey(), (TestFlight::Key{"ABC123", "69a6de7f-1111"}));

    TestFlight::saveKey(TestFlight::Key{"XYZ9", "issuer/1"});
    // The fields were read in the other order above but are written sorted, with the slash
    // escaped. The comparison is on the text because this exact form is what the file must hold.
    EXPECT_EQ(testsupport::readText(file), R"({"issuerID":"issuer\/1","keyID":"XYZ9"})");
    EXPECT_EQ(TestFlight::loadKey(), (TestFlight::Key{"XYZ9", "issuer/1"}));

    // Both fields are needed. With the issuer missing there is no key, and so no client either.
    testsupport::writeText(file, R"({"keyID":"ABC123"})");
    EXPECT_FALSE(TestFlight::loadKey());
    EXPECT_FALSE(TestFlight::client());

    TestFlight::saveKey(std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(file));
    TestFlight::saveKey(std::nullopt);  // nothing to remove: no error
    EXPECT_EQ(TestFlight::keyFilePath("ABC123"), home + "/.appstoreconnect/private_keys/AuthKey_ABC123.p8");
}

TEST_F(TestFlightHome, ClientSignsWithTheUsersKeyFile) {
    KeyPair pair;
    TestFlight::saveKey(TestFlight::Key{"ABC123", "issuer"});
    // A saved reference is only half of what is needed: the private key is read from its own file,
    // and its absence gives no client and no exception.
    EXPECT_FALSE(TestFlight::client()) << "no key file yet";

    testsupport::writeText(TestFlight::keyFilePath("ABC123"), pair.pem());
    auto c = TestFlight::client();
    ASSERT_TRUE(c);
    // Verifying with the generated pair proves that the file's contents were used for signing.
    EXPECT_TRUE(verifies(c->token, pair.key));
    json claims = json::parse(fromBase64url(segments(c->token)[1]));
    // The token lives for ten minutes; only the difference is checked because the client takes the
    // current time.
    EXPECT_EQ(claims["exp"].get<std::int64_t>() - claims["iat"].get<std::int64_t>(), 600);

    // makeToken throws on such a key, while client has to turn that into an empty result.
    testsupport::writeText(TestFlight::keyFilePath("ABC123"), rsaPem());
    EXPECT_FALSE(TestFlight::client());
    testsupport::writeText(TestFlight::keyFilePath("ABC123"), pair.pem(false, "secret"));
    EXPECT_FALSE(TestFlight::client()) << "an encrypted key is refused, never prompted for";
}

TEST_F(TestFlightHome, KeyIdThatIsNotLettersAndDigitsGivesNoClient) {
    KeyPair pair;
    // A key that the id would reach by walking out of the key folder.
    testsupport::writeText(home + "/.appstoreconnect/private_keys/AuthKey_../../x.p8", pair.pem());
    // In the path above, "AuthKey_.." is an ordinary folder name and the ".." after it steps back
    // out, so that key lies in private_keys itself. Usable keys are thus in reach of "../../x",
    // and the refusal must come from the id and not from a missing file.
    testsupport::writeText(home + "/x.p8", pair.pem());
    // Besides path characters, a space and an empty id, lower case is refused as well; only
    // capital letters and digits make a valid id.
    for (const char* id : {"../../x", "abc123", "ABC 123", "", "ABC/1"}) {
        TestFlight::saveKey(TestFlight::Key{id, "issuer"});
        EXPECT_FALSE(TestFlight::client()) << id;
    }
    EXPECT_TRUE(TestFlight::isValidKeyID("2X9R4HXF34"));
}

TEST(TestFlightToken, ShapeClaimsAndSignature) {
    KeyPair pair;
    for (bool sec1 : {false, true}) {
        const std::int64_t T = 1765860653;
        // The fraction is cut off, not rounded: T + 0.9 still gives T as iat and T + 600, that is
        // 1765861253, as exp.
        std::string token = TestFlight::makeToken("ABC123", "57246542-96fe-1a63", pair.pem(sec1), support::Date{T + 0.9});
        auto parts = segments(token);
        ASSERT_EQ(parts.size(), 3u);
        // Tokens use base64url without padding, so no "=" may appear in any part.
        EXPECT_EQ(token.find('='), std::string::npos);
        // Compared as text, which also fixes the sorted key order and the absence of spaces.
        EXPECT_EQ(fromBase64url(parts[0]), R"({"alg":"ES256","kid":"ABC123","typ":"JWT"})");
        EXPECT_EQ(fromBase64url(parts[1]), R"({"aud":"appstoreconnect-v1","exp":)" + std::to_string(T + 600) +
                                                R"(,"iat":)" + std::to_string(T) + R"(,"iss":"57246542-96fe-1a63"})");
        EXPECT_TRUE(verifies(token, pair.key)) << (sec1 ? "SEC1" : "PKCS#8");
    }
    // Many tokens, so some r or s have leading zero bytes: every signature is exactly 64 bytes.
    for (int i = 0; i < 40; ++i) {
        // Each token has another issue time, so the signed text differs every round as well as the
        // signature.
        std::string token = TestFlight::makeToken("K", "I", pair.pem(), support::Date{1.0 * i});
        ASSERT_TRUE(verifies(token, pair.key)) << i;
    }
}

TEST(TestFlightToken, RefusesWhatIsNotAP256PrivateKey) {
    // Also an elliptic curve key, but its signature halves are 48 bytes long, which does not fit
    // the ES256 in the header.
    KeyPair p384("P-384");
    KeyPair p256;
    // A public key is valid PEM of the right curve, yet nothing can be signed with it.
    std::string publicOnly;
    {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(bio, p256.key);
        char* data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        publicOnly.assign(data, static_cast<std::size_t>(n));
        BIO_free(bio);
    }
    // Covers the wrong curve, the wrong type, no private half, no PEM, an empty text and an
    // encrypted key. All of them must end in the same error type.
    for (const std::string& pem : {p384.pem(), rsaPem(), publicOnly, std::string("not a key"), std::string(),
                                   p256.pem(false, "pw")})
        EXPECT_THROW(TestFlight::makeToken("K", "I", pem, support::Date{0}), support::Error);
}

TEST(TestFlightApi, GetSendsOneAuthorizedRequestAndWantsAnObject) {
    ApiHost host("api.test");
    FakeApi api;
    // One answer for each of the three calls that get as far as the sender: an object, an array
    // and text that is not JSON.
    api.answers = {R"({"data":[]})", "[]", "not json"};
    auto client = api.client();
    EXPECT_EQ(TestFlight::get("/v1/apps?filter[x]=1", client), json::parse(R"({"data":[]})"));
    ASSERT_EQ(api.sent.size(), 1u);
    // The caller writes plain brackets, and they leave as %5B and %5D; the rest of the query stays
    // as it was given.
    EXPECT_EQ(api.sent[0].url, "https://api.test/v1/apps?filter%5Bx%5D=1");
    EXPECT_EQ(api.sent[0].headers.at("Authorization"), "Bearer TOKEN");
    EXPECT_EQ(api.sent[0].timeout, std::chrono::seconds(20));
    // Redirects are off so that the bearer token goes to no address other than the one asked for.
    EXPECT_FALSE(api.sent[0].followRedirects);

    // Caught by hand because the error code is checked as well as the type.
    try {
        TestFlight::get("/v1/apps", client);
        FAIL() << "an array is not an answer";
    } catch (const URLError& e) {
        EXPECT_EQ(e.code(), URLError::Code::cannotParseResponse);
    }
    EXPECT_THROW(TestFlight::get("/v1/apps", client), support::Error);
    // Both bad answers came from requests that were really sent, so the count has to be 3 before
    // the unsent paths are tried.
    EXPECT_EQ(api.sent.size(), 3u);
    // A path that would make no address, or move the request to another host, is never sent.
    for (const char* path : {"/v1/builds?filter[app]=a b", "@evil.test/v1", "/v1/x#frag", "/v1/%zz", "/v1/\xC3\xA9"}) {
        try {
            // Placed right behind the host, "@evil.test/v1" would turn api.test into user
            // information and evil.test into the host. The queue is empty by now, so a request
            // that got out would raise userAuthenticationRequired instead of badURL.
            TestFlight::get(path, client);
            ADD_FAILURE() << path;
        } catch (const URLError& e) {
            EXPECT_EQ(e.code(), URLError::Code::badURL) << path;
        }
    }
    EXPECT_EQ(api.sent.size(), 3u);
}

TEST(TestFlightApi, AppIdMatchesTheBundleIdentifierExactly) {
    ApiHost host("api.test");
    // Holds a longer id with the same beginning, an entry without a bundle id, a bare number and
    // then two exact matches. The odd entries must be passed over without an error, and the first
    // exact match, "2", wins.
    const std::string several =
        R"({"data":[{"id":"1","attributes":{"bundleId":"com.example.App.Helper"}},{"id":"x","attributes":{}},3,)"
        R"({"id":"2","attributes":{"bundleId":"com.example.App"}},{"id":"3","attributes":{"bundleId":"com.example.App"}}]})";
    struct Case {
        const char* name;
        std::string answer;
        std::optional<std::string> expected;
    };
    // Comparison is by exact case, and an answer of the wrong shape means "not listed" instead of
    // an error.
    const Case cases[] = {
        {"first exact match", several, "2"},
        {"case differs", R"({"data":[{"id":"1","attributes":{"bundleId":"com.example.app"}}]})", std::nullopt},
        {"id not a text", R"({"data":[{"id":7,"attributes":{"bundleId":"com.example.App"}}]})", std::nullopt},
        {"no data", R"({"errors":[]})", std::nullopt},
        {"data not an array", R"({"data":{"id":"1"}})", std::nullopt},
    };
    for (const auto& c : cases) {
        FakeApi api;
        api.answers = {c.answer};
        EXPECT_EQ(TestFlight::appID("com.example.App", api.client()), c.expected) << c.name;
    }
    FakeApi api;
    api.answers = {several};
    // Every character here has a meaning in a query. Left as it is, the & would start a new
    // parameter; it has to become %26, and the space, = and + become %20, %3D and %2B. Only the
    // address matters, so the result is not used.
    TestFlight::appID("a b&c=d+e", api.client());
    ASSERT_EQ(api.sent.size(), 1u);
    EXPECT_EQ(api.sent[0].url, "https://api.test/v1/apps?filter%5BbundleId%5D=a%20b%26c%3Dd%2Be&fields%5Bapps%5D=bundleId");
}

TEST(TestFlightApi, LatestBuildAsksForTheNewestValidMacBuilds) {
    ApiHost host("api.test");
    FakeApi api;
    // The first answer serves the app lookup, the second the builds query.
    api.answers = {R"({"data":[{"id":"6447","attributes":{"bundleId":"com.example.App"}}]})", R"({"data":[]})"};
    EXPECT_FALSE(TestFlight::latestBuild("com.example.App", api.client()));
    ASSERT_EQ(api.sent.size(), 2u);
    // The minus before uploadedDate asks for the newest first. Up to ten builds are requested
    // because parseBuilds may have to pass over several before one is usable. The whole address is
    // compared, so the order of the parameters is fixed too.
    EXPECT_EQ(api.sent[1].url,
              "https://api.test/v1/builds?filter%5Bapp%5D=6447&filter%5BprocessingState%5D=VALID&filter%5Bexpired%5D=false"
              "&filter%5BpreReleaseVersion.platform%5D=MAC_OS&sort=-uploadedDate&limit=10"
              "&include=preReleaseVersion,buildBetaDetail&fields%5Bbuilds%5D=version,preReleaseVersion,buildBetaDetail"
              "&fields%5BpreReleaseVersions%5D=version&fields%5BbuildBetaDetails%5D=internalBuildState,externalBuildState");

    // Not listed: no builds query at all.
    FakeApi missing;
    missing.answers = {R"({"data":[]})"};
    EXPECT_FALSE(TestFlight::latestBuild("com.example.App", missing.client()));
    // Without an app id there is nothing to filter builds by, so the lookup must stop after one
    // request.
    EXPECT_EQ(missing.sent.size(), 1u);

    // An app id from the service that makes no valid address fails the request with an error.
    FakeApi odd;
    odd.answers = {R"({"data":[{"id":"64 47","attributes":{"bundleId":"com.example.App"}}]})"};
    EXPECT_THROW(TestFlight::latestBuild("com.example.App", odd.client()), URLError);
    // The id with a space is put into the second address as it is, and that address is refused
    // before sending, so only the app lookup is counted.
    EXPECT_EQ(odd.sent.size(), 1u);
}

TEST(TestFlightApi, ParseBuildsTable) {
    // Build i links preReleaseVersions/p<i> and buildBetaDetails/d<i>.
    auto build = [](int i, const char* number) {
        std::string n = std::to_string(i);
        return json{{"type", "builds"},
                    {"id", "b" + n},
                    {"attributes", {{"version", number}}},
                    {"relationships",
                     {{"preReleaseVersion", {{"data", {{"type", "preReleaseVersions"}, {"id", "p" + n}}}}},
                      {"buildBetaDetail", {{"data", {{"type", "buildBetaDetails"}, {"id", "d" + n}}}}}}}};
    };
    // The value is json and not a string, so that a case can pass a number where text is expected.
    auto version = [](int i, json v) {
        return json{{"type", "preReleaseVersions"}, {"id", "p" + std::to_string(i)}, {"attributes", {{"version", v}}}};
    };
    auto detail = [](int i, json internal, json external) {
        json attributes = json::object();
        // A null argument leaves the key out altogether, which stands for a state that the service
        // did not report.
        if (!internal.is_null()) attributes["internalBuildState"] = internal;
        if (!external.is_null()) attributes["externalBuildState"] = external;
        return json{{"type", "buildBetaDetails"}, {"id", "d" + std::to_string(i)}, {"attributes", attributes}};
    };
    // Lists, not json: a braced single json would copy that element instead of making an array.
    auto answer = [](std::vector<json> data, std::vector<json> included) {
        return json{{"data", data}, {"included", included}};
    };
    using B = TestFlight::Build;
    struct Case {
        const char* name;
        json answer;
        std::optional<B> expected;
    };
    // Builds are tried in the order listed, and the first with a text version and an accepted
    // state wins. In the first case build 1 fails on its internal state but passes on the external
    // one, so 42 is taken and 41 never matters. In the second, build 1 has no detail entry, so the
    // result moves on to 1.9 (41). Included entries are looked up by type and id, and a later one
    // replaces an earlier one even when it carries less.
    const Case cases[] = {
        {"external state counts when internal does not",
         answer({build(1, "42"), build(2, "41")},
                {version(1, "2.0"), detail(1, "PROCESSING_EXCEPTION", "IN_BETA_TESTING"), version(2, "2.0"),
                 detail(2, "IN_BETA_TESTING", nullptr)}),
         B{"app", "2.0", "42"}},
        {"build without beta detail is skipped",
         answer({build(1, "42"), build(2, "41")}, {version(1, "2.0"), version(2, "1.9"), detail(2, "BETA_APPROVED", nullptr)}),
         B{"app", "1.9", "41"}},
        {"no current state", answer({build(1, "42")}, {version(1, "2.0"), detail(1, "EXPIRED", "BETA_REJECTED")}), std::nullopt},
        {"ready for testing", answer({build(1, "7")}, {version(1, "3"), detail(1, nullptr, "READY_FOR_BETA_TESTING")}),
         B{"app", "3", "7"}},
        {"missing pre-release version skips",
         answer({build(1, "42"), build(2, "40")},
                {detail(1, "IN_BETA_TESTING", nullptr), version(2, "1"), detail(2, "IN_BETA_TESTING", nullptr)}),
         B{"app", "1", "40"}},
        {"marketing version not a text skips", answer({build(1, "42")}, {version(1, 2), detail(1, "IN_BETA_TESTING", nullptr)}),
         std::nullopt},
        {"later entry without attributes removes the earlier one",
         answer({build(1, "42")}, {version(1, "2.0"), detail(1, "IN_BETA_TESTING", nullptr),
                                   json{{"type", "preReleaseVersions"}, {"id", "p1"}}}),
         std::nullopt},
        {"state in another case", answer({build(1, "42")}, {version(1, "2.0"), detail(1, "in_beta_testing", nullptr)}),
         std::nullopt},
        {"no data", json{{"included", json::array()}}, std::nullopt},
        {"not an object", json::array({1}), std::nullopt},
    };
    // Answers of the wrong shape have to give no build; an exception here would fail the test.
    for (const auto& c : cases) EXPECT_EQ(TestFlight::parseBuilds(c.answer, "app"), c.expected) << c.name;
}

TEST(TestFlightDecision, ComparesVersionThenBuild) {
    // A copy of an installed app in which only the version and build vary; either may be absent.
    auto candidate = [](std::optional<std::string> version, std::optional<std::string> build) {
        AppUpdates::Candidate c;
        c.app.name = "Beta App";
        c.app.path = "/Applications/Beta App.app";
        c.app.bundleID = "com.example.beta";
        c.app.version = std::move(version);
        c.build = std::move(build);
        c.source = AppUpdates::Source::testFlight;
        return c;
    };
    auto update = [](std::string installed, std::string available, std::string link) {
        return AppUpdates::Outcome::update({"Beta App", "/Applications/Beta App.app", std::move(installed),
                                            std::move(available), AppUpdates::Source::testFlight, std::move(link),
                                            std::nullopt});
    };
    // The link carries the app id of the build that was found, so it opens that app's page and not
    // just the app list.
    const std::string link = "itms-beta://" + TestFlight::betaHost() + "/v1/app/6447";
    using B = TestFlight::Build;
    // Equal versions, so the build number decides: 42 is above 41.
    EXPECT_EQ(TestFlight::outcome(candidate("2.0", "41"), B{"6447", "2.0", "42"}), update("2.0 (41)", "2.0 (42)", link));
    // The version is compared first. Installed 2.1 is ahead of 2.0, so the higher build number 99
    // has no say.
    EXPECT_EQ(TestFlight::outcome(candidate("2.1", "5"), B{"6447", "2.0", "99"}), AppUpdates::Outcome::none());
    EXPECT_EQ(TestFlight::outcome(candidate("2.0", "42"), B{"6447", "2.0", "42"}), AppUpdates::Outcome::none());
    // Absent values count as 0 in the comparison and are shown that way as well.
    EXPECT_EQ(TestFlight::outcome(candidate(std::nullopt, std::nullopt), B{"6447", "0.1", "1"}),
              update("0 (0)", "0.1 (1)", link));
    // No build found is not the same as up to date: the app is reported as unchecked.
    EXPECT_EQ(TestFlight::outcome(candidate("2.0", "41"), std::nullopt), AppUpdates::Outcome::unchecked("Beta App"));
    EXPECT_EQ(TestFlight::betaLink(std::nullopt), "itms-beta://");
}

TEST(TestFlightReceipt, SandboxMarkerAnywhereInTheReceipt) {
    testsupport::TempDir dir;
    auto receipt = [&](const std::string& app) { return dir.path() + "/" + app + "/Contents/_MASReceipt/receipt"; };
    // The explicit length of 4 keeps the zero byte in the header, where a plain C string would
    // end. Another zero byte stands before the marker, so a search that stops at the first one
    // would miss it.
    testsupport::writeText(receipt("Beta.app"), std::string("\x30\x82\x00\x01", 4) + std::string(1, '\0') + "xxProductionSandboxyy");
    testsupport::writeText(receipt("Store.app"), "Production");
    // A folder in the receipt's place cannot be read as a file, and the answer must then be false,
    // as for a missing receipt.
    std::filesystem::create_directories(receipt("Folder.app"));
    EXPECT_TRUE(TestFlight::isTestFlightBuild(dir.path() + "/Beta.app"));
    EXPECT_FALSE(TestFlight::isTestFlightBuild(dir.path() + "/Store.app"));
    EXPECT_FALSE(TestFlight::isTestFlightBuild(dir.path() + "/Folder.app"));
    EXPECT_FALSE(TestFlight::isTestFlightBuild(dir.path() + "/Missing.app"));
}

namespace {

// Runs the built-in sender over a real TLS connection. Handlers record what arrives, and the tests
// set buildsBody and buildsStatus before they send anything.
class ApiServer : public ::testing::Test {
protected:
    void SetUp() override {
        server.routes().Get("/v1/apps", [this](const httplib::Request& req, httplib::Response& res) {
            // Handlers run on the server's threads, so the recorded values are shared with the
            // test only under this mutex.
            std::lock_guard lock(mutex);
            // The target is the raw path and query, still percent-encoded, so the tests see
            // exactly what was sent.
            targets.push_back(req.target);
            authorization = req.get_header_value("Authorization");
            res.set_content(R"({"data":[{"id":"6447","attributes":{"bundleId":"com.example.App"}}]})", "application/json");
        });
        server.routes().Get("/v1/builds", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            targets.push_back(req.target);
            res.set_content(buildsBody, "application/json");
            res.status = buildsStatus;
        });
        server.routes().Get("/moved", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/elsewhere", 302);
        });
        server.routes().Get("/elsewhere", [this](const httplib::Request&, httplib::Response& res) {
            ++redirectFollowed;
            res.set_content("{}", "application/json");
        });
        server.start();
        host.emplace(server.url("").substr(std::string("https://").size()));
    }

    // Declared before the server because the server's initializer uses its path; it is also
    // destroyed after the server.
    testsupport::TempDir dir;
    testsupport::LocalHttpsServer server{dir.path()};
    std::optional<ApiHost> host;
    std::mutex mutex;
    std::vector<std::string> targets;
    std::string authorization;
    std::string buildsBody;
    int buildsStatus = 200;
    // Atomic because a handler raises it on a server thread without taking the mutex.
    std::atomic<int> redirectFollowed{0};
};

// Runs f and gives the code of the URLError it throws. Other exceptions pass through and fail the
// test; no exception records a failure and gives unknown.
URLError::Code codeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const URLError& e) {
        return e.code();
    }
    ADD_FAILURE() << "no URLError";
    return URLError::Code::unknown;
}

}  // namespace

TEST_F(ApiServer, LatestBuildOverHttpsWithTheBearerToken) {
    // The smallest answer that yields a build: version and beta detail are tied to it only through
    // the ids "p" and "d", and the internal state is left out.
    buildsBody = R"({"data":[{"attributes":{"version":"42"},"relationships":{)"
                 R"("preReleaseVersion":{"data":{"type":"preReleaseVersions","id":"p"}},)"
                 R"("buildBetaDetail":{"data":{"type":"buildBetaDetails","id":"d"}}}}],)"
                 R"("included":[{"type":"preReleaseVersions","id":"p","attributes":{"version":"2.0"}},)"
                 R"({"type":"buildBetaDetails","id":"d","attributes":{"externalBuildState":"IN_BETA_TESTING"}}]})";
    // Given only a token, the client uses its default sender, so this goes over the network stack
    // and not through a fake.
    TestFlight::Client client{"SIGNED"};
    EXPECT_EQ(TestFlight::latestBuild("com.example.App", client), (TestFlight::Build{"6447", "2.0", "42"}));
    std::lock_guard lock(mutex);
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0], "/v1/apps?filter%5BbundleId%5D=com.example.App&fields%5Bapps%5D=bundleId");
    // rfind with position 0 tests for a prefix. The full query is already checked against the
    // recording sender.
    EXPECT_EQ(targets[1].rfind("/v1/builds?filter%5Bapp%5D=6447&", 0), 0u);
    EXPECT_EQ(authorization, "Bearer SIGNED");
}

TEST_F(ApiServer, SendAcceptsOnlyStatus200AndFollowsNoRedirect) {
    // The app lookup still succeeds, so the error has to come from the second request.
    buildsStatus = 401;
    buildsBody = "{}";
    EXPECT_EQ(codeOf([&] { TestFlight::latestBuild("com.example.App", TestFlight::Client{"T"}); }),
              URLError::Code::userAuthenticationRequired);

    support::http::Request r;
    r.url = server.url("/moved");
    // The 302 is not followed and counts as a status other than 200, which gives the same error
    // code as the 401 above.
    EXPECT_EQ(codeOf([&] { TestFlight::send(r); }), URLError::Code::userAuthenticationRequired);
    r.followRedirects = true;  // the sender switches them off whatever it is handed
    EXPECT_EQ(codeOf([&] { TestFlight::send(r); }), URLError::Code::userAuthenticationRequired);
    // Has to be read before the last request below, which goes to /elsewhere on purpose and raises
    // the count.
    EXPECT_EQ(redirectFollowed.load(), 0);

    // Plain http is refused for its scheme. badURL shows that no connection was tried, since that
    // would have given a different error.
    r.url = "http://127.0.0.1:9/v1/apps";
    EXPECT_EQ(codeOf([&] { TestFlight::send(r); }), URLError::Code::badURL);
    r.url = server.url("/elsewhere");
    // A direct request gets the body back, which proves that the route works and that the zero
    // above was not due to a broken handler.
    EXPECT_EQ(TestFlight::send(r), "{}");
}
