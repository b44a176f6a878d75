// The application as a process: how it ends on the signals of a session or a terminal, how a second
// launch hands over to the running copy, its command line, and what it says when its display, scene,
// lock or settings fail it. Each test runs the built program on the example simulated desktop, off
// screen, in a temporary home with automatic update checks off.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <algorithm>
#include <string>

#include "MiratCore/Foundation/ModuleApp.hpp"
#include "Support/Files.hpp"
#include "TestSupport.hpp"
#include "Velko_Dock/App/ModuleSettingsSection.hpp"
#include "linux/PropertyListCoding.hpp"

namespace {

class ApplicationProcess : public testsupport::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        runtimeFolder = root + "/run";
        support::files::createDirectories(runtimeFolder);
        ::chmod(runtimeFolder.c_str(), 0700);  // as a session's own
        const std::string domain = mirat::ModuleApp::dock().bundleID();
        // No update check: it would go to the network.
        testsupport::writeText(home + "/.config/VelkoMirat/" + domain + ".plist",
                               platform::encodePropertyListXml(platform::PlistValue::Dictionary{
                                   {"autoCheckUpdates", platform::PlistValue(false)}}));
        socket = runtimeFolder + "/" + domain + ".socket";
    }

    QProcessEnvironment environment() const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", QString::fromStdString(home));
        environment.insert("VELMIRAT_STORE_DIR", QString::fromStdString(store));
        environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtimeFolder));
        environment.insert("XDG_CONFIG_HOME", QString::fromStdString(home + "/.config"));
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.remove("LANGUAGE");
        return environment;
    }

    std::unique_ptr<QProcess> start(const QProcessEnvironment& environment, const QString& program,
                                    const QStringList& arguments) {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment);
        process->start(program, arguments);
        EXPECT_TRUE(process->waitForStarted(10000));
        return process;
    }
    std::unique_ptr<QProcess> start(const QStringList& arguments = {"--scene", VELKO_DEMO_SCENE}) {
        return start(environment(), VELKO_APP_BINARY, arguments);
    }

    // Runs the program to its end; a program that does not end in a minute fails the test and is killed.
    struct Ended {
        QProcess::ExitStatus status = QProcess::CrashExit;
        int code = -1;
        std::string out, err;
    };
    Ended run(const QProcessEnvironment& environment, const QStringList& arguments) {
        auto process = start(environment, VELKO_APP_BINARY, arguments);
        const bool ended = process->waitForFinished(60000);
        EXPECT_TRUE(ended) << arguments.join(' ').toStdString();
        if (!ended) process->kill(), process->waitForFinished(10000);
        return {process->exitStatus(), process->exitCode(), process->readAllStandardOutput().toStdString(),
                process->readAllStandardError().toStdString()};
    }

    // A started copy ends on SIGTERM, cleanly.
    static void quit(QProcess& app) {
        ASSERT_EQ(::kill(pid_t(app.processId()), SIGTERM), 0);
        ASSERT_TRUE(app.waitForFinished(60000));
        EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(app.exitCode(), 0) << app.readAllStandardError().toStdString();
    }

    // The copy is ready for signals and launches once its socket is there.
    bool waitForSocket() const {
        QDeadlineTimer deadline(30000);
        while (!support::files::exists(socket) && !deadline.hasExpired()) QThread::msleep(20);
        return support::files::exists(socket);
    }

    std::string runtimeFolder;
    std::string socket;
};

TEST_F(ApplicationProcess, SessionAndTerminalSignalsQuitCleanly) {
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signo);
        auto app = start();
        ASSERT_TRUE(waitForSocket());
        ASSERT_EQ(::kill(pid_t(app->processId()), signo), 0);
        ASSERT_TRUE(app->waitForFinished(60000));
        EXPECT_EQ(app->exitStatus(), QProcess::NormalExit) << app->readAllStandardError().toStdString();
        EXPECT_EQ(app->exitCode(), 0) << app->readAllStandardError().toStdString();
        EXPECT_FALSE(support::files::exists(socket));
    }
}

