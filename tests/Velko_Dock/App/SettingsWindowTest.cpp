// The settings window and its form: which rows show in which state, what the controls write, and the
// one window with its remembered frame.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTranslator>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <string>

#include "MiratCore/Foundation/ModuleApp.hpp"
#include "TestSupport.hpp"
#include "Velko_Dock/App/ModuleRuntime.hpp"
#include "Velko_Dock/App/ModuleSettingsSection.hpp"
#include "Velko_Dock/App/SettingsForm.hpp"
#include "Velko_Dock/App/SettingsWindow.hpp"
#include "Velko_Dock/Tools/WindowTools.hpp"
#include "Velko_Dock/Tools/WindowToolsSetup.hpp"
#include "Velko_Dock/ToolsWorld.hpp"
#include "linux/PreferencesLinux.hpp"
#include "sim/LoginItemSim.hpp"
#include "sim/NotificationsSim.hpp"

namespace {

using velko::WindowTools;
using velko::WindowToolsView;
using velko::WindowToolsWindow;

// Drives the real settings form and its window against a simulated desktop, reading the result
// from child widgets found by object name and from the stored preferences. The tools and the
// runtime are built on first use and then shared by each form of a test, so permissions, stored
// values and desktop features have to be set before the first call that needs them. A click or a
// change made through the tools reaches the form directly, while answers from the system and the
// permission poll come through the world's main queue and show after runPending() or advance().
// The window tests further down build on the same fixture and add closing, reopening and the
// remembered frame.
class Settings : public testsupport::TempHome {
protected:
    // Both permissions start as given, so the permission rows are hidden unless a test takes one
    // away. A test does that before it calls form(), or calls refreshPermissions() afterwards.
    void SetUp() override {
        TempHome::SetUp();
        world.sim.setTrusted(true);
        world.sim.setScreenCaptureAllowed(true);
    }

    // The tools are made on first use, so a test can store settings and permissions before.
    WindowTools& tools() {
        // Built from the services as they are at this moment. A test that resets setup gets tools
        // with the current features and stored values on the next call, and useSettingsFiles()
        // puts its own setup here so that this line leaves it alone.
        if (!setup) setup = std::make_unique<velko::WindowToolsSetup>(world.services);
        return setup->tools();
    }

    // Makes the runtime once and returns the same one to every form and window of the test. The
    // update check reports no release and installing does nothing, so the module's section has no
    // update to offer.
    velko::ModuleRuntime& runtime() {
        if (!runtime_) {
            velko::ModuleUpdater::Operations ops;
            ops.check = [](const auto&, const auto&, const auto&) { return std::optional<velko::ModuleUpdater::Release>(); };
            ops.prepare = [](const auto&, const auto&) { return std::string("/prepared"); };
            ops.install = [](const auto&, const auto&, auto, auto, const auto&) {};
            // The preferences are chosen here for good: the files when useSettingsFiles() has run,
            // the simulated ones otherwise. That call therefore has to come before the first form
            // or window. Background work runs inline, so it is finished when runInBackground
            // returns and no thread outlives a test.
            runtime_ = std::make_unique<velko::ModuleRuntime>(velko::ModuleRuntime::Services{
                .preferences = files ? static_cast<platform::Preferences&>(*files) : world.sim.preferences(),
                .notifications = world.sim.notifications(),
                .loginItem = world.sim.loginItem(),
                .workspace = world.sim.workspace(),
                .mainQueue = world.queue,
                .arguments = {"/opt/Velko_Dock"},
                .updates = ops,
                .bundlePath = "/Applications/Velko Dock.app",
                .terminate = [] {},
                .runInBackground = [](std::function<void()> work) { work(); },
            });
            // Set before the runtime is handed out, so no form is built over a runtime that lacks
            // its module.
            runtime_->module = mirat::ModuleApp::dock();
        }
        return *runtime_;
    }

    // Each call gives a new form over the same tools and runtime, which the caller owns. The form
    // is not shown, and most tests leave it that way.
    std::unique_ptr<WindowToolsView> form(bool showAll = false) {
        return std::make_unique<WindowToolsView>(tools(), runtime(), showAll);
    }

    template <class T = QWidget>
    static T* find(const QWidget& form, const char* name) {
        // Also null when the name exists but on a widget of another class. The function returns a
        // value, so it can't use ASSERT: it records a failure and returns null, and a caller that
        // goes on to use the child checks it first.
        T* child = form.findChild<T*>(name);
        EXPECT_NE(child, nullptr) << name;
        return child;
    }
    // Asks whether the child would be visible if the form were. isVisible() would be false for
    // every row of a form that was never shown. A missing child counts as not shown and fails the
    // test through find().
    static bool shown(const QWidget& form, const char* name) {
        QWidget* child = find(form, name);
        return child && child->isVisibleTo(&form);
    }

    // The snapping warning's lines on a fresh form where the desktop's tiling reads as `tiling`; empty when
    // the warning is not shown.
    QStringList warningTexts(const platform::EdgeTiling& tiling) {
        // The question is replaced after the form is built, so refresh() is needed to ask it anew,
        // and runPending() to deliver the answer. The labels are read while the form still lives,
        // since they are deleted with it.
        auto view = form();
        view->edgeTilingEnabled = [&] { return tiling; };
        view->refresh();
        world.queue.runPending();
        QStringList texts;
        if (!shown(*view, "snappingWarning")) return texts;
        for (const QLabel* label : find(*view, "snappingWarning")->findChildren<QLabel*>()) texts << label->text();
        return texts;
    }

    // The tools and the runtime on settings kept in files in `folder`, as the application keeps them.
    void useSettingsFiles(const std::string& folder) {
        // The order matters: the services take the preferences made here, and the new setup takes
        // those services. Replacing setup drops any tools made earlier, so a test calls this
        // before it holds on to them.
        files = std::make_unique<platform::LinuxPreferences>(mirat::ModuleApp::dock().bundleID(), folder);
        const platform::Desktop& d = world.services.desktop;
        // The same simulated desktop, member by member, with the preferences kept in files in
        // place of the simulated ones. Queue, background and hot key handler stay the world's, so
        // runPending() still drives these tools.
        fileServices = std::make_unique<velko::ToolServices>(velko::ToolServices{
            platform::Desktop{d.windowServer, d.accessibility, d.workspace, d.screens, d.events, d.hotKeys,
                              d.screenCapture, *files, d.notifications, d.loginItem, d.windowManager, d.features},
            world.queue, world.background, world.hotKeyHandler});
        setup = std::make_unique<velko::WindowToolsSetup>(*fileServices);
    }

