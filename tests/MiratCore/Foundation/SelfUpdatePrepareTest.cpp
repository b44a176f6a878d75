#include <gtest/gtest.h>

#include "LocalHttpsServer.hpp"  // first: it sets up the TLS build of the HTTP server

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "BundleFixtures.hpp"
#include "MiratCore/Foundation/SelfUpdate.hpp"
#include "Support/HexDigits.hpp"
#include "Support/Crypto.hpp"
#include "Support/Spawn.hpp"
#include "Support/Tools.hpp"
#include "TestSupport.hpp"
#include "linux/CodeSignatureLinux.hpp"
#include "sim/CodeSignatureSim.hpp"

namespace fs = std::filesystem;
namespace SelfUpdate = mirat::SelfUpdate;
using SelfUpdate::Product;
using SelfUpdate::Release;
using SelfUpdate::Step;
using namespace std::chrono_literals;

namespace {

// A final line break adds no empty entry, and empty text gives an empty list: "a\nb\n" becomes "a"
// and "b". The comparisons with the tool log rely on both.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Shared state of the preparation tests. The server's handlers read feedBody and image when a
// request arrives, so a test can change what is served after the server has started.
class Prepare : public testsupport::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        log = root + "/tools.log";
        ::setenv("SELFUPDATE_FAKE_LOG", log.c_str(), 1);
        // The tool paths are set for the whole process and not for one fixture, which is why
        // TearDown has to reset them.
        for (const char* tool : {"hdiutil", "ditto", "spctl"})
            support::tools::setPath(tool, testsupport::testBinDir() + "/selfupdate/" + tool);

        server = std::make_unique<testsupport::LocalHttpsServer>(root);
        server->routes().Get("/apps/dock/version.json", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(feedBody, "application/json");
        });
        // Recording the user agent also marks that the image was fetched: tests clear the string
        // before a run and then check whether it is still empty.
        server->routes().Get("/image.dmg", [this](const httplib::Request& req, httplib::Response& res) {
            userAgent = req.get_header_value("User-Agent");
            res.set_content(image, "application/octet-stream");
        });
        server->routes().Get("/missing.dmg", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
        server->start();

        // The last value is the name the application may still have inside an image; the copy gets
        // the first one.
        product = Product{"Velko Dock", "com.ombel.VelkoDock", server->url("/apps/dock/version.json"), "Velko Dok"};
        work = SelfUpdate::workFolder(product);
        // Signatures pass unless a test says otherwise, so a failure in another check is not
        // hidden behind this one.
        signature.setDefaultAnswer(true);
    }

    void TearDown() override {
        // The clearing hook, the environment and the tool paths outlive a fixture, so whatever a
        // test left in them would reach the next one. The hook may also hold references to a
        // test's local variables.
        SelfUpdate::setClearingHookForTesting({});
        ::unsetenv("XDG_CACHE_HOME");
        server.reset();
        support::tools::resetPaths();
        for (const char* v : {"SELFUPDATE_FAKE_LOG", "SELFUPDATE_FAKE_ATTACH_FAILS", "SELFUPDATE_FAKE_DITTO_FAILS",
                              "SELFUPDATE_FAKE_SPCTL_STATUS"})
            ::unsetenv(v);
        TempHome::TearDown();
    }

    // Builds the served image (a tar archive for the fake disk-image tool) holding these applications
    // (one without values has no Info.plist), and gives a release of it.
    Release serveImage(const std::map<std::string, std::map<std::string, std::string>>& apps,
                       const std::string& version = "2.0") {
        std::string stage = root + "/stage";
        // An application from an earlier call would otherwise end up in this image too, and a case
        // meant to lack "Velko Dock.app" would find it.
        fs::remove_all(stage);
        fs::create_directories(stage);
        for (const auto& [name, values] : apps) {
            if (values.empty()) fs::create_directories(stage + "/" + name + "/Contents/MacOS");  // no Info.plist
            else testsupport::writeBundle(stage + "/" + name, values);
        }
        std::string archive = root + "/image.tar";
        auto tar = support::spawn::run("/bin/tar", {"-cf", archive, "-C", stage, "."}, 60s);
        EXPECT_TRUE(tar.ok()) << tar.stderrText;
        image = testsupport::readText(archive);
        // The digest is taken from the very bytes the server will send, so it matches until a test
        // alters it. A later call replaces the image, after which an earlier release may no longer
        // match; take the release from the last call before a run.
        return Release{version, "20", server->url("/image.dmg"), support::crypto::hex(support::crypto::sha256(image))};
    }

    Release goodRelease() { return serveImage({{"Velko Dock.app", testsupport::bundleValues(product.bundleID, "2.0")}}); }

    // What one preparation did. On failure the path stays empty, but the steps reported up to that
    // point are kept.
    struct Outcome {
        std::optional<std::string> path;
        std::string failure;  // the Failure's message, empty when none
        std::vector<Step> steps;
    };
    // Turns a Failure into data so that tests can compare its message. Other exceptions, such as a
    // transport error, pass through to the caller.
    Outcome run(const Release& release, const platform::CodeSignature& checker) {
        Outcome out;
        try {
            out.path = SelfUpdate::prepare(release, product, [&](Step s) { out.steps.push_back(s); }, checker);
        } catch (const SelfUpdate::Failure& f) {
            out.failure = f.message;
            EXPECT_STREQ(f.what(), f.message.c_str());
        }
        return out;
    }
    Outcome run(const Release& release) { return run(release, signature); }

    // Reads the log anew on each call, so a list taken earlier does not grow with later tool runs.
    std::vector<std::string> toolLog() { return lines(testsupport::readText(log)); }
    bool logged(const std::string& prefix) {
        // rfind with position 0 looks for the prefix at the start of the line and nowhere else:
        // "hdiutil attach" finds the attach line with its options, but not a detach line.
        for (const auto& l : toolLog())
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }

    std::string log, work, feedBody, image, userAgent;
    std::unique_ptr<testsupport::LocalHttpsServer> server;
    Product product;
    platform::SimCodeSignature signature;
};