TEST_F(ApplicationProcess, ASecondLaunchCountsOnlyWhenTheRunningCopyAnswers) {
    auto first = start();
    ASSERT_TRUE(waitForSocket());

    auto second = start();
    ASSERT_TRUE(second->waitForFinished(60000));
    EXPECT_EQ(second->exitCode(), 0) << second->readAllStandardError().toStdString();

    // Stopped, the running copy's socket still takes the connection, but nothing answers.
    ASSERT_EQ(::kill(pid_t(first->processId()), SIGSTOP), 0);
    auto third = start();
    const bool ended = third->waitForFinished(60000);
    ::kill(pid_t(first->processId()), SIGCONT);
    ASSERT_TRUE(ended);
    EXPECT_NE(third->exitCode(), 0);
    EXPECT_NE(third->readAllStandardError().toStdString().find("already running but does not answer"), std::string::npos);

    ::kill(pid_t(first->processId()), SIGTERM);
    ASSERT_TRUE(first->waitForFinished(60000));
    EXPECT_EQ(first->exitCode(), 0);
}

// What the command line asks for is answered before anything starts, so it needs no display (the one
// given cannot be opened) and never reaches a running copy.
TEST_F(ApplicationProcess, TheCommandLineIsAnsweredBeforeAnythingStarts) {
    QProcessEnvironment noDisplay = environment();
    noDisplay.remove("QT_QPA_PLATFORM");
    noDisplay.insert("DISPLAY", ":59871");
    const std::string version = "Velko Dock " + velko::ModuleAppSection::versionText().toStdString() + "\n";
    const struct {
        QStringList args;
        int code;
        std::string out, err;
    } cases[] = {
        {{"--version"}, 0, version, ""},
        {{"--bogus", "--scene", VELKO_DEMO_SCENE}, 2, "",
         "Velko Dock: unknown option --bogus (--help lists the options)\n"},
        {{"--from-mirat", "--render"}, 2, "",
         "Velko Dock: --render needs a folder after it (--help lists the options)\n"},
        {{"--scene"}, 2, "", "Velko Dock: --scene needs a file after it (--help lists the options)\n"},
        {{"pictures"}, 2, "", "Velko Dock: unexpected argument pictures (--help lists the options)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const Ended ended = run(noDisplay, c.args);
        EXPECT_EQ(ended.status, QProcess::NormalExit);
        EXPECT_EQ(ended.code, c.code);
        EXPECT_EQ(ended.out, c.out);
        EXPECT_EQ(ended.err, c.err);
    }
    for (const QString& help : {"--help", "-h"}) {
        const Ended ended = run(noDisplay, {help});
        EXPECT_EQ(ended.code, 0) << ended.err;
        for (const char* option : {"--render DIR", "--scene FILE", "--from-mirat", "--version"})
            EXPECT_NE(ended.out.find(option), std::string::npos) << help.toStdString() << ": " << option;
        EXPECT_EQ(ended.err, "");
    }
    EXPECT_FALSE(support::files::exists(socket));
}

// With no display named it draws off screen; a display named that cannot be opened is said in one line,
// without Qt's abort.
TEST_F(ApplicationProcess, WithoutADisplayItDrawsOffScreenAndOneThatCannotBeOpenedIsSaid) {
    QProcessEnvironment none = environment();
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) none.remove(name);
    auto app = start(none, VELKO_APP_BINARY, {"--scene", VELKO_DEMO_SCENE});
    ASSERT_TRUE(waitForSocket()) << app->readAllStandardError().toStdString();
    quit(*app);

    QProcessEnvironment unreachable = none;
    unreachable.insert("DISPLAY", ":59871");
    for (const QStringList& args : {QStringList{}, QStringList{"--scene", VELKO_DEMO_SCENE}}) {
        SCOPED_TRACE(args.join(' ').toStdString());
        const Ended ended = run(unreachable, args);
        EXPECT_EQ(ended.status, QProcess::NormalExit);
        EXPECT_EQ(ended.code, 1);
        EXPECT_EQ(ended.err, "Velko Dock: cannot open the display (DISPLAY=:59871)\n");
    }
}

