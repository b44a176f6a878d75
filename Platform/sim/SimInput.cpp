// Input on the simulated desktop: global event monitors, the pointer and modifiers, and hot keys.
#include <memory>

#include "sim/SimServices.hpp"
#include "sim/SimState.hpp"

namespace platform {

namespace {

using StateRef = std::shared_ptr<SimState>;

// Keeps the input side of the simulated desktop as plain state. Both classes here only read and
// change the SimState they share, each call under its mutex, and neither calls a handler itself:
// handlers are stored in that state. Monitors and hot keys draw their handles from the same
// nextToken counter, so a handle's number is not shared between the two kinds.
class SimEventMonitor final : public EventMonitor {
public:
    explicit SimEventMonitor(StateRef s) : s_(std::move(s)) {}

    std::optional<MonitorToken> addGlobalMonitor(EventMask mask, std::function<void(const InputEvent&)> handler) override {
        std::lock_guard lock(s_->mutex);
        // A refusal is checked before a token is drawn, so it uses up no number and drops the
        // handler.
        if (s_->monitorsRefused) return std::nullopt;
        const std::uint64_t token = s_->nextToken++;
        s_->monitors[token] = SimMonitor{mask, std::move(handler)};
        return MonitorToken{token};
    }
    void removeMonitor(MonitorToken token) override {
        std::lock_guard lock(s_->mutex);
        // Erasing by key does nothing for a token that is unknown or already removed.
        s_->monitors.erase(token.value);
    }
    std::optional<support::Point> pointerLocation() override {
        std::lock_guard lock(s_->mutex);
        return s_->pointer;
    }
    std::uint64_t modifierFlags() override {
        std::lock_guard lock(s_->mutex);
        return s_->modifierFlags;
    }
    std::optional<std::uint64_t> pressedMouseButtons() override {
        std::lock_guard lock(s_->mutex);
        return s_->pressedMouseButtons;
    }

private:
    StateRef s_;
};

class SimHotKeys final : public HotKeys {
public:
    explicit SimHotKeys(StateRef s) : s_(std::move(s)) {}

    std::optional<HotKeyRef> registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers, HotKeyID id) override {
        std::lock_guard lock(s_->mutex);
        // A combination is refused when heldHotKeys lists it or when it is already registered
        // below. The id plays no part in that test.
        if (s_->heldHotKeys.count({keyCode, modifiers})) return std::nullopt;
        for (const auto& [ref, key] : s_->hotKeys)
            if (key.keyCode == keyCode && key.modifiers == modifiers) return std::nullopt;
        const std::uint64_t ref = s_->nextToken++;
        s_->hotKeys[ref] = SimHotKey{keyCode, modifiers, id};
        return HotKeyRef{ref};
    }
    void unregisterHotKey(HotKeyRef ref) override {
        std::lock_guard lock(s_->mutex);
        s_->hotKeys.erase(ref.value);
    }
    void installPressedHandler(PressedHandler handler) override {
        std::lock_guard lock(s_->mutex);
        // One slot serves all hot keys, so a second call replaces the earlier handler.
        s_->hotKeyHandler = std::move(handler);
    }

private:
    StateRef s_;
};

}  // namespace

std::unique_ptr<EventMonitor> makeSimEventMonitor(const std::shared_ptr<SimState>& state) { return std::make_unique<SimEventMonitor>(state); }

std::unique_ptr<HotKeys> makeSimHotKeys(const std::shared_ptr<SimState>& state) { return std::make_unique<SimHotKeys>(state); }

}  // namespace platform
