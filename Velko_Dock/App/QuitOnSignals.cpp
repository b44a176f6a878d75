#include "Velko_Dock/App/QuitOnSignals.hpp"

#include "MiratCore/Foundation/SignalSource.hpp"

namespace velko {

QuitOnSignals::QuitOnSignals(std::function<void()> quit, QObject* parent) : QObject(parent), quit_(std::move(quit)) {
    for (int signo : signalNumbers())
        sources_.push_back(mirat::CaughtSignal::make(signo, nullptr, [this] {
            // Signals arrive on a queue of their own; quitting belongs to the main thread.
            QMetaObject::invokeMethod(this, [this] { if (quit_) quit_(); }, Qt::QueuedConnection);
        }));
}

QuitOnSignals::~QuitOnSignals() {
    // No handler may post to this object once it is going.
    sources_.clear();
}

}  // namespace velko
