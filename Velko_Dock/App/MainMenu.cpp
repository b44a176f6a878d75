/*
 * Builds the application's menu bar and reports the version values compiled into the program.
 * Items carry their action as a callback; the edit items look for their target only when
 * triggered, starting from whichever widget has the focus then. The window list is not kept up to
 * date in between but rebuilt each time its menu is about to open. On desktops without a global
 * menu bar, the same actions are attached to a window so that their shortcuts still work.
 */
#include "Velko_Dock/App/MainMenu.hpp"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>
#include <QPointer>
#include <QWidget>

#include "Velko_Dock/App/ModuleKit.hpp"

#ifndef VELKO_BUNDLE_SHORT_VERSION
// An empty default lets the build leave the value out; infoText then turns it into "0".
#define VELKO_BUNDLE_SHORT_VERSION ""
#endif
#ifndef VELKO_BUNDLE_BUILD
#define VELKO_BUNDLE_BUILD ""
#endif

namespace velko {

namespace {

// The first responder's way: the focused widget, then its parents, until one has the slot.
void sendToFocus(const char* slot) {
    // The meta-object is searched by full signature, "undo()", while invokeMethod below takes the
    // bare name.
    const QByteArray signature = QByteArray(slot) + "()";
    for (QWidget* w = QApplication::focusWidget(); w; w = w->parentWidget()) {
        if (w->metaObject()->indexOfSlot(signature.constData()) >= 0) {
            // Only the nearest widget with the slot gets the call. With nothing focused, or no
            // such slot up to the top, the item does nothing.
            QMetaObject::invokeMethod(w, slot);
            return;
        }
    }
}

QAction* addItem(QMenu& menu, const QString& title, Qt::Key key, std::function<void()> action) {
    QAction* item = menu.addAction(title);
    item->setShortcut(QKeySequence(Qt::CTRL | key));
    // The item is also the context object of the connection, so the callback goes away together
    // with it.
    QObject::connect(item, &QAction::triggered, item, [action = std::move(action)] { action(); });
    return item;
}

// Marks the entries added by refreshWindowsMenu, so that the next refresh removes those and leaves
// the fixed items alone.
constexpr const char* windowEntryProperty = "velkoWindowEntry";

// Lists the open windows after the fixed items, as the windows menu does.
void refreshWindowsMenu(QMenu& menu) {
    // The loop runs over a list returned by value, so removing actions from the menu does not
    // disturb it.
    for (QAction* action : menu.actions())
        if (action->property(windowEntryProperty).toBool()) {
            menu.removeAction(action);
            // Taking an action out of the menu does not delete it; without this, old entries would
            // pile up with each opening.
            action->deleteLater();
        }
    bool first = true;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!w->isVisible() || w->windowTitle().isEmpty()) continue;
        const Qt::WindowType type = w->windowType();
        // Menus, tooltips and the like are top-level widgets to Qt as well, but not windows a user
        // would switch to.
        if (type == Qt::Popup || type == Qt::ToolTip || type == Qt::SplashScreen || type == Qt::Tool) continue;
        if (first) {
            // The separator carries the mark too, so it disappears with the entries, and it is
            // added only once there is a window to list.
            menu.addSeparator()->setProperty(windowEntryProperty, true);
            first = false;
        }
        QAction* entry = menu.addAction(w->windowTitle());
        entry->setProperty(windowEntryProperty, true);
        entry->setCheckable(true);
        entry->setChecked(w == QApplication::activeWindow());
        // The window may be destroyed while its entry still exists; the guarded pointer then reads
        // as null and the entry does nothing.
        QPointer<QWidget> target(w);
        QObject::connect(entry, &QAction::triggered, entry, [target] {
            if (!target) return;
            target->showNormal();
            target->raise();
            target->activateWindow();
        });
    }
}

}  // namespace

std::unique_ptr<QMenuBar> mainMenu(const QString& displayName, std::function<void()> quit) {
    auto bar = std::make_unique<QMenuBar>();
    // Qt's bar item of a menu is the menu's own action, which carries the menu's title.
    auto hang = [&](const QString& title) { return bar->addMenu(title); };

    QMenu* application = hang(displayName);
    QAction* quitItem = addItem(*application, localized("Выйти из ") + displayName, Qt::Key_Q, std::move(quit));
    // The role lets Qt move the item to the place macOS reserves for quitting.
    quitItem->setMenuRole(QAction::QuitRole);

    QMenu* edit = hang(localized("Правка"));
    addItem(*edit, localized("Отменить"), Qt::Key_Z, [] { sendToFocus("undo"); });
    addItem(*edit, localized("Вырезать"), Qt::Key_X, [] { sendToFocus("cut"); });
    addItem(*edit, localized("Скопировать"), Qt::Key_C, [] { sendToFocus("copy"); });
    addItem(*edit, localized("Вставить"), Qt::Key_V, [] { sendToFocus("paste"); });
    addItem(*edit, localized("Выбрать всё"), Qt::Key_A, [] { sendToFocus("selectAll"); });

    QMenu* window = hang(localized("Окно"));
    addItem(*window, localized("Закрыть окно"), Qt::Key_W, [] {
        if (QWidget* key = QApplication::activeWindow()) key->close();
    });
    QObject::connect(window, &QMenu::aboutToShow, window, [window] { refreshWindowsMenu(*window); });
    return bar;
}

void addMainMenuShortcuts(QWidget& window, const QMenuBar& menu) {
    for (QAction* top : menu.actions()) {
        if (!top->menu()) continue;
        // The window only shares the action, which still belongs to its menu, so the menu bar has
        // to live as long as the shortcuts are wanted. Entries without a shortcut, such as listed
        // windows, are passed over.
        for (QAction* item : top->menu()->actions())
            if (!item->shortcut().isEmpty()) window.addAction(item);
    }
}

std::string infoText(const char* value) { return value && *value ? std::string(value) : std::string("0"); }

std::string bundleShortVersion() { return infoText(VELKO_BUNDLE_SHORT_VERSION); }
std::string bundleBuild() { return infoText(VELKO_BUNDLE_BUILD); }

}  // namespace velko
