// One running copy: a later launch hands over to the first, which is asked to reopen.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <atomic>
#include <memory>
#include <thread>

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

// The running copy, on a thread of its own with its own event loop, as it would be in its own
// process: a later launch waits for its answer, so both cannot share one thread.
class RunningCopy {
public:
    RunningCopy(const std::string& folder, const std::string& name) {
        thread_.start();
        copy_ = new SingleInstance(folder, name);
        copy_->moveToThread(&thread_);
        QObject::connect(copy_, &SingleInstance::reopenRequested, copy_, [this] { ++reopened_; }, Qt::DirectConnection);
        QMetaObject::invokeMethod(copy_, [this] { role_ = copy_->claim(); }, Qt::BlockingQueuedConnection);
    }
    ~RunningCopy() {
        QMetaObject::invokeMethod(copy_, [this] { delete copy_; }, Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }
    SingleInstance::Role role() const { return role_; }
    int reopened() const { return reopened_; }
    std::string socketPath() const { return copy_->socketPath(); }

private:
    QThread thread_;
    SingleInstance* copy_ = nullptr;
    SingleInstance::Role role_ = SingleInstance::Role::unreachable;
    std::atomic<int> reopened_{0};
};

TEST(SingleInstance, ASecondLaunchHandsOverToTheFirst) {
    testsupport::TempDir dir;
    RunningCopy first(dir.path(), "com.ombel.VelkoDock");
    ASSERT_EQ(first.role(), SingleInstance::Role::primary);

    SingleInstance second(dir.path(), "com.ombel.VelkoDock");
    EXPECT_EQ(second.claim(1), SingleInstance::Role::handedOver);
    EXPECT_TRUE(pumpUntil([&] { return first.reopened() == 1; }));

    // Every later launch does the same.
    SingleInstance third(dir.path(), "com.ombel.VelkoDock");
    EXPECT_EQ(third.claim(1), SingleInstance::Role::handedOver);
    EXPECT_TRUE(pumpUntil([&] { return first.reopened() == 2; }));
}

TEST(SingleInstance, TheNextCopyRunsAfterTheFirstEnded) {
    testsupport::TempDir dir;
    {
        SingleInstance first(dir.path(), "app");
        ASSERT_EQ(first.claim(), SingleInstance::Role::primary);
    }
    // Its socket went with it.
    EXPECT_FALSE(support::files::exists(SingleInstance(dir.path(), "app").socketPath()));
    RunningCopy next(dir.path(), "app");
    EXPECT_EQ(next.role(), SingleInstance::Role::primary);
    SingleInstance later(dir.path(), "app");
    EXPECT_EQ(later.claim(1), SingleInstance::Role::handedOver);
    EXPECT_TRUE(pumpUntil([&] { return next.reopened() == 1; }));
}

// A copy that holds the lock and whose socket takes the connection, but that never answers (stopped,
// or its main thread stuck), has not taken the request: the later launch must not count it as done.
TEST(SingleInstance, AConnectionWithoutAnAnswerIsNoHandOver) {
    testsupport::TempDir dir;
    SingleInstance probe(dir.path(), "app");
    support::files::FileLock held(probe.lockPath(), support::files::FileLock::Mode::exclusiveNonBlocking);
    ASSERT_TRUE(held.locked());
    for (const QByteArray& answer : {QByteArray(), QByteArray("no\n"), QByteArray("o")}) {
        SCOPED_TRACE(answer.toStdString());
        // The silent copy: the system accepts the connection, nobody reads or answers it, beyond `answer`.
        QLocalServer silent;
        QLocalServer::removeServer(QString::fromStdString(probe.socketPath()));
        ASSERT_TRUE(silent.listen(QString::fromStdString(probe.socketPath())));
        std::unique_ptr<QLocalSocket> accepted;
        QObject::connect(&silent, &QLocalServer::newConnection, [&] {
            accepted.reset(silent.nextPendingConnection());
            accepted->write(answer);
        });
        std::atomic<int> role{-1};
        std::thread launch([&] { role = int(SingleInstance(dir.path(), "app").claim(1, 300)); });
        EXPECT_TRUE(pumpUntil([&] { return role >= 0; }));
        launch.join();
        EXPECT_EQ(role, int(SingleInstance::Role::unreachable));
    }
}

TEST(SingleInstance, OnlyTheReopenMessageCounts) {
    testsupport::TempDir dir;
    SingleInstance first(dir.path(), "app");
    int reopened = 0;
    QObject::connect(&first, &SingleInstance::reopenRequested, [&] { ++reopened; });
    ASSERT_EQ(first.claim(), SingleInstance::Role::primary);

    // What the running copy answers before it ends the connection.
    auto send = [&](const QByteArray& message) {
        QLocalSocket socket;
        QByteArray answer;
        QObject::connect(&socket, &QLocalSocket::readyRead, [&] { answer += socket.readAll(); });
        socket.connectToServer(QString::fromStdString(first.socketPath()));
        EXPECT_TRUE(socket.waitForConnected(10000));
        socket.write(message);
        socket.flush();
        EXPECT_TRUE(pumpUntil([&] { return socket.state() == QLocalSocket::UnconnectedState; }));
        return answer + socket.readAll();
    };
    for (const QByteArray& message : {QByteArray("hello\n"), QByteArray(100, 'x'), QByteArray("reopen now\n")})
        EXPECT_EQ(send(message), QByteArray()) << message.toStdString();
    EXPECT_EQ(reopened, 0);
    EXPECT_EQ(send("reopen\n"), QByteArray("ok\n"));
    EXPECT_EQ(reopened, 1);
}

TEST(SingleInstance, ACopyThatHoldsTheLockButDoesNotAnswerKeepsOthersOut) {
    testsupport::TempDir dir;
    SingleInstance probe(dir.path(), "app");
    support::files::FileLock held(probe.lockPath(), support::files::FileLock::Mode::exclusiveNonBlocking);
    ASSERT_TRUE(held.locked());
    EXPECT_EQ(probe.claim(2), SingleInstance::Role::unreachable);
}

// A place that cannot hold the lock is no other copy: its own error is named and this copy runs.
TEST(SingleInstance, ALockThatCannotBeTakenIsNamedAndNotTakenForAnotherCopy) {
    testsupport::TempDir dir;
    const std::string file = dir.path() + "/file";
    testsupport::writeText(file, "");
    const std::string lockFolder = dir.path() + "/locks";
    support::files::createDirectories(SingleInstance(lockFolder, "app").lockPath());  // a folder in its place
    const struct {
        std::string folder, said;
    } cases[] = {
        {file, "cannot keep its lock in " + file + " (Not a directory)"},
        {file + "/inside", "cannot keep its lock in " + file + "/inside (Not a directory)"},
        {lockFolder, "cannot take its lock " + lockFolder + "/app.lock (Is a directory)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        SingleInstance copy(c.folder, "app");
        testing::internal::CaptureStderr();
        EXPECT_EQ(copy.claim(2), SingleInstance::Role::primary);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(said, "Velko Dock: " + c.said + "; not checking for another copy\n");
    }
}

}  // namespace
