#include "Velko_Dock/Tools/HotKeyHandler.hpp"

namespace velko {

struct HotKeyHandler::State {
    explicit State(support::Scheduler& s) : mainQueue(s) {}
    support::Scheduler& mainQueue;
    Callback callback;  // main thread only
};

HotKeyHandler::HotKeyHandler(platform::HotKeys& hotKeys, support::Scheduler& mainQueue)
    : state_(std::make_shared<State>(mainQueue)), hotKeys_(hotKeys) {}

HotKeyHandler::~HotKeyHandler() = default;

void HotKeyHandler::installHotKeyHandler(Callback callback) {
    state_->callback = std::move(callback);
    if (installed_) return;
    installed_ = true;
    // The platform keeps its handler for the life of the process; it must not keep this object alive.
    hotKeys_.installPressedHandler(
        [weak = std::weak_ptr<State>(state_)](const platform::HotKeyEvent& event) { return dispatch(weak, event); });
}

int HotKeyHandler::dispatchHotKey(const platform::HotKeyEvent& event) { return dispatch(state_, event); }

int HotKeyHandler::dispatch(const std::weak_ptr<State>& weak, const platform::HotKeyEvent& event) {
    auto state = weak.lock();
    if (!state) return 0;
    const std::uint32_t id = event.hotKeyID ? event.hotKeyID->id : 0;
    // The callback runs on a later turn of the main queue, never inside the platform's delivery.
    state->mainQueue.post([weak, id] {
        auto s = weak.lock();
        if (s && s->callback) s->callback(id);
    });
    return 0;
}

}  // namespace velko