const std::vector<Step> kAllSteps{Step::downloading, Step::verifying, Step::ready};
// Checksum, image, copy, identifier, version and signature failures all come under verifying, so
// this list alone does not tell them apart; the message and the tool log do.
const std::vector<Step> kUntilVerifying{Step::downloading, Step::verifying};

}  // namespace

TEST_F(Prepare, VerifiedCopyIsReadyInTheWorkFolder) {
    Release release = goodRelease();
    Outcome out = run(release);
    ASSERT_EQ(out.failure, "");
    EXPECT_EQ(out.steps, kAllSteps);
    EXPECT_EQ(out.path, work + "/new/Velko Dock.app");
    EXPECT_TRUE(fs::exists(work + "/new/Velko Dock.app/Contents/Info.plist"));
    EXPECT_FALSE(fs::exists(work + "/update.dmg"));
    EXPECT_TRUE(fs::is_directory(work + "/mount"));
    EXPECT_TRUE(fs::is_empty(work + "/mount")) << "the image must be detached at the end";
    EXPECT_EQ(userAgent, "VelkoMirat");

    const std::string mount = work + "/mount";
    // The exact order matters: the copy is made before it is assessed, and the assessment looks at
    // the copy in the work folder, not at the one in the image. The image is detached last, when
    // nothing reads from it any more.
    EXPECT_EQ(toolLog(), (std::vector<std::string>{
                             "hdiutil attach -nobrowse -readonly -noautoopen -mountpoint " + mount + " " + work + "/update.dmg",
                             "ditto " + mount + "/Velko Dock.app " + work + "/new/Velko Dock.app",
                             "spctl --assess --type execute " + work + "/new/Velko Dock.app",
                             "hdiutil detach -quiet -force " + mount,
                         }));

    auto queries = signature.queries();
    ASSERT_EQ(queries.size(), 1u);
    // The signature is checked on the copy that will be installed, so what was checked and what is
    // handed back are the same folder.
    EXPECT_EQ(queries[0].path, work + "/new/Velko Dock.app");
    EXPECT_EQ(queries[0].flags, 25u);
    // The team identifier is a build setting: ten letters or digits between quotes.
    const std::string prefix =
        "identifier \"com.ombel.VelkoDock\" and anchor apple generic and certificate leaf[subject.OU] = \"";
    const std::string& requirement = queries[0].requirement;
    // Eleven more characters than the prefix: the ten of the identifier and the closing quote. The
    // size is asserted first because the checks below cut the string at these positions.
    ASSERT_EQ(requirement.size(), prefix.size() + 11) << requirement;
    EXPECT_EQ(requirement.substr(0, prefix.size()), prefix);
    EXPECT_EQ(requirement.back(), '"');
    // The cast is needed because isalnum is undefined for a negative char.
    for (char c : requirement.substr(prefix.size(), 10)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << requirement;
}

TEST_F(Prepare, ApplicationUnderItsFormerNameIsCopiedUnderTheCurrentName) {
    Release release = serveImage({{"Velko Dok.app", testsupport::bundleValues(product.bundleID, "2.0")}});
    Outcome out = run(release);
    ASSERT_EQ(out.failure, "");
    EXPECT_EQ(out.path, work + "/new/Velko Dock.app");
    // The source has the former name and the destination the current one, so later steps and the
    // install deal with a single name.
    EXPECT_TRUE(logged("ditto " + work + "/mount/Velko Dok.app " + work + "/new/Velko Dock.app"));
}

TEST_F(Prepare, Refusals) {
    // One way to spoil a good release, with the message, the steps reached and whether an image is
    // left to detach.
    struct Case {
        std::string name;
        // A function and not a ready release, because setting up a case changes the served image,
        // the environment or the signature answer, and this has to happen just before its own run.
        std::function<Release()> setUp;
        std::string failure;
        std::vector<Step> steps;
        bool attached;  // the image was attached, and so must be detached last
    };
    const std::vector<Case> cases = {
        {"not found", [&] { Release r = goodRelease(); r.url = server->url("/missing.dmg"); return r; },
         "download: HTTP error", {Step::downloading}, false},
        {"bad url", [&] { Release r = goodRelease(); r.url = "no url at all"; return r; }, "bad url", {Step::downloading}, false},
        {"checksum off by one digit",
         [&] {
             Release r = goodRelease();
             // The new digit surely differs: a '0' becomes '1' and anything else becomes '0'.
             // Length and alphabet stay valid, so the comparison itself has to find the
             // difference.
             r.sha256[10] = r.sha256[10] == '0' ? '1' : '0';
             return r;
         },
         "SHA-256 does not match version.json", kUntilVerifying, false},
        {"image does not open",
         [&] {
             ::setenv("SELFUPDATE_FAKE_ATTACH_FAILS", "1", 1);
             return goodRelease();
         },
         "the DMG did not open", kUntilVerifying, false},
        {"no application in the image",
         [&] { return serveImage({{"Something Else.app", testsupport::bundleValues(product.bundleID, "2.0")}}); },
         "no Velko Dock.app in the DMG", kUntilVerifying, true},
        {"copy fails",
         [&] {
             ::setenv("SELFUPDATE_FAKE_DITTO_FAILS", "1", 1);
             // A failed copy is reported with the same message as a missing application; the
             // difference is that the image does hold one here.
             return goodRelease();
         },
         "no Velko Dock.app in the DMG", kUntilVerifying, true},
        {"another application's identifier",
         [&] { return serveImage({{"Velko Dock.app", testsupport::bundleValues("com.evil.Dock", "2.0")}}); },
         "not Velko Dock", kUntilVerifying, true},
        {"no Info.plist", [&] { return serveImage({{"Velko Dock.app", {}}}); }, "not Velko Dock", kUntilVerifying, true},
        {"another version",
         [&] { return serveImage({{"Velko Dock.app", testsupport::bundleValues(product.bundleID, "1.9")}}); },
         "version is not 2.0", kUntilVerifying, true},
        {"signature refused",
         [&] {
             // The loop sets the answer back to true before the next case.
             signature.setDefaultAnswer(false);
             return goodRelease();
         },
         "the signature is not Velko Dock's", kUntilVerifying, true},
        {"not notarized",
         [&] {
             ::setenv("SELFUPDATE_FAKE_SPCTL_STATUS", "3", 1);
             return goodRelease();
         },
         "not notarized by Apple", kUntilVerifying, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a fresh log, tool calls of the previous case would count for this one. The
        // answer and the variables are reset for the same reason, and all of it must come before
        // setUp, which sets what its case needs.
        fs::remove(log);
        signature.setDefaultAnswer(true);
        for (const char* v : {"SELFUPDATE_FAKE_ATTACH_FAILS", "SELFUPDATE_FAKE_DITTO_FAILS", "SELFUPDATE_FAKE_SPCTL_STATUS"})
            ::unsetenv(v);
        Release release = c.setUp();
        Outcome out = run(release);
        EXPECT_EQ(out.failure, c.failure);
        EXPECT_EQ(out.steps, c.steps);
        auto calls = toolLog();
        bool attached = logged("hdiutil attach");
        // Fewer than two steps means the run ended while downloading, before there was a file to
        // verify.
        if (c.steps.size() < 2) {
            EXPECT_TRUE(calls.empty()) << "nothing may run before the image is in place";
        }
        // A failure after the attach must still detach, as the very last call; otherwise the image
        // would stay mounted in the work folder.
        if (c.attached) {
            ASSERT_FALSE(calls.empty());
            EXPECT_EQ(calls.back(), "hdiutil detach -quiet -force " + work + "/mount");
        } else {
            // Covers the failed attach as well: the tool was called, but there is no mount to take
            // down.
            EXPECT_FALSE(logged("hdiutil detach")) << "nothing was attached";
        }
        // The digest is compared before the image is opened, so bytes that do not match do not
        // reach the disk-image tool.
        if (c.failure == "SHA-256 does not match version.json") {
            EXPECT_FALSE(attached);
        }
        // A refused signature ends the run before the assessment tool is started.
        if (c.failure == "the signature is not Velko Dock's") {
            EXPECT_FALSE(logged("spctl"));
        }
    }
}

TEST_F(Prepare, TheLinuxCheckerNeverPassesDownloadedCode) {
    platform::LinuxCodeSignature linuxChecker;
    // The same release passes with the fixture's own checker, so the refusal comes from this
    // checker and not from the image.
    Outcome out = run(goodRelease(), linuxChecker);
    EXPECT_EQ(out.failure, "the signature is not Velko Dock's");
    EXPECT_FALSE(out.path);
}

TEST_F(Prepare, TransportFailureIsPassedOn) {
    Release release = goodRelease();
    // No server of this test listens on port 1, so the connection itself fails. That gives a
    // URLError, unlike a 404 answer, which is a Failure with its own message.
    release.url = "https://127.0.0.1:1/image.dmg";
    std::vector<Step> steps;
    // Calls prepare directly because run catches Failure alone and would lose the steps when
    // another exception passes through it.
    EXPECT_THROW(SelfUpdate::prepare(release, product, [&](Step s) { steps.push_back(s); }, signature), mirat::URLError);
    EXPECT_EQ(steps, std::vector<Step>{Step::downloading});
}

TEST_F(Prepare, EveryPreparationStartsFromAnEmptyWorkFolder) {
    testsupport::writeText(work + "/update.dmg", "stale image");
    testsupport::writeText(work + "/new/Velko Dock.app/Contents/stale", "left over");
    // A file in the mount folder makes it look like an image that is still attached, since the
    // folder is empty after a detach.
    testsupport::writeText(work + "/mount/file-of-an-attached-image", "x");

    Release release = goodRelease();
    // A download that fails right after the clearing puts nothing new in the folder, so what is
    // missing below was removed by the clearing and not replaced.
    release.url = server->url("/missing.dmg");
    EXPECT_EQ(run(release).failure, "download: HTTP error");
    EXPECT_FALSE(fs::exists(work + "/update.dmg"));
    EXPECT_FALSE(fs::exists(work + "/new"));
    EXPECT_FALSE(fs::exists(work + "/mount"));
    // An image left attached is detached before the folder is removed.
    EXPECT_EQ(toolLog(), std::vector<std::string>{"hdiutil detach -quiet -force " + work + "/mount"});
}

// Caches on another disk or on tmpfs: the cache place behind a link, or outside the home folder. The
// work folder a successful preparation left there is the suite's own, and the next preparation clears
// it and goes on.
TEST_F(Prepare, AWorkFolderLeftInACachePlaceElsewhereIsClearedByTheNextPreparation) {
    struct Case {
        const char* name;
        const char* folder;
        // Makes the cache place lead to the given folder, by a link or by the environment.
        std::function<void(const std::string& elsewhere)> choose;
    };
    const Case cases[] = {
        {"~/.cache a link", "linked",
         [&](const std::string& elsewhere) { fs::create_directory_symlink(elsewhere, home + "/.cache"); }},
        {"XDG_CACHE_HOME outside the home", "chosen",
         [](const std::string& elsewhere) { ::setenv("XDG_CACHE_HOME", elsewhere.c_str(), 1); }},
    };
    const Release release = goodRelease();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string elsewhere = root + "/elsewhere/" + c.folder;
        fs::create_directories(elsewhere);
        c.choose(elsewhere);
        // Has to be asked again after choose, because the answer depends on XDG_CACHE_HOME.
        work = SelfUpdate::workFolder(product);
        // The same work folder by its real path. For the link, work goes through .cache in the
        // home folder while this one starts at the link's target, so the checks see that the files
        // truly lie elsewhere.
        const std::string there = elsewhere + "/VelkoMirat/" + fs::path(work).filename().string();
        ASSERT_EQ(run(release).failure, "");
        ASSERT_TRUE(fs::is_directory(there + "/mount"));
        testsupport::writeText(work + "/new/Velko Dock.app/Contents/left-over", "an earlier run's");
        // The first run filled this in; once cleared, a value after the second run proves a second
        // download.
        userAgent.clear();

        const Outcome next = run(release);
        EXPECT_EQ(next.failure, "");
        EXPECT_EQ(next.steps, kAllSteps);
        EXPECT_EQ(userAgent, "VelkoMirat") << "downloaded again";
        EXPECT_EQ(next.path, work + "/new/Velko Dock.app");
        EXPECT_TRUE(fs::exists(there + "/new/Velko Dock.app/Contents/Info.plist"));
        EXPECT_FALSE(fs::exists(work + "/new/Velko Dock.app/Contents/left-over"));

        ::unsetenv("XDG_CACHE_HOME");
        // Removes the link and not the folder behind it, and does no harm in the case that made no
        // link.
        fs::remove(home + "/.cache");
    }
}

// In a cache place every user can write in, another user may have made the suite's folder or the work
// folder first: the update stops naming the folder and its owner, runs nothing and leaves what is in it
// alone. The user's own folders that others may write in are narrowed to 0700 and used.
TEST_F(Prepare, AnotherUsersFolderStopsTheUpdateAndTheUsersOwnIsNarrowed) {
    // Giving a folder to another user needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "gives folders to another user";
    const std::string place = root + "/shared";
    fs::create_directories(place);
    fs::permissions(place, fs::perms::all | fs::perms::sticky_bit);
    ::setenv("XDG_CACHE_HOME", place.c_str(), 1);
    work = SelfUpdate::workFolder(product);
    const std::string suite = place + "/VelkoMirat";
    // The cases change these two folders by path, so the test is meaningful only while the work
    // folder lies directly in the suite's folder.
    ASSERT_EQ(fs::path(work).parent_path(), suite);
    const uid_t other = 4242;
    struct Case {
        const char* name;
        std::string folder;
        uid_t owner;
        mode_t mode;
        bool refused;
    };
    // Mode 02775 carries the set-group-ID bit besides the group's write permission; the check
    // below covers the special bits, so it has to go too.
    const Case cases[] = {
        {"the suite's folder another user's", suite, other, 0755, true},
        {"the work folder another user's", work, other, 0700, true},
        {"the suite's folder open to all", suite, 0, 0777, false},
        {"the suite's folder open to its group", suite, 0, 02775, false},
        {"the work folder open to all", work, 0, 0777, false},
    };
    const Release release = goodRelease();
    const std::string stale = work + "/new/Velko Dock.app/Contents/stale";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(suite);
        testsupport::writeText(stale, "theirs");
        testsupport::writeText(work + "/mount/file-of-their-image", "x");
        // Both folders start out private and the case then changes one of them, so the result can
        // be traced to that folder alone.
        ASSERT_EQ(::chmod(suite.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(work.c_str(), 0700), 0);
        ASSERT_EQ(::chown(c.folder.c_str(), c.owner, 0), 0);
        // Set after the owner, so that the mode stands exactly as the case gives it.
        ASSERT_EQ(::chmod(c.folder.c_str(), c.mode), 0);
        fs::remove(log);
        userAgent.clear();

        const Outcome out = run(release);
        if (c.refused) {
            // The message names the folder that is at fault, which may be the suite's folder and
            // not the work folder inside it.
            EXPECT_EQ(out.failure, "cannot use " + c.folder + ": it belongs to user 4242");
            // The refusal comes before downloading is reported, so a caller sees no progress for
            // an update that cannot start.
            EXPECT_TRUE(out.steps.empty());
            EXPECT_EQ(testsupport::readText(stale), "theirs");
            EXPECT_TRUE(toolLog().empty()) << "nothing detached in their folder";
            EXPECT_TRUE(userAgent.empty()) << "nothing downloaded";
            continue;
        }
        EXPECT_EQ(out.failure, "");
        EXPECT_FALSE(fs::exists(stale));
        // Both folders are looked at in each case: the one the case opened must be narrowed, and
        // the other must keep its 0700.
        for (const auto& folder : {suite, work}) {
            struct stat st {};
            ASSERT_EQ(::stat(folder.c_str(), &st), 0);
            // The mask 07777 keeps the permission and special bits and drops the file type, so
            // 02775 must have become exactly 0700.
            EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
        }
    }
}

// The suite's folder moved to another disk behind a link: followed when what it leads to is the
// user's own, where an earlier run's work folder is cleared; anything else stops the update naming the
// link and why, and leaves what is there alone.
TEST_F(Prepare, ALinkedSuiteFolderIsFollowedOnlyToTheUsersOwnFolder) {
    const std::string suite = fs::path(work).parent_path();
    const std::string name = fs::path(work).filename();
    const std::string target = root + "/elsewhere/VelkoMirat";
    struct Case {
        const char* name;
        // Runs before the link exists, so the case can also leave the target missing and the link
        // leads nowhere.
        std::function<void()> arrange;  // the target, before the link to it is made
        std::string failure;            // after "cannot use <suite> (a link to <target>): "; empty: goes on
        bool needsRoot;
    };
    const std::vector<Case> cases = {
        {"the user's own folder", [&] { fs::create_directories(target); }, "", false},
        {"the user's own folder, open to its group", [&] {
             fs::create_directories(target);
             ::chmod(target.c_str(), 0775);
         }, "", false},
        {"nothing", [] {}, "it cannot be reached: No such file or directory", false},
        {"a file", [&] { testsupport::writeText(target, "x"); }, "it is not a folder", false},
        {"another user's folder", [&] {
             fs::create_directories(target);
             ::chown(target.c_str(), 4242, 0);
         }, "it belongs to user 4242", true},
    };
    const Release release = goodRelease();
    // The link takes the place of the suite's folder, so the folder around it must be there
    // beforehand.
    fs::create_directories(home + "/.cache");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Leaves out one case instead of skipping the test, as the others need no special rights.
        if (c.needsRoot && ::geteuid() != 0) continue;
        fs::remove_all(root + "/elsewhere");
        // Removes the link of the previous case without touching its target, which the line above
        // has already cleared.
        fs::remove(suite);
        c.arrange();
        const std::string stale = target + "/" + name + "/new/Velko Dock.app/Contents/stale";
        // Put in after arrange and just where the target is a folder; creating it for the other
        // cases would turn "nothing" into a folder or fail on the file.
        if (fs::is_directory(target)) testsupport::writeText(stale, "an earlier run's");
        fs::create_directory_symlink(target, suite);
        userAgent.clear();

        const Outcome out = run(release);
        if (c.failure.empty()) {
            EXPECT_EQ(out.failure, "");
            EXPECT_EQ(out.steps, kAllSteps);
            EXPECT_FALSE(fs::exists(stale));
            EXPECT_TRUE(fs::exists(target + "/" + name + "/new/Velko Dock.app/Contents/Info.plist"));
            struct stat st {};
            ASSERT_EQ(::stat(target.c_str(), &st), 0);
            // The mask 022 holds the write bits of group and others. The target made with 0775 has
            // the group's bit set, so it must have been narrowed through the link.
            EXPECT_EQ(st.st_mode & 022, 0u) << "no one else may write in it";
        } else {
            EXPECT_EQ(out.failure, "cannot use " + suite + " (a link to " + target + "): " + c.failure);
            EXPECT_TRUE(out.steps.empty());
            EXPECT_TRUE(userAgent.empty()) << "nothing downloaded";
            if (fs::is_directory(target)) EXPECT_EQ(testsupport::readText(stale), "an earlier run's");
        }
        // Whether the run went on or stopped, the user's link must remain and not be replaced by a
        // real folder.
        EXPECT_TRUE(fs::is_symlink(suite));
    }
}

