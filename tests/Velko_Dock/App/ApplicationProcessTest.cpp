// The application as a process: how it ends on the signals of a session or a terminal, and how a
// second launch hands over to the running copy. Each test runs the built program on the example
// simulated desktop, off screen, in a temporary home with automatic update checks off.
#include <gtest/gtest.h>

#include <signal.h>

#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <string>

#include "MiratCore/Foundation/ModuleApp.hpp"
#include "Support/Files.hpp"
#include "TestSupport.hpp"
#include "linux/PropertyListCoding.hpp"

namespace {

class ApplicationProcess : public testsupport::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        runtimeFolder = root + "/run";
        support::files::createDirectories(runtimeFolder);
        const std::string domain = mirat::ModuleApp::dock().bundleID();
        // No update check: it would go to the network.
        testsupport::writeText(home + "/.config/VelkoMirat/" + domain + ".plist",
                               platform::encodePropertyListXml(platform::PlistValue::Dictionary{
                                   {"autoCheckUpdates", platform::PlistValue(false)}}));
        socket = runtimeFolder + "/" + domain + ".socket";
    }

    std::unique_ptr<QProcess> start() {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", QString::fromStdString(home));
        environment.insert("VELMIRAT_STORE_DIR", QString::fromStdString(store));
        environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtimeFolder));
        environment.insert("XDG_CONFIG_HOME", QString::fromStdString(home + "/.config"));
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.remove("LANGUAGE");
        process->setProcessEnvironment(environment);
        process->start(VELKO_APP_BINARY, {"--scene", VELKO_DEMO_SCENE});
        EXPECT_TRUE(process->waitForStarted(10000));
        return process;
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

}  // namespace
