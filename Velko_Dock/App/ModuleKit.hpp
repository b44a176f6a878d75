#pragma once
// Small pieces the module's own windows share: the lookup of interface texts, the symbol images the
// application draws itself (there is no system symbol set to ask), and the look of captions and
// warnings in the settings form.
#include <QColor>
#include <QIcon>
#include <QString>

class QLabel;
class QWidget;

namespace velko {

// An interface text: the Russian text is its own key; without a translation it is shown unchanged.
QString localized(const char* text);

// A symbol image by its system name ("dock.rectangle", "square.grid.2x2", "link",
// "exclamationmark.triangle", "photo"), drawn in `color`; an unknown name draws a plain square.
// The icon is a mask (template) image, so a menu bar may tint it.
QIcon symbolIcon(const QString& name, const QColor& color = QColor(0, 0, 0));

// The colours of secondary text and of warnings.
QColor secondaryTextColor(const QLabel& label);
QColor warningColor();

// Callout size (one point below the body text), wrapping onto as many lines as the text needs, at the
// leading edge.
void styleCaption(QLabel& label);  // secondary colour
void styleWarning(QLabel& label);  // orange

// Keeps a label's text at the leading edge of its row: the left one, or the right one in a window laid
// out right to left. A label otherwise aligns by its own text's direction, so a Russian or English
// text would stay at the left of a right-to-left window, away from the switch or symbol it belongs to.
void alignToLeadingEdge(QLabel& label);

// A symbol in the text's colour before a text that wraps onto as many lines as it needs; the text is
// moved into the returned widget.
QWidget* symbolLabel(QWidget* parent, const QString& symbol, QLabel* text);

}  // namespace velko
