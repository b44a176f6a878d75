#pragma once
// The application's main menu, and the running copy's version as the build recorded it.
#include <QString>

#include <functional>
#include <memory>
#include <string>

class QMenuBar;
class QWidget;

namespace velko {

// The main menu for the application's display name: three menus on the bar, in this order:
//   <display name>: "Выйти из <display name>" ⌘Q (runs `quit`)
//   "Правка": "Отменить" ⌘Z, "Вырезать" ⌘X, "Скопировать" ⌘C, "Вставить" ⌘V, "Выбрать всё" ⌘A
//   "Окно": "Закрыть окно" ⌘W, then the open windows
// (⌘ is Qt's Ctrl, which is Command on macOS). The edit items go to the focused widget or the nearest
// of its parents that has the matching slot; "Закрыть окно" closes the active window. The "Окно" menu
// is the windows menu: it lists the application's open windows, and picking one brings it forward.
// Without a parent the bar is the global menu bar where the desktop has one.
std::unique_ptr<QMenuBar> mainMenu(const QString& displayName, std::function<void()> quit);

// Desktops without a global menu bar reach the items only through a window: this makes every item's
// shortcut work while `window` is active.
void addMainMenuShortcuts(QWidget& window, const QMenuBar& menu);

// The running copy's marketing version and build number, from the build's version settings; each
// "0" when the build set none.
std::string bundleShortVersion();
std::string bundleBuild();

// An information entry as the version readers give it: the text, or "0" when absent or empty.
std::string infoText(const char* value);

}  // namespace velko