// A scene named by mistake (a device, a FIFO, a huge file) is refused like any other bad scene, without
// reading it whole or waiting for a writer.
TEST_F(ApplicationProcess, ASceneThatIsNoRegularFileOrTooLargeIsRefused) {
    const std::string fifo = root + "/scene.fifo", huge = root + "/huge.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    testsupport::writeText(huge, "");
    ASSERT_EQ(::truncate(huge.c_str(), 64LL << 20), 0);  // sparse: nothing on disk
    const std::pair<std::string, std::string> cases[] = {
        {"/dev/null", "is not a regular file"},
        {fifo, "is not a regular file"},
        {huge, "is larger than 4 MB"},
    };
    for (const auto& [scene, why] : cases) {
        SCOPED_TRACE(scene);
        const Ended ended = run(environment(), {"--scene", QString::fromStdString(scene)});
        EXPECT_EQ(ended.status, QProcess::NormalExit);
        EXPECT_EQ(ended.code, 2);
        EXPECT_NE(ended.err.find("Velko Dock: Scene: " + scene + " " + why), std::string::npos) << ended.err;
        EXPECT_EQ(std::count(ended.err.begin(), ended.err.end(), '\n'), 1) << ended.err;
    }
}

// A file where the lock's folder should be is no other copy: its error is named and the copy runs.
TEST_F(ApplicationProcess, ALockPlaceThatCannotHoldTheLockIsNamedAndTheCopyRuns) {
    const std::string file = root + "/runtime-file";
    testsupport::writeText(file, "");
    QProcessEnvironment e = environment();
    e.insert("XDG_RUNTIME_DIR", QString::fromStdString(file));
    auto app = start(e, VELKO_APP_BINARY, {"--scene", VELKO_DEMO_SCENE});
    std::string said;
    QDeadlineTimer deadline(60000);
    while (said.find("not checking for another copy") == std::string::npos && app->state() == QProcess::Running &&
           !deadline.hasExpired()) {
        app->waitForReadyRead(100);
        said += app->readAllStandardError().toStdString();
    }
    EXPECT_NE(said.find("Velko Dock: cannot keep its lock in " + file + " (Not a directory)"), std::string::npos)
        << said;
    EXPECT_EQ(said.find("does not answer"), std::string::npos) << said;
    ASSERT_EQ(app->state(), QProcess::Running) << said;
    quit(*app);
}

// Settings an ordinary user's read-only folder refuses: said once with the cause, and the last good file stays.
TEST_F(ApplicationProcess, SettingsThatCannotBeSavedAreSaidOnceAndTheLastGoodFileStays) {
    if (!testsupport::canRunAsOrdinaryUser()) GTEST_SKIP() << "runs as an ordinary user through setpriv, from root";
    const std::string folder = home + "/.config/VelkoMirat";
    const std::string file = folder + "/" + mirat::ModuleApp::dock().bundleID() + ".plist";
    const std::string before = testsupport::readText(file);
    testsupport::giveToOrdinaryUser(root);
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);

    const std::string user = std::to_string(testsupport::kOrdinaryUser);
    auto app = start(environment(), "/usr/bin/setpriv",
                     {QString::fromStdString("--reuid=" + user), QString::fromStdString("--regid=" + user),
                      "--clear-groups", VELKO_APP_BINARY, "--scene", VELKO_DEMO_SCENE});
    ASSERT_TRUE(waitForSocket()) << app->readAllStandardError().toStdString();
    quit(*app);
    const std::string said = app->readAllStandardError().toStdString();
    const std::string line = "Preferences: cannot save " + file + " (Permission denied)";
    EXPECT_NE(said.find(line), std::string::npos) << said;
    EXPECT_EQ(said.find(line), said.rfind("Preferences: cannot save")) << said;
    EXPECT_EQ(testsupport::readText(file), before);
}

}  // namespace
