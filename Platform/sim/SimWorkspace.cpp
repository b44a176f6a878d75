// The simulated workspace: running applications, activation, icons, Dock notifications and beeps.
#include <memory>

#include "sim/SimServices.hpp"
#include "sim/SimState.hpp"

namespace platform {

namespace {

using StateRef = std::shared_ptr<SimState>;

// Methods lock the state's mutex once and then use SimState's helpers, which take no lock. The
// mutex is not recursive, so one public method must not call another.
class SimWorkspace final : public Workspace {
public:
    explicit SimWorkspace(StateRef s) : s_(std::move(s)) {}

    std::vector<RunningApplication> runningApplications() override {
        std::lock_guard lock(s_->mutex);
        std::vector<RunningApplication> list;
        for (const auto& app : s_->apps) list.push_back(describe(app));
        return list;
    }
    std::optional<RunningApplication> runningApplication(Pid pid) override {
        std::lock_guard lock(s_->mutex);
        if (const SimApplication* app = s_->app(pid)) return describe(*app);
        return std::nullopt;
    }
    std::optional<RunningApplication> frontmostApplication() override {
        std::lock_guard lock(s_->mutex);
        if (!s_->frontmost) return std::nullopt;
        // The frontmost pid may name an application that is no longer in the list; that gives no
        // value, as when none is frontmost.
        if (const SimApplication* app = s_->app(*s_->frontmost)) return describe(*app);
        return std::nullopt;
    }
    std::optional<Image> icon(Pid pid) override {
        std::lock_guard lock(s_->mutex);
        const SimApplication* app = s_->app(pid);
        // An unknown pid and an application without an icon colour give the same answer.
        if (!app || !app->iconColor) return std::nullopt;
        return Image::filled(64, 64, *app->iconColor);
    }
    bool activate(Pid pid) override {
        std::lock_guard lock(s_->mutex);
        // SimState::activate returns nothing and silently ignores an unknown pid, so the check
        // here is what lets the caller learn of it.
        if (!s_->app(pid)) return false;
        s_->activate(pid);
        return true;
    }
    bool unhide(Pid pid) override {
        std::lock_guard lock(s_->mutex);
        SimApplication* app = s_->app(pid);
        if (!app) return false;
        // Only the flag changes: unlike activate, this leaves the frontmost application and the
        // window order alone. The action is recorded even if the application was already visible.
        app->hidden = false;
        s_->actions.push_back("unhide " + std::to_string(pid));
        return true;
    }
    ObserverToken observeOwnActivation(std::function<void()> handler) override {
        std::lock_guard lock(s_->mutex);
        // The counter lives in the shared state and starts at 1, so a token is not reused after
        // its observer is removed.
        const std::uint64_t token = s_->nextToken++;
        // The handler is only stored, not called, even if the application is already active.
        s_->activationObservers[token] = std::move(handler);
        return ObserverToken{token};
    }
    void removeObserver(ObserverToken token) override {
        std::lock_guard lock(s_->mutex);
        s_->activationObservers.erase(token.value);
    }
    void sendDockNotification(const std::string& name) override {
        std::lock_guard lock(s_->mutex);
        s_->dockNotifications.push_back(name);
    }
    void beep() override {
        std::lock_guard lock(s_->mutex);
        ++s_->beeps;
    }

private:
    // The caller must hold the mutex, as this reads the frontmost pid as well as the application.
    RunningApplication describe(const SimApplication& app) const {
        RunningApplication r;
        r.pid = app.pid;
        r.localizedName = app.name;
        r.bundleIdentifier = app.bundleIdentifier;
        r.bundlePath = app.bundlePath;
        r.activationPolicy = app.activationPolicy;
        r.hidden = app.hidden;
        // Comparing the optional with a pid is false when nothing is frontmost, so no separate
        // check is needed.
        r.active = s_->frontmost == app.pid;
        return r;
    }
    StateRef s_;
};

}  // namespace

std::unique_ptr<Workspace> makeSimWorkspace(const std::shared_ptr<SimState>& state) { return std::make_unique<SimWorkspace>(state); }

}  // namespace platform
