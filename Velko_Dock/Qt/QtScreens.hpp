#pragma once
// The screens as Qt knows them, in the platform's terms: primary first, frames and visible frames in
// device pixels and AppKit coordinates (origin at the bottom-left corner of the primary screen, y
// upward). The list is kept up to date on the main thread and can be read from any thread.
#include <QObject>

#include <mutex>
#include <optional>
#include <vector>

#include "Velko_Dock/Qt/QtCoordinates.hpp"
#include "platform/Screens.hpp"

namespace velko {

class QtScreens final : public QObject, public platform::Screens {
public:
    // Make it on the main thread, after the application object.
    explicit QtScreens(QObject* parent = nullptr);

    std::vector<platform::ScreenInfo> screens() override;
    std::optional<platform::ScreenInfo> mainScreen() override;

    // Reads Qt's screens again (done by itself whenever they change).
    void refresh();

private:
    void watch();

    std::mutex mutex_;
    std::vector<platform::ScreenInfo> screens_;
    std::optional<std::size_t> main_;
};

}  // namespace velko