    // Members are destroyed in reverse order, so the runtime and the setup go before the services
    // and preferences they were built on, and the world goes last. Keep that order when adding
    // one.
    toolstest::ToolsWorld world;
    std::unique_ptr<platform::LinuxPreferences> files;
    std::unique_ptr<velko::ToolServices> fileServices;
    std::unique_ptr<velko::WindowToolsSetup> setup;
    std::unique_ptr<velko::ModuleRuntime> runtime_;
};

// Every row that shows only in some state.
const char* const conditionalRows[] = {"accessibilityRow", "screenCaptureRow", "previewDelayRow",
                                       "previewsCaption",  "switcherStyleRow", "switcherCaption",
                                       "snappingWarning",  "dockNumbersCaption"};

// The fixture's state as it stands: both permissions given and no setting stored. It is the one
// state in which none of the conditional rows has a reason to show.
TEST_F(Settings, WithEverythingOffAndBothPermissionsTheFormStartsWithThePreviewsSection) {
    auto view = form();
    for (const char* row : conditionalRows) EXPECT_FALSE(shown(*view, row)) << row;
    // The first section shown is the previews', headed as such.
    QWidget* content = find(*view, "formContent");
    QWidget* first = nullptr;
    // children() holds the form's layout as well as its widgets, hence the cast, and lists the
    // widgets in the order they were added. Hidden permission rows ahead of the previews are
    // passed over, so the first visible one is what the user sees at the top.
    for (QObject* child : content->children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        if (widget && widget->isVisibleTo(view.get())) {
            first = widget;
            break;
        }
    }
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->objectName(), "previewsSection");
    EXPECT_EQ(static_cast<QGroupBox*>(first)->title(), "Превью окон над Dock");
    // The module's section closes the form, built for the same runtime without showAll.
    ASSERT_NE(view->moduleSection(), nullptr);
    EXPECT_EQ(view->moduleSection()->title(), "Программа");
}

// With showAll the rows no longer depend on state, which is checked both at the start and after
// the state has changed under a live form.
TEST_F(Settings, ShowAllShowsEveryConditionalRowWhateverTheState) {
    world.sim.setTrusted(false);
    world.sim.setScreenCaptureAllowed(false);
    auto all = form(true);
    for (const char* row : conditionalRows) EXPECT_TRUE(shown(*all, row)) << row;
    // Switching things on and off changes nothing of that.
    tools().setPreviews(true);
    // Turned off again on purpose. At the end both permissions are given and both tools are off,
    // the state in which the test above finds each of these rows hidden on a plain form.
    tools().setPreviews(false);
    tools().setSnapping(true);
    tools().setSnapping(false);
    world.sim.setTrusted(true);
    world.sim.setScreenCaptureAllowed(true);
    tools().refreshPermissions();
    for (const char* row : conditionalRows) EXPECT_TRUE(shown(*all, row)) << row;
    // Rows of the module's section that depend on the connection show too.
    EXPECT_TRUE(shown(*all, "connectionNote"));
    EXPECT_TRUE(shown(*all, "loginSwitch"));
}

// Where a label's text is drawn: its leftmost and rightmost columns that differ from the background.
std::pair<int, int> inkColumns(QLabel& label) {
    // Drawn into an image, so the result is where the glyphs really are and not where the label's
    // alignment says they should be.
    const QImage image = label.grab().toImage();
    const QColor background = label.palette().color(QPalette::Window);
    // Starting values that any ink replaces. A label that draws nothing returns its width and -1,
    // so left is greater than right, which the caller's ASSERT_LE turns into a failure.
    int left = image.width(), right = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // The differences of the three channels are added up, so faint edges of smoothed
            // glyphs don't count. On a background of 240, 240, 240 a pixel of 225, 225, 225
            // differs by 45 and is background, while one of 210, 210, 210 differs by 90 and is
            // ink.
            if (std::abs(c.red() - background.red()) + std::abs(c.green() - background.green()) +
                    std::abs(c.blue() - background.blue()) > 60) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
        }
    return {left, right};
}

// A wide window leaves room beside every text: each switch's text and each caption keeps to the
// leading edge, the right one when the window is laid out right to left, next to its switch.
TEST_F(Settings, SwitchTextsAndCaptionsKeepToTheLeadingEdgeInBothDirections) {
    for (bool rightToLeft : {false, true}) {
        SCOPED_TRACE(rightToLeft ? "right to left" : "left to right");
        // Made before the form, so that the form is laid out in that direction from the start. The
        // view is declared later in the same pass and so is destroyed first, before the direction
        // is given up.
        std::optional<toolstest::RightToLeft> rtl;
        if (rightToLeft) rtl.emplace();
        auto view = form(true);
        // Far wider than the texts need, so that a text aligned to the wrong edge or centred lands
        // visibly away from its switch. The events are processed next to let the layout settle
        // before positions are read.
        view->resize(1800, 1300);
        view->show();
        QApplication::processEvents();
        std::vector<QLabel*> texts;
        for (const char* toggle : {"previewsToggle", "switcherToggle", "snappingToggle", "dockNumbersToggle"}) {
            QWidget* check = find(*view, toggle);
            ASSERT_NE(check, nullptr);
            // The switch and its text are two widgets in one row, so the text is found through
            // their common parent.
            auto* text = check->parentWidget()->findChild<QLabel*>();
            ASSERT_NE(text, nullptr) << toggle;
            // The switch sits at the leading edge, its text right after it.
            EXPECT_EQ(check->x() > text->x(), rightToLeft) << toggle;
            texts.push_back(text);
        }
        for (const char* caption : {"previewsCaption", "switcherCaption", "dockNumbersCaption", "iconCaption"})
            texts.push_back(find<QLabel>(*view, caption));
        for (QLabel* text : texts) {
            SCOPED_TRACE(text->text().toStdString());
            const auto [left, right] = inkColumns(*text);
            ASSERT_LE(left, right);
            // The gaps are counted in columns without ink. In a label 500 wide with ink in columns
            // 2 to 300, left to right gives a leading gap of 2 and a trailing one of 500 - 1 - 300
            // = 199. Right to left the two change places, so ink in columns 198 to 497 gives 2 and
            // 198.
            const int leadingGap = rightToLeft ? text->width() - 1 - right : left;
            const int trailingGap = rightToLeft ? left : text->width() - 1 - right;
            EXPECT_LE(leadingGap, 4);
            // Shows that the label has room to spare. A text that filled its label would pass the
            // check above whatever its alignment.
            EXPECT_GT(trailingGap, 40);
        }
    }
}

// Each row follows its own permission: giving one leaves the other row in place. The form is told
// by refreshPermissions() and needs no turn of the queue.
TEST_F(Settings, PermissionRowsFollowThePermissions) {
    world.sim.setTrusted(false);
    world.sim.setScreenCaptureAllowed(false);
    auto view = form();
    EXPECT_TRUE(shown(*view, "accessibilityRow"));
    EXPECT_TRUE(shown(*view, "screenCaptureRow"));
    world.sim.setTrusted(true);
    tools().refreshPermissions();
    EXPECT_FALSE(shown(*view, "accessibilityRow"));
    EXPECT_TRUE(shown(*view, "screenCaptureRow"));
    world.sim.setScreenCaptureAllowed(true);
    tools().refreshPermissions();
    EXPECT_FALSE(shown(*view, "screenCaptureRow"));
}

