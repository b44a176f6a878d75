#pragma once
// Ends the application on SIGTERM (the session ends), SIGINT (^C in a terminal) and SIGHUP (the
// terminal went away) the way its Quit item does, on the main thread: the event loop returns, the
// single-instance socket is removed and the exit status is 0. Without it the signal's default action
// would end the process on the spot and leave the socket behind.
#include <QObject>

#include <array>
#include <csignal>
#include <functional>
#include <memory>
#include <vector>

namespace mirat {
class SignalSource;
}

namespace velko {

class QuitOnSignals : public QObject {
    Q_OBJECT
public:
    // `quit` runs on the thread this object lives on, once per arrival of one of the signals.
    explicit QuitOnSignals(std::function<void()> quit, QObject* parent = nullptr);
    ~QuitOnSignals() override;

    static constexpr std::array<int, 3> signalNumbers() { return {SIGTERM, SIGINT, SIGHUP}; }

private:
    std::function<void()> quit_;
    std::vector<std::unique_ptr<mirat::SignalSource>> sources_;
};

}  // namespace velko
