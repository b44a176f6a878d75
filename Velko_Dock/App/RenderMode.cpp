/*
 * Renders the application's views to PNG files without touching the real desktop. run() sets up
 * the Qt application, a temporary appearance, a simulated desktop and the tool services, then
 * builds one view at a time from them and passes it to renderToPNG(). That function borrows the
 * view for a padded frame, paints it into an image, encodes it in memory and writes the file. The
 * names come from fileNames() by position, so the order of that list and the order of drawing in
 * run() have to change together. A failed picture is reported on standard error and lowers the
 * exit status, but does not stop the ones after it.
 */
#include "Velko_Dock/App/RenderMode.hpp"

#include <QApplication>
#include <QBuffer>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QVBoxLayout>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "MiratCore/Foundation/ModuleApp.hpp"
#include "Support/Files.hpp"
#include "Velko_Dock/App/ModuleKit.hpp"
#include "Velko_Dock/App/ModuleRuntime.hpp"
#include "Velko_Dock/App/SettingsForm.hpp"
#include "Velko_Dock/Qt/QtScheduler.hpp"
#include "Velko_Dock/Tools/HotKeyHandler.hpp"
#include "Velko_Dock/Tools/ToolServices.hpp"
#include "Velko_Dock/Tools/WindowSwitcher.hpp"
#include "Velko_Dock/Tools/WindowThumbnails.hpp"
#include "Velko_Dock/Tools/WindowTools.hpp"
#include "Velko_Dock/Tools/WindowToolsSetup.hpp"
#include "Velko_Dock/Views/DockPreviewView.hpp"
#include "Velko_Dock/Views/PlacementPanelView.hpp"
#include "Velko_Dock/Views/WindowSwitcherView.hpp"
#include "sim/DesktopSim.hpp"
#include "sim/LoginItemSim.hpp"
#include "sim/NotificationsSim.hpp"
#include "sim/PreferencesSim.hpp"

namespace velko::RenderMode {

namespace {

// Added both above and below the view, so a view of height 1300 gives a picture 1304 pixels high.
constexpr int verticalPadding = 2;
constexpr int formWidth = 540;
constexpr int formHeight = 1300;
constexpr const char* applicationName = "Velko Dock";

void complain(const std::string& name, const std::string& path, const std::string& why) {
    std::fprintf(stderr, "Velko Dock: %s was not written to %s: %s\n", name.c_str(), path.c_str(), why.c_str());
}

// What keeps `folder` from taking pictures before anything is written: it is missing, or not a folder.
std::optional<std::string> folderProblem(const std::string& folder) {
    // The error_code overload reports failures without throwing. A missing path can come back as
    // not_found with the error set as well, so that type is tested before the error to give the
    // clearer message. status() follows symbolic links, so a link to a folder is accepted.
    std::error_code error;
    const auto status = std::filesystem::status(folder, error);
    if (status.type() == std::filesystem::file_type::not_found) return "the folder does not exist";
    if (error) return "the folder cannot be reached: " + error.message();
    if (status.type() == std::filesystem::file_type::regular) return "it is a file, not a folder";
    if (status.type() != std::filesystem::file_type::directory) return "it is not a folder";
    return std::nullopt;
}

// The application's own icon: a rounded blue tile with the Dock symbol, as the cards show it for the
// sample windows (which belong to this application).
QImage applicationIcon() {
    // The tile keeps a margin of 8 on each side, which leaves 112 × 112 of the 128 pixels. The
    // symbol is requested at 64 × 64 and drawn stretched into the 80 × 80 square that starts at
    // 24.
    constexpr int side = 128;
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath tile;
    tile.addRoundedRect(QRectF(8, 8, side - 16, side - 16), 26, 26);
    QLinearGradient fill(0, 8, 0, side - 8);
    fill.setColorAt(0, QColor(90, 170, 255));
    fill.setColorAt(1, QColor(0, 100, 220));
    painter.fillPath(tile, fill);
    painter.drawPixmap(QRect(24, 24, side - 48, side - 48), symbolIcon("dock.rectangle", Qt::white).pixmap(64, 64));
    // Painting has to be finished before the image is handed out; otherwise the painter would
    // still be active on it during the return.
    painter.end();
    return image;
}

platform::Image toPlatformImage(const QImage& picture) {
    // ARGB32 is one 32-bit word per pixel with colours not multiplied by alpha. The conversion
    // must come first, because the loop below reads the rows as such words whatever format the
    // picture had.
    const QImage argb = picture.convertToFormat(QImage::Format_ARGB32);
    platform::Image image;
    image.width = argb.width();
    image.height = argb.height();
    image.pixels.resize(std::size_t(image.width) * std::size_t(image.height));
    // Copied row by row because a QImage has its own row stride, while the target is packed: pixel
    // (x, y) lands at y * width + x, so row 2 of a 128-pixel-wide image starts at 256.
    for (int y = 0; y < image.height; ++y) {
        const auto* line = reinterpret_cast<const std::uint32_t*>(argb.constScanLine(y));
        std::copy_n(line, image.width, image.pixels.data() + std::size_t(y) * std::size_t(image.width));
    }
    return image;
}

// The simulated desktop's workspace, with this application's own icon.
class RenderWorkspace final : public platform::Workspace {
public:
    // Keeps only a reference to the inner workspace, which must outlive this object; run() ensures
    // that by declaring the simulated desktop first.
    RenderWorkspace(platform::Workspace& inner, platform::Pid own) : inner_(inner), own_(own) {}

