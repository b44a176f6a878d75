// The suite's preference domains leaving ~/Library/Preferences: each start of a program (a process of
// its own here) takes in a domain file an older build wrote at the old place after the move.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "ChildProgram.hpp"
#include "Support/Files.hpp"
#include "TestSupport.hpp"
#include "linux/PreferencesLinux.hpp"
#include "linux/PropertyListCoding.hpp"

namespace {

using namespace platform;
namespace fs = std::filesystem;

class PreferencesMove : public testsupport::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        from = home + "/Library/Preferences";
        to = home + "/.config/VelkoMirat";
    }
    void writeDomain(const std::string& path, const PlistValue::Dictionary& values) {
        testsupport::writeText(path, encodePropertyListXml(PlistValue(values)));
    }
    // A start of a program of the suite: the folder its preferences settle on.
    static std::string start() {
        testsupport::ChildProgram program([](const auto&) { return LinuxPreferences("com.ombel.VelkoMirat").folder(); });
        return program.ask({"start"});
    }

    std::string from, to;
    const std::string name = "com.ombel.VelkoMirat.plist";
};

TEST_F(PreferencesMove, ADomainAnOlderBuildWritesAtTheOldPlaceIsTakenInAtTheNextStart) {
    writeDomain(from + "/" + name, {{"a", 1}, {"b", 2}});
    testsupport::writeText(from + "/com.apple.dock.plist", "not ours");
    EXPECT_EQ(start(), to);
    EXPECT_EQ(LinuxPreferences("x", to).domain("com.ombel.VelkoMirat")->value("b"), PlistValue(2));
    EXPECT_FALSE(fs::exists(from + "/" + name));
    EXPECT_EQ(testsupport::readText(from + "/com.apple.dock.plist"), "not ours");

    // An older build still running finds no file there and writes only what it changed.
    writeDomain(from + "/" + name, {{"b", 3}});
    const auto later = fs::last_write_time(to + "/" + name) + std::chrono::seconds(5);
    fs::last_write_time(from + "/" + name, later);
    testing::internal::CaptureStderr();  // the child's standard error too
    EXPECT_EQ(start(), to);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Read " + from + "/" + name + ", written after " + to + "/" + name + ", into it\n");
    LinuxPreferences moved("x", to);
    EXPECT_EQ(moved.domain("com.ombel.VelkoMirat")->value("a"), PlistValue(1));
    EXPECT_EQ(moved.domain("com.ombel.VelkoMirat")->value("b"), PlistValue(3));
    EXPECT_FALSE(fs::exists(from + "/" + name));

    // One that cannot be read as a domain stays where it is, for a look by hand.
    testsupport::writeText(from + "/" + name, "not a property list");
    fs::last_write_time(from + "/" + name, later + std::chrono::seconds(5));
    EXPECT_EQ(start(), to);
    EXPECT_EQ(testsupport::readText(from + "/" + name), "not a property list");
    EXPECT_EQ(LinuxPreferences("x", to).domain("com.ombel.VelkoMirat")->value("b"), PlistValue(3));
}

// After the move, an older build writes a key into a fresh file at the old place; then a program of this
// build writes another at the new place, so the old place's file is the earlier one: the next start
// keeps both, and a key both hold keeps the later file's value.
TEST_F(PreferencesMove, AnOlderBuildsWriteAfterTheMoveIsKeptUnderLaterWritesOfThisBuild) {
    writeDomain(from + "/" + name, {{"a", 1}, {"shared", 1}});
    EXPECT_EQ(start(), to);

    writeDomain(from + "/" + name, {{"b", 2}, {"shared", 2}});
    const auto earlier = fs::last_write_time(to + "/" + name) - std::chrono::seconds(5);
    fs::last_write_time(from + "/" + name, earlier);
    LinuxPreferences("x", to).domain("com.ombel.VelkoMirat")->setValue("c", PlistValue(3));
    LinuxPreferences("x", to).domain("com.ombel.VelkoMirat")->setValue("shared", PlistValue(3));

    testing::internal::CaptureStderr();
    EXPECT_EQ(start(), to);
    testing::internal::GetCapturedStderr();
    LinuxPreferences moved("x", to);
    auto* domain = moved.domain("com.ombel.VelkoMirat");
    EXPECT_EQ(domain->value("a"), PlistValue(1));
    EXPECT_EQ(domain->value("b"), PlistValue(2));
    EXPECT_EQ(domain->value("c"), PlistValue(3));
    EXPECT_EQ(domain->value("shared"), PlistValue(3));
    EXPECT_FALSE(fs::exists(from + "/" + name));
}

}  // namespace
