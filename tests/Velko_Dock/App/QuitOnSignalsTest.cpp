// The signals that end a session or a terminal reach the application's quit on its main thread.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <csignal>

#include "Velko_Dock/App/QuitOnSignals.hpp"

namespace {

TEST(QuitOnSignals, EachSignalQuitsOnTheMainThread) {
    int quits = 0;
    bool onMainThread = true;
    velko::QuitOnSignals quit([&] {
        ++quits;
        onMainThread = onMainThread && QThread::currentThread() == QCoreApplication::instance()->thread();
    });
    for (int signo : velko::QuitOnSignals::signalNumbers()) {
        SCOPED_TRACE(signo);
        const int before = quits;
        ASSERT_EQ(std::raise(signo), 0);  // would end this test program without the handler
        QDeadlineTimer deadline(10000);
        while (quits == before && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        EXPECT_EQ(quits, before + 1);
    }
    EXPECT_TRUE(onMainThread);
}

}  // namespace
