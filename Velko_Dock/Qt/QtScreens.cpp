#include "Velko_Dock/Qt/QtScreens.hpp"

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include <cmath>

#include "MiratCore/Windows/ScreenGeometry.hpp"

namespace velko {

namespace {

// Qt's screens in device pixels, the primary one first: their frames and visible frames in AppKit
// coordinates. A size Qt rounded to whole logical pixels comes back to the nearest device pixel.
std::vector<mirat::ScreenFrames> currentFrames(const std::vector<QtScreenPixels>& screens) {
    std::vector<mirat::ScreenFrames> frames;
    if (screens.empty()) return frames;
    const QPointF origin = screens.front().device.topLeft();
    auto topLeft = [origin](const QRectF& device) {
        return support::Rect(std::round(device.x() - origin.x()), std::round(device.y() - origin.y()),
                             std::round(device.width()), std::round(device.height()));
    };
    // Only the primary screen matters for the flip, and its AppKit frame starts at the origin.
    const support::Rect primary = topLeft(screens.front().device);
    const std::vector<mirat::ScreenFrames> reference{{support::Rect(0, 0, primary.width(), primary.height()), {}}};
    for (const QtScreenPixels& s : screens)
        frames.push_back({mirat::toAppKitRect(topLeft(s.device), reference),
                          mirat::toAppKitRect(topLeft(s.toDevice(QRectF(s.screen->availableGeometry()))), reference)});
    return frames;
}

}  // namespace

QtScreens::QtScreens(QObject* parent) : QObject(parent) {
    watch();
    refresh();
}

void QtScreens::watch() {
    auto app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app) return;
    auto follow = [this](QScreen* s) {
        connect(s, &QScreen::geometryChanged, this, &QtScreens::refresh);
        connect(s, &QScreen::availableGeometryChanged, this, &QtScreens::refresh);
    };
    for (QScreen* s : QGuiApplication::screens()) follow(s);
    connect(app, &QGuiApplication::screenAdded, this, [this, follow](QScreen* s) {
        follow(s);
        refresh();
    });
    connect(app, &QGuiApplication::screenRemoved, this, &QtScreens::refresh);
    connect(app, &QGuiApplication::primaryScreenChanged, this, &QtScreens::refresh);
    connect(app, &QGuiApplication::focusWindowChanged, this, &QtScreens::refresh);
}

void QtScreens::refresh() {
    const auto qtScreens = qtScreenPixels();
    const auto frames = currentFrames(qtScreens);
    std::vector<platform::ScreenInfo> list;
    std::optional<std::size_t> main;
    QWindow* focus = QGuiApplication::focusWindow();
    for (std::size_t i = 0; i < qtScreens.size(); ++i) {
        QScreen* s = qtScreens[i].screen;
        // The platform's points are device pixels.
        list.push_back(platform::ScreenInfo{(s->name() + "|" + s->serialNumber()).toStdString(), frames[i].frame,
                                            frames[i].visibleFrame, 1});
        if (focus && focus->screen() == s) main = i;
    }
    std::lock_guard lock(mutex_);
    screens_ = std::move(list);
    main_ = main;
}

std::vector<platform::ScreenInfo> QtScreens::screens() {
    std::lock_guard lock(mutex_);
    return screens_;
}

std::optional<platform::ScreenInfo> QtScreens::mainScreen() {
    std::lock_guard lock(mutex_);
    if (screens_.empty()) return std::nullopt;
    // The screen of the focused window, else the primary one.
    return screens_[main_ && *main_ < screens_.size() ? *main_ : 0];
}

}  // namespace velko