// Folders an earlier build made with the umask (0775 under umask 002, and so also the suite's folder
// moved from the old place with its mode), as the ordinary user they belong to: narrowed to 0700, the
// earlier run's files cleared, and the update goes on.
TEST_F(Prepare, FoldersOfAnEarlierBuildUnderUmask002AreNarrowedAndUsed) {
    if (!testsupport::canRunAsOrdinaryUser()) GTEST_SKIP() << "runs as an ordinary user through setpriv, from root";
    const std::string name = fs::path(work).filename();
    const struct {
        const char* name;
        std::string suite;  // where the earlier build left the suite's folder
    } cases[] = {{"in the cache place", home + "/.cache/VelkoMirat"},
                 {"at the old place, moved once", home + "/Library/Caches/VelkoMirat"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both places are emptied, so the second case cannot find the folder that the first one
        // left in the cache place.
        fs::remove_all(home + "/.cache");
        fs::remove_all(home + "/Library");
        const std::string stale = c.suite + "/" + name + "/new/Velko Dock.app/Contents/stale";
        testsupport::writeText(stale, "an earlier run's");
        // The folder around the suite's folder gets the same mode, as the umask would have applied
        // to it too.
        for (const auto& folder : {fs::path(c.suite).parent_path().string(), c.suite, c.suite + "/" + name})
            ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
        // Comes after the folders and modes are set, so that the user owns everything the earlier
        // run is meant to have made.
        testsupport::giveToOrdinaryUser(root);

        // The preparation runs in another process under the user's id, because root would pass
        // permission checks that the user has to meet.
        const auto run = testsupport::runAsOrdinaryUser(VELKO_USER_STEPS, {"prepare"}, {{"HOME", home}});
        // This message is the expected end: an unusable address is reported after the work folder
        // has been dealt with, so getting this far shows the folders were accepted.
        EXPECT_EQ(run.output, "bad url\n") << "the work folder was made and the preparation went on\n" << run.errors;
        EXPECT_FALSE(fs::exists(home + "/.cache/VelkoMirat/" + name + "/new"));
        // Looks in the cache place for both cases, so a suite's folder at the old place must have
        // been moved here with its work folder.
        for (const auto& folder : {home + "/.cache/VelkoMirat", work}) {
            struct stat st {};
            // lstat does not follow links, so a link in place of the folder would fail the next
            // check.
            ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
            EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
            EXPECT_EQ(st.st_uid, testsupport::kOrdinaryUser) << folder;
        }
    }
}

// A cache place where another user could rename the suite's folder away and put theirs there (their
// folder, one of theirs above it, or a folder open to all without the sticky bit) stops the update
// before anything is made in it, naming the place and why; root's folder open to all with the sticky
// bit does not. An install checks again: a place given away after the preparation stops it.
TEST_F(Prepare, ACachePlaceAnotherUserCouldChangeStopsTheUpdate) {
    if (::geteuid() != 0) GTEST_SKIP() << "gives folders to another user";
    const std::string shared = root + "/shared";
    const std::string place = shared + "/cache";
    // Owners of the place and of the folder above it are separate, since whoever owns the upper
    // one can rename the place itself.
    struct Case {
        const char* name;
        uid_t sharedOwner, placeOwner;
        mode_t placeMode;
        std::string failure;  // after "cannot use <place>: "; empty: goes on
    };
    // The sticky bit keeps users from renaming each other's entries, but not the folder's owner,
    // so another user's place is refused even with 01777. Root's place with the same mode goes on.
    const Case cases[] = {
        {"another user's place", 0, 4242, 0755, "it belongs to user 4242"},
        {"another user's place with the sticky bit", 0, 4242, 01777, "it belongs to user 4242"},
        {"a place in another user's folder", 4242, 0, 0700, "the folder " + shared + " above it belongs to user 4242"},
        {"a place open to all", 0, 0, 0777, "others can write in it (mode 0777) and it has no sticky bit"},
        {"root's place open to all with the sticky bit", 0, 0, 01777, ""},
    };
    const Release release = goodRelease();
    ::setenv("XDG_CACHE_HOME", place.c_str(), 1);
    work = SelfUpdate::workFolder(product);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(shared);
        fs::create_directories(place);
        ASSERT_EQ(::chown(place.c_str(), c.placeOwner, 0), 0);
        ASSERT_EQ(::chmod(place.c_str(), c.placeMode), 0);
        ASSERT_EQ(::chown(shared.c_str(), c.sharedOwner, 0), 0);
        userAgent.clear();

        const Outcome out = run(release);
        if (c.failure.empty()) {
            EXPECT_EQ(out.failure, "");
            EXPECT_EQ(out.path, work + "/new/Velko Dock.app");
            continue;
        }
        // The message starts with the place even when the folder above it is the reason; that one
        // is named in the second part.
        EXPECT_EQ(out.failure, "cannot use " + place + ": " + c.failure);
        EXPECT_TRUE(out.steps.empty());
        EXPECT_TRUE(userAgent.empty()) << "nothing downloaded";
        EXPECT_FALSE(fs::exists(place + "/VelkoMirat")) << "nothing made there";
    }

    // A new folder made by root has none of the last case's owner or mode, so this preparation
    // succeeds and there is a copy to install.
    fs::remove_all(shared);
    fs::create_directories(place);
    const Outcome out = run(release);
    ASSERT_TRUE(out.path);
    // Changes the owner between preparing and installing, which the preparation's own check could
    // not see.
    ASSERT_EQ(::chown(place.c_str(), 4242, 0), 0);
    // Says yes for every folder, so the refusal has to come from the cache place and not from a
    // test for writing in the Applications folder, which was not made here.
    struct Writable : mirat::FileManager {
        bool isWritable(const std::string&) const override { return true; }
    } files;
    try {
        SelfUpdate::install(root + "/Applications/Velko Dock.app", *out.path, 2147483647, false, product, files);
        ADD_FAILURE() << "installed from a place another user can change";
    } catch (const SelfUpdate::Failure& f) {
        EXPECT_EQ(f.message, "cannot use " + place + ": it belongs to user 4242");
    }
    // The refused install must leave the prepared copy where it was.
    EXPECT_TRUE(fs::exists(*out.path + "/Contents/Info.plist"));
}