TEST_F(Settings, PermissionButtonsAskTheSystemAndTheRowGoesOnceThePollSeesAccess) {
    world.sim.setTrusted(false);
    world.sim.setScreenCaptureAllowed(false);
    // The two requests are set to end differently: asking for accessibility is refused, asking for
    // screen capture is granted.
    world.sim.setTrustGrantedOnRequest(false);
    world.sim.setScreenCaptureGrantedOnRequest(true);
    auto view = form();

    find<QPushButton>(*view, "screenCaptureRowButton")->click();
    EXPECT_EQ(world.sim.screenCaptureRequests(), 1);
    // The answer is not used by the button itself: the poll finds it a second later.
    EXPECT_TRUE(shown(*view, "screenCaptureRow"));
    // One second of simulated time, enough for the permission poll to run once. Nothing here calls
    // refreshPermissions(), so the row can go only through the poll.
    world.queue.advance(1.0);
    EXPECT_FALSE(shown(*view, "screenCaptureRow"));

    find<QPushButton>(*view, "accessibilityRowButton")->click();
    EXPECT_EQ(world.sim.trustRequests(), 1);
    EXPECT_TRUE(shown(*view, "accessibilityRow"));  // refused: the row stays
    // Access given later, outside the application. The earlier refusal must not have stopped the
    // poll.
    world.sim.setTrusted(true);
    world.queue.advance(1.0);
    EXPECT_FALSE(shown(*view, "accessibilityRow"));
}

TEST_F(Settings, TogglesWriteTheirSettingsAndShowTheirRows) {
    struct Case {
        const char* toggle;
        const char* key;
        // A pointer to the getter, so that one loop can check the switch on screen, the value the
        // tools report and the value stored for it.
        bool (WindowTools::*get)() const;
        std::vector<const char*> dependentRows;
    };
    const Case cases[] = {
        {"previewsToggle", WindowTools::previewsKey, &WindowTools::previews, {"previewDelayRow", "previewsCaption"}},
        {"switcherToggle", WindowTools::switcherKey, &WindowTools::switcher, {"switcherStyleRow", "switcherCaption"}},
        {"placementPanelToggle", WindowTools::placementPanelKey, &WindowTools::placementPanel, {}},
        {"yellowButtonToggle", WindowTools::yellowButtonKey, &WindowTools::yellowButton, {}},
        {"arrowKeysToggle", WindowTools::arrowKeysKey, &WindowTools::arrowKeys, {}},
        {"snappingToggle", WindowTools::snappingKey, &WindowTools::snapping, {}},
        {"dockNumbersToggle", WindowTools::dockNumbersKey, &WindowTools::dockNumbers, {"dockNumbersCaption"}},
    };
    auto view = form();
    // The switches are turned on one after another without turning any off, so the next loop sees
    // them all on together and can catch one that switches off, disables or hides another.
    for (const Case& c : cases) {
        auto* toggle = find<QCheckBox>(*view, c.toggle);
        ASSERT_NE(toggle, nullptr);
        EXPECT_FALSE(toggle->isChecked()) << c.toggle;
        toggle->click();
        EXPECT_TRUE((tools().*c.get)()) << c.toggle;
        EXPECT_EQ(world.defaults().value(c.key), platform::PlistValue(true)) << c.toggle;
        for (const char* row : c.dependentRows) EXPECT_TRUE(shown(*view, row)) << row;
    }
    // All on; none of them disabled or hidden by another.
    for (const Case& c : cases) {
        auto* toggle = find<QCheckBox>(*view, c.toggle);
        EXPECT_TRUE(toggle->isChecked() && toggle->isEnabled() && toggle->isVisibleTo(view.get())) << c.toggle;
    }
    for (const Case& c : cases) {
        find<QCheckBox>(*view, c.toggle)->click();
        EXPECT_FALSE((tools().*c.get)()) << c.toggle;
        // Turning a tool off stores false and does not just remove the key, which would read as
        // not set.
        EXPECT_EQ(world.defaults().value(c.key), platform::PlistValue(false)) << c.toggle;
        for (const char* row : c.dependentRows) EXPECT_FALSE(shown(*view, row)) << row;
    }
}

// A desktop without a Dock or title-bar buttons (X11) offers the tools that need them as unavailable,
// keeps what is stored for them and grabs none of their keys; the simulated desktop has both.
TEST_F(Settings, ToolsTheDesktopCannotHaveShowAsUnavailableAndStayOff) {
    const struct {
        const char* what;
        platform::DesktopFeatures features;
    } desktops[] = {
        {"simulated", {}},
        {"no Dock", {.dock = false, .titleBarButtons = true}},
        {"no title-bar buttons", {.dock = true, .titleBarButtons = false}},
        {"neither", {.dock = false, .titleBarButtons = false}},
    };
    for (const auto& d : desktops) {
        SCOPED_TRACE(d.what);
        // Tools and runtime are dropped so that form() rebuilds them with this pass's features.
        // The view of the pass before is already gone by then, released at the end of the loop.
        setup.reset();
        runtime_.reset();
        world.services.desktop.features = d.features;
        // Stored as on beforehand, so an unavailable tool has something to ignore. Without this an
        // unchecked switch would prove nothing.
        for (const char* key : {WindowTools::previewsKey, WindowTools::yellowButtonKey, WindowTools::dockNumbersKey})
            world.defaults().setBool(key, true);
        auto view = form();
        // setup exists because form() has just made the tools. Starting them is what would
        // register the hot keys checked below.
        setup->startTools();
        const struct {
            const char* toggle;
            const char* unavailable;
            bool available;
            std::vector<const char*> dependentRows;
        } tools_[] = {
            {"previewsToggle", "previewsUnavailable", d.features.dock, {"previewDelayRow", "previewsCaption"}},
            {"dockNumbersToggle", "dockNumbersUnavailable", d.features.dock, {"dockNumbersCaption"}},
            {"yellowButtonToggle", "yellowButtonUnavailable", d.features.titleBarButtons, {}},
        };
        for (const auto& t : tools_) {
            SCOPED_TRACE(t.toggle);
            auto* toggle = find<QCheckBox>(*view, t.toggle);
            ASSERT_NE(toggle, nullptr);
            EXPECT_EQ(toggle->isEnabled(), t.available);
            // The switch shows what is in effect and not what is stored: with true in the
            // preferences it is still unchecked where the tool can't work.
            EXPECT_EQ(toggle->isChecked(), t.available);
            EXPECT_EQ(shown(*view, t.unavailable), !t.available);
            for (const char* row : t.dependentRows) EXPECT_EQ(shown(*view, row), t.available) << row;
            // A click on its text does nothing while it is unavailable.
            QMouseEvent release(QEvent::MouseButtonRelease, QPointF(2, 2), QPointF(2, 2), Qt::LeftButton, Qt::NoButton,
                                Qt::NoModifier);
            // The event goes straight to each label of the row, the one saying the tool is
            // unavailable included, because disabling the switch doesn't by itself stop its
            // separate text from passing on a click.
            for (QLabel* text : toggle->parentWidget()->findChildren<QLabel*>())
                if (!t.available) QApplication::sendEvent(text, &release);
            EXPECT_TRUE(toggle->isChecked() == t.available);
        }
        // Neither building the form, starting the tools nor the clicks may have written over the
        // user's choice, so it applies again on a desktop that has what the tool needs.
        for (const char* key : {WindowTools::previewsKey, WindowTools::yellowButtonKey, WindowTools::dockNumbersKey})
            EXPECT_EQ(world.defaults().value(key), platform::PlistValue(true)) << key;
        // The hot keys with ids 31 to 39 are registered exactly where there is a Dock. Without one
        // the keys stay free for other programs, although the setting is stored as on.
        for (std::uint32_t id = 31; id <= 39; ++id) EXPECT_EQ(tools().isHotKeyRegistered(id), d.features.dock) << id;
        // Released before the next pass resets the tools and the runtime the form was built on.
        view.reset();
    }
}

