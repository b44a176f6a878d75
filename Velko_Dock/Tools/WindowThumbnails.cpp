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

std::pair<int, int> WindowThumbnails::captureSize(const support::Size& frameSize, double maxWidth) {
    const double w = frameSize.width, h = frameSize.height;
    const double scale = std::min(maxWidth / (w > 1 ? w : 1), 1.0);
    // Cut toward zero, at least one pixel; a size that is not a number or beyond any picture counts
    // as the nearest that is.
    auto pixels = [](double v) {
        if (!(v >= 1)) return 1;
        if (v >= double(INT_MAX)) return INT_MAX;
        return static_cast<int>(v);
    };
    return {pixels(w * scale), pixels(h * scale)};
}

std::pair<platform::WindowNumber, std::optional<platform::Image>> WindowThumbnails::capture(
    platform::ScreenCapture& screenCapture, const platform::ShareableWindow& window, double maxWidth) {
    const auto [width, height] = captureSize(window.frame.size, maxWidth);
    return {window.windowID, screenCapture.captureWindow(window, width, height)};
}

QImage WindowThumbnails::toQImage(const platform::Image& image) {
    if (image.isEmpty() || image.pixels.size() != std::size_t(image.width) * std::size_t(image.height)) return {};
    QImage result(image.width, image.height, QImage::Format_ARGB32);
    for (int y = 0; y < image.height; ++y) {
        auto* line = reinterpret_cast<std::uint32_t*>(result.scanLine(y));
        std::copy_n(image.pixels.data() + std::size_t(y) * std::size_t(image.width), image.width, line);
    }
    return result;
}

void WindowThumbnails::store(platform::WindowNumber window, const platform::Image& image) {
    QImage picture = toQImage(image);
    if (picture.isNull()) return;
    images_[window] = std::move(picture);
    emit imagesChanged();
}

void WindowThumbnails::load(const std::vector<WindowInfo>& windows, double maxWidth, std::function<void()> done) {
    auto finished = std::make_shared<std::function<void()>>(std::move(done));
    if (windows.empty() || !services_.desktop.screenCapture.preflightAccess()) {
        if (*finished) (*finished)();
        return;
    }
    std::set<platform::WindowNumber> wanted;
    for (const WindowInfo& w : windows) wanted.insert(w.id);

    ToolServices& services = services_;
    std::weak_ptr<int> weak = alive_;
    services.background.run([&services, weak, wanted, maxWidth, finished, this] {
        auto content = services.desktop.screenCapture.shareableWindows();
        std::vector<platform::ShareableWindow> shown;
        if (content)
            for (const auto& w : *content)
                if (wanted.count(w.windowID)) shown.push_back(w);
        services.mainQueue.post([&services, weak, failed = !content, shown, maxWidth, finished, this] {
            if (!weak.lock()) return;
            if (failed) {
                if (*finished) (*finished)();
                return;
            }
            if (shown.empty()) {
                finish(finished);
                return;
            }
            // One capture per window, all at once; each picture is stored as it arrives.
            auto remaining = std::make_shared<std::size_t>(shown.size());
            for (const platform::ShareableWindow& window : shown) {
                services.background.run([&services, weak, window, maxWidth, remaining, finished, this] {
                    auto result = capture(services.desktop.screenCapture, window, maxWidth);
                    services.mainQueue.post([weak, result = std::move(result), remaining, finished, this] {
                        if (!weak.lock()) return;
                        if (result.second) store(result.first, *result.second);
                        if (--*remaining == 0) finish(finished);
                    });
                });
            }
        });
    });
}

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
        emit imagesChanged();
        if (*done) (*done)();
    });
}

}  // namespace velko
