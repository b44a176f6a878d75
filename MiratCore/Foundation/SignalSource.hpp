#pragma once
// Turns a POSIX signal into an event on a serial queue, so a long-running program can react to an
// interrupt in an orderly way instead of being ended by the signal's default action.
#include <functional>
#include <memory>

#include "MiratCore/Foundation/SerialQueue.hpp"

namespace mirat {

// Delivers one signal to one handler while it lives; destroying it (or cancel()) ends the delivery.
// The process-level handler stays installed, so the signal keeps not having its default effect.
class SignalSource {
public:
    struct State;
    explicit SignalSource(std::shared_ptr<State> state);
    ~SignalSource();
    SignalSource(const SignalSource&) = delete;
    SignalSource& operator=(const SignalSource&) = delete;

    int signal() const;
    // No handler call starts after this returns (one already running finishes).
    void cancel();

private:
    std::shared_ptr<State> state_;
};

namespace CaughtSignal {

// Installs the process-level handler for the signal (empty mask, SA_RESTART) and returns a source that
// calls `handler` on `queue` (the standard queue when none) each time the signal arrives. Signals that
// arrive together before the handler ran may be delivered as one call.
std::unique_ptr<SignalSource> make(int signo, std::shared_ptr<SerialQueue> queue, std::function<void()> handler);

// Installs the process-level handler again, without a source (after something else replaced it).
void rearm(int signo);

}  // namespace CaughtSignal
}  // namespace mirat