// Every text of the form, the lines of a desktop without a Dock, title-bar buttons or a window manager
// among them, goes the one way through the application's translations, whatever language the user
// prefers: a translation given for each shows everywhere.
TEST_F(Settings, EveryTextOfTheFormGoesThroughTheTranslations) {
    // Puts marks around each text of the application's own context, so a text on the form without
    // them didn't come through the translations. For other contexts it returns a null string, on
    // which Qt goes on to its other translators and then to the source text.
    class Marking final : public QTranslator {
    public:
        QString translate(const char* context, const char* source, const char*, int) const override {
            return QString(context) == "Velko" ? "⟦" + QString::fromUtf8(source) + "⟧" : QString();
        }
        // No translation file is loaded here, so the base class would answer true, and Qt reports
        // an empty translator as not installed and sends no language change for it.
        bool isEmpty() const override { return false; }
    } marking;
    // Before the form is built, so that the texts set while building it are marked too.
    QCoreApplication::installTranslator(&marking);
    const char* saved = std::getenv("LANGUAGE");
    // Copied at once, because setenv() may invalidate the pointer from getenv(). Afterwards saved
    // serves only to tell whether the variable was set at all.
    const std::string before = saved ? saved : "";
    ::setenv("LANGUAGE", "en", 1);
    // Picked to bring out the lines that a desktop with everything would not need: no Dock, no
    // title-bar buttons, and a window manager that doesn't answer. showAll then adds the rows that
    // depend on settings.
    world.services.desktop.features = {.dock = false, .titleBarButtons = false, .trustIsAWindowManager = true};
    world.sim.setTrusted(false);
    auto view = form(/*showAll=*/true);
    QStringList texts;
    for (const QLabel* label : view->findChildren<QLabel*>()) texts << label->text();
    for (const QGroupBox* box : view->findChildren<QGroupBox*>()) texts << box->title();
    for (const QAbstractButton* button : view->findChildren<QAbstractButton*>()) texts << button->text() << button->accessibleName();
    for (const QComboBox* picker : view->findChildren<QComboBox*>())
        for (int i = 0; i < picker->count(); ++i) texts << picker->itemText(i);
    // The module's own section has its own tests; its version and dates are no texts to translate.
    QStringList moduleTexts;
    for (const QLabel* label : view->moduleSection()->findChildren<QLabel*>()) moduleTexts << label->text();
    for (const QGroupBox* box : view->moduleSection()->findChildren<QGroupBox*>()) moduleTexts << box->title();
    for (const QAbstractButton* b : view->moduleSection()->findChildren<QAbstractButton*>())
        moduleTexts << b->text() << b->accessibleName();
    // Takes out one occurrence for each text of the module's section. If the tools' part of the
    // form uses the same text, its own copy stays in the list and is still checked.
    for (const QString& text : moduleTexts) texts.removeOne(text);
    // Labels without a text and buttons without an accessible name leave empty strings, which have
    // nothing to translate.
    texts.removeAll(QString());
    // Keeps the loop below from passing on an empty or nearly empty list, as it would if the
    // widgets were no longer found.
    EXPECT_GT(texts.size(), 20);
    for (const QString& text : texts)
        EXPECT_TRUE(text.startsWith("⟦") && text.endsWith("⟧")) << text.toStdString();
    // Confirms that the rare lines were really on the form, marked. The loop above would not
    // notice if one of them were missing.
    for (const char* line : {"Недоступно: здесь нет Dock", "Недоступно: кнопки заголовка окна здесь не найти",
                             "Оконный менеджер не отвечает: окна не двигаются, пока он не запущен"})
        EXPECT_TRUE(texts.contains("⟦" + QString::fromUtf8(line) + "⟧")) << line;
    // The translator is a local object and the environment belongs to the whole process, so both
    // are put back for the tests that follow. A variable that was not set is removed again and not
    // left empty.
    QCoreApplication::removeTranslator(&marking);
    if (saved)
        ::setenv("LANGUAGE", before.c_str(), 1);
    else
        ::unsetenv("LANGUAGE");
}

// Where trust is a window manager that answers (X11), there is nothing to allow: the row says that none
// answers, with no button, and goes once one does.
TEST_F(Settings, WhereTrustIsAWindowManagerTheRowSaysNoneAnswersAndOffersNothingToAllow) {
    world.services.desktop.features.trustIsAWindowManager = true;
    world.sim.setTrusted(false);
    auto view = form();
    ASSERT_TRUE(shown(*view, "accessibilityRow"));
    // The row is visible while its button is not, so the button has been hidden on its own.
    EXPECT_FALSE(shown(*view, "accessibilityRowButton"));
    QStringList texts;
    for (const QLabel* label : find(*view, "accessibilityRow")->findChildren<QLabel*>()) texts << label->text();
    EXPECT_TRUE(texts.contains("Оконный менеджер не отвечает: окна не двигаются, пока он не запущен"))
        << texts.join(" | ").toStdString();
    // Hidden labels are in the list as well, so the usual wording for a Mac may not even be
    // waiting unseen in the row.
    EXPECT_FALSE(texts.join(' ').contains("Mac")) << texts.join(" | ").toStdString();
    world.sim.setTrusted(true);
    tools().refreshPermissions();
    EXPECT_FALSE(shown(*view, "accessibilityRow"));
}

TEST_F(Settings, AToggleFollowsAChangeMadeElsewhereAndAClickOnItsText) {
    auto view = form();
    // Changed through the tools with the form already open. The switch has to follow without a
    // click or a refresh() from the test.
    tools().setDockNumbers(true);
    auto* toggle = find<QCheckBox>(*view, "dockNumbersToggle");
    ASSERT_NE(toggle, nullptr);
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_TRUE(shown(*view, "dockNumbersCaption"));

    auto* text = toggle->parentWidget()->findChild<QLabel*>();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), "⌃⌥ + цифра открывает программу из Dock");
    // The visible text belongs to a label beside the switch, so a screen reader would find the
    // switch nameless if it did not carry the same words as its accessible name.
    EXPECT_EQ(toggle->accessibleName(), text->text());
    const QPointF inside(2, 2);
    QMouseEvent press(QEvent::MouseButtonPress, inside, text->mapToGlobal(inside), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, inside, text->mapToGlobal(inside), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    // A press and a release inside the label make up one click. The switch was on, so the click
    // turns it off, and the setting, the switch and the caption all have to show that.
    QCoreApplication::sendEvent(text, &press);
    QCoreApplication::sendEvent(text, &release);
    EXPECT_FALSE(tools().dockNumbers());
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_FALSE(shown(*view, "dockNumbersCaption"));
}

