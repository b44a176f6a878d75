// Preference domains: property-list files on Linux, the in-memory domains of the simulated desktop,
// and the typed readers of user defaults.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <functional>

#include <plist/plist.h>

#include "Support/Files.hpp"
#include "TestSupport.hpp"
#include "linux/PreferencesLinux.hpp"
#include "linux/PropertyListCoding.hpp"
#include "sim/PreferencesSim.hpp"

namespace {

using namespace platform;
namespace fs = std::filesystem;

// The fixture gives each test a temporary home. file() spells the path where a store made without
// a folder argument keeps a domain, so a test can plant, replace or inspect the file behind the
// store's back.
class LinuxPreferencesTest : public testsupport::TempHome {
protected:
    std::string file(const std::string& domain) { return home + "/.config/VelkoMirat/" + domain + ".plist"; }
};

TEST_F(LinuxPreferencesTest, ValuesOfEveryTypeSurviveTheFile) {
    const PlistValue::Dictionary nested{{"a", PlistValue(PlistValue::Array{1, "two", 3.5})}};
    const std::vector<std::pair<std::string, PlistValue>> values{
        {"flag", true},
        {"count", 42},
        {"negative", -7},
        {"delay", 0.35},
        {"name", "Velko — Док"},
        {"when", support::Date::fromSecondsSince1970(1700000000)},  // XML dates keep whole seconds
        {"blob", PlistValue::Data{{0, 1, 2, 255}}},
        {"nested", nested},
    };
    {
        // The inner scope ends this store before the next one is made, so what is read back below
        // comes from the file and not from this store's memory.
        LinuxPreferences prefs("com.ombel.VelkoDock");
        for (const auto& [key, value] : values) prefs.standard().setValue(key, value);
    }
    ASSERT_TRUE(fs::exists(file("com.ombel.VelkoDock")));
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(home + "/.config/VelkoMirat"), fs::directory_iterator{}), 1);

    LinuxPreferences reread("com.ombel.VelkoDock");
    for (const auto& [key, value] : values) {
        SCOPED_TRACE(key);
        EXPECT_EQ(reread.standard().value(key), value);
    }
    EXPECT_EQ(reread.standard().keys()->size(), values.size());
    // A removal reaches the file at once, as a set does: the new store on the next line already
    // misses the key, with no synchronize() in between.
    reread.standard().removeValue("flag");
    EXPECT_FALSE(LinuxPreferences("com.ombel.VelkoDock").standard().value("flag"));
}

TEST_F(LinuxPreferencesTest, ReadsBinaryFilesAndSeesOtherProgramsAfterSynchronizing) {
    // The host writes its domain as a binary property list.
    auto writeBinary = [&](bool connected) {
        // The dictionary takes over the nodes put into it, so plist_free(dict) releases them too.
        // The bytes of plist_to_bin are a separate buffer with its own free, and can hold zeros,
        // hence the string built with a length.
        plist_t dict = plist_new_dict();
        plist_dict_set_item(dict, "moduleConnected.dock", plist_new_bool(connected));
        plist_dict_set_item(dict, "toolsSnapping", plist_new_bool(1));
        char* bin = nullptr;
        uint32_t length = 0;
        plist_to_bin(dict, &bin, &length);
        ASSERT_TRUE(support::files::writeAtomically(file("com.ombel.VelkoMirat"), std::string(bin, length)));
        plist_to_bin_free(bin);
        plist_free(dict);
    };
    writeBinary(true);
    LinuxPreferences prefs("com.ombel.VelkoDock");
    // This pointer is taken once and used across the second write. It keeps showing true, the
    // value first read, until synchronize() reads the file again.
    PreferenceDomain* host = prefs.domain("com.ombel.VelkoMirat");
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->value("moduleConnected.dock"), PlistValue(true));
    EXPECT_EQ(*host->keys(), (std::vector<std::string>{"moduleConnected.dock", "toolsSnapping"}));

    writeBinary(false);
    EXPECT_EQ(host->value("moduleConnected.dock"), PlistValue(true));  // what was read stays
    EXPECT_TRUE(host->synchronize());
    EXPECT_EQ(host->value("moduleConnected.dock"), PlistValue(false));
    EXPECT_EQ(prefs.domain("com.ombel.VelkoMirat"), host);  // one object per domain
}

