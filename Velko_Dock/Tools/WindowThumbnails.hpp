#pragma once
// The pictures of windows that the window cards show, in one cache keyed by window number that the
// Dock previews and the switcher share: each shows what either captured before while new pictures
// arrive. Capturing needs the screen-recording permission; without it nothing is captured.
//
// A load captures its windows one after the other in one piece of background work, each at the size
// its card shows it (in device pixels): many captures at once, each at the largest size, held many
// whole pictures in memory at the same time for what the cards then shrank. A picture that keeps its
// size is written into the buffer of the one before it.
#include <QImage>
#include <QObject>

#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "Velko_Dock/Tools/ToolServices.hpp"
#include "Velko_Dock/Tools/WindowListing.hpp"
#include "platform/ScreenCapture.hpp"

namespace velko {

class WindowThumbnails : public QObject, public SharedInstance<WindowThumbnails> {
    Q_OBJECT
public:
    // Above this many pictures a load drops those of windows that no longer exist.
    static constexpr std::size_t pruneAbove = 80;

    explicit WindowThumbnails(ToolServices& services, QObject* parent = nullptr);
    ~WindowThumbnails() override;

    // The latest picture of each window (main thread).
    const std::map<platform::WindowNumber, QImage>& images() const { return images_; }
    std::optional<QImage> image(platform::WindowNumber window) const;

    // Captures the listed windows at most `maxWidth` wide and `maxHeight` high (device pixels), one
    // after the other in the background, and stores each picture as it arrives (one change each).
    // Nothing happens without the permission or for an empty list. `done` (optional) runs on the main
    // queue when the load is over, pruning included.
    void load(const std::vector<WindowInfo>& windows, double maxWidth, std::function<void()> done = {},
              double maxHeight = std::numeric_limits<double>::infinity());

    // The capture of one window: its number with its picture, or without one when the capture failed.
    // Blocks; runs in the background.
    static std::pair<platform::WindowNumber, std::optional<platform::Image>> capture(
        platform::ScreenCapture& screenCapture, const platform::ShareableWindow& window, double maxWidth,
        double maxHeight = std::numeric_limits<double>::infinity());
    // Pixel size of a capture: scaled down to fit maxWidth × maxHeight (never up), at least 1 × 1.
    static std::pair<int, int> captureSize(const support::Size& frameSize, double maxWidth,
                                           double maxHeight = std::numeric_limits<double>::infinity());

    static QImage toQImage(const platform::Image& image);

signals:
    // `images` changed: the picture of `window`, or any of them when it is 0.
    void imagesChanged(platform::WindowNumber window);

private:
    void store(platform::WindowNumber window, const platform::Image& image);
    void finish(const std::shared_ptr<std::function<void()>>& done);

    ToolServices& services_;
    std::map<platform::WindowNumber, QImage> images_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace velko
