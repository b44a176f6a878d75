/*
 * Builds the settings form of the window tools and keeps it in step with WindowTools. The
 * constructor creates the rows once; a user's action on a control calls a setter on WindowTools,
 * and its changed signal brings control back to refresh(), which shows, hides and enables rows and
 * copies the state into the controls. The warning about the desktop's own edge tiling takes a
 * longer path: refresh() starts a question on the background runner, the answer returns through
 * the main queue to edgeTilingAnswered(), and showSnappingWarning() displays it. With showAll_
 * set, the conditional rows are shown regardless of state and that question is not asked.
 */
#include "Velko_Dock/App/SettingsForm.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStringList>
#include <QVBoxLayout>

#include <utility>

#include "Velko_Dock/App/ModuleKit.hpp"
#include "Velko_Dock/App/ModuleRuntime.hpp"
#include "Velko_Dock/App/ModuleSettingsSection.hpp"
#include "Velko_Dock/Tools/WindowPlacer.hpp"
#include "Velko_Dock/Tools/WindowTools.hpp"

namespace velko {

namespace {

// Constructing the layout with the box as parent installs it there. The row helpers below add to
// box->layout(), so a box passed to them must already have one.
QGroupBox* section(const QString& header, const char* name, QWidget* parent) {
    auto* box = new QGroupBox(header, parent);
    box->setObjectName(name);
    new QVBoxLayout(box);
    return box;
}

// The text of a switch; a click on it works the switch, as a click on a check box's own text does.
class ToggleText final : public QLabel {
public:
    // The check box is only borrowed; toggle() makes it and this label children of the same row,
    // so they go away together.
    ToggleText(const QString& text, QCheckBox* check, QWidget* parent) : QLabel(text, parent), check_(check) {
        setWordWrap(true);
        setTextFormat(Qt::PlainText);
        // Right beside its switch also in a right-to-left window.
        alignToLeadingEdge(*this);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        QLabel::mouseReleaseEvent(event);
        // The release counts only inside the label, so pressing, dragging off and letting go
        // changes nothing, as with a button. click() is used because it emits clicked, to which
        // the tools' setters are connected; setChecked() would not.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && check_->isEnabled())
            check_->click();
    }

private:
    QCheckBox* check_;
};

// A switch whose text wraps onto more lines when the window is narrow, instead of being cut: the check
// box holds the state (and the text, for accessibility), a label beside it shows the text.
QCheckBox* toggle(QGroupBox* box, const char* text, const char* name) {
    // The row is the check box's parent, and refresh() depends on that: it disables
    // check->parentWidget() to grey out the switch and its text together. Inserting another widget
    // between them would break this.
    auto* row = new QWidget(box);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* check = new QCheckBox(row);
    check->setObjectName(name);
    check->setAccessibleName(localized(text));
    // As tall as a check box with its text on one line, so these rows match the other switches.
    const int lineHeight = QCheckBox(localized(text)).sizeHint().height();
    check->setFixedHeight(lineHeight);
    auto* label = new ToggleText(localized(text), check, row);
    label->setMinimumHeight(lineHeight);
    // Aligned to the top so that the box stays beside the first line when the text wraps.
    layout->addWidget(check, 0, Qt::AlignTop);
    // The stretch gives the label all remaining width, and the label wraps its text within it.
    layout->addWidget(label, 1);
    box->layout()->addWidget(row);
    return check;
}

// A labelled pop-up of values, the label at the leading edge and the pop-up at the trailing one.
QWidget* pickerRow(QGroupBox* box, const char* label, QComboBox* picker, const char* name) {
    // The row is returned, not the pop-up, so that refresh() can hide or disable the label and the
    // pop-up in one call.
    auto* row = new QWidget(box);
    row->setObjectName(name);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(localized(label), row), 0, Qt::AlignVCenter);
    layout->addStretch(1);
    // The constructor creates the pop-up without a parent; from here on the row owns it.
    picker->setParent(row);
    picker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    layout->addWidget(picker, 0, Qt::AlignVCenter);
    box->layout()->addWidget(row);
    return row;
}

// The label is returned because refresh() shows it only while its tool is on, or when all rows are
// shown.
QLabel* caption(QGroupBox* box, const char* text, const char* name) {
    auto* label = new QLabel(localized(text), box);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    styleCaption(*label);
    box->layout()->addWidget(label);
    return label;
}

void colorText(QLabel& label, const QColor& color) {
    // Works on a copy of the label's palette and changes only the text colour, leaving the other
    // colours as the label had them.
    QPalette palette = label.palette();
    palette.setColor(QPalette::WindowText, color);
    label.setPalette(palette);
}

// A section without header holding one row: the symbol and text, then the "Разрешить…" button.
QGroupBox* permissionRow(QWidget* parent, const char* name, const QString& symbol, const QString& text,
                         const QColor& color, QPushButton*& button) {
    // This box gets a horizontal layout of its own instead of the vertical one from section(), so
    // toggle() and the other row helpers are not meant for it. The button goes back through the
    // reference parameter for the caller to connect.
    auto* box = new QGroupBox(parent);
    box->setObjectName(name);
    auto* layout = new QHBoxLayout(box);
    auto* label = new QLabel(text);
    colorText(*label, color);
    layout->addWidget(symbolLabel(box, symbol, label), 1, Qt::AlignVCenter);
    button = new QPushButton(localized("Разрешить…"), box);
    // Derived from the row's name: "accessibilityRow" gives "accessibilityRowButton".
    button->setObjectName(QString(name) + "Button");
    layout->addWidget(button, 0, Qt::AlignVCenter);
    return box;
}

// Where the desktop's own edge tiling is turned off; the system's own wording where no desktop is known.
QString snappingWarningText(platform::TilingDesktop desktop) {
    // There is no default branch, so a compiler that warns about unhandled enumerators points here
    // when a desktop is added.
    switch (desktop) {
        case platform::TilingDesktop::gnome:
            return localized("В GNOME тоже включено прилипание у краёв (Параметры → Многозадачность → Активные края "
                             "экрана). Лучше оставить что-то одно.");
        case platform::TilingDesktop::kde:
            return localized("В KDE Plasma тоже включено прилипание у краёв (Параметры системы → Поведение рабочей "
                             "среды → Края экрана). Лучше оставить что-то одно.");
        case platform::TilingDesktop::xfce:
            return localized("В Xfce тоже включено прилипание у краёв (Диспетчер окон (дополнительно) → "
                             "Специальные возможности). Лучше оставить что-то одно.");
        case platform::TilingDesktop::flashback:
            return localized("В GNOME Flashback тоже включено прилипание у краёв (gsettings set org.gnome.metacity "
                             "edge-tiling false). Лучше оставить что-то одно.");
        case platform::TilingDesktop::mate:
            return localized("В MATE тоже включено прилипание у краёв (gsettings set org.mate.Marco.general "
                             "allow-tiling false). Лучше оставить что-то одно.");
        case platform::TilingDesktop::cinnamon:
            return localized("В Cinnamon тоже включено прилипание у краёв (gsettings set org.cinnamon.muffin "
                             "edge-tiling false). Лучше оставить что-то одно.");
        case platform::TilingDesktop::awesome:
            return localized("В awesome тоже включено прилипание у краёв (awful.mouse.snap.edge_enabled = false в "
                             "rc.lua). Лучше оставить что-то одно.");
        // These have no tiling text of their own and get the general wording after the switch. The
        // first three do have a text in wrapWarningText().
        case platform::TilingDesktop::fluxbox:
        case platform::TilingDesktop::openbox:
        case platform::TilingDesktop::jwm:
        case platform::TilingDesktop::unknown: break;
    }
    return localized("В macOS тоже включено прилипание у краёв (Системные настройки → Рабочий стол и Dock → Окна). "
                     "Лучше оставить что-то одно.");
}

// Where the move of a window held at a side edge to the next workspace is turned off.
QString wrapWarningText(platform::TilingDesktop desktop) {
    // The default branch carries the Xfce wording, so another desktop for which wrapsWindows can
    // be set needs a case of its own here.
    switch (desktop) {
        case platform::TilingDesktop::fluxbox:
            return localized("В fluxbox окно, прижатое к боковому краю, уходит на соседний рабочий стол "
                             "(session.screen0.workspacewarping: false в ~/.fluxbox/init).");
        case platform::TilingDesktop::openbox:
            return localized("В openbox окно, прижатое к боковому краю, уходит на соседний рабочий стол "
                             "(<screenEdgeWarpTime>0</screenEdgeWarpTime> в rc.xml, затем openbox --reconfigure).");
        case platform::TilingDesktop::jwm:
            return localized("В jwm окно, прижатое к боковому краю, уходит на соседний рабочий стол "
                             "(<MoveMode delay=\"0\"> в ~/.jwmrc, затем jwm -restart).");
        case platform::TilingDesktop::awesome:
            return localized("В awesome окно, прижатое к боковому краю, уходит на соседний тег "
                             "(awful.mouse.snap.drag_to_tag_enabled = false в rc.lua).");
        default:
            return localized("В Xfce окно, прижатое к боковому краю, уходит на соседний рабочий стол "
                             "(xfconf-query -c xfwm4 -p /general/wrap_windows -s false).");
    }
}

// What the desktop does itself at a screen edge: its tiling, and the move of a window pushed against a
// side edge to the next workspace (Xfwm's, fluxbox's, openbox's, jwm's, awesome's).
QString snappingWarningText(const platform::EdgeTiling& tiling) {
    // The two facts are independent and may both hold: awesome with both set gives the tiling
    // sentences, a space, then the sentence about the neighbouring tag. With neither set the
    // result is empty, and showSnappingWarning() hides the row in that case.
    QStringList parts;
    if (tiling.enabled) parts << snappingWarningText(tiling.desktop);
    if (tiling.wrapsWindows) parts << wrapWarningText(tiling.desktop);
    return parts.join(' ');
}

// Where Accessibility is a window manager that answers (X11): none does yet.
QString noWindowManagerText() {
    return localized("Оконный менеджер не отвечает: окна не двигаются, пока он не запущен");
}

// Why a tool cannot work on this desktop.
enum class Missing { dock, titleBarButtons };

QString unavailableText(Missing missing) {
    return missing == Missing::dock ? localized("Недоступно: здесь нет Dock")
                                    : localized("Недоступно: кнопки заголовка окна здесь не найти");
}

// Sits in the same box as the switch it explains; refresh() shows it exactly when that tool is
// unavailable on this desktop.
QLabel* unavailableLine(QGroupBox* box, Missing missing, const char* name) {
    auto* label = new QLabel(unavailableText(missing), box);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    styleCaption(*label);
    box->layout()->addWidget(label);
    return label;
}

}  // namespace