TEST_F(LinuxPreferencesTest, AWriteKeepsKeysAnotherProgramWroteMeanwhile) {
    // Two stores on one file stand in for two programs, each with its own memory of it. After
    // theirs has written, the file holds mine and theirs, but the first store has read only its
    // own key. Its write of mine2 must therefore merge into the file's present contents, or theirs
    // would be lost.
    LinuxPreferences mine("shared.domain");
    LinuxPreferences theirs("shared.domain");
    mine.standard().setBool("mine", true);
    theirs.standard().setBool("theirs", true);  // reads the file before writing
    mine.standard().setBool("mine2", true);
    LinuxPreferences fresh("shared.domain");
    // The writes came in the order mine, theirs, mine2, while keys() is expected sorted by name.
    EXPECT_EQ(*fresh.standard().keys(), (std::vector<std::string>{"mine", "mine2", "theirs"}));
}

TEST_F(LinuxPreferencesTest, MissingAndUnreadableFilesReadAsEmpty) {
    LinuxPreferences prefs("com.ombel.VelkoDock");
    PreferenceDomain* missing = prefs.domain("com.apple.WindowManager");
    ASSERT_NE(missing, nullptr);
    EXPECT_FALSE(missing->value("EnableTilingByEdgeDrag"));
    // A missing file gives an empty list of keys, whereas an unreadable one, below, gives no list
    // at all. Callers can tell "nothing set" from "cannot be known" by this.
    EXPECT_EQ(missing->keys(), std::vector<std::string>{});

    // The XML breaks off inside the dictionary. The key in it must not come through as a partial
    // result.
    testsupport::writeText(file("com.apple.dock"), "<plist><dict><key>orientation</key>");
    PreferenceDomain* broken = prefs.domain("com.apple.dock");
    EXPECT_FALSE(broken->value("orientation"));
    EXPECT_FALSE(broken->keys());  // the keys cannot be read
    EXPECT_FALSE(broken->synchronize());

    // A property list that is not a dictionary is no domain either.
    testsupport::writeText(file("array.domain"), encodePropertyListXml(PlistValue::Array{1, 2}));
    // The array decodes well, so it is the type of the root that is refused here and not the
    // syntax.
    EXPECT_FALSE(prefs.domain("array.domain")->keys());
}

// What does not decode is moved aside before the first write, not written over, and said once.
TEST_F(LinuxPreferencesTest, ADamagedFileIsMovedAsideBeforeTheFirstWrite) {
    const std::string bplistJunk = std::string("bplist00") + std::string("\xff\x01\x02junk", 7);
    // Each case is a label and the bytes of the file; "folder" ignores its bytes and puts a
    // directory at the file's path. The random bytes hold a zero, so their length of 6 is given:
    // without it the string would end after 2.
    const std::vector<std::pair<std::string, std::string>> damaged{
        {"truncated", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>toolsSwitcher</key><tr"},
        {"random", std::string("\x13\x9a\x00\xfe\x42\x77", 6)},
        {"binary header", bplistJunk},
        {"folder", ""},
    };
    int n = 0;
    for (const auto& [what, bytes] : damaged) {
        SCOPED_TRACE(what);
        // The cases share one home, so each takes its own domain, com.damaged.1 to com.damaged.4,
        // and finds only its own copies below.
        const std::string domain = "com.damaged." + std::to_string(++n);
        const std::string path = file(domain);
        if (what == "folder") {
            // With something inside, the directory can neither be removed as an empty one nor be
            // replaced by a file, so it has to move aside as a whole.
            fs::create_directories(path + "/inside");
        } else {
            testsupport::writeText(path, bytes);
        }
        LinuxPreferences prefs(domain);
        EXPECT_FALSE(prefs.standard().value("toolsSwitcher"));

        testing::internal::CaptureStderr();
        // The first write moves the damaged file aside and starts a new one. The second meets a
        // good file and must neither move it nor print again, which the single copy and the single
        // line below check.
        prefs.standard().setBool("toolsSwitcher", false);
        prefs.standard().setBool("toolsSnapping", true);
        const std::string said = testing::internal::GetCapturedStderr();

        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path()))
            if (entry.path().filename().string().rfind(domain + ".plist.damaged-", 0) == 0) aside.push_back(entry.path());
        ASSERT_EQ(aside.size(), 1u);
        // 15 is the length of ".plist.damaged-". For com.damaged.1, which has 13 characters, the
        // name is cut at 28 and the time of the move remains, in seconds since 1970.
        const std::string seconds = aside[0].filename().string().substr(domain.size() + 15);
        EXPECT_NEAR(std::stod(seconds), double(std::time(nullptr)), 60);
        if (what == "folder")
            EXPECT_TRUE(fs::is_directory(aside[0] / "inside"));
        else
            EXPECT_EQ(testsupport::readText(aside[0].string()), bytes);
        // Said once, naming both places.
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_NE(said.find(path), std::string::npos) << said;
        EXPECT_NE(said.find(aside[0].string()), std::string::npos) << said;

        // The new file holds just the two keys written after the move, so nothing of the damaged
        // one was carried over.
        LinuxPreferences fresh(domain);
        EXPECT_EQ(*fresh.standard().keys(), (std::vector<std::string>{"toolsSnapping", "toolsSwitcher"}));
    }
}