// A link swapped in for the work folder, or for the suite's folder around it, between the check and the
// removal leads the removal nowhere: it goes through the folders the check opened. The update then
// stops rather than go on in a folder it did not make.
TEST_F(Prepare, ALinkSwappedInBeforeTheRemovalRemovesNothingOutside) {
    const std::string suite = fs::path(work).parent_path();
    const std::string name = fs::path(work).filename();
    const std::string victim = root + "/victim/projects";
    const Release release = goodRelease();
    // Each round swaps one of the two levels: the work folder itself, or the folder around it.
    for (const std::string& swapped : {work, suite}) {
        SCOPED_TRACE(swapped);
        fs::remove_all(suite);
        // The round that swaps the suite's folder moves the real one aside to this name, out of
        // reach of the removal above.
        fs::remove_all(suite + ".moved");
        fs::remove_all(root + "/victim");
        testsupport::writeText(work + "/new/Velko Dock.app/Contents/stale", "an earlier run's");
        testsupport::writeText(victim + "/" + name + "/precious", "mine");
        // Chosen so that the work folder's path leads to the folder with "precious" in both
        // rounds: directly when the work folder is swapped, through the victim folder when the
        // suite's folder is. A removal that went by path would delete the file.
        const std::string target = swapped == work ? victim + "/" + name : victim;
        // Runs between the check and the removal. It refers to this round's variables, so it must
        // be taken out before they go.
        SelfUpdate::setClearingHookForTesting([&] {
            fs::rename(swapped, swapped + ".moved");
            fs::create_directory_symlink(target, swapped);
        });
        userAgent.clear();

        const Outcome out = run(release);
        EXPECT_EQ(out.failure, "cannot clear the work folder " + work);
        EXPECT_EQ(testsupport::readText(victim + "/" + name + "/precious"), "mine");
        // Just "precious" may be there, so a folder or download made through the link would raise
        // the count.
        EXPECT_EQ(std::distance(fs::directory_iterator(victim + "/" + name), fs::directory_iterator()), 1)
            << "nothing put beside it";
        EXPECT_TRUE(userAgent.empty()) << "nothing downloaded";
        SelfUpdate::setClearingHookForTesting({});
        // remove_all deletes a link without following it, so the victim folder is not touched.
        fs::remove_all(swapped);  // the link, or whatever stands in its place
    }
}