    std::vector<platform::RunningApplication> runningApplications() override { return inner_.runningApplications(); }
    std::optional<platform::RunningApplication> runningApplication(platform::Pid pid) override {
        return inner_.runningApplication(pid);
    }
    std::optional<platform::RunningApplication> frontmostApplication() override { return inner_.frontmostApplication(); }
    std::optional<platform::Image> icon(platform::Pid pid) override {
        if (pid != own_) return inner_.icon(pid);
        // Drawn at the first request and kept for later ones. Drawing uses pixmaps, so a
        // QApplication must exist by the time this is called.
        if (!ownIcon_) ownIcon_ = toPlatformImage(applicationIcon());
        return ownIcon_;
    }
    bool activate(platform::Pid pid) override { return inner_.activate(pid); }
    bool unhide(platform::Pid pid) override { return inner_.unhide(pid); }
    platform::ObserverToken observeOwnActivation(std::function<void()> handler) override {
        return inner_.observeOwnActivation(std::move(handler));
    }
    void removeObserver(platform::ObserverToken token) override { inner_.removeObserver(token); }
    void sendDockNotification(const std::string& name) override { inner_.sendDockNotification(name); }
    void beep() override { inner_.beep(); }

private:
    platform::Workspace& inner_;
    platform::Pid own_;
    std::optional<platform::Image> ownIcon_;
};

// The light appearance for the length of the rendering, whatever the desktop's theme; the application's
// own palette and style come back afterwards.
class LightAppearance {
public:
    // The style is remembered by name, not by pointer, because QApplication owns its style object
    // and deletes it when another one is set.
    LightAppearance() : palette_(QApplication::palette()), style_(QApplication::style()->name()) {
        if (style_.compare("fusion", Qt::CaseInsensitive) != 0) QApplication::setStyle(QStyleFactory::create("Fusion"));
        // Taken after the style switch, so the palette is the one belonging to Fusion and not to
        // the previous style.
        QApplication::setPalette(QApplication::style()->standardPalette());
    }
    ~LightAppearance() {
        // Styles are created anew from the saved name. The palette goes back last, so that the
        // saved one is in effect whatever the style change did to it.
        if (style_.compare("fusion", Qt::CaseInsensitive) != 0) QApplication::setStyle(QStyleFactory::create(style_));
        QApplication::setPalette(palette_);
    }
    LightAppearance(const LightAppearance&) = delete;
    LightAppearance& operator=(const LightAppearance&) = delete;

private:
    QPalette palette_;
    QString style_;
};

// An application object on the offscreen platform when the caller made none.
std::unique_ptr<QApplication> ensureApplication() {
    // A null result means the caller's application is used, and nothing is destroyed when run()
    // ends.
    if (QCoreApplication::instance()) return nullptr;
    // Qt reads this variable while the application object is constructed, so it has to be set
    // before that. A platform already named in the environment is respected.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps references to argc and argv for its whole life, so they are static and
    // outlast this function.
    static int argc = 1;
    static char name[] = "Velko_Dock";
    static char* argv[] = {name, nullptr};
    return std::make_unique<QApplication>(argc, argv);
}

}  // namespace

const std::vector<std::string>& fileNames() {
    // Built once, at the first call. run() relies on the positions: the form at 0, the placement
    // panel at 1, then one name per style in the order of allStyles(), and the preview last.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list{"dock-window.png", "dock-placement.png"};
        for (WindowSwitcher::Style style : WindowSwitcher::allStyles())
            list.push_back("dock-switcher-" + std::string(WindowSwitcher::rawValue(style)) + ".png");
        list.push_back("dock-preview.png");
        return list;
    }();
    return names;
}