const std::array<WindowToolsView::DelayChoice, 3>& WindowToolsView::delayChoices() {
    // The order is also the order of the pop-up's entries, and the index is all that links them:
    // picking entry 1 stores 0.35. refresh() looks a stored delay up with ==, so only these exact
    // values select an entry.
    static const std::array<DelayChoice, 3> choices{{{"Сразу", 0.15}, {"Обычная", 0.35}, {"Долгая", 0.7}}};
    return choices;
}

const std::array<WindowToolsView::StyleChoice, 3>& WindowToolsView::styleChoices() {
    // Linked to the pop-up by index as well: the entries carry only a title, and both the handler
    // and refresh() look the style up at the same position here.
    static const std::array<StyleChoice, 3> choices{{{"Сетка", WindowSwitcher::Style::grid},
                                                     {"Карусель", WindowSwitcher::Style::carousel},
                                                     {"Список", WindowSwitcher::Style::list}}};
    return choices;
}

WindowToolsView::WindowToolsView(WindowTools& tools, ModuleRuntime& runtime, bool showAll, QWidget* parent)
    : QWidget(parent), tools_(tools), showAll_(showAll) {
    // Captures the window manager and not the view, because the function runs on the background
    // runner and may still be running when the view is gone; the window manager must live that
    // long. It is set before the refresh() that ends the constructor, which may already ask.
    edgeTilingEnabled = [&windowManager = tools.services().desktop.windowManager] {
        return systemEdgeTilingEnabled(windowManager);
    };

    // Created without a parent; the scroll area takes ownership at the end, once the content is
    // filled.
    auto* content = new QWidget;
    content->setObjectName("formContent");
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 16, 20, 20);
    column->setSpacing(14);

    // Permissions.
    QPushButton* accessibilityButton = nullptr;
    // Where trust means a window manager that answers, the user has no permission to grant, so the
    // row gets another text and loses its button.
    const bool windowManagerTrust = tools.services().desktop.features.trustIsAWindowManager;
    accessibilityRow_ = permissionRow(
        content, "accessibilityRow", "exclamationmark.triangle",
        windowManagerTrust
            ? noWindowManagerText()
            : localized("Нужен доступ к управлению Mac (Универсальный доступ): без него окна не двигаются и Dock не "
                        "читается"),
        warningColor(), accessibilityButton);
    connect(accessibilityButton, &QPushButton::clicked, this, [this] { tools_.requestAccessibility(); });
    // Nothing to allow there: the tools attach by themselves once a window manager answers.
    if (windowManagerTrust) accessibilityButton->hide();
    column->addWidget(accessibilityRow_);

    QPushButton* screenButton = nullptr;
    QLabel probe;  // the secondary colour as the form's labels get it
    screenCaptureRow_ = permissionRow(content, "screenCaptureRow", "photo",
                                      localized("Без доступа к записи экрана вместо картинок окон видны значки программ"),
                                      secondaryTextColor(probe), screenButton);
    connect(screenButton, &QPushButton::clicked, this, [this] { requestScreenCapture(); });
    column->addWidget(screenCaptureRow_);

    // Dock previews.
    QGroupBox* previews = section(localized("Превью окон над Dock"), "previewsSection", content);
    previews_ = toggle(previews, "Показывать окна программы при наведении на её значок", "previewsToggle");
    // clicked is emitted for a user's click but not for setChecked(), so refresh() can update the
    // switch without writing the value back to the tools. The other switches are connected the
    // same way.
    connect(previews_, &QCheckBox::clicked, this, [this](bool on) { tools_.setPreviews(on); });
    delay_ = new QComboBox;
    delay_->setObjectName("previewDelayPicker");
    for (const DelayChoice& choice : delayChoices()) delay_->addItem(localized(choice.title), choice.seconds);
    delayRow_ = pickerRow(previews, "Задержка", delay_, "previewDelayRow");
    // activated reports only a choice made by the user, so setting the index in refresh() does not
    // reach this handler. The range check keeps an index such as -1, meaning no entry, away from
    // the array.
    connect(delay_, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && index < int(delayChoices().size())) tools_.setPreviewDelay(delayChoices()[index].seconds);
    });
    previewsUnavailable_ = unavailableLine(previews, Missing::dock, "previewsUnavailable");
    previewsCaption_ = caption(previews,
                               "Щелчок по окну выводит его вперёд, в том числе свёрнутое. Кнопки на превью закрывают и "
                               "сворачивают окно, «Все окна» показывает их через Mission Control.",
                               "previewsCaption");
    column->addWidget(previews);

    // Window switcher.
    QGroupBox* switcher = section(localized("Переключатель окон"), "switcherSection", content);
    switcher_ = toggle(switcher, "Переключать окна по ⌥⇥", "switcherToggle");
    connect(switcher_, &QCheckBox::clicked, this, [this](bool on) { tools_.setSwitcher(on); });
    style_ = new QComboBox;
    style_->setObjectName("switcherStylePicker");
    for (const StyleChoice& choice : styleChoices()) style_->addItem(localized(choice.title));
    styleRow_ = pickerRow(switcher, "Вид", style_, "switcherStyleRow");
    connect(style_, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && index < int(styleChoices().size())) tools_.setSwitcherStyle(styleChoices()[index].style);
    });
    switcherCaption_ = caption(switcher,
                               "Держите ⌥: ⇥ — следующее окно, ⇧⇥ или стрелки — другое, Esc — отмена. Отпустите ⌥, "
                               "чтобы перейти. ⌥` — только окна текущей программы. Окна на других столах выбрать можно, "
                               "но перейти получится только к их программе.",
                               "switcherCaption");
    column->addWidget(switcher);

    // Window placement: four independent toggles and the warning about the system's own tiling.
    QGroupBox* placement = section(localized("Размещение окон"), "placementSection", content);
    placementPanel_ = toggle(placement, "Панель раскладок по ⌥⌘F", "placementPanelToggle");
    connect(placementPanel_, &QCheckBox::clicked, this, [this](bool on) { tools_.setPlacementPanel(on); });
    yellowButton_ = toggle(placement, "Панель при наведении на жёлтую кнопку окна", "yellowButtonToggle");
    connect(yellowButton_, &QCheckBox::clicked, this, [this](bool on) { tools_.setYellowButton(on); });
    // Placed directly under its switch, since this is the only tool in the section whose
    // availability refresh() checks.
    yellowButtonUnavailable_ = unavailableLine(placement, Missing::titleBarButtons, "yellowButtonUnavailable");
    arrowKeys_ = toggle(placement, "Сочетания ⌃⌥ + стрелки, ↩ и C", "arrowKeysToggle");
    connect(arrowKeys_, &QCheckBox::clicked, this, [this](bool on) { tools_.setArrowKeys(on); });
    snapping_ = toggle(placement, "Прилипание, если тащить окно к краю экрана", "snappingToggle");
    connect(snapping_, &QCheckBox::clicked, this, [this](bool on) { tools_.setSnapping(on); });
    // Starts with the general wording. It is replaced once an answer calls for a warning; with
    // showAll_ set it stays as it is.
    snappingWarningText_ = new QLabel(snappingWarningText(platform::TilingDesktop::unknown));
    styleWarning(*snappingWarningText_);
    snappingWarning_ = symbolLabel(placement, "exclamationmark.triangle", snappingWarningText_);
    snappingWarning_->setObjectName("snappingWarning");
    placement->layout()->addWidget(snappingWarning_);
    column->addWidget(placement);

    // Dock numbers.
    QGroupBox* numbers = section(localized("Номера в Dock"), "dockNumbersSection", content);
    dockNumbers_ = toggle(numbers, "⌃⌥ + цифра открывает программу из Dock", "dockNumbersToggle");
    connect(dockNumbers_, &QCheckBox::clicked, this, [this](bool on) { tools_.setDockNumbers(on); });
    dockNumbersUnavailable_ = unavailableLine(numbers, Missing::dock, "dockNumbersUnavailable");
    dockNumbersCaption_ = caption(numbers,
                                  "Удерживайте ⌃⌥, чтобы увидеть номера на значках. Если Dock скрывается сам, номера "
                                  "видны, только пока он на экране, а цифры работают всегда.",
                                  "dockNumbersCaption");
    column->addWidget(numbers);

    // The module's own section closes the form.
    moduleSection_ = new ModuleAppSection(runtime, runtime.updater(), showAll, content);
    column->addWidget(moduleSection_);
    // Takes up the spare height, so the sections keep to the top when the window is taller than
    // the form.
    column->addStretch(1);

    scroll_ = new QScrollArea(this);
    scroll_->setObjectName("formScroll");
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The content follows the width of the viewport. Together with the disabled horizontal bar
    // this makes long texts wrap in a narrow window instead of running off to the side.
    scroll_->setWidgetResizable(true);
    // The scroll area now owns the content and every row in it, so they are deleted with the view.
    scroll_->setWidget(content);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scroll_);

    // Connected before the first refresh(), which gives the controls their initial state and hides
    // the rows that do not apply; until then they are all set to show.
    connect(&tools_, &WindowTools::changed, this, &WindowToolsView::refresh);
    refresh();
}

