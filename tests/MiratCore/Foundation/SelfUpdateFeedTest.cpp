/*
 * Checks how an update feed becomes a release, how that release is judged against the running
 * copy, and how installed bundles are found. The feed is JSON text from a fetch function passed in
 * by the caller, so the tests need no network. Parsing demands an https address on the exact
 * update host and a checksum of 64 hexadecimal digits; after that, build and version decide
 * whether the release is newer. The update host is shared state, which the feed tests replace and
 * then clear.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "BundleFixtures.hpp"
#include "MiratCore/Foundation/SelfUpdate.hpp"
#include "TestSupport.hpp"

namespace SelfUpdate = mirat::SelfUpdate;
using SelfUpdate::Product;
using SelfUpdate::Release;

namespace {

// Well formed is enough here, as parsing looks at the length and the digits and never at a
// download.
const std::string kSha(64, 'a');

class ReleaseFeed : public ::testing::Test {
protected:
    void SetUp() override { SelfUpdate::setUpdateHostForTesting("updates.example"); }
    // This runs even after a fatal assertion, so the example host does not leak into later tests.
    void TearDown() override { SelfUpdate::setUpdateHostForTesting(""); }
};

// The build is pasted in as raw JSON: with quotes it is a text, without them a number or list, and
// an empty string leaves the key out. Nothing is escaped, so address and checksum must not contain
// quotes.
std::string feed(const std::string& url, const std::string& sha, const std::string& build = "\"7\"") {
    std::string text = "{\"version\":\"1.2\",\"url\":\"" + url + "\",\"sha256\":\"" + sha + "\"";
    if (!build.empty()) text += ",\"build\":" + build;
    return text + "}";
}

}  // namespace

TEST_F(ReleaseFeed, Acceptance) {
    const std::string good = "https://updates.example/apps/dock/Velko%20Dock-1.2.dmg";
    std::string upper = "ABCDEF0123456789" + std::string(48, 'F');
    // Capitals are accepted but stored in lower case, so the same checksum always compares equal.
    std::string lower = "abcdef0123456789" + std::string(48, 'f');
    struct Case {
        std::string name;
        std::string bytes;
        std::optional<Release> expected;
    };
    // A bad build does not reject the feed. Texts are kept, whole numbers become text, and a
    // missing build, a list, an object, 4.5 or null reads as "0". So does 18446744073709551615,
    // which is beyond the signed 64-bit range. Faults in the version, address or checksum reject
    // the whole feed, while unknown keys are ignored.
    const std::vector<Case> cases = {
        {"text build", feed(good, kSha), Release{"1.2", "7", good, kSha}},
        {"number build", feed(good, kSha, "42"), Release{"1.2", "42", good, kSha}},
        {"negative build", feed(good, kSha, "-3"), Release{"1.2", "-3", good, kSha}},
        {"no build", feed(good, kSha, ""), Release{"1.2", "0", good, kSha}},
        {"list build", feed(good, kSha, "[1]"), Release{"1.2", "0", good, kSha}},
        {"object build", feed(good, kSha, "{}"), Release{"1.2", "0", good, kSha}},
        {"fraction build", feed(good, kSha, "4.5"), Release{"1.2", "0", good, kSha}},
        {"null build", feed(good, kSha, "null"), Release{"1.2", "0", good, kSha}},
        {"huge build", feed(good, kSha, "18446744073709551615"), Release{"1.2", "0", good, kSha}},
        {"upper-case checksum", feed(good, upper), Release{"1.2", "7", good, lower}},
        {"extra keys", "{\"notes\":[1,2],\"version\":\"1.2\",\"url\":\"" + good + "\",\"sha256\":\"" + kSha + "\"}",
         Release{"1.2", "0", good, kSha}},
        {"port on the right host", feed("https://updates.example:8443/x.dmg", kSha),
         Release{"1.2", "7", "https://updates.example:8443/x.dmg", kSha}},
        {"63 digits", feed(good, std::string(63, 'a')), std::nullopt},
        {"65 digits", feed(good, std::string(65, 'a')), std::nullopt},
        {"a g among 64", feed(good, std::string(63, 'a') + "g"), std::nullopt},
        {"http", feed("http://updates.example/x.dmg", kSha), std::nullopt},
        {"scheme in capitals", feed("HTTPS://updates.example/x.dmg", kSha), std::nullopt},
        {"other host", feed("https://evil.example/x.dmg", kSha), std::nullopt},
        {"subdomain", feed("https://cdn.updates.example/x.dmg", kSha), std::nullopt},
        {"host as user name", feed("https://updates.example@evil.example/x.dmg", kSha), std::nullopt},
        {"host in capitals", feed("https://UPDATES.example/x.dmg", kSha), std::nullopt},
        {"no host", feed("https:///x.dmg", kSha), std::nullopt},
        {"not a URL", feed("updates.example/x.dmg", kSha), std::nullopt},
        {"missing version", "{\"url\":\"" + good + "\",\"sha256\":\"" + kSha + "\"}", std::nullopt},
        {"version as number", "{\"version\":1.2,\"url\":\"" + good + "\",\"sha256\":\"" + kSha + "\"}", std::nullopt},
        {"missing url", "{\"version\":\"1\",\"sha256\":\"" + kSha + "\"}", std::nullopt},
        {"missing sha256", "{\"version\":\"1\",\"url\":\"" + good + "\"}", std::nullopt},
        {"array at the top", "[" + feed(good, kSha) + "]", std::nullopt},
        {"not JSON", "version=1.2", std::nullopt},
        {"empty", "", std::nullopt},
        {"invalid UTF-8", "{\"version\":\"\xff\",\"url\":\"" + good + "\",\"sha256\":\"" + kSha + "\"}", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(SelfUpdate::parseRelease(c.bytes), c.expected) << c.name;
}

TEST_F(ReleaseFeed, TheUpdateHostIsTheBuildSettingUnlessReplaced) {
    // Undoes what SetUp did, so that the built-in host applies in this test.
    SelfUpdate::setUpdateHostForTesting("");
    EXPECT_EQ(SelfUpdate::updateHost(), VELKO_UPDATE_HOST);
    EXPECT_TRUE(SelfUpdate::parseRelease(feed(std::string("https://") + VELKO_UPDATE_HOST + "/a.dmg", kSha)));
    EXPECT_FALSE(SelfUpdate::parseRelease(feed("https://updates.example/a.dmg", kSha)));
}

TEST_F(ReleaseFeed, CheckComparesBuildFirstThenVersion) {
    Product product{"Velko Dock", "com.ombel.VelkoDock", "https://updates.example/apps/dock/version.json", std::nullopt};
    auto serving = [](std::string version, std::string build) {
        // Version and build are captured by copy, since the function returned here outlives the
        // parameters.
        return [=](const std::string& url) {
            // The address asked for must be the product's own feed.
            EXPECT_EQ(url, "https://updates.example/apps/dock/version.json");
            return "{\"version\":\"" + version + "\",\"build\":\"" + build +
                   "\",\"url\":\"https://updates.example/d.dmg\",\"sha256\":\"" + std::string(64, '0') + "\"}";
        };
    };
    struct Case {
        const char* feedVersion;
        const char* feedBuild;
        const char* runningVersion;
        const char* runningBuild;
        bool newer;
    };
    // A higher build is enough when the versions are equal; failing that, a higher version still
    // makes the release newer. Version parts compare as numbers, so 1.10 comes after 1.9 although
    // it sorts before it as text.
    const Case cases[] = {
        {"1.2", "8", "1.2", "7", true},   // by build
        {"1.3", "7", "1.2", "7", true},   // by version
        {"1.2", "7", "1.2", "7", false},
        {"1.10", "7", "1.9", "7", true},
        {"1.2", "0", "1.2", "5", false},  // an older build alone is not newer
        {"1.3", "0", "1.2", "5", true},   // ...but the version still decides
    };
    for (const auto& c : cases) {
        // An empty result means that the feed was readable but offers nothing newer.
        auto release = SelfUpdate::check(product, c.runningVersion, c.runningBuild, serving(c.feedVersion, c.feedBuild));
        EXPECT_EQ(release.has_value(), c.newer) << c.feedVersion << "(" << c.feedBuild << ")";
        if (release) {
            EXPECT_EQ(release->version, c.feedVersion);
        }
    }
}

TEST_F(ReleaseFeed, CheckFailures) {
    Product product{"Velko Dock", "com.ombel.VelkoDock", "https://updates.example/v.json", std::nullopt};
    // EXPECT_THROW could not look at the error code, hence the explicit try.
    try {
        SelfUpdate::check(product, "1", "1", [](const std::string&) -> std::string {
            // Version 9 would be newer and the checksum is well formed, so the host is the one
            // reason to refuse.
            return "{\"version\":\"9\",\"url\":\"https://elsewhere.example/d.dmg\",\"sha256\":\"" + std::string(64, '0') + "\"}";
        });
        ADD_FAILURE() << "a feed pointing elsewhere was accepted";
    } catch (const mirat::URLError& e) {
        // A refused feed is an error with its own code, which keeps it apart from the empty result
        // for a feed that is not newer.
        EXPECT_EQ(e.code(), mirat::URLError::Code::cannotParseResponse);
    }
    // The fetch's own error is passed on unchanged.
    struct Offline : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    // The type is local to this test, so nothing but the fetch function can have thrown it.
    EXPECT_THROW(SelfUpdate::check(product, "1", "1", [](const std::string&) -> std::string { throw Offline("offline"); }),
                 Offline);
}

TEST(SelfUpdateRecords, ReleaseCodingAndProductValues) {
    Release r{"1.2", "7", "https://x/y.dmg", kSha};
    EXPECT_EQ(nlohmann::json(r), nlohmann::json::parse(R"({"version":"1.2","build":"7","url":"https://x/y.dmg","sha256":")" + kSha + "\"}"));
    EXPECT_EQ(nlohmann::json(r).get<Release>(), r);
    // Reading a stored release is stricter than reading a feed. Here a missing build or the number
    // 7 throws, where the feed parser would give "0" or "7".
    EXPECT_THROW(nlohmann::json::parse(R"({"version":"1.2","url":"u","sha256":"s"})").get<Release>(), std::exception);
    EXPECT_THROW(nlohmann::json::parse(R"({"version":"1.2","build":7,"url":"u","sha256":"s"})").get<Release>(),
                 std::exception);

    const Product& host = Product::host();
    EXPECT_EQ(host.name, "Velko Quenda");
    EXPECT_EQ(host.bundleID, "com.ombel.VelkoMirat");
    EXPECT_EQ(host.bundleID, mirat::hostBundleID);
    EXPECT_EQ(host.feed, std::string("https://") + VELKO_UPDATE_HOST + "/apps/mirat/version.json");
    // The current name comes first and the former one second, which is also the order of
    // preference when looking for a bundle.
    EXPECT_EQ(host.bundleNames(), (std::vector<std::string>{"Velko Quenda.app", "Velko Mirat.app"}));

    Product noFormer{"A", "b", "c", std::nullopt};
    Product emptyFormer{"A", "b", "c", ""};
    EXPECT_NE(noFormer, emptyFormer);
    // Without a former name there is just one bundle name to look for.
    EXPECT_EQ(noFormer.bundleNames(), std::vector<std::string>{"A.app"});
    std::unordered_set<Product> set{noFormer, emptyFormer, noFormer};
    // The empty and the absent former name count as two products; the repeated one is merged.
    EXPECT_EQ(set.size(), 2u);
}

// The temporary home matters because the work folder is derived from the home, and the bundles are
// written below its root.
class BundleLookup : public testsupport::TempHome {};

TEST_F(BundleLookup, WorkFolderAndInstalledCopies) {
    // The host's own folder is plain "update"; other products get their bundle id appended, so
    // that their downloads stay apart.
    EXPECT_EQ(SelfUpdate::workFolder(Product::host()), home + "/.cache/VelkoMirat/update");
    Product dock{"Velko Dock", "com.ombel.VelkoDock", "https://h/v.json", "Velko Dok"};
    EXPECT_EQ(SelfUpdate::workFolder(dock), home + "/.cache/VelkoMirat/update-com.ombel.VelkoDock");
    // A product equal to the host's in all but one field is not the host.
    Product almostHost = Product::host();
    // The whole product is compared, not only the bundle id, so losing the former name is enough
    // to get a suffixed folder.
    almostHost.formerName.reset();
    EXPECT_EQ(SelfUpdate::workFolder(almostHost), home + "/.cache/VelkoMirat/update-com.ombel.VelkoMirat");

    const std::string first = root + "/Applications", second = root + "/More";
    // Nothing is installed in either folder yet, and the result is simply empty.
    EXPECT_FALSE(SelfUpdate::bundleInfo(dock, {first, second}));

    // The former name in the first folder, the current name in the second: the current name wins.
    testsupport::writeBundle(first + "/Velko Dok.app", testsupport::bundleValues(dock.bundleID, "1.0", "10"));
    testsupport::writeBundle(second + "/Velko Dock.app", testsupport::bundleValues(dock.bundleID, "1.1", "11"),
                             testsupport::PlistFormat::binary);
    // Names take precedence over folders: the current name is tried in both folders before the
    // former one. The winning copy also has a binary property list, so that format must be
    // readable as well.
    auto found = SelfUpdate::bundleInfo(dock, {first, second});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, second + "/Velko Dock.app");
    EXPECT_EQ(found->version, "1.1");
    EXPECT_EQ(found->build, "11");

    // A copy under the current name that belongs to another application is passed over.
    testsupport::writeBundle(second + "/Velko Dock.app", testsupport::bundleValues("com.other.App", "9.9"));
    // The identifier inside the bundle decides, not its file name. The search goes on to the
    // former name and finds it in the first folder.
    found = SelfUpdate::bundleInfo(dock, {first, second});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, first + "/Velko Dok.app");

    // Missing version texts read as "0".
    testsupport::writeBundle(first + "/Velko Dok.app", {{"CFBundleIdentifier", dock.bundleID}});
    // The identifier still matches, and that is all a bundle needs to be found.
    found = SelfUpdate::bundleInfo(dock, {first});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->version, "0");
    EXPECT_EQ(found->build, "0");

    testsupport::writeText(first + "/Velko Dok.app/Contents/Info.plist", "not a property list");
    // An unreadable property list yields no identifier, so the bundle is passed over without an
    // error.
    EXPECT_FALSE(SelfUpdate::bundleInfo(dock, {first}));

    // A binary list whose identifier holds a NUL ("com.ombel.Velko<NUL>Dock") is another identifier,
    // and reading it does not crash.
    static const char kNulInside[] = "\x62\x70\x6c\x69\x73\x74\x30\x30\xd1\x01\x02\x5f\x10\x12\x43\x46\x42\x75\x6e\x64\x6c\x65\x49\x64\x65\x6e\x74\x69\x66\x69\x65\x72\x5f\x10\x14\x63\x6f\x6d\x2e\x6f\x6d\x62\x65\x6c\x2e\x56\x65\x6c\x6b\x6f\x00\x44\x6f\x63\x6b\x08\x0b\x20\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x37";
    // The length is given explicitly because the bytes contain zeros, and a plain C string would
    // end at the first. One is taken off for the terminator that the literal adds.
    testsupport::writeText(first + "/Velko Dok.app/Contents/Info.plist", std::string(kNulInside, sizeof kNulInside - 1));
    EXPECT_FALSE(SelfUpdate::bundleInfo(dock, {first}));
}