TEST_F(Settings, DelayPickerOffersThreeValuesAndKeepsAnUnofferedOne) {
    // Stored before the tools are made, so they start with a delay that the picker doesn't offer.
    // The picker then shows no choice, and the tools keep 0.5 and don't round it to a neighbour.
    world.defaults().setDouble(WindowTools::previewDelayKey, 0.5);
    world.defaults().setBool(WindowTools::previewsKey, true);
    auto view = form();
    auto* picker = find<QComboBox>(*view, "previewDelayPicker");
    ASSERT_NE(picker, nullptr);
    ASSERT_EQ(picker->count(), 3);
    EXPECT_EQ(picker->itemText(0), "Сразу");
    EXPECT_EQ(picker->itemText(1), "Обычная");
    EXPECT_EQ(picker->itemText(2), "Долгая");
    EXPECT_EQ(picker->currentIndex(), -1);  // 0.5 is none of them
    EXPECT_DOUBLE_EQ(tools().previewDelay(), 0.5);

    // Stands for the user picking an entry. Emitting the signal doesn't move the picker itself, so
    // the index of 2 found below was set by the form from the new setting of 0.7.
    emit picker->activated(2);
    EXPECT_DOUBLE_EQ(tools().previewDelay(), 0.7);
    EXPECT_EQ(world.defaults().value(WindowTools::previewDelayKey), platform::PlistValue(0.7));
    EXPECT_EQ(picker->currentIndex(), 2);
    emit picker->activated(0);
    EXPECT_DOUBLE_EQ(tools().previewDelay(), 0.15);

    // Hiding the picker keeps the stored delay, and showing it again shows it.
    find<QCheckBox>(*view, "previewsToggle")->click();
    EXPECT_FALSE(shown(*view, "previewDelayRow"));
    EXPECT_EQ(world.defaults().value(WindowTools::previewDelayKey), platform::PlistValue(0.15));
    find<QCheckBox>(*view, "previewsToggle")->click();
    EXPECT_TRUE(shown(*view, "previewDelayRow"));
    // The delay of 0.15 chosen before hiding belongs to the first entry, so the picker comes back
    // on index 0.
    EXPECT_EQ(picker->currentIndex(), 0);
}

TEST_F(Settings, StylePickerOffersTheStylesInOrderAndStoresTheRawValue) {
    // Styles are stored by name and not by position: carousel selects the second entry, and
    // choosing the third one below stores list. The order of the picker can therefore change
    // without changing what a stored value means.
    world.defaults().setString(WindowTools::switcherStyleKey, "carousel");
    auto view = form();
    auto* picker = find<QComboBox>(*view, "switcherStylePicker");
    ASSERT_NE(picker, nullptr);
    ASSERT_EQ(picker->count(), 3);
    EXPECT_EQ(picker->itemText(0), "Сетка");
    EXPECT_EQ(picker->itemText(1), "Карусель");
    EXPECT_EQ(picker->itemText(2), "Список");
    EXPECT_EQ(picker->currentIndex(), 1);
    emit picker->activated(2);
    EXPECT_EQ(tools().switcherStyle(), velko::WindowSwitcher::Style::list);
    EXPECT_EQ(world.defaults().stringForKey(WindowTools::switcherStyleKey), "list");
}

TEST_F(Settings, SnappingWarningAsksTheSystemOnlyWhileSnappingIsOnAndShowsWhenTheAnswerIsBack) {
    auto view = form();
    int asked = 0;
    bool tiling = true;
    // Counts each question and answers with the current value of tiling, so the test can change
    // the answer between clicks.
    view->edgeTilingEnabled = [&] {
        ++asked;
        return platform::EdgeTiling{tiling, platform::TilingDesktop::unknown};
    };
    view->refresh();
    world.queue.runPending();
    // refresh() with snapping off doesn't ask. The question reaches the system, and its answer
    // would be of no use while there is nothing to warn about.
    EXPECT_EQ(asked, 0);
    EXPECT_FALSE(shown(*view, "snappingWarning"));

    find<QCheckBox>(*view, "snappingToggle")->click();
    // The question is asked during the click, but its answer is posted to the main queue, so the
    // warning may not show until the queue has run.
    EXPECT_GT(asked, 0);
    EXPECT_FALSE(shown(*view, "snappingWarning")) << "shown before the answer came";
    world.queue.runPending();
    EXPECT_TRUE(shown(*view, "snappingWarning"));

    const int before = asked;
    find<QCheckBox>(*view, "snappingToggle")->click();
    world.queue.runPending();
    // Turning snapping off hides the warning without asking again.
    EXPECT_EQ(asked, before);
    EXPECT_FALSE(shown(*view, "snappingWarning"));

    tiling = false;
    find<QCheckBox>(*view, "snappingToggle")->click();
    world.queue.runPending();
    EXPECT_FALSE(shown(*view, "snappingWarning"));
}

TEST_F(Settings, SnappingWarningReadsTheWindowManagersSetting) {
    world.defaults().setBool(WindowTools::snappingKey, true);
    struct Case {
        std::optional<bool> stored;
        bool warned;
    };
    // A value that was never stored counts as on and is warned of like true. Only a stored false
    // keeps the warning away, which is why the three cases use an optional.
    for (const Case c : {Case{std::nullopt, true}, Case{true, true}, Case{false, false}}) {
        platform::PreferenceDomain* wm = world.sim.preferences().domain("com.apple.WindowManager");
        ASSERT_NE(wm, nullptr);
        if (c.stored)
            wm->setBool("EnableTilingByEdgeDrag", *c.stored);
        else
            wm->removeValue("EnableTilingByEdgeDrag");
        // A new form each time, with its own edgeTilingEnabled left in place, so the answer comes
        // from the preference domain set up just above.
        auto view = form();
        world.queue.runPending();
        EXPECT_EQ(shown(*view, "snappingWarning"), c.warned) << (c.stored ? int(*c.stored) : -1);
    }
}

