#pragma once
// The settings form of the window tools: a row for each missing permission, one section per tool
// (Dock previews, window switcher, window placement, Dock numbers) and the module's own section at the
// end, in a scrolling column. A tool the desktop cannot have shows as off and unavailable, with a
// line saying why. Every control is bound to the shared settings model: changing one
// assigns the model's property (which stores it and brings the tool in line), and the rows that
// depend on a property follow every change the model reports. The form itself reads and writes no
// defaults.
#include <QString>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>

#include "Velko_Dock/Tools/WindowSwitcher.hpp"
#include "platform/WindowManagerSettings.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QScrollArea;

namespace velko {

class ModuleAppSection;
class ModuleRuntime;
class WindowTools;

class WindowToolsView : public QWidget {
    Q_OBJECT
public:
    // The choices of the two pickers, in the order offered.
    struct DelayChoice {
        const char* title;
        double seconds;
    };
    static const std::array<DelayChoice, 3>& delayChoices();
    struct StyleChoice {
        const char* title;
        WindowSwitcher::Style style;
    };
    static const std::array<StyleChoice, 3>& styleChoices();

    // showAll: every row that normally depends on a state is shown (the rendered picture); the
    // settings window passes false.
    WindowToolsView(WindowTools& tools, ModuleRuntime& runtime, bool showAll, QWidget* parent = nullptr);
    ~WindowToolsView() override;

    // Whether the system's own edge tiling is on, and whose setting it is. Asked only while snapping is
    // on, each time the form follows a change or is refreshed (the window refreshes it each time it is
    // shown), on the tools' background (a settings tool may hang):
    // the warning shows once the answer is back on the main queue, and stays hidden until the first
    // one. The window manager's setting unless replaced (then call refresh()).
    std::function<platform::EdgeTiling()> edgeTilingEnabled;

    // The screen-capture row's button: asks the system for the permission (its answer is not used
    // here), then polls both permissions from the main queue so the row goes once access is granted.
    void requestScreenCapture();

    // Shows and hides the dependent rows and sets every control from the model.
    void refresh();

    bool showAll() const { return showAll_; }
    QScrollArea* scrollArea() const { return scroll_; }
    ModuleAppSection* moduleSection() const { return moduleSection_; }

private:
    // One question at a time; changes while it is out ask once more when it is back.
    void askEdgeTiling();
    void edgeTilingAnswered(platform::EdgeTiling answer);
    void showSnappingWarning();

    WindowTools& tools_;
    bool showAll_;
    QScrollArea* scroll_ = nullptr;
    QWidget* accessibilityRow_ = nullptr;
    QWidget* screenCaptureRow_ = nullptr;
    QCheckBox* previews_ = nullptr;
    QWidget* delayRow_ = nullptr;
    QComboBox* delay_ = nullptr;
    QLabel* previewsCaption_ = nullptr;
    QLabel* previewsUnavailable_ = nullptr;
    QCheckBox* switcher_ = nullptr;
    QWidget* styleRow_ = nullptr;
    QComboBox* style_ = nullptr;
    QLabel* switcherCaption_ = nullptr;
    QCheckBox* placementPanel_ = nullptr;
    QCheckBox* yellowButton_ = nullptr;
    QLabel* yellowButtonUnavailable_ = nullptr;
    QCheckBox* arrowKeys_ = nullptr;
    QCheckBox* snapping_ = nullptr;
    QWidget* snappingWarning_ = nullptr;
    QLabel* snappingWarningText_ = nullptr;
    std::optional<platform::EdgeTiling> edgeTiling_;  // the last answer while snapping is on
    bool asking_ = false;
    bool askAgain_ = false;
    QCheckBox* dockNumbers_ = nullptr;
    QLabel* dockNumbersCaption_ = nullptr;
    QLabel* dockNumbersUnavailable_ = nullptr;
    ModuleAppSection* moduleSection_ = nullptr;
};

}  // namespace velko
