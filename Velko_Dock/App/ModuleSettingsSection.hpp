#pragma once
// The section "Программа" that closes the settings form: the version, the host connection, the
// login-item and menu-bar-icon switches, the daily update check, the update row with its check and
// install buttons, the last update error, the module's web page and the quit button. It holds no state
// of its own and follows the runtime and its updater whenever either reports a change.
#include <QGroupBox>
#include <QLabel>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>
#include <string>

#include "Velko_Dock/App/ModuleRuntime.hpp"
#include "Velko_Dock/App/ModuleUpdater.hpp"

class QCheckBox;
class QPushButton;
class QWidget;

namespace velko {

class ModuleAppSection : public QGroupBox {
    Q_OBJECT
public:
    // showAll: every row that depends on the connection is shown (the rendered pictures); the
    // settings window passes false.
    ModuleAppSection(ModuleRuntime& runtime, ModuleUpdater& updater, bool showAll, QWidget* parent = nullptr);

    // "<short version> (<build>)".
    static QString versionText();
    static QString versionText(const std::string& shortVersion, const std::string& build);

    // What the update row shows for the updater's state.
    struct UpdateRow {
        enum class Action { check, install };
        QString status;          // empty: nothing before the button
        bool statusSecondary = false;
        QString button;
        bool enabled = true;
        Action action = Action::check;
        bool operator==(const UpdateRow&) const = default;
    };
    static UpdateRow updateRow(const std::optional<ModuleUpdater::Release>& available, bool busy, bool checking,
                               bool upToDate);

    // How the link opens the module's page; the user's web browser unless replaced.
    std::function<void(const QUrl&)> openPage;

private:
    void refresh();

    ModuleRuntime& runtime_;
    ModuleUpdater& updater_;
    bool showAll_;
    QLabel* version_;
    QWidget* note_;
    QCheckBox* loginSwitch_;
    QCheckBox* iconSwitch_;
    QLabel* iconCaption_;
    QCheckBox* autoSwitch_;
    QLabel* updateStatus_;
    QPushButton* updateButton_;
    QLabel* error_;
    QLabel* pageLink_;
    QPushButton* quitButton_;
    UpdateRow::Action updateAction_ = UpdateRow::Action::check;
};

// A line at the top of the settings window while the settings cannot be saved, in the look of the
// update errors: a switch the user turns on then lasts only until the application ends.
class SettingsSaveNote : public QLabel {
    Q_OBJECT
public:
    explicit SettingsSaveNote(ModuleRuntime& runtime, QWidget* parent = nullptr);

    static QString text(const std::string& failure);

private:
    void refresh();

    ModuleRuntime& runtime_;
};

}  // namespace velko