// Two programs that each find the file damaged in the same second both keep their copy, and an
// earlier copy of that second stays.
TEST_F(LinuxPreferencesTest, DamagedFilesOfTheSameSecondAreAllKept) {
    const std::string path = file("com.damaged.twice");
    // An earlier copy under every name the coming minutes could give.
    const long long first = static_cast<long long>(std::time(nullptr)) - 1;
    // If now is 1000, this fills the names ending in 999 to 1298. A store that moves a file within
    // that time finds its plain name taken and has to choose another without overwriting.
    for (long long s = first; s < first + 300; ++s)
        testsupport::writeText(path + ".damaged-" + std::to_string(s), "earlier " + std::to_string(s));
    const std::string damaged[] = {"<plist><dict><key>a</key>", "not a plist"};
    for (const auto& bytes : damaged) {
        // In the second round this replaces the good file that the first round's store left, so
        // each store meets a damaged file of its own.
        testsupport::writeText(path, bytes);
        LinuxPreferences program("com.damaged.twice");
        testing::internal::CaptureStderr();
        program.standard().setBool("toolsSwitcher", true);
        testing::internal::GetCapturedStderr();
    }
    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path())) {
        const std::string name = entry.path().filename().string();
        const std::string prefix = "com.damaged.twice.plist.damaged-";
        if (name.rfind(prefix, 0) != 0) continue;
        const std::string seconds = name.substr(prefix.size());
        // With the prefix cut off, a rest without a dash is one of the planted copies, and its
        // text must still name its own second. A further dash marks a copy that avoided a taken
        // name.
        if (seconds.find('-') == std::string::npos)
            EXPECT_EQ(testsupport::readText(entry.path().string()), "earlier " + seconds);
        else
            kept.push_back(testsupport::readText(entry.path().string()));
    }
    // A directory is listed in no fixed order, so the texts are sorted before they are compared.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"<plist><dict><key>a</key>", "not a plist"}));
    EXPECT_EQ(*LinuxPreferences("com.damaged.twice").standard().keys(), std::vector<std::string>{"toolsSwitcher"});
}

// A readable file is never moved, also when it is empty of keys.
TEST_F(LinuxPreferencesTest, AGoodFileStaysInPlace) {
    // An empty dictionary has no keys but is a valid domain. Were it taken for damaged, the write
    // below would leave a second entry in the folder and a line on standard error.
    testsupport::writeText(file("good.domain"), encodePropertyListXml(PlistValue::Dictionary{}));
    LinuxPreferences prefs("good.domain");
    testing::internal::CaptureStderr();
    prefs.standard().setBool("k", true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(file("good.domain")).parent_path()), fs::directory_iterator()), 1);
}