std::vector<WindowInfo> sampleWindows(platform::Pid pid) {
    std::vector<WindowInfo> windows;
    for (int k = 1; k <= 8; ++k) {
        WindowInfo window;
        window.id = platform::WindowNumber(900000 + k);
        window.pid = pid;
        window.app = applicationName;
        window.title = "Window " + std::to_string(k);
        window.frame = support::Rect(0, 0, 800, 500);
        window.minimized = k == 3;
        window.onScreen = true;
        windows.push_back(std::move(window));
    }
    return windows;
}

bool renderToPNG(QWidget& view, const std::string& name, const std::string& folder) {
    const std::string path = support::files::join(folder, name);
    // Laid out at its own size: the fixed one when it has one, else what it asks for.
    const QSize size = view.minimumSize() == view.maximumSize() ? view.minimumSize() : view.sizeHint();
    QWidget frame;
    frame.setAutoFillBackground(true);
    frame.setAttribute(Qt::WA_DontShowOnScreen);
    auto* layout = new QVBoxLayout(&frame);
    layout->setContentsMargins(0, verticalPadding, 0, verticalPadding);
    layout->setSpacing(0);
    // Read before addWidget() below, which makes the frame the view's parent.
    QWidget* formerParent = view.parentWidget();
    // This size stays on the view after the call, so drawing the same view again gives a picture
    // of the same size.
    view.setFixedSize(size);
    layout->addWidget(&view, 0, Qt::AlignCenter);
    frame.setFixedSize(size.width(), size.height() + 2 * verticalPadding);
    // With WA_DontShowOnScreen set, show() makes the frame and its children visible to Qt, which
    // lays them out, but no window appears on screen.
    frame.show();
    layout->activate();
    QCoreApplication::processEvents();  // polish, deferred layouts and posted work of the views

    QImage image(frame.size(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(1);
    // A new QImage has uninitialised pixels, so it gets the window colour before the frame is
    // painted over it.
    image.fill(frame.palette().color(QPalette::Window));
    frame.render(&image);
    frame.hide();
    layout->removeWidget(&view);
    // The view must leave the frame before the frame goes out of scope: a QWidget deletes its
    // children, and the view belongs to the caller, in run() as a local variable.
    view.setParent(formerParent);

    QByteArray bytes;
    // Encoding goes to memory first, so an encoding failure returns before any file of that name
    // is touched.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (image.isNull() || !writer.write(image)) {
        complain(name, path, writer.errorString().toStdString());
        return false;
    }
    // Tested ahead of the write so that a wrong folder is reported with its specific reason
    // instead of a general system error.
    if (auto problem = folderProblem(folder)) {
        complain(name, path, *problem);
        return false;
    }
    // Cleared so that a value left by an earlier call is not reported as the cause. Below, errno
    // is copied at once, before building the message can change it; a 0 there reads "unknown
    // error".
    errno = 0;
    if (!support::files::writeAtomically(path, std::string_view(bytes.constData(), std::size_t(bytes.size())))) {
        const int why = errno;
        complain(name, path, "the file could not be written: " + std::string(why ? std::strerror(why) : "unknown error"));
        return false;
    }
    return true;
}

int run(const std::string& folder) {
    // Declared first and so destroyed last: the widgets and the destructor of LightAppearance both
    // need a living application.
    const std::unique_ptr<QApplication> ownApplication = ensureApplication();
    const LightAppearance light;
    const platform::Pid own = platform::Pid(::getpid());

    // A desktop of our own: one screen, and this application with its windows' owner.
    platform::SimDesktop sim;
    sim.addScreen(platform::SimScreen{"main", support::Rect(0, 0, 1440, 900), support::Rect(0, 70, 1440, 805), 1});
    platform::SimApplication self;
    // The real process number ties things together: the sample windows carry it, and
    // RenderWorkspace answers an icon request for it with the drawn tile.
    self.pid = own;
    self.name = applicationName;
    self.activationPolicy = platform::ActivationPolicy::accessory;
    sim.addApplication(self);
    RenderWorkspace workspace(sim.workspace(), own);
    const platform::Desktop base = sim.desktop();
    // The simulated desktop with only its workspace exchanged. The values are positional, so they
    // must follow the field order of platform::Desktop.
    const platform::Desktop desktop{base.windowServer, base.accessibility, workspace,         base.screens,
                                    base.events,       base.hotKeys,       base.screenCapture, base.preferences,
                                    base.notifications, base.loginItem, base.windowManager, base.features};

    QtScheduler mainQueue;
    InlineBackground background;
    HotKeyHandler hotKeyHandler(desktop.hotKeys, mainQueue);
    ToolServices services{desktop, mainQueue, background, hotKeyHandler};
    WindowToolsSetup tools(services);

    // Update operations without effect: the check finds no release, installing does nothing, and
    // preparing throws if it is ever reached.
    ModuleUpdater::Operations inert;
    inert.check = [](const auto&, const auto&, const auto&) { return std::optional<ModuleUpdater::Release>(); };
    inert.prepare = [](const auto&, const auto&) -> std::string { throw std::runtime_error("not in render mode"); };
    inert.install = [](const auto&, const auto&, auto, auto, const auto&) {};
    // The runtime gets the simulated services, a terminate that does nothing and a runInBackground
    // that finishes its work on the calling thread before returning.
    ModuleRuntime runtime(ModuleRuntime::Services{
        .preferences = desktop.preferences,
        .notifications = desktop.notifications,
        .loginItem = desktop.loginItem,
        .workspace = desktop.workspace,
        .mainQueue = mainQueue,
        .arguments = {"Velko_Dock"},
        .updates = inert,
        .bundlePath = {},
        .terminate = [] {},
        .runInBackground = [](std::function<void()> work) { work(); },
    });
    runtime.module = mirat::ModuleApp::dock();

    bool allWritten = true;
    const auto& names = fileNames();
    {
        WindowToolsView form(tools.tools(), runtime, true);
        // Equal minimum and maximum sizes make renderToPNG() take this size instead of the size
        // hint of the form, which is a scrolling view.
        form.setFixedSize(formWidth, formHeight);
        // The call stands to the left of && so that it runs even when an earlier picture has
        // failed; the other way round, the first failure would skip the rest.
        allWritten = renderToPNG(form, names[0], folder) && allWritten;
    }
    {
        PlacementPanelView placement([](mirat::WindowZone) {});
        allWritten = renderToPNG(placement, names[1], folder) && allWritten;
    }
    const std::vector<WindowInfo> windows = sampleWindows(own);
    // One shared switcher feeds the views of all styles, so its windows and selection are set
    // once, before the loop.
    WindowSwitcher& switcher = WindowSwitcher::shared();
    switcher.setWindows(windows);
    switcher.setSelection(1);
    // The first name after the form and the panel. With three styles the loop uses 2, 3 and 4 and
    // leaves 5 for the preview.
    std::size_t next = 2;
    for (WindowSwitcher::Style style : WindowSwitcher::allStyles()) {
        WindowSwitcherView view(switcher, style, [](std::int64_t) {}, tools.thumbnails(), desktop.workspace);
        allWritten = renderToPNG(view, names[next++], folder) && allWritten;
    }
    {
        // Copies the first three windows, which include the minimized third one, so the preview
        // shows that state too.
        DockPreviewView preview({windows.begin(), windows.begin() + 3}, own, [] {}, services, tools.thumbnails());
        allWritten = renderToPNG(preview, names[next], folder) && allWritten;
    }
    return allWritten ? 0 : 1;
}

}  // namespace velko::RenderMode