WindowToolsView::~WindowToolsView() = default;

void WindowToolsView::requestScreenCapture() {
    ToolServices& services = tools_.services();
    services.desktop.screenCapture.requestAccess();
    // The permissions are polled from the main queue, after this click handler has returned, not
    // directly after the request. The tools may be destroyed before the posted work runs, hence
    // the QPointer.
    services.mainQueue.post([tools = QPointer<WindowTools>(&tools_)] {
        if (tools) tools->pollPermissions();
    });
}

void WindowToolsView::refresh() {
    accessibilityRow_->setVisible(showAll_ || !tools_.trusted());
    screenCaptureRow_->setVisible(showAll_ || !tools_.screenAllowed());

    // A tool this desktop cannot have shows as off and unavailable; what is stored for it stays.
    const bool previewsAvailable = tools_.previewsAvailable();
    // Both must hold for the switch to show as on. With previews stored as on but no Dock, the
    // switch is off and greyed and the "unavailable" line appears, while the delay and caption
    // rows are hidden unless all rows are shown.
    const bool previews = tools_.previews() && previewsAvailable;
    previews_->parentWidget()->setEnabled(previewsAvailable);
    previewsUnavailable_->setVisible(!previewsAvailable);
    delayRow_->setVisible(showAll_ || previews);
    delayRow_->setEnabled(previewsAvailable);
    previewsCaption_->setVisible(showAll_ || previews);
    const bool switcher = tools_.switcher();
    styleRow_->setVisible(showAll_ || switcher);
    switcherCaption_->setVisible(showAll_ || switcher);
    // The system's setting is asked only while snapping is on.
    const bool snapping = tools_.snapping();
    // Forgotten while snapping is off, so that turning it on again does not flash a warning based
    // on an old answer before the new one arrives.
    if (!snapping) edgeTiling_.reset();
    // Asked again at each refresh while snapping is on, so a change in the desktop's settings is
    // noticed at the next one. Until the new answer comes, the previous one stays on display.
    if (snapping && !showAll_) askEdgeTiling();
    showSnappingWarning();
    const bool dockNumbersAvailable = tools_.dockNumbersAvailable();
    const bool dockNumbers = tools_.dockNumbers() && dockNumbersAvailable;
    dockNumbers_->parentWidget()->setEnabled(dockNumbersAvailable);
    dockNumbersUnavailable_->setVisible(!dockNumbersAvailable);
    dockNumbersCaption_->setVisible(showAll_ || dockNumbers);
    const bool yellowButtonAvailable = tools_.yellowButtonAvailable();
    yellowButton_->parentWidget()->setEnabled(yellowButtonAvailable);
    yellowButtonUnavailable_->setVisible(!yellowButtonAvailable);

    // The blockers last until the function returns, so they must stand before the first
    // setChecked(). They also silence signals that do follow a change made by code, such as
    // toggled and currentIndexChanged.
    const QSignalBlocker blockers[] = {QSignalBlocker(previews_),       QSignalBlocker(delay_),
                                       QSignalBlocker(switcher_),       QSignalBlocker(style_),
                                       QSignalBlocker(placementPanel_), QSignalBlocker(yellowButton_),
                                       QSignalBlocker(arrowKeys_),      QSignalBlocker(snapping_),
                                       QSignalBlocker(dockNumbers_)};
    previews_->setChecked(previews);
    // A stored delay that is none of the offered values selects no entry; it stays in effect.
    int delayIndex = -1;
    // A stored 0.35 gives index 1; a stored 0.5 matches nothing and leaves -1, which shows the
    // pop-up without a selection.
    for (std::size_t i = 0; i < delayChoices().size(); ++i)
        if (delayChoices()[i].seconds == tools_.previewDelay()) delayIndex = int(i);
    delay_->setCurrentIndex(delayIndex);
    switcher_->setChecked(switcher);
    // As with the delay, -1 remains when the current style is not among the choices, and the
    // pop-up is then blank.
    int styleIndex = -1;
    for (std::size_t i = 0; i < styleChoices().size(); ++i)
        if (styleChoices()[i].style == tools_.switcherStyle()) styleIndex = int(i);
    style_->setCurrentIndex(styleIndex);
    placementPanel_->setChecked(tools_.placementPanel());
    // Combined with availability here, as for previews and Dock numbers; the remaining switches
    // show the tools' state directly.
    yellowButton_->setChecked(tools_.yellowButton() && yellowButtonAvailable);
    arrowKeys_->setChecked(tools_.arrowKeys());
    snapping_->setChecked(snapping);
    dockNumbers_->setChecked(dockNumbers);
}

