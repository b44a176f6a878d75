#pragma once
// The application's one settings window. For now it holds the module's own section only; the window
// tools' sections join it in the same form.
#include <QObject>
#include <QPointer>
#include <QWidget>

namespace velko {

class ModuleRuntime;

class WindowToolsWindow : public QObject {
    Q_OBJECT
public:
    explicit WindowToolsWindow(ModuleRuntime& runtime, QObject* parent = nullptr);
    ~WindowToolsWindow() override;

    // Opens the window, or brings the open one to the front; never a second window.
    void show();
    // The window while it is open.
    QWidget* window() const { return window_; }

private:
    ModuleRuntime& runtime_;
    QPointer<QWidget> window_;
};

}  // namespace velko
