// The application's entry: its command line, its display, text direction, render mode, one running
// copy, the desktop's services, and the module runtime configured as the Dock module.
#include <QApplication>
#include <QGuiApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "MiratCore/Foundation/ModuleApp.hpp"
#include "MiratCore/Foundation/AppUpdates.hpp"
#include "Velko_Dock/App/Entry.hpp"
#include "Velko_Dock/App/Localization.hpp"
#include "Velko_Dock/App/ModuleRuntime.hpp"
#include "Velko_Dock/App/ModuleSettingsSection.hpp"
#include "Velko_Dock/App/QuitOnSignals.hpp"
#include "Velko_Dock/App/RenderMode.hpp"
#include "Velko_Dock/App/SettingsWindow.hpp"
#include "Velko_Dock/App/SingleInstance.hpp"
#include "Velko_Dock/Qt/QtScheduler.hpp"
#include "Velko_Dock/Qt/QtScreens.hpp"
#include "Velko_Dock/Tools/HotKeyHandler.hpp"
#include "Velko_Dock/Tools/ToolServices.hpp"
#include "Velko_Dock/Tools/WindowTools.hpp"
#include "Velko_Dock/Tools/WindowToolsSetup.hpp"
#include "Velko_Dock/Views/PanelDesktop.hpp"
#include "linux/CodeSignatureLinux.hpp"
#include "linux/DesktopLinux.hpp"
#include "linux/LoginItemLinux.hpp"
#include "sim/DesktopSim.hpp"
#include "x11/X11Desktop.hpp"
#include "x11/X11Toolkit.hpp"