TEST_F(Settings, SnappingWarningNamesTheDesktopWhoseTilingIsOnAndWhereToTurnItOff) {
    const struct {
        platform::TilingDesktop desktop;
        const char* text;
    } cases[] = {
        {platform::TilingDesktop::gnome,
         "В GNOME тоже включено прилипание у краёв (Параметры → Многозадачность → Активные края экрана). Лучше оставить "
         "что-то одно."},
        {platform::TilingDesktop::kde,
         "В KDE Plasma тоже включено прилипание у краёв (Параметры системы → Поведение рабочей среды → Края экрана). "
         "Лучше оставить что-то одно."},
        {platform::TilingDesktop::xfce,
         "В Xfce тоже включено прилипание у краёв (Диспетчер окон (дополнительно) → Специальные возможности). Лучше "
         "оставить что-то одно."},
        {platform::TilingDesktop::unknown,
         "В macOS тоже включено прилипание у краёв (Системные настройки → Рабочий стол и Dock → Окна). Лучше оставить "
         "что-то одно."},
        {platform::TilingDesktop::flashback,
         "В GNOME Flashback тоже включено прилипание у краёв (gsettings set org.gnome.metacity edge-tiling false). "
         "Лучше оставить что-то одно."},
        {platform::TilingDesktop::mate,
         "В MATE тоже включено прилипание у краёв (gsettings set org.mate.Marco.general allow-tiling false). Лучше "
         "оставить что-то одно."},
        {platform::TilingDesktop::cinnamon,
         "В Cinnamon тоже включено прилипание у краёв (gsettings set org.cinnamon.muffin edge-tiling false). Лучше "
         "оставить что-то одно."},
        {platform::TilingDesktop::awesome,
         "В awesome тоже включено прилипание у краёв (awful.mouse.snap.edge_enabled = false в rc.lua). Лучше "
         "оставить что-то одно."},
    };
    // Snapping has to be on before the first form is made, or the question about tiling would not
    // be asked and every case would get an empty list.
    world.defaults().setBool(WindowTools::snappingKey, true);
    for (const auto& c : cases) {
        const QStringList texts = warningTexts(platform::EdgeTiling{true, c.desktop});
        // contains() compares whole labels, so the warning has to be exactly this sentence. The
        // unknown desktop gets the text for macOS.
        EXPECT_TRUE(texts.contains(QString::fromUtf8(c.text))) << texts.join(" | ").toStdString();
    }
}

// A window manager that takes a window held at a side edge to the next workspace: the warning says whose
// setting that is and how to turn it off, after its tiling when that is on too.
TEST_F(Settings, SnappingWarningTellsOfAWindowManagerThatMovesWindowsToTheNextWorkspace) {
    const struct {
        platform::EdgeTiling tiling;
        const char* text;
    } cases[] = {
        {{false, platform::TilingDesktop::xfce, true},
         "В Xfce окно, прижатое к боковому краю, уходит на соседний рабочий стол (xfconf-query -c xfwm4 -p "
         "/general/wrap_windows -s false)."},
        {{true, platform::TilingDesktop::xfce, true},
         "В Xfce тоже включено прилипание у краёв (Диспетчер окон (дополнительно) → Специальные возможности). Лучше "
         "оставить что-то одно. В Xfce окно, прижатое к боковому краю, уходит на соседний рабочий стол "
         "(xfconf-query -c xfwm4 -p /general/wrap_windows -s false)."},
        {{false, platform::TilingDesktop::fluxbox, true},
         "В fluxbox окно, прижатое к боковому краю, уходит на соседний рабочий стол "
         "(session.screen0.workspacewarping: false в ~/.fluxbox/init)."},
        {{false, platform::TilingDesktop::openbox, true},
         "В openbox окно, прижатое к боковому краю, уходит на соседний рабочий стол "
         "(<screenEdgeWarpTime>0</screenEdgeWarpTime> в rc.xml, затем openbox --reconfigure)."},
        {{false, platform::TilingDesktop::jwm, true},
         "В jwm окно, прижатое к боковому краю, уходит на соседний рабочий стол (<MoveMode delay=\"0\"> в ~/.jwmrc, "
         "затем jwm -restart)."},
        {{true, platform::TilingDesktop::awesome, true},
         "В awesome тоже включено прилипание у краёв (awful.mouse.snap.edge_enabled = false в rc.lua). Лучше "
         "оставить что-то одно. В awesome окно, прижатое к боковому краю, уходит на соседний тег "
         "(awful.mouse.snap.drag_to_tag_enabled = false в rc.lua)."},
    };
    world.defaults().setBool(WindowTools::snappingKey, true);
    for (const auto& c : cases) {
        const QStringList texts = warningTexts(c.tiling);
        // When tiling and moving to the next workspace are both on, the two sentences have to be
        // in one label with the tiling first, since a whole label is compared. With the third
        // value alone, the sentence about tiling must be absent.
        EXPECT_TRUE(texts.contains(QString::fromUtf8(c.text))) << texts.join(" | ").toStdString();
    }
    // Neither: no warning.
    auto view = form();
    // With neither of the two on, knowing the desktop's name is no reason to warn.
    view->edgeTilingEnabled = [] { return platform::EdgeTiling{false, platform::TilingDesktop::fluxbox, false}; };
    view->refresh();
    world.queue.runPending();
    EXPECT_FALSE(shown(*view, "snappingWarning"));
}