TEST_F(Prepare, CheckThenPrepareOverHttps) {
    SelfUpdate::setUpdateHostForTesting("127.0.0.1");
    Release served = goodRelease();
    // The feed gives the build as a number while the release holds the text "20", so the
    // comparison below also covers that conversion.
    feedBody = "{\"version\":\"2.0\",\"build\":20,\"url\":\"" + served.url + "\",\"sha256\":\"" + served.sha256 + "\"}";
    auto release = SelfUpdate::check(product, "1.9", "19", mirat::AppUpdates::defaultFetch);
    // Stands before the assertion, which would end the test and leave the test host in place if no
    // release was found.
    SelfUpdate::setUpdateHostForTesting("");
    ASSERT_TRUE(release);
    // The release read back over HTTPS equals the one that was served, so the preparation below
    // works from the feed's data.
    EXPECT_EQ(*release, served);
    Outcome out = run(*release);
    EXPECT_EQ(out.failure, "");
    EXPECT_EQ(out.path, work + "/new/Velko Dock.app");
}

TEST(FileChecksum, StreamsTheFileAndWritesLowercaseHex) {
    testsupport::TempDir dir;
    testsupport::writeText(dir.path() + "/abc", "abc");
    // The well-known SHA-256 test value for "abc", so this check does not depend on the project's
    // own hash function.
    EXPECT_EQ(SelfUpdate::fileSHA256(dir.path() + "/abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Larger than one read chunk.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    // The bytes run 7, 38, 69 and so on modulo 256. As 31 is odd, each byte value occurs,
    // including zero, which would cut the data short if it were handled as text.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
    testsupport::writeText(dir.path() + "/big", big);
    // The streamed digest must equal the one taken over the whole text at once.
    EXPECT_EQ(SelfUpdate::fileSHA256(dir.path() + "/big"), support::crypto::hex(support::crypto::sha256(big)));
    EXPECT_THROW(SelfUpdate::fileSHA256(dir.path() + "/missing"), std::system_error);
    // On Linux a folder can be opened for reading but read then fails, so this covers an error
    // after the open, while the missing file covers the open itself.
    EXPECT_THROW(SelfUpdate::fileSHA256(dir.path()), std::system_error);

    std::array<std::uint8_t, 32> digest{};
    // 0x0f and 0x00 would lose a digit without zero padding, 0xa0 has its zero at the other end,
    // and index 31 shows that the last byte is reached.
    digest[0] = 0x00, digest[1] = 0x0f, digest[2] = 0xa0, digest[31] = 0xff;
    auto pairs = mirat::hexDigits(digest);
    // One two-digit text for each byte, so 32 entries and not 64 characters.
    ASSERT_EQ(pairs.size(), 32u);
    EXPECT_EQ(pairs[0], "00");
    EXPECT_EQ(pairs[1], "0f");
    EXPECT_EQ(pairs[2], "a0");
    EXPECT_EQ(pairs[31], "ff");
}
