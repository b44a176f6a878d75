#include "Velko_Dock/Qt/QtScreens.hpp"

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include "MiratCore/Windows/ScreenGeometry.hpp"

namespace velko {

namespace {

// Qt's screens, the primary one first.
std::vector<QScreen*> orderedScreens() {
    std::vector<QScreen*> list;
    QScreen* primary = QGuiApplication::primaryScreen();
    if (primary) list.push_back(primary);
    for (QScreen* s : QGuiApplication::screens())
        if (s != primary) list.push_back(s);
    return list;
}

// The primary screen's top-left corner in Qt global coordinates (the origin of top-left global
// coordinates) and the AppKit frames of all screens.
struct Geometry {
    QPointF origin;
    std::vector<mirat::ScreenFrames> frames;
};

support::Rect shifted(const QRectF& r, QPointF by) {
    return support::Rect(r.x() - by.x(), r.y() - by.y(), r.width(), r.height());
}

Geometry currentGeometry() {
    Geometry g;
    const auto screens = orderedScreens();
    if (screens.empty()) return g;
    const QRectF primary = screens.front()->geometry();
    g.origin = primary.topLeft();
    // Only the primary screen matters for the flip, and its AppKit frame starts at the origin.
    const std::vector<mirat::ScreenFrames> reference{{support::Rect(0, 0, primary.width(), primary.height()), {}}};
    for (QScreen* s : screens) {
        g.frames.push_back({mirat::toAppKitRect(shifted(s->geometry(), g.origin), reference),
                            mirat::toAppKitRect(shifted(s->availableGeometry(), g.origin), reference)});
    }
    return g;
}

}  // namespace

QRectF appKitToQt(const support::Rect& appKit) {
    const Geometry g = currentGeometry();
    const support::Rect topLeft = mirat::toTopLeftRect(appKit, g.frames);
    return QRectF(topLeft.origin.x + g.origin.x(), topLeft.origin.y + g.origin.y(), topLeft.size.width,
                  topLeft.size.height);
}

support::Rect qtToAppKit(const QRectF& qt) {
    const Geometry g = currentGeometry();
    return mirat::toAppKitRect(shifted(qt, g.origin), g.frames);
}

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
    const auto qtScreens = orderedScreens();
    const Geometry g = currentGeometry();
    std::vector<platform::ScreenInfo> list;
    std::optional<std::size_t> main;
    QWindow* focus = QGuiApplication::focusWindow();
    for (std::size_t i = 0; i < qtScreens.size() && i < g.frames.size(); ++i) {
        QScreen* s = qtScreens[i];
        list.push_back(platform::ScreenInfo{(s->name() + "|" + s->serialNumber()).toStdString(), g.frames[i].frame,
                                            g.frames[i].visibleFrame, s->devicePixelRatio()});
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
