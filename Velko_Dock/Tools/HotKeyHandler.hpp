#pragma once
// Turns the platform's global hot-key presses into calls on the main thread. The process has one
// pressed handler and one callback, however many hot keys are registered: the window tools install
// their dispatcher as the callback each time they register a hot key; only the first installation
// installs the platform handler, later ones only replace the callback.
#include <cstdint>
#include <functional>
#include <memory>

#include "Support/Clock.hpp"
#include "platform/HotKeys.hpp"

namespace velko {

class HotKeyHandler {
public:
    using Callback = std::function<void(std::uint32_t id)>;

    // mainQueue: where the callback runs. Both services outlive the handler's use; presses that
    // arrive after the handler is gone are dropped.
    HotKeyHandler(platform::HotKeys& hotKeys, support::Scheduler& mainQueue);
    ~HotKeyHandler();
    HotKeyHandler(const HotKeyHandler&) = delete;
    HotKeyHandler& operator=(const HotKeyHandler&) = delete;

    // Main thread. Stores the callback (replacing the previous one) and installs the platform handler
    // the first time.
    void installHotKeyHandler(Callback callback);
    bool isInstalled() const { return installed_; }

    // The platform handler: called wherever the platform delivers a press. Reads the press's
    // identifier (0 when it cannot be read; the signature is not compared), hands it to the main
    // queue, and answers 0 at once. On the main thread the callback then runs, in the order the
    // presses arrived; a press that finds no callback is dropped.
    int dispatchHotKey(const platform::HotKeyEvent& event);

private:
    struct State;
    static int dispatch(const std::weak_ptr<State>& state, const platform::HotKeyEvent& event);

    std::shared_ptr<State> state_;
    platform::HotKeys& hotKeys_;
    bool installed_ = false;
};

}  // namespace velko
