/*
 * Captures pictures of windows in the background, scaled to fit given limits, and keeps the latest
 * one per window number for views to draw. A load lists the shareable windows and captures the
 * wanted ones off the main thread. Each result is then posted to the main queue, where it is
 * stored and announced by a signal. The picture map is changed only in those posted steps and in
 * the pruning that may follow a load, and each of them first checks that this object still exists.
 */
#include "Velko_Dock/Tools/WindowThumbnails.hpp"

#include <climits>
#include <cmath>
#include <set>

#include "Velko_Dock/Tools/WindowTools.hpp"

namespace velko {

WindowThumbnails::WindowThumbnails(ToolServices& services, QObject* parent) : QObject(parent), services_(services) {}

WindowThumbnails::~WindowThumbnails() = default;

std::optional<QImage> WindowThumbnails::image(platform::WindowNumber window) const {
    auto it = images_.find(window);
    if (it == images_.end()) return std::nullopt;
    return it->second;
}

// Takes one scale for both axes, so proportions hold, and caps it at 1, so a small window is not
// enlarged. A 1600 by 800 window with limits 800 and 200 starts at 0.5; its height of 400 is over
// the limit, so the scale drops to 0.25 and the result is 400 by 200.
std::pair<int, int> WindowThumbnails::captureSize(const support::Size& frameSize, double maxWidth, double maxHeight) {
    const double w = frameSize.width, h = frameSize.height;
    double scale = std::min(maxWidth / (w > 1 ? w : 1), 1.0);
    // The height limits only a window that reaches it: a thin sliver keeps its scale.
    if (h * scale > maxHeight) scale = std::min(scale, maxHeight / (h > 1 ? h : 1));
    // Cut toward zero, at least one pixel; a size that is not a number or beyond any picture counts
    // as the nearest that is.
    auto pixels = [](double v) {
        // The negated test also catches NaN, for which every comparison is false. Both bounds must
        // come before the cast, since converting an out-of-range double to int is undefined.
        if (!(v >= 1)) return 1;
        if (v >= double(INT_MAX)) return INT_MAX;
        return static_cast<int>(v);
    };
    return {pixels(w * scale), pixels(h * scale)};
}

std::pair<platform::WindowNumber, std::optional<platform::Image>> WindowThumbnails::capture(
    platform::ScreenCapture& screenCapture, const platform::ShareableWindow& window, double maxWidth, double maxHeight) {
    const auto [width, height] = captureSize(window.frame.size, maxWidth, maxHeight);
    return {window.windowID, screenCapture.captureWindow(window, width, height)};
}

namespace {

// copyInto relies on this check: it reads width times height pixels without testing the buffer's
// length.
bool fits(const platform::Image& image) {
    return !image.isEmpty() && image.pixels.size() == std::size_t(image.width) * std::size_t(image.height);
}

void copyInto(QImage& into, const platform::Image& image) {
    for (int y = 0; y < image.height; ++y) {
        auto* line = reinterpret_cast<std::uint32_t*>(into.scanLine(y));
        std::copy_n(image.pixels.data() + std::size_t(y) * std::size_t(image.width), image.width, line);
    }
}

}  // namespace

QImage WindowThumbnails::toQImage(const platform::Image& image) {
    if (!fits(image)) return {};
    QImage result(image.width, image.height, QImage::Format_ARGB32);
    copyInto(result, image);
    return result;
}

void WindowThumbnails::store(platform::WindowNumber window, const platform::Image& image) {
    if (!fits(image)) return;
    // A QImage handed out by image() shares its pixels with the map. Writing into a shared one
    // would first copy the old pixels, only to overwrite them.
    QImage& picture = images_[window];
    // The picture before, when nothing else holds it and its size stays, takes the new pixels.
    if (picture.size() != QSize(image.width, image.height) || picture.format() != QImage::Format_ARGB32 ||
        !picture.isDetached())
        picture = QImage(image.width, image.height, QImage::Format_ARGB32);
    copyInto(picture, image);
    emit imagesChanged(window);
}

void WindowThumbnails::load(const std::vector<WindowInfo>& windows, double maxWidth, std::function<void()> done,
                            double maxHeight) {
    // Shared because several queued closures carry it; an empty function is allowed and is tested
    // before each call.
    auto finished = std::make_shared<std::function<void()>>(std::move(done));
    if (windows.empty() || !services_.desktop.screenCapture.preflightAccess()) {
        if (*finished) (*finished)();
        return;
    }
    std::set<platform::WindowNumber> wanted;
    for (const WindowInfo& w : windows) wanted.insert(w.id);

    ToolServices& services = services_;
    std::weak_ptr<int> weak = alive_;
    // The object may be destroyed while this runs, so its members are touched only on the main
    // queue, after the weak pointer is locked. In that case the callback is dropped too.
    services.background.run([&services, weak, wanted, maxWidth, maxHeight, finished, this] {
        auto content = services.desktop.screenCapture.shareableWindows();
        if (!content) {
            services.mainQueue.post([weak, finished] {
                if (weak.lock() && *finished) (*finished)();
            });
            return;
        }
        // One capture at a time, each stored as it arrives.
        for (const platform::ShareableWindow& window : *content) {
            if (!wanted.count(window.windowID)) continue;
            auto result = capture(services.desktop.screenCapture, window, maxWidth, maxHeight);
            // A failed capture leaves the window's earlier picture in place.
            if (!result.second) continue;
            services.mainQueue.post([weak, result = std::move(result), this] {
                if (weak.lock()) store(result.first, *result.second);
            });
        }
        services.mainQueue.post([weak, finished, this] {
            if (weak.lock()) finish(finished);
        });
    });
}

// Up to pruneAbove pictures, the callback runs at once; above that, it waits for the window list
// and the pruning.
void WindowThumbnails::finish(const std::shared_ptr<std::function<void()>>& done) {
    if (images_.size() <= pruneAbove) {
        if (*done) (*done)();
        return;
    }
    // Keep only the pictures of windows that still exist, in one change.
    std::weak_ptr<int> weak = alive_;
    WindowTools::windows(services_, std::nullopt, [weak, done, this](std::vector<WindowInfo> existing) {
        if (!weak.lock()) return;
        std::set<platform::WindowNumber> ids;
        for (const WindowInfo& w : existing) ids.insert(w.id);
        std::map<platform::WindowNumber, QImage> kept;
        for (auto& [id, picture] : images_)
            if (ids.count(id)) kept.emplace(id, std::move(picture));
        images_ = std::move(kept);
        emit imagesChanged(0);
        if (*done) (*done)();
    });
}

}  // namespace velko