// A write that cannot be stored keeps its value for this process and the last good file as it was,
// is said once with the system's reason until a write is stored again, and the observer hears each change.
TEST_F(LinuxPreferencesTest, AWriteThatCannotBeStoredIsSaidOnceAndKeepsTheLastGoodFile) {
    // The folder is passed to the store explicitly, so that a case can take it away or put a file
    // in its place.
    const std::string folder = root + "/prefs", file = folder + "/com.ombel.VelkoDock.plist";
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    const rlim_t unlimited = limit.rlim_cur;
    // Larger than a line of standard error (captured in a file), smaller than the file.
    auto fileSizeLimit = [&limit](rlim_t bytes) {
        // Just the soft limit changes. The hard limit stays as read, which lets a process without
        // privileges raise the soft one again in unblock.
        limit.rlim_cur = bytes;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    };
    const struct {
        const char* what;
        std::function<void()> block, unblock;
        std::string reason;
    } cases[] = {
        {"a file where the folder should be",
         [&] {
             // With a plain file under the folder's name, a path below it fails with "Not a
             // directory". Once unblock has removed that file, the next write has to create the
             // folder anew.
             fs::remove_all(folder);
             testsupport::writeText(folder, "x");
         },
         [&] { fs::remove(folder); }, "Not a directory"},
        {"a full file system", [&] { fileSizeLimit(2048); }, [&] { fileSizeLimit(unlimited); }, "File too large"},
    };
    // Writing past the size limit raises SIGXFSZ, which ends the process by default. When it is
    // ignored, the write fails with "File too large" instead and the store can report it.
    const auto previousSignal = ::signal(SIGXFSZ, SIG_IGN);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder);
        LinuxPreferences prefs("com.ombel.VelkoDock", folder);
        std::vector<std::optional<std::string>> heard;
        // The observer is set before the first save. That save succeeds and must not be heard,
        // since the list below starts with the failure.
        prefs.observeSaveFailures([&](const std::string& domain, const std::optional<std::string>& failure) {
            EXPECT_EQ(domain, "com.ombel.VelkoDock");
            heard.push_back(failure);
        });
        // These 4096 bytes stay in the domain, so a later save of it is larger than the limit of
        // 2048.
        prefs.standard().setString("kept", std::string(4096, 'k'));
        const std::string good = fs::exists(file) ? testsupport::readText(file) : "";

        c.block();
        testing::internal::CaptureStderr();
        // Two writes fail, yet one line is printed and one failure is heard: the second changes
        // nothing in the state of saving.
        prefs.standard().setBool("toolsSwitcher", true);
        prefs.standard().setBool("toolsSnapping", true);
        const std::string said = testing::internal::GetCapturedStderr();
        const std::string failure = file + ": " + c.reason;
        EXPECT_EQ(said, "Preferences: cannot save " + file + " (" + c.reason +
                            "); changed settings last only until the program ends\n");
        EXPECT_EQ(prefs.standard().saveFailure(), failure);
        EXPECT_EQ(heard, (std::vector<std::optional<std::string>>{failure}));
        EXPECT_TRUE(prefs.standard().boolForKey("toolsSwitcher"));
        // In the first case the file went with its folder and there is nothing to compare. In the
        // second the failed writes must have left its bytes alone.
        if (fs::is_regular_file(file)) {
            EXPECT_EQ(testsupport::readText(file), good);
        }

        c.unblock();
        // One write that succeeds stores the whole domain, including the two values that had been
        // held in memory since they failed. The observer hears nullopt as the sign that saving
        // works again.
        prefs.standard().setBool("toolsPreviews", true);
        EXPECT_EQ(prefs.standard().saveFailure(), std::nullopt);
        EXPECT_EQ(heard, (std::vector<std::optional<std::string>>{failure, std::nullopt}));
        LinuxPreferences reread("com.ombel.VelkoDock", folder);
        for (const char* key : {"toolsSwitcher", "toolsSnapping", "toolsPreviews"})
            EXPECT_TRUE(reread.standard().boolForKey(key)) << key;
    }
    ::signal(SIGXFSZ, previousSignal);
}