namespace {

// Preferences, notifications and the login item are always this machine's own; the window services
// are the simulated desktop's when a scene was given.
platform::Desktop composeDesktop(platform::LinuxDesktop& linuxDesktop, platform::SimDesktop* sim) {
    platform::Desktop real = linuxDesktop.desktop();
    if (!sim) return real;
    platform::Desktop s = sim->desktop();
    return platform::Desktop{s.windowServer,    s.accessibility,    s.workspace,    s.screens,
                             s.events,          s.hotKeys,          s.screenCapture, real.preferences,
                             real.notifications, real.loginItem,    real.windowManager, s.features};
}

QtMessageHandler previousHandler = nullptr;

bool isRuntimeFolderNote(QtMsgType type, const QString& message) {
    return type == QtWarningMsg && message.startsWith("QStandardPaths: XDG_RUNTIME_DIR not set");
}

void quietAboutRuntimeFolder(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (isRuntimeFolderNote(type, message)) return;
    if (previousHandler)
        previousHandler(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

// Qt ends the process with a core dump and advice to reinstall it when its platform cannot start (a
// display that cannot be opened): the user hears which display in one line instead. What Qt says while
// it starts is held back until it has.
std::string displayFailure;
struct HeldMessage {
    QtMsgType type;
    QString message;
    QString formatted;
};
std::vector<HeldMessage> heldMessages;

void holdWhileStarting(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "Velko Dock: %s\n", displayFailure.c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    heldMessages.push_back({type, message, qFormatLogMessage(type, context, message)});
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    const auto commandLine = velko::entry::readCommandLine(arguments);
    switch (commandLine.action) {
        case velko::entry::CommandLine::Action::help:
            std::fputs(velko::entry::usage().c_str(), stdout);
            return 0;
        case velko::entry::CommandLine::Action::version:
            std::printf("Velko Dock %s\n", qPrintable(velko::ModuleAppSection::versionText()));
            return 0;
        case velko::entry::CommandLine::Action::refuse:
            std::fprintf(stderr, "Velko Dock: %s (--help lists the options)\n", commandLine.problem.c_str());
            return 2;
        case velko::entry::CommandLine::Action::run:
        case velko::entry::CommandLine::Action::render:
            break;
    }
    const auto localizations = velko::localization::preferredLocalizations(velko::localization::preferredLanguages(),
                                                                           velko::localization::carried());
    const auto& render = commandLine.renderFolder;
    // Pictures need no display, nor a runtime folder: Qt's note that the latter is missing is left out.
    // Without a display to show windows on, the application draws off screen too.
    if (render || velko::entry::drawsOffScreen(&std::getenv)) qputenv("QT_QPA_PLATFORM", "offscreen");

    displayFailure = velko::entry::displayFailure(&std::getenv);
    previousHandler = qInstallMessageHandler(holdWhileStarting);
    QApplication app(argc, argv);
    qInstallMessageHandler(previousHandler);
    for (const HeldMessage& held : heldMessages) {
        if (render && isRuntimeFolderNote(held.type, held.message)) continue;
        std::fprintf(stderr, "%s\n", qPrintable(held.formatted));
    }
    heldMessages.clear();
    if (render) qInstallMessageHandler(quietAboutRuntimeFolder);

    QApplication::setApplicationName("Velko Dock");
    velko::localization::applyTextDirection(localizations);
    if (render) return velko::RenderMode::run(*render);

    // A session that ends, ^C and a closed terminal quit as the Quit item does. Installed before the
    // single-instance socket exists, so no signal can end the process and leave it behind; the quit
    // itself runs from the event loop, when the runtime is there.
    velko::ModuleRuntime* running = nullptr;
    velko::QuitOnSignals quitOnSignals([&running] {
        if (running)
            running->terminate();
        else
            QCoreApplication::quit();
    });

    const mirat::ModuleApp& module = mirat::ModuleApp::dock();
    velko::SingleInstance single(velko::SingleInstance::defaultFolder(), module.bundleID());
    switch (single.claim()) {
        case velko::SingleInstance::Role::primary: break;
        case velko::SingleInstance::Role::handedOver: return 0;
        case velko::SingleInstance::Role::unreachable:
            std::fprintf(stderr, "Velko Dock is already running but does not answer\n");
            return 1;
    }

    // An accessory application: closing its last window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    velko::QtScheduler scheduler;
    velko::QtScreens screens;
    platform::LinuxDesktop linuxDesktop(screens, module.bundleID(), module.name());
    std::unique_ptr<platform::SimDesktop> sim;
    if (const auto& scene = commandLine.sceneFile) {
        try {
            sim = platform::SimDesktop::fromSceneFile(*scene);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Velko Dock: %s\n", e.what());
            return 2;
        }
    }
    // Without a scene, the window services are those of the X11 desktop; elsewhere the tools see no
    // windows. Started before its window manager (autostart at login), they see none until one answers.
    std::unique_ptr<platform::X11Desktop> x11;
    if (!sim) {
        std::string refusal;
        if (QApplication::platformName() == "xcb") {
            x11 = platform::X11Desktop::connect(scheduler, nullptr, &refusal);
            // Qt's connection is told of every button event on the display unless told otherwise.
            if (auto* native = qApp->nativeInterface<QNativeInterface::QX11Application>())
                platform::x11::quietToolkitConnection(native->connection());
        }
        if (x11 && !x11->windowManagerAnswers() && !refusal.empty())
            std::fprintf(stderr, "Velko Dock: the X11 window manager does not announce %s, the window tools see no "
                                 "windows until another one answers (--scene FILE runs them on a simulated desktop)\n",
                         refusal.c_str());
        else if (x11 && !x11->windowManagerAnswers())
            std::fprintf(stderr, "Velko Dock: no X11 window manager answers yet, the window tools start once one "
                                 "does (--scene FILE runs them on a simulated desktop)\n");
        else if (!x11)
            std::fprintf(stderr, "Velko Dock: no X11 display, the window tools see no windows (--scene FILE runs "
                                 "them on a simulated desktop)\n");
    }
    const platform::Desktop desktop =
        x11 ? x11->desktop(linuxDesktop.desktop()) : composeDesktop(linuxDesktop, sim.get());
    // The tools place their panels on these screens: Qt is told where in its own pixels.
    velko::usePlatformScreens(&desktop.screens);
    if (x11)
        velko::panelDesktop::install({.translucent = [&x11] { return x11->compositing(); },
                                      .beforeFirstShow = [&x11](std::uint64_t window) {
                                          x11->preparePanel(static_cast<std::uint32_t>(window));
                                      },
                                      .beforeFirstShowInactive = [&x11](std::uint64_t window) {
                                          x11->prepareInactivePanel(static_cast<std::uint32_t>(window));
                                      },
                                      .originOnScreen = [&x11](std::uint64_t window) {
                                          return x11->windowOrigin(static_cast<std::uint32_t>(window));
                                      }});
    static const platform::LinuxCodeSignature codeSignature;
    // The tools' work uses the locals below: it is drained when the event loop ends, before they go.
    velko::ThreadBackground toolWork;
    velko::HotKeyHandler hotKeyHandler(desktop.hotKeys, scheduler);
    velko::ToolServices toolServices{desktop, scheduler, toolWork, hotKeyHandler};

    velko::ModuleRuntime runtime(velko::ModuleRuntime::Services{
        .preferences = desktop.preferences,
        .notifications = desktop.notifications,
        .loginItem = desktop.loginItem,
        .workspace = desktop.workspace,
        .mainQueue = scheduler,
        .arguments = arguments,
        .updates = velko::ModuleUpdater::Operations::selfUpdate(mirat::AppUpdates::defaultFetch, codeSignature),
        .bundlePath = velko::entry::installedPath(platform::LinuxLoginItem::currentExecutable()),
        // The updates' work holds what it uses by itself and may take long: never waited for.
        .runInBackground = [](std::function<void()> work) { std::thread(std::move(work)).detach(); },
    });
    velko::WindowToolsWindow settings(runtime);
    runtime.module = module;
    runtime.symbol = "dock.rectangle";
    runtime.showSettings = [&settings] { settings.show(); };
    runtime.hasOtherIcon = [] { return false; };
    // The tools read their settings when they are made, so they are made at the start, after the
    // launch has imported the host's settings.
    std::unique_ptr<velko::WindowToolsSetup> windowTools;
    runtime.start = [&] {
        if (!windowTools) windowTools = std::make_unique<velko::WindowToolsSetup>(toolServices);
        windowTools->startTools();
    };
    // A window manager that starts to answer, or replaces the one there was: the tools start again on it
    // (keys it left free are taken, snapping follows its windows) and the settings show its trust.
    if (x11)
        x11->onWindowManagerChange([&] {
            if (!windowTools) return;
            windowTools->tools().refreshPermissions();
            windowTools->startTools();
        });
    QObject::connect(&single, &velko::SingleInstance::reopenRequested, &runtime, &velko::ModuleRuntime::reopen);
    running = &runtime;

    QTimer::singleShot(0, &runtime, &velko::ModuleRuntime::launch);
    const int status = app.exec();
    toolWork.drain();
    return status;
}