void WindowToolsView::askEdgeTiling() {
    // With an empty function nothing is asked, and edgeTiling_ keeps what it has.
    if (!edgeTilingEnabled) return;
    // Only one question is out at a time. Requests made meanwhile are merged into a flag, so three
    // refreshes during one question lead to a single further question, not three.
    if (asking_) {
        askAgain_ = true;
        return;
    }
    // Set before the work is handed over, so that even an immediate answer finds the flag set and
    // can clear it.
    asking_ = true;
    ToolServices& services = tools_.services();
    // The function is copied, so the background work does not read the view's member. The view
    // travels as a QPointer and is looked at only in the work posted to the main queue, where a
    // view destroyed in the meantime reads as null and the answer is dropped.
    services.background.run([ask = edgeTilingEnabled, &mainQueue = services.mainQueue, view = QPointer(this)] {
        const platform::EdgeTiling answer = ask();
        mainQueue.post([view, answer] {
            if (view) view->edgeTilingAnswered(answer);
        });
    });
}

void WindowToolsView::edgeTilingAnswered(platform::EdgeTiling answer) {
    // Cleared before anything else, because askEdgeTiling() below would otherwise take the
    // finished question for a running one and only set the flag again.
    asking_ = false;
    // Snapping turned off meanwhile: the answer is of no use.
    if (tools_.snapping()) edgeTiling_ = answer;
    // exchange() stands first so that the flag is cleared even when snapping is now off. If
    // snapping was switched off and on while the question was out, this answer is stored and a
    // fresh question follows at once.
    if (std::exchange(askAgain_, false) && tools_.snapping()) askEdgeTiling();
    // Runs even when another question has just gone out, so the present answer is shown in the
    // meantime.
    showSnappingWarning();
}

void WindowToolsView::showSnappingWarning() {
    if (showAll_) {
        snappingWarning_->setVisible(true);
        return;
    }
    // Three things are needed: snapping is on, an answer has arrived, and it names at least one
    // behaviour. The optional is tested before it is dereferenced.
    const bool warn = tools_.snapping() && edgeTiling_ && (edgeTiling_->enabled || edgeTiling_->wrapsWindows);
    // Replaced only when there is something to warn about; without either behaviour the text would
    // come out empty.
    if (warn) snappingWarningText_->setText(snappingWarningText(*edgeTiling_));
    snappingWarning_->setVisible(warn);
}

}  // namespace velko
