#pragma once
// The window tools on a simulated desktop with a manual main queue: blocking work runs inline, so
// the main queue alone decides when results arrive. One 1440 × 900 screen with a menu bar of 25
// points and a Dock of 70.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QObject>

#include "Support/Clock.hpp"
#include "Velko_Dock/Tools/HotKeyHandler.hpp"
#include "Velko_Dock/Tools/ToolServices.hpp"
#include "sim/DesktopSim.hpp"
#include "sim/PreferencesSim.hpp"

namespace toolstest {

// Counts the emissions of one signal while it lives.
class SignalCount {
public:
    template <class Object, class Signal>
    SignalCount(Object* object, Signal signal)
        : connection_(QObject::connect(object, signal, [this] { ++count_; })) {}
    ~SignalCount() { QObject::disconnect(connection_); }
    SignalCount(const SignalCount&) = delete;
    SignalCount& operator=(const SignalCount&) = delete;
    int count() const { return count_; }

private:
    int count_ = 0;
    QMetaObject::Connection connection_;
};

// Lays the application out right to left, as a Hebrew localization does, while it lives.
class RightToLeft {
public:
    RightToLeft() { QGuiApplication::setLayoutDirection(Qt::RightToLeft); }
    ~RightToLeft() { QGuiApplication::setLayoutDirection(Qt::LeftToRight); }
    RightToLeft(const RightToLeft&) = delete;
    RightToLeft& operator=(const RightToLeft&) = delete;
};

struct ToolsWorld {
    ToolsWorld() {
        sim.addScreen(platform::SimScreen{"primary", support::Rect(0, 0, 1440, 900), support::Rect(0, 70, 1440, 805), 1});
    }

    platform::SimDesktop sim;
    support::ManualScheduler queue;
    velko::InlineBackground background;
    velko::HotKeyHandler hotKeyHandler{sim.hotKeys(), queue};
    velko::ToolServices services{sim.desktop(), queue, background, hotKeyHandler};

    platform::PreferenceDomain& defaults() { return sim.preferences().standard(); }

    platform::Pid addApp(platform::Pid pid, std::optional<std::string> name,
                         platform::ActivationPolicy policy = platform::ActivationPolicy::regular) {
        platform::SimApplication app;
        app.pid = pid;
        app.name = std::move(name);
        app.activationPolicy = policy;
        app.bundlePath = "/Applications/App" + std::to_string(pid) + ".app";
        sim.addApplication(app);
        return pid;
    }

    platform::WindowNumber addWindow(platform::Pid pid, std::string title, support::Rect frame,
                                     void (*tweak)(platform::SimWindow&) = nullptr) {
        platform::SimWindow w;
        w.pid = pid;
        w.title = std::move(title);
        w.frame = frame;
        if (tweak) tweak(w);
        return sim.addWindow(w);
    }
};

}  // namespace toolstest
