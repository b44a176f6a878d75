#include <gtest/gtest.h>

#include <cstdlib>

#include "Support/Files.hpp"
#include "Support/Tools.hpp"
#include "TestSupport.hpp"
#include "linux/LendSignalsLinux.hpp"

using platform::LinuxLendSignals;

namespace {

class LendSignalsLinuxTest : public ::testing::Test {
protected:
    void SetUp() override {
        support::tools::setPath("loginctl", testsupport::testBinDir() + "/lend/loginctl");
        support::tools::setPath("busctl", testsupport::testBinDir() + "/lend/busctl");
        ::setenv("FAKE_LOGIN_DISPLAY", "c2", 1);
        ::setenv("FAKE_LOGIN_SESSION", (dir.path() + "/session").c_str(), 1);
        ::setenv("FAKE_LOGIN_ARGS", (dir.path() + "/args").c_str(), 1);
        options.procRoot = dir.path() + "/proc";
        options.uid = 1000;
        options.now = [] { return 1'700'000'100.0; };
        // The fakes answer; a limit far above their time keeps a busy machine from turning that into none.
        options.timeout = std::chrono::seconds(20);
    }
    void TearDown() override {
        for (const char* v : {"FAKE_LOGIN_DISPLAY", "FAKE_LOGIN_SESSION", "FAKE_LOGIN_ARGS", "FAKE_LOGIN_FAIL",
                              "FAKE_INHIBITORS"})
            ::unsetenv(v);
        support::tools::resetPaths();
    }
    void session(const std::string& text) { testsupport::writeText(dir.path() + "/session", text); }
    void lid(const std::string& name, const std::string& state) {
        support::files::createDirectories(dir.path() + "/proc/acpi/button/lid/" + name);
        testsupport::writeText(dir.path() + "/proc/acpi/button/lid/" + name + "/state", "state:      " + state + "\n");
    }

    testsupport::TempDir dir;
    LinuxLendSignals::Options options;
};

}  // namespace

TEST_F(LendSignalsLinuxTest, IdleAndLockFromTheGraphicalSession) {
    LinuxLendSignals s(options);
    session("IdleHint=yes\nIdleSinceHint=1700000095000000\nLockedHint=yes\n");
    EXPECT_EQ(s.idleSeconds(), 5.0);
    EXPECT_EQ(s.screenLocked(), true);
    EXPECT_EQ(testsupport::readText(dir.path() + "/args"),
              "show-user 1000 -p Display --value\n"
              "show-session c2 -p IdleHint -p IdleSinceHint -p LockedHint\n"
              "show-user 1000 -p Display --value\n"
              "show-session c2 -p IdleHint -p IdleSinceHint -p LockedHint\n");

    // Not idle in the desktop's sense yet: no idle time, whatever the since-hint says.
    session("IdleHint=no\nIdleSinceHint=1700000000000000\nLockedHint=no\n");
    EXPECT_EQ(s.idleSeconds(), 0.0);
    EXPECT_EQ(s.screenLocked(), false);

    // A clock behind the hint gives 0, not a negative time.
    session("IdleHint=yes\nIdleSinceHint=1700000200000000\nLockedHint=maybe\n");
    EXPECT_EQ(s.idleSeconds(), 0.0);
    EXPECT_FALSE(s.screenLocked());
}

TEST_F(LendSignalsLinuxTest, UnreadableSessionsGiveNothing) {
    session("IdleHint=yes\nIdleSinceHint=1700000095000000\nLockedHint=yes\n");
    struct Case {
        const char* name;
        const char* display;
        bool fail;
    };
    for (const Case& c : {Case{"no graphical session", "", false}, Case{"option-like session", "--help", false},
                          Case{"loginctl fails", "c2", true}}) {
        ::setenv("FAKE_LOGIN_DISPLAY", c.display, 1);
        if (c.fail) ::setenv("FAKE_LOGIN_FAIL", "1", 1);
        LinuxLendSignals s(options);
        EXPECT_FALSE(s.idleSeconds()) << c.name;
        EXPECT_FALSE(s.screenLocked()) << c.name;
    }
    ::unsetenv("FAKE_LOGIN_FAIL");
    ::setenv("FAKE_LOGIN_DISPLAY", "c2", 1);
    session("IdleHint=yes\nIdleSinceHint=x\n");
    EXPECT_FALSE(LinuxLendSignals(options).idleSeconds());
    EXPECT_FALSE(LinuxLendSignals(options).screenLocked());
}

TEST_F(LendSignalsLinuxTest, LidFromAcpi) {
    LinuxLendSignals s(options);
    EXPECT_FALSE(s.lidClosed());  // no lid
    lid("LID0", "open");
    EXPECT_EQ(s.lidClosed(), false);
    lid("LID1", "closed");
    EXPECT_EQ(s.lidClosed(), true);
    EXPECT_FALSE(s.thermalPressureLevel());
}

TEST_F(LendSignalsLinuxTest, BlockingIdleInhibitorsKeepTheDisplayAwake) {
    LinuxLendSignals s(options);
    EXPECT_FALSE(s.assertionStatus());
    EXPECT_FALSE(s.assertionsByProcess());

    testsupport::writeText(dir.path() + "/inh", R"j({"type":"a(ssssuu)","data":[[)j"
                                                R"j(["sleep:idle","Video","playing","block",1000,4242],)j"
                                                R"j(["idle","Lazy","later","delay",1000,5000],)j"
                                                R"j(["sleep","Updater","busy","block",0,6000],)j"
                                                R"j(["handle-lid-switch:idle","Call","call","block",1000,4243]]]})j");
    ::setenv("FAKE_INHIBITORS", (dir.path() + "/inh").c_str(), 1);
    EXPECT_EQ(s.assertionStatus(), (std::map<std::string, std::int64_t>{{"PreventUserIdleDisplaySleep", 2}}));
    auto byProcess = s.assertionsByProcess();
    ASSERT_TRUE(byProcess);
    EXPECT_EQ(byProcess->size(), 2u);
    EXPECT_EQ(byProcess->at(4242), (std::vector<platform::PowerAssertion>{{"PreventUserIdleDisplaySleep", 1}}));

    testsupport::writeText(dir.path() + "/inh", R"j({"type":"a(ssssuu)","data":[[]]})j");
    EXPECT_EQ(s.assertionStatus(), (std::map<std::string, std::int64_t>{{"PreventUserIdleDisplaySleep", 0}}));
    testsupport::writeText(dir.path() + "/inh", "not json");
    EXPECT_FALSE(s.assertionStatus());
}
