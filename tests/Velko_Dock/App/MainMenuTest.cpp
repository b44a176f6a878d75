// The main menu's items and where they go, and the version readers.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QVBoxLayout>
#include <QWidget>

#include "Velko_Dock/App/MainMenu.hpp"

namespace {

// Checks the main menu through the objects it builds: one test compares titles, order and
// shortcuts with a table, another triggers the items against a real window. No key is pressed; an
// item's effect shows in the counter, the text field or the window's visibility. The last test
// covers how version entries are read, where a missing or empty one becomes "0".
QAction* item(QMenuBar& bar, int menu, int index) { return bar.actions()[menu]->menu()->actions()[index]; }

TEST(MainMenu, HasTheThreeMenusWithTheirItemsAndKeys) {
    int quits = 0;
    auto bar = velko::mainMenu("Velko Dock", [&] { ++quits; });
    const auto top = bar->actions();
    ASSERT_EQ(top.size(), 3);
    EXPECT_EQ(top[0]->menu()->title(), "Velko Dock");
    EXPECT_EQ(top[1]->menu()->title(), "Правка");
    EXPECT_EQ(top[2]->menu()->title(), "Окно");

    struct Row {
        int menu;
        const char* title;
        Qt::Key key;
    };
    // One inner list per menu, in menu order, so the row's position is the item's expected index.
    const std::vector<std::vector<Row>> menus{
        {{0, "Выйти из Velko Dock", Qt::Key_Q}},
        {{1, "Отменить", Qt::Key_Z},
         {1, "Вырезать", Qt::Key_X},
         {1, "Скопировать", Qt::Key_C},
         {1, "Вставить", Qt::Key_V},
         {1, "Выбрать всё", Qt::Key_A}},
        {{2, "Закрыть окно", Qt::Key_W}},
    };
    for (const auto& rows : menus) {
        ASSERT_EQ(top[rows[0].menu]->menu()->actions().size(), static_cast<qsizetype>(rows.size()));
        for (std::size_t i = 0; i < rows.size(); ++i) {
            QAction* a = item(*bar, rows[i].menu, static_cast<int>(i));
            EXPECT_EQ(a->text(), QString::fromUtf8(rows[i].title));
            EXPECT_EQ(a->shortcut(), QKeySequence(Qt::CTRL | rows[i].key)) << rows[i].title;
        }
    }
    item(*bar, 0, 0)->trigger();
    EXPECT_EQ(quits, 1);
}

TEST(MainMenu, EditItemsGoToTheFocusedFieldAndCloseGoesToTheActiveWindow) {
    auto bar = velko::mainMenu("Velko Dock", [] {});
    QWidget window;
    window.setWindowTitle("Velko Dock");
    auto* layout = new QVBoxLayout(&window);
    auto* field = new QLineEdit("abc", &window);
    layout->addWidget(field);
    velko::addMainMenuShortcuts(window, *bar);
    // One window action per menu item: 1 to quit, 5 for editing and 1 to close.
    EXPECT_EQ(window.actions().size(), 7);
    window.show();
    window.activateWindow();
    field->setFocus();
    QApplication::processEvents();
    // The edit items act on the focused widget, so nothing below means anything without this
    // focus.
    ASSERT_EQ(QApplication::focusWidget(), field);

    item(*bar, 1, 4)->trigger();  // select all
    EXPECT_EQ(field->selectedText(), "abc");
    item(*bar, 1, 1)->trigger();  // cut
    EXPECT_EQ(field->text(), "");
    item(*bar, 1, 3)->trigger();  // paste
    EXPECT_EQ(field->text(), "abc");
    // Undo takes back only the paste, so the field returns to its empty state after the cut, not
    // to "abc".
    item(*bar, 1, 0)->trigger();  // undo
    EXPECT_EQ(field->text(), "");

    // The windows menu lists the open window.
    QMenu* windows = bar->actions()[2]->menu();
    // The signal is sent by hand because the menu is never opened here; the window titles are
    // filled in response to it.
    emit windows->aboutToShow();
    QStringList titles;
    for (QAction* a : windows->actions()) titles << a->text();
    EXPECT_TRUE(titles.contains("Velko Dock"));

    ASSERT_EQ(QApplication::activeWindow(), &window);
    item(*bar, 2, 0)->trigger();
    EXPECT_FALSE(window.isVisible());
}

TEST(BundleVersion, AnEntryTheBuildDidNotSetReadsZero) {
    EXPECT_EQ(velko::infoText(nullptr), "0");
    EXPECT_EQ(velko::infoText(""), "0");
    EXPECT_EQ(velko::infoText("2.1"), "2.1");
    // This build sets both.
    EXPECT_NE(velko::bundleShortVersion(), "0");
    EXPECT_NE(velko::bundleBuild(), "0");
}

}  // namespace
