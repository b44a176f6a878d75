/*
 * Builds the form section and keeps its widgets in step with the runtime and the updater. User
 * clicks go straight to those two objects, and their `changed` signals lead back to refresh(),
 * which reads the current state again and rewrites the texts, switches and visibility. The update
 * row is worked out by a pure function, updateRow(), whose resulting action is kept so that one
 * button can serve both checking and installing. The separate save note follows the runtime in the
 * same way and is visible only while a save failure is reported.
 */
#include "Velko_Dock/App/ModuleSettingsSection.hpp"

#include <QCheckBox>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "Velko_Dock/App/MainMenu.hpp"
#include "Velko_Dock/App/ModuleKit.hpp"

namespace velko {

namespace {

// The stretch between the two lists takes up the spare width, so `left` stays at the leading edge
// and `right` at the trailing one. Adding the widgets to the layout makes the row their parent,
// whatever parent they were created with, and the row then deletes them.
QWidget* row(QWidget* parent, std::initializer_list<QWidget*> left, std::initializer_list<QWidget*> right) {
    auto* widget = new QWidget(parent);
    auto* layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    for (QWidget* w : left) layout->addWidget(w, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    for (QWidget* w : right) layout->addWidget(w, 0, Qt::AlignVCenter);
    return widget;
}

}  // namespace

// For example, "1.4" and "210" give "1.4 (210)".
QString ModuleAppSection::versionText(const std::string& shortVersion, const std::string& build) {
    return QString::fromStdString(shortVersion + " (" + build + ")");
}

QString ModuleAppSection::versionText() { return versionText(bundleShortVersion(), bundleBuild()); }

// An available release outranks the other states: `checking` and `upToDate` are not looked at
// then. With version "2.1" and `busy` true the row reads "Доступна версия 2.1" beside a disabled
// "Устанавливаю…"; with `busy` false the button is enabled and installs.
ModuleAppSection::UpdateRow ModuleAppSection::updateRow(const std::optional<ModuleUpdater::Release>& available,
                                                        bool busy, bool checking, bool upToDate) {
    UpdateRow r;
    if (available) {
        r.status = localized("Доступна версия ") + QString::fromStdString(available->version);
        r.button = busy ? localized("Устанавливаю…") : localized("Установить и перезапустить");
        r.enabled = !busy;
        r.action = UpdateRow::Action::install;
        return r;
    }
    // Independent of `checking`: during a repeated check the last good result stays visible next
    // to the disabled "Проверяю…". If neither a release nor this result is known, the status stays
    // empty.
    if (upToDate) {
        r.status = localized("Установлена последняя версия");
        r.statusSecondary = true;
    }
    r.button = checking ? localized("Проверяю…") : localized("Проверить обновления");
    r.enabled = !checking;
    r.action = UpdateRow::Action::check;
    return r;
}

ModuleAppSection::ModuleAppSection(ModuleRuntime& runtime, ModuleUpdater& updater, bool showAll, QWidget* parent)
    : QGroupBox(localized("Программа"), parent), runtime_(runtime), updater_(updater), showAll_(showAll) {
    openPage = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    auto* layout = new QVBoxLayout(this);

    version_ = new QLabel(versionText(), this);
    version_->setObjectName("version");
    version_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(row(this, {new QLabel(localized("Версия"), this)}, {version_}));

    auto* noteText = new QLabel(
        localized("Подключена к Velko Quenda: запускается вместе с ним и открывается из его меню. Отключить можно "
                  "там же, в «Дополнениях»."),
        this);
    // The caption is styled before symbolLabel() combines it with the symbol; `note_` is the
    // combined widget, so refresh() shows or hides both at once.
    styleCaption(*noteText);
    note_ = symbolLabel(this, "link", noteText);
    note_->setObjectName("connectionNote");
    layout->addWidget(note_);

    loginSwitch_ = new QCheckBox(localized("Запускать при входе в систему"), this);
    loginSwitch_->setObjectName("loginSwitch");
    layout->addWidget(loginSwitch_);
    // The runtime reports the status it read back, so a refused registration turns the switch off again.
    connect(loginSwitch_, &QCheckBox::clicked, this, [this](bool on) { runtime_.setLaunchAtLogin(on); });

    iconSwitch_ = new QCheckBox(localized("Значок в строке меню"), this);
    iconSwitch_->setObjectName("iconSwitch");
    layout->addWidget(iconSwitch_);
    // `clicked` comes only from the user, not from setChecked(), so refresh() cannot set the
    // choice again through this connection.
    connect(iconSwitch_, &QCheckBox::clicked, this, [this](bool on) { runtime_.setShowIcon(on); });

    iconCaption_ = new QLabel(localized("Без значка окно открывается повторным запуском программы."), this);
    iconCaption_->setObjectName("iconCaption");
    styleCaption(*iconCaption_);
    layout->addWidget(iconCaption_);

    autoSwitch_ = new QCheckBox(localized("Проверять обновления раз в день"), this);
    autoSwitch_->setObjectName("autoSwitch");
    layout->addWidget(autoSwitch_);
    connect(autoSwitch_, &QCheckBox::clicked, this, [this](bool on) { updater_.setAutoCheck(on); });

    updateStatus_ = new QLabel(this);
    updateStatus_->setObjectName("updateStatus");
    updateButton_ = new QPushButton(this);
    updateButton_->setObjectName("updateButton");
    layout->addWidget(row(this, {updateStatus_}, {updateButton_}));
    // The action is read at the moment of the click, so the single connection always does what the
    // button's current label, set in the same refresh(), says.
    connect(updateButton_, &QPushButton::clicked, this, [this] {
        if (updateAction_ == UpdateRow::Action::install)
            updater_.install();
        else
            updater_.check();
    });

    error_ = new QLabel(this);
    error_->setObjectName("updateError");
    styleWarning(*error_);
    // The text comes from a caught failure. As plain text, characters such as "<" in it appear
    // literally instead of being taken for markup.
    error_->setTextFormat(Qt::PlainText);
    layout->addWidget(error_);

    pageLink_ = new QLabel(this);
    pageLink_->setObjectName("pageLink");
    pageLink_->setTextFormat(Qt::RichText);
    // The target "page" is only a placeholder that makes the label emit linkActivated. The handler
    // ignores it and reads the real address from the module when the link is clicked. The title is
    // escaped because this label is rich text.
    pageLink_->setText("<a href=\"page\">" + localized("Страница программы").toHtmlEscaped() + "</a>");
    connect(pageLink_, &QLabel::linkActivated, this, [this] {
        if (openPage) openPage(QUrl(QString::fromStdString(runtime_.module.page)));
    });
    quitButton_ = new QPushButton(this);
    quitButton_->setObjectName("quitButton");
    connect(quitButton_, &QPushButton::clicked, this, [this] { runtime_.terminate(); });
    layout->addWidget(row(this, {pageLink_}, {quitButton_}));

    // Both connections have this section as receiver, so Qt drops them when the section is
    // destroyed. The direct call afterwards fills the widgets for the first time, since no signal
    // may have come yet.
    connect(&runtime_, &ModuleRuntime::changed, this, &ModuleAppSection::refresh);
    connect(&updater_, &ModuleUpdater::changed, this, &ModuleAppSection::refresh);
    refresh();
}

// Can be run any number of times: it derives everything from the runtime and the updater and sets
// each widget for both outcomes, so nothing is left over from an earlier state.
void ModuleAppSection::refresh() {
    const bool connected = runtime_.connected();
    note_->setVisible(connected || showAll_);
    // Connected without `showAll_`: the note is shown and the login and icon rows are hidden. Not
    // connected: the reverse. With `showAll_`, both are shown. The automatic-check switch and the
    // update row do not depend on the connection.
    const bool ownRows = !connected || showAll_;
    loginSwitch_->setVisible(ownRows);
    iconSwitch_->setVisible(ownRows);
    iconCaption_->setVisible(ownRows);
    {
        // Setting the switches here mirrors stored state and is not a user's choice, so they stay
        // silent until the block ends.
        QSignalBlocker a(loginSwitch_), b(iconSwitch_), c(autoSwitch_);
        loginSwitch_->setChecked(runtime_.launchesAtLogin());
        iconSwitch_->setChecked(runtime_.showIcon());
        autoSwitch_->setChecked(updater_.autoCheck());
    }

    const UpdateRow r = updateRow(updater_.available(), updater_.busy(), updater_.checking(), updater_.upToDate());
    updateStatus_->setText(r.status);
    updateStatus_->setVisible(!r.status.isEmpty());
    // Starts from the section's own palette each time; otherwise the secondary colour of
    // "Установлена последняя версия" would remain when the label goes on to announce a release.
    QPalette palette = this->palette();
    if (r.statusSecondary) palette.setColor(QPalette::WindowText, secondaryTextColor(*updateStatus_));
    updateStatus_->setPalette(palette);
    updateButton_->setText(r.button);
    updateButton_->setEnabled(r.enabled);
    updateAction_ = r.action;

    const auto& error = updater_.error();
    error_->setText(error ? QString::fromStdString(*error) : QString());
    error_->setVisible(error.has_value());

    // The name is read from the module on each refresh, so the label follows whatever module the
    // runtime holds at that time.
    quitButton_->setText(localized("Выйти из ") + QString::fromStdString(runtime_.module.name()));
}

SettingsSaveNote::SettingsSaveNote(ModuleRuntime& runtime, QWidget* parent) : QLabel(parent), runtime_(runtime) {
    setObjectName("settingsSaveFailure");
    styleWarning(*this);
    setTextFormat(Qt::PlainText);
    alignToLeadingEdge(*this);
    // In line with the form's sections below it.
    setContentsMargins(20, 12, 20, 0);
    connect(&runtime_, &ModuleRuntime::changed, this, &SettingsSaveNote::refresh);
    refresh();
}

// A failure "a.plist: disk full" is placed between the two sentences: "Настройки не сохраняются:
// a.plist: disk full. Изменения действуют…". The full stop belongs to the second part, so
// `failure` should not end with one.
QString SettingsSaveNote::text(const std::string& failure) {
    return localized("Настройки не сохраняются: ") + QString::fromStdString(failure) +
           localized(". Изменения действуют только до выхода из программы.");
}

void SettingsSaveNote::refresh() {
    const auto& failure = runtime_.settingsSaveFailure();
    setText(failure ? text(*failure) : QString());
    // A hidden label takes no room in a layout, so the space and margins of the note disappear
    // together with the failure.
    setVisible(failure.has_value());
}

}  // namespace velko