TEST_F(LinuxPreferencesTest, DomainNamesCannotLeaveTheFolder) {
    LinuxPreferences prefs("com.ombel.VelkoDock");
    for (const char* name : {"", ".", "..", "../escape", "a/b", "line\nbreak"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(prefs.domain(name), nullptr);
    }
    EXPECT_NE(prefs.domain("com.apple.dock"), nullptr);
    // A program's own name is held to the same rule, but standard() must still give a usable
    // domain, so a refused name falls back to the domain "application".
    LinuxPreferences odd("../../outside");
    odd.standard().setBool("k", true);
    EXPECT_TRUE(fs::exists(file("application")));
    EXPECT_FALSE(fs::exists(root + "/outside.plist"));
}

TEST(PropertyListCodingTest, RefusesWhatIsNoPropertyList) {
    EXPECT_FALSE(decodePropertyList(""));
    EXPECT_FALSE(decodePropertyList("hello"));
    EXPECT_FALSE(decodePropertyList("bplist00garbage"));
    // The 100 arrays are properly closed, so it is their depth that is refused and not their
    // syntax.
    std::string deep;
    for (int i = 0; i < 100; ++i) deep += "<array>";
    for (int i = 0; i < 100; ++i) deep += "</array>";
    EXPECT_FALSE(decodePropertyList("<plist version=\"1.0\">" + deep + "</plist>"));
}

TEST(SimPreferencesTest, OtherProgramsWritesArriveOnSynchronize) {
    SimPreferences prefs;
    prefs.writeFromOtherProgram("com.ombel.VelkoMirat", "moduleConnected.dock", true);
    PreferenceDomain* host = prefs.domain("com.ombel.VelkoMirat");
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->value("moduleConnected.dock"), PlistValue(true));  // stored before the first read
    prefs.writeFromOtherProgram("com.ombel.VelkoMirat", "moduleConnected.dock", false);
    EXPECT_EQ(host->value("moduleConnected.dock"), PlistValue(true));
    host->synchronize();
    EXPECT_EQ(host->value("moduleConnected.dock"), PlistValue(false));

    // The simulated store passes its own writes on at once, while writes of other programs wait
    // for synchronize(). Its standard domain is com.ombel.VelkoDock.
    prefs.standard().setBool("launchedBefore", true);
    EXPECT_EQ(prefs.stored("com.ombel.VelkoDock", "launchedBefore"), PlistValue(true));
    prefs.setKeysUnreadable("com.ombel.VelkoMirat", true);
    EXPECT_FALSE(host->keys());
    // This is set before the domain is first asked for. An unopenable domain is a null pointer,
    // unlike one with unreadable keys, which still gives an object.
    prefs.setUnopenable("com.apple.WindowManager", true);
    EXPECT_EQ(prefs.domain("com.apple.WindowManager"), nullptr);
}

TEST(SimPreferencesTest, TypedReadersConvertAsUserDefaultsDo) {
    SimPreferences prefs;
    PreferenceDomain& d = prefs.standard();
    struct Case {
        PlistValue value;
        bool asBool;
        double asDouble;
        std::optional<std::string> asString;
    };
    // Numbers are true unless zero, so 0.35 is true and not cut to 0. Text is read as a number
    // from its start: "  -007" skips the blanks and gives -7, hence true, while stringForKey
    // returns it unchanged. "YES" and "true" are true although their number is 0. An array has no
    // text form.
    const Case cases[] = {
        {true, true, 1, "1"},
        {false, false, 0, "0"},
        {0, false, 0, "0"},
        {7, true, 7, "7"},
        {0.35, true, 0.35, "0.35"},
        {"YES", true, 0, "YES"},
        {"true", true, 0, "true"},
        {"  -007", true, -7, "  -007"},
        {"no", false, 0, "no"},
        {"0.0", false, 0, "0.0"},
        {"2.5", true, 2.5, "2.5"},
        {PlistValue::Array{}, false, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        d.setValue("k", c.value);
        SCOPED_TRACE(c.asString.value_or("(array)"));
        EXPECT_EQ(d.boolForKey("k"), c.asBool);
        EXPECT_DOUBLE_EQ(d.doubleForKey("k"), c.asDouble);
        EXPECT_EQ(d.stringForKey("k"), c.asString);
    }
    // An absent key reads as false, 0 and no string, the same as the array above.
    EXPECT_FALSE(d.boolForKey("absent"));
    EXPECT_EQ(d.doubleForKey("absent"), 0);
    EXPECT_FALSE(d.stringForKey("absent"));
}

}  // namespace