// A settings daemon that never answers leaves the window as it is; the warning comes with the answer.
TEST_F(Settings, AHungSettingsToolNeverHoldsTheWindow) {
    // A background with real threads in place of the world's, so that a question can hang while
    // the test's own thread goes on. It is declared before the setup and the view and so outlives
    // both.
    velko::ThreadBackground background;
    velko::ToolServices services{world.services.desktop, world.queue, background, world.hotKeyHandler};
    velko::WindowToolsSetup ownSetup(services);
    WindowToolsView view(ownSetup.tools(), runtime(), false);
    std::mutex mutex;
    std::condition_variable changed;
    bool answer = false;
    int asked = 0;
    // Runs on a background thread, so asked and answer are touched under the mutex. Waiting
    // releases it, which lets the test read the count while the question hangs. Once answer is
    // true, a later question passes straight through.
    view.edgeTilingEnabled = [&] {
        std::unique_lock lock(mutex);
        ++asked;
        changed.notify_all();
        changed.wait(lock, [&] { return answer; });
        return platform::EdgeTiling{true, platform::TilingDesktop::xfce};
    };
    find<QCheckBox>(view, "snappingToggle")->click();  // returns while the tool hangs
    {
        std::unique_lock lock(mutex);
        // Makes sure that the first question is really hanging before the test goes on. The
        // condition is checked before waiting, so a question that got there first is not missed,
        // and the time limit turns a question that never comes into a failure.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return asked == 1; }));
    }
    // Another change meanwhile asks once more, after the answer.
    view.refresh();
    world.queue.runPending();
    EXPECT_FALSE(shown(view, "snappingWarning"));
    {
        std::lock_guard lock(mutex);
        answer = true;
        changed.notify_all();
    }
    bool warned = false;
    // The answer comes back from another thread, so the queue is run again and again until the
    // warning shows: at most 2000 turns of 10 ms, about 20 seconds.
    for (int i = 0; i < 2000 && !warned; ++i) {
        world.queue.runPending();
        warned = shown(view, "snappingWarning");
        if (!warned) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(warned);
    // The second question may still be under way when the warning shows. Draining the background
    // first lets it be counted, and leaves no thread using the mutex and the flags when they go
    // out of scope.
    background.drain();
    world.queue.runPending();
    std::lock_guard lock(mutex);
    // The change made during the hang led to one further question, not to none and not to a pile
    // of them.
    EXPECT_EQ(asked, 2);
}

// A switch whose setting cannot be stored works for this run, and the window says at its top why it will
// not last, until a setting is stored again.
TEST_F(Settings, ASettingThatCannotBeSavedIsSaidAtTheTopOfTheWindow) {
    const std::string folder = root + "/settings";
    // A plain file at the path of the settings folder makes every save fail with the system's "Not
    // a directory", whatever rights the test runs with.
    testsupport::writeText(folder, "a file where the folder should be");
    useSettingsFiles(folder);
    WindowToolsWindow window(runtime());
    window.show();
    auto* note = find<QLabel>(*window.window(), "settingsSaveFailure");
    ASSERT_NE(note, nullptr);
    EXPECT_FALSE(note->isVisibleTo(window.window()));
    auto* snapping = find<QCheckBox>(*window.window(), "snappingToggle");

    testing::internal::CaptureStderr();
    snapping->click();
    world.queue.runPending();
    const std::string said = testing::internal::GetCapturedStderr();
    // One failed save is reported in one line, however many parts of the application hear of it.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    // The switch takes effect in memory even though nothing reached the disk.
    EXPECT_TRUE(tools().snapping());
    const std::string failure = folder + "/" + mirat::ModuleApp::dock().bundleID() + ".plist: Not a directory";
    EXPECT_TRUE(note->isVisibleTo(window.window()));
    EXPECT_EQ(note->text(), velko::SettingsSaveNote::text(failure));
    EXPECT_TRUE(note->text().startsWith("Настройки не сохраняются: ")) << note->text().toStdString();
    // Above the form, where the switches are.
    EXPECT_LT(note->mapTo(window.window(), QPoint()).y(), window.form()->mapTo(window.window(), QPoint()).y());

    // With the file out of the way the folder can be made, so the next change is stored and the
    // note goes.
    std::filesystem::remove(folder);
    find<QCheckBox>(*window.window(), "arrowKeysToggle")->click();
    world.queue.runPending();
    EXPECT_FALSE(note->isVisibleTo(window.window()));
    // A second reader of the same folder, so the values come from the file and not from memory.
    // Snapping, whose own save failed, is there too: the later save carried it along.
    platform::LinuxPreferences stored(mirat::ModuleApp::dock().bundleID(), folder);
    EXPECT_TRUE(stored.standard().boolForKey(WindowTools::snappingKey));
    EXPECT_TRUE(stored.standard().boolForKey(WindowTools::arrowKeysKey));
    window.window()->close();
    // Closing leaves the deletion of the window to an event that is delivered here, while the
    // tools and the runtime it was built on still exist.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// --- The window ---

class SettingsWindow : public Settings {
protected:
    void SetUp() override {
        Settings::SetUp();
        // The window is given the runtime alone, so the tools are made here for the form to find
        // when a test shows the window.
        tools();
    }
    void TearDown() override {
        // The window goes first and its deferred deletions are carried out before the base class
        // takes its part down, so no form is left looking at tools that are gone.
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        Settings::TearDown();
    }
    static int openWindows() {
        int count = 0;
        // A closed window stays in this list until its deferred deletion has run, so a count of 0
        // means that it was really released and not just hidden.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "settingsWindow") ++count;
        return count;
    }
    // Closing alone only schedules the deletion, and nothing here runs an event loop that would
    // deliver it. Sending the event makes window() null by the time this returns.
    void closeWindow() {
        ASSERT_NE(window->window(), nullptr);
        window->window()->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Initialised while the fixture is constructed, which makes the runtime before SetUp() runs.
    // Tests that need a fresh start replace it with a new one.
    std::unique_ptr<WindowToolsWindow> window = std::make_unique<WindowToolsWindow>(runtime());
};

TEST_F(SettingsWindow, FirstOpeningIsCentredAtItsSizeWithItsTitleAndMinimum) {
    // Making the object builds no widget. That waits for show().
    EXPECT_EQ(window->window(), nullptr);
    window->show();
    QWidget* w = window->window();
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->windowTitle(), "Velko Dock");
    EXPECT_EQ(w->size(), QSize(540, 680));
    EXPECT_EQ(w->minimumSize(), QSize(440, 420));
    EXPECT_EQ(w->geometry().center(), QGuiApplication::primaryScreen()->availableGeometry().center());
    ASSERT_NE(window->form(), nullptr);
    EXPECT_FALSE(window->form()->showAll());
}

TEST_F(SettingsWindow, AtItsSmallestTheFormScrollsButKeepsItsWidth) {
    // The missing permission and the previews' dependent rows make the form longer, so that it
    // can't fit the minimum height of 420 and has to scroll.
    world.sim.setTrusted(false);
    world.defaults().setBool(WindowTools::previewsKey, true);
    window = std::make_unique<WindowToolsWindow>(runtime());
    window->show();
    window->window()->resize(window->window()->minimumSize());
    QCoreApplication::processEvents();
    QScrollArea* scroll = window->form()->scrollArea();
    QWidget* content = scroll->widget();
    // Long texts wrap instead of pushing the form past the window's edge, where nothing would show them.
    EXPECT_LE(content->minimumSizeHint().width(), scroll->viewport()->width());
    EXPECT_LE(content->width(), scroll->viewport()->width());
    EXPECT_GT(content->height(), scroll->viewport()->height());
    EXPECT_TRUE(scroll->verticalScrollBar()->isVisible());
}

TEST_F(SettingsWindow, OpeningAgainBringsTheSameWindowForward) {
    window->show();
    QWidget* first = window->window();
    // Minimised as a user may leave it: show() has to clear that state as well as raise the
    // window, or nothing would appear on the screen.
    first->showMinimized();
    window->show();
    EXPECT_EQ(window->window(), first);
    EXPECT_EQ(openWindows(), 1);
    EXPECT_FALSE(first->windowState() & Qt::WindowMinimized);
    EXPECT_TRUE(first->isVisible());
}

// The user turns the desktop's own edge tiling off as the warning says, then brings the window forward
// again (or launches the application again, which shows it): the setting is read anew and the warning goes;
// turned on again, it comes back.
TEST_F(SettingsWindow, TheWarningIsReadAgainEachTimeTheWindowIsShown) {
    tools().setSnapping(true);
    platform::PreferenceDomain* wm = world.sim.preferences().domain("com.apple.WindowManager");
    ASSERT_NE(wm, nullptr);
    wm->setBool("EnableTilingByEdgeDrag", true);
    window->show();
    world.queue.runPending();
    ASSERT_TRUE(shown(*window->form(), "snappingWarning"));
    for (const bool tiling : {false, true}) {
        wm->setBool("EnableTilingByEdgeDrag", tiling);
        // The window is already open, so this shows the same one again. That alone has to lead to
        // a new question, since a change in the window manager's settings doesn't announce itself
        // to the form.
        window->show();
        world.queue.runPending();
        EXPECT_EQ(shown(*window->form(), "snappingWarning"), tiling);
    }
}

TEST_F(SettingsWindow, ClosingReleasesTheWindowAndTheNextOpeningBuildsOneAtTheSameFrame) {
    window->show();
    const QRect frame(60, 40, 600, 500);
    window->window()->setGeometry(frame);
    closeWindow();
    EXPECT_EQ(window->window(), nullptr);
    EXPECT_EQ(openWindows(), 0);
    // Stored on closing as x, y, width and height with single spaces, the same form that the next
    // test feeds back with errors in it.
    EXPECT_EQ(world.defaults().stringForKey(WindowToolsWindow::frameKey()), "60 40 600 500");

    window->show();
    ASSERT_NE(window->window(), nullptr);
    EXPECT_EQ(window->window()->geometry(), frame);
    EXPECT_EQ(openWindows(), 1);

    // A window made for a later run of the application finds it too.
    window = std::make_unique<WindowToolsWindow>(runtime());
    window->show();
    EXPECT_EQ(window->window()->geometry(), frame);
}

TEST_F(SettingsWindow, AFrameThatCannotBeRestoredCentresTheWindow) {
    const QPoint centre = QGuiApplication::primaryScreen()->availableGeometry().center();
    // In turn: no numbers, a width of 0, one number too few, something after the fourth, and a
    // valid frame far away from any screen. Each is dropped as a whole, so the size goes back to
    // the default too and not just the position.
    for (const char* stored : {"garbage", "10 10 0 300", "1 2 3", "1 2 600 500 extra", "-90000 -90000 600 500"}) {
        world.defaults().setString(WindowToolsWindow::frameKey(), stored);
        auto w = std::make_unique<WindowToolsWindow>(runtime());
        w->show();
        EXPECT_EQ(w->window()->size(), QSize(540, 680)) << stored;
        EXPECT_EQ(w->window()->geometry().center(), centre) << stored;
    }
    // A remembered frame below the minimum grows to it.
    world.defaults().setString(WindowToolsWindow::frameKey(), "20 30 100 100");
    auto w = std::make_unique<WindowToolsWindow>(runtime());
    w->show();
    // The position is kept and only the size is raised to the minimum, unlike the frames above,
    // which are dropped.
    EXPECT_EQ(w->window()->geometry(), QRect(20, 30, 440, 420));
}

TEST(SettingsWindowFit, TheWholeWindowGoesIntoTheAvailableAreaDownToItsMinimum) {
    const QMargins frame(1, 20, 1, 4);  // a title bar of 20, a handle of 4 below
    const QSize minimum(440, 420);
    // Content rectangles leave out the frame, while the available area has to hold both. On 1024 ×
    // 600 the height left is 600 - 20 - 4 = 576 and the top is 20. Under the panel it is 692 - 24
    // = 668 from 28 + 20 = 48. Past the corner, 600 × 500 moves to 1024 - 1 - 600 = 423 and 600 -
    // 4 - 500 = 96. In the last case 440 × 420 is larger than 400 × 300, so the top left edges win
    // and the rest hangs over.
    const struct {
        const char* what;
        QRect content, available, fitted;
    } cases[] = {
        {"centred on 1024 × 600: lower, its title bar on the screen", QRect(242, -40, 540, 680), QRect(0, 0, 1024, 600),
         QRect(242, 20, 540, 576)},
        {"1280 × 720 under a panel of 28", QRect(370, 20, 540, 680), QRect(0, 28, 1280, 692), QRect(370, 48, 540, 668)},
        {"remembered past the bottom-right corner: moved in whole", QRect(900, 500, 600, 500), QRect(0, 0, 1024, 600),
         QRect(423, 96, 600, 500)},
        {"remembered above a screen left of the primary", QRect(-1500, -300, 600, 500), QRect(-1280, 0, 1280, 800),
         QRect(-1279, 20, 600, 500)},
        {"fits as it is", QRect(60, 40, 600, 500), QRect(0, 0, 1024, 600), QRect(60, 40, 600, 500)},
        {"below the minimum: grown to it", QRect(20, 30, 100, 100), QRect(0, 0, 1024, 600), QRect(20, 30, 440, 420)},
        {"not even the minimum fits: the title bar stays in", QRect(-50, -50, 540, 680), QRect(0, 0, 400, 300),
         QRect(1, 20, 440, 420)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WindowToolsWindow::fitted(c.content, frame, c.available, minimum), c.fitted) << c.what;
}

// The window on Qt's own screens at whatever device pixel ratio they have (960 × 540 of Qt's pixels for
// 1920 × 1080 at 2): whole inside the available area, the window manager's frame included, first
// centred, then where it was remembered partly off the screen.
class SettingsWindowAtAnyRatio : public SettingsWindow {
protected:
    // The window's frame, decorations included, once they are known.
    QRect outerFrame() {
        QWidget* w = window->window();
        // The window manager reports its frame some time after the window is shown, so events are
        // processed until the margins are known, at most 200 turns of up to 10 ms. Where there are
        // no decorations the margins stay null, and the result is then the plain geometry.
        for (int i = 0; i < 200 && w->windowHandle()->frameMargins().isNull(); ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return w->geometry().marginsAdded(w->windowHandle()->frameMargins());
    }
};

TEST_F(SettingsWindowAtAnyRatio, ItOpensWholeOnTheScreenAtMostAtItsSize) {
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    for (const char* remembered : {"", "700 400 600 500"}) {
        SCOPED_TRACE(remembered);
        // An entry without text stores nothing, so that window opens by the rule for a first
        // opening. The other reaches to 1300 × 900, past the edges of a screen of 960 × 540, and
        // has to be moved in or made smaller.
        if (remembered[0]) world.defaults().setString(WindowToolsWindow::frameKey(), remembered);
        window = std::make_unique<WindowToolsWindow>(runtime());
        window->show();
        const QRect outer = outerFrame();
        EXPECT_TRUE(available.contains(outer)) << outer.x() << "," << outer.y() << " " << outer.width() << "×"
                                               << outer.height() << " on " << available.width() << "×"
                                               << available.height();
        const QSize size = window->window()->size();
        EXPECT_GE(size.width(), 440);
        EXPECT_GE(size.height(), 420);
        // The window may shrink to fit a small screen, but it may not grow beyond the size it was
        // asked to have, nor below the minimum checked above.
        EXPECT_LE(size.width(), remembered[0] ? 600 : 540);
        EXPECT_LE(size.height(), remembered[0] ? 500 : 680);
        // Rounding may move the centre by a pixel. The height is left out, because a window that
        // is pushed down for its title bar is no longer centred vertically.
        if (!remembered[0]) EXPECT_NEAR(outer.center().x(), available.center().x(), 1);
        // Closing stores this window's frame, which the next pass overwrites with its own before
        // making another window.
        closeWindow();
    }
}

}  // namespace
