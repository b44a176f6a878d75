#pragma once
// The rounded background that the placement panel, the Dock preview and the switcher share: the
// window background colour, nearly opaque, in a rounded rectangle, with a faint edge; square and opaque
// where the desktop cannot show through a window (PanelDesktop).
#include <QWidget>

namespace velko {

class PanelBackground : public QWidget {
    Q_OBJECT
public:
    explicit PanelBackground(double cornerRadius, QWidget* parent = nullptr);
    double cornerRadius() const { return cornerRadius_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double cornerRadius_;
};

// Puts `content` on a panel background of that corner radius, filling it; the result's size hint is
// the content's.
PanelBackground* panelBackground(QWidget* content, double cornerRadius);

}  // namespace velko
