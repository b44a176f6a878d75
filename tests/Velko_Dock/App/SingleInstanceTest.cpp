// One running copy: a later launch hands over to the first, which is asked to reopen.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLocalSocket>

#include "Support/Files.hpp"
#include "TestSupport.hpp"
#include "Velko_Dock/App/SingleInstance.hpp"

namespace {

using velko::SingleInstance;

// Lets the event loop deliver what is already on its way; gives up after a generous bound.
template <class Done>
bool pumpUntil(Done done) {
    QDeadlineTimer deadline(10000);
    while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

TEST(SingleInstance, ASecondLaunchHandsOverToTheFirst) {
    testsupport::TempDir dir;
    SingleInstance first(dir.path(), "com.ombel.VelkoDock");
    int reopened = 0;
    QObject::connect(&first, &SingleInstance::reopenRequested, [&] { ++reopened; });
    ASSERT_EQ(first.claim(), SingleInstance::Role::primary);

    SingleInstance second(dir.path(), "com.ombel.VelkoDock");
    EXPECT_EQ(second.claim(1), SingleInstance::Role::handedOver);
    EXPECT_TRUE(pumpUntil([&] { return reopened == 1; }));

    // Every later launch does the same.
    SingleInstance third(dir.path(), "com.ombel.VelkoDock");
    EXPECT_EQ(third.claim(1), SingleInstance::Role::handedOver);
    EXPECT_TRUE(pumpUntil([&] { return reopened == 2; }));
}

TEST(SingleInstance, TheNextCopyRunsAfterTheFirstEnded) {
    testsupport::TempDir dir;
    {
        SingleInstance first(dir.path(), "app");
        ASSERT_EQ(first.claim(), SingleInstance::Role::primary);
    }
    SingleInstance next(dir.path(), "app");
    EXPECT_EQ(next.claim(), SingleInstance::Role::primary);
    int reopened = 0;
    QObject::connect(&next, &SingleInstance::reopenRequested, [&] { ++reopened; });
    SingleInstance later(dir.path(), "app");
    EXPECT_EQ(later.claim(1), SingleInstance::Role::handedOver);
    EXPECT_TRUE(pumpUntil([&] { return reopened == 1; }));
}

TEST(SingleInstance, OnlyTheReopenMessageCounts) {
    testsupport::TempDir dir;
    SingleInstance first(dir.path(), "app");
    int reopened = 0;
    QObject::connect(&first, &SingleInstance::reopenRequested, [&] { ++reopened; });
    ASSERT_EQ(first.claim(), SingleInstance::Role::primary);

    auto send = [&](const QByteArray& message) {
        QLocalSocket socket;
        socket.connectToServer(QString::fromStdString(first.socketPath()));
        EXPECT_TRUE(socket.waitForConnected(1000));
        socket.write(message);
        socket.flush();
        // The running copy ends the connection once it has read the message.
        EXPECT_TRUE(pumpUntil([&] { return socket.state() == QLocalSocket::UnconnectedState; }));
    };
    for (const QByteArray& message : {QByteArray("hello\n"), QByteArray(100, 'x'), QByteArray("reopen now\n")})
        send(message);
    EXPECT_EQ(reopened, 0);
    send("reopen\n");
    EXPECT_EQ(reopened, 1);
}

TEST(SingleInstance, ACopyThatHoldsTheLockButDoesNotAnswerKeepsOthersOut) {
    testsupport::TempDir dir;
    SingleInstance probe(dir.path(), "app");
    support::files::FileLock held(probe.lockPath(), support::files::FileLock::Mode::exclusiveNonBlocking);
    ASSERT_TRUE(held.locked());
    EXPECT_EQ(probe.claim(2), SingleInstance::Role::unreachable);
}

}  // namespace
