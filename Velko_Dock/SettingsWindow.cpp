/*
 * Builds the settings window on the first show() and reuses it while it exists. The QPointer turns
 * null once Qt deletes the closed window, which is how the next show() knows to build another. The
 * runtime is held by reference and must outlive this object.
 */
#include "Velko_Dock/SettingsWindow.hpp"

#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>

#include "Velko_Dock/MainMenu.hpp"
#include "Velko_Dock/ModuleKit.hpp"
#include "Velko_Dock/ModuleRuntime.hpp"
#include "Velko_Dock/ModuleSettingsSection.hpp"

namespace velko {

WindowToolsWindow::WindowToolsWindow(ModuleRuntime& runtime, QObject* parent) : QObject(parent), runtime_(runtime) {}

// The window has no parent widget to delete it. After a close the pointer is null and the delete
// does nothing.
WindowToolsWindow::~WindowToolsWindow() { delete window_.data(); }

void WindowToolsWindow::show() {
    if (!window_) {
        auto* window = new QWidget;
        window->setAttribute(Qt::WA_DeleteOnClose);  // closing releases it; the next show builds anew
        window->setWindowTitle(localized("Velko Dock"));
        window->resize(540, 680);
        window->setMinimumSize(440, 420);
        auto* form = new QWidget;
        auto* column = new QVBoxLayout(form);
        column->addWidget(new ModuleAppSection(runtime_, runtime_.updater(), false, form));
        column->addStretch(1);
        auto* scroll = new QScrollArea(window);
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidget(form);
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(scroll);
        if (QMenuBar* menu = runtime_.mainMenu()) addMainMenuShortcuts(*window, *menu);
        window_ = window;
    }
    window_->show();
    // show() alone does nothing for a window already visible, so raising and activating bring it
    // forward.
    window_->raise();
    window_->activateWindow();
}

}  // namespace velko
