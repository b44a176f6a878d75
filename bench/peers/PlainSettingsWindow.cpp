// The peer of the settings window in the benchmarks: a plain Qt Widgets window of the same size and the
// same kinds of widgets (a scrolling column of group boxes with check boxes, wrapped captions, pop-ups,
// buttons and a link), with nothing of the application behind it. With --without-scroll-bar the column
// is cut at the window's bottom instead of scrolling.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cstring>

// Builds the whole widget tree in one pass, shows it and stays in the event loop until the window
// is closed. Five identical sections and a row of buttons go into one column widget, which a
// scroll area then takes over and the window's layout holds. No signal is connected, so the
// controls change their own look and do nothing else.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Declared after the application object so that it is destroyed before it, as Qt requires of
    // widgets. Widgets made with new end up as its descendants and are deleted with it.
    QWidget window;
    window.setWindowTitle("Plain settings");
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 16, 20, 20);
    column->setSpacing(14);
    const QString caption = "A caption long enough to wrap onto a second line in a window of this width, in the "
                            "secondary colour and one point smaller than the body text.";
    for (int s = 0; s < 5; ++s) {
        auto* box = new QGroupBox(QString("Section %1").arg(s + 1));
        auto* layout = new QVBoxLayout(box);
        for (int t = 0; t < 3; ++t) {
            auto* row = new QWidget;
            auto* rowLayout = new QHBoxLayout(row);
            rowLayout->setContentsMargins(0, 0, 0, 0);
            // The check box carries no text because its own label cannot wrap. A separate label
            // holds the text, and the top alignment keeps the box beside the first line when there
            // are two.
            rowLayout->addWidget(new QCheckBox, 0, Qt::AlignTop);
            auto* text = new QLabel(QString("Switch %1 of section %2, with a text that may wrap").arg(t + 1).arg(s + 1));
            text->setWordWrap(true);
            rowLayout->addWidget(text, 1);
            layout->addWidget(row);
        }
        auto* pickerRow = new QWidget;
        auto* pickerLayout = new QHBoxLayout(pickerRow);
        pickerLayout->setContentsMargins(0, 0, 0, 0);
        pickerLayout->addWidget(new QLabel("Choice"));
        // The stretch takes the spare width and pushes the pop-up to the right edge.
        pickerLayout->addStretch(1);
        auto* picker = new QComboBox;
        picker->addItems({"First", "Second", "Third"});
        pickerLayout->addWidget(picker);
        layout->addWidget(pickerRow);
        auto* note = new QLabel(caption);
        note->setWordWrap(true);
        // The colour is derived from the label's own text colour at half opacity, so it follows a
        // light or dark theme. The palette is a copy and has no effect until it is set back.
        QPalette palette = note->palette();
        QColor secondary = palette.color(QPalette::WindowText);
        secondary.setAlphaF(0.5f);
        palette.setColor(QPalette::WindowText, secondary);
        note->setPalette(palette);
        layout->addWidget(note);
        column->addWidget(box);
    }
    auto* buttons = new QWidget;
    auto* buttonLayout = new QHBoxLayout(buttons);
    auto* link = new QLabel("<a href=\"page\">Page</a>");
    link->setTextFormat(Qt::RichText);
    buttonLayout->addWidget(link);
    buttonLayout->addStretch(1);
    buttonLayout->addWidget(new QPushButton("Check for updates"));
    buttonLayout->addWidget(new QPushButton("Quit"));
    column->addWidget(buttons);
    // Takes any height left over, so the sections keep their natural height instead of being
    // spread out.
    column->addStretch(1);
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Read after QApplication is built, which removes the options it knows from argc and argv. The
    // switch must be the first argument that remains.
    if (argc > 1 && std::strcmp(argv[1], "--without-scroll-bar") == 0)
        scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Lets the column follow the width of the viewport, which is what makes the long labels wrap.
    // Otherwise the column would keep its own preferred size.
    scroll->setWidgetResizable(true);
    // The column already has its layout here, which setWidget needs in order to show it properly.
    // The scroll area owns the column from now on.
    scroll->setWidget(content);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scroll);
    window.resize(540, 680);
    window.show();
    return app.exec();
}
