// Render mode: the six pictures, their sizes and look, and a folder that cannot take them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPalette>

#include <filesystem>
#include <set>
#include <string>

#include "TestSupport.hpp"
#include "Velko_Dock/App/RenderMode.hpp"
#include "Velko_Dock/Tools/WindowSwitcher.hpp"
#include "Velko_Dock/Tools/WindowTools.hpp"

namespace {

namespace fs = std::filesystem;
namespace RenderMode = velko::RenderMode;

std::set<std::string> filesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

bool isLight(QColor c) { return c.lightness() > 200; }

class Render : public testsupport::TempHome {
protected:
    testsupport::TempDir out;
};

TEST_F(Render, WritesTheSixPicturesAtTheirSizesInTheLightAppearance) {
    EXPECT_EQ(RenderMode::fileNames(),
              (std::vector<std::string>{"dock-window.png", "dock-placement.png", "dock-switcher-grid.png",
                                        "dock-switcher-carousel.png", "dock-switcher-list.png", "dock-preview.png"}));
    // A dark desktop does not darken the pictures, and gets its own palette back.
    const QPalette before = QApplication::palette();
    QPalette dark = before;
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    dark.setColor(QPalette::WindowText, Qt::white);
    QApplication::setPalette(dark);

    EXPECT_EQ(RenderMode::run(out.path()), 0);

    EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor(30, 30, 30));
    QApplication::setPalette(before);
    const auto& names = RenderMode::fileNames();
    EXPECT_EQ(filesIn(out.path()), std::set<std::string>(names.begin(), names.end()));

    const QSize sizes[] = {{540, 1304}, {246, 186}, {816, 328}, {1124, 268}, {584, 316}};
    for (std::size_t i = 0; i < names.size(); ++i) {
        QImage picture(QString::fromStdString((fs::path(out.path()) / names[i]).string()));
        ASSERT_FALSE(picture.isNull()) << names[i];
        if (i < std::size(sizes))
            EXPECT_EQ(picture.size(), sizes[i]) << names[i];
        else
            EXPECT_EQ(picture.width(), 660) << names[i];
        EXPECT_GT(picture.height(), 4) << names[i];
        // Two rows of window background above and below the view.
        EXPECT_TRUE(isLight(picture.pixelColor(picture.width() / 2, 0))) << names[i];
        EXPECT_TRUE(isLight(picture.pixelColor(picture.width() / 2, picture.height() - 1))) << names[i];
    }
    // The preview holds one row of cards under its header: taller than a card's picture.
    EXPECT_GT(QImage(QString::fromStdString(out.path() + "/dock-preview.png")).height(), 124 + 16);
}

TEST_F(Render, TheGridShowsTheSecondWindowSelected) {
    ASSERT_EQ(RenderMode::run(out.path()), 0);
    QImage grid(QString::fromStdString(out.path() + "/dock-switcher-grid.png"));
    ASSERT_FALSE(grid.isNull());
    // Near the top of the first two cells (2 points of padding, then 12 of the panel's): only the
    // second card has the blue selection behind it.
    const int y = 2 + 12 + 10;
    const QColor first = grid.pixelColor(12 + 20, y);
    const QColor second = grid.pixelColor(12 + 198 + 20, y);
    EXPECT_GT(second.blue() - second.red(), 60) << second.name().toStdString();
    EXPECT_LT(first.blue() - first.red(), 20) << first.name().toStdString();
}

TEST_F(Render, LeavesNoToolsInstalledBehind) {
    ASSERT_EQ(RenderMode::run(out.path()), 0);
    EXPECT_EQ(velko::WindowTools::sharedIfAny(), nullptr);
    EXPECT_EQ(velko::WindowSwitcher::sharedIfAny(), nullptr);
}

TEST_F(Render, AFolderThatCannotTakeThePicturesNamesEachAndFails) {
    const std::string missing = out.path() + "/missing";
    const std::string file = out.path() + "/file";
    testsupport::writeText(file, "x");
    // Each says what is wrong with what was given.
    for (const auto& [folder, why] : {std::pair{missing, "the folder does not exist"},
                                      std::pair{file, "it is a file, not a folder"}}) {
        testing::internal::CaptureStderr();
        EXPECT_NE(RenderMode::run(folder), 0) << folder;
        const std::string said = testing::internal::GetCapturedStderr();
        for (const std::string& name : RenderMode::fileNames())
            EXPECT_NE(said.find(name), std::string::npos) << folder << ": " << name;
        EXPECT_NE(said.find(why), std::string::npos) << said;
    }
    EXPECT_FALSE(fs::exists(missing));  // not made on the way
}

TEST_F(Render, OnePictureThatCannotBeWrittenFailsTheRunButNotTheOthers) {
    fs::create_directory(fs::path(out.path()) / "dock-placement.png");  // a folder in its place
    testing::internal::CaptureStderr();
    EXPECT_NE(RenderMode::run(out.path()), 0);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("dock-placement.png"), std::string::npos);
    EXPECT_NE(said.find("could not be written: Is a directory"), std::string::npos) << said;  // the system's reason
    EXPECT_EQ(said.find("dock-window.png"), std::string::npos);
    EXPECT_EQ(said.find("dock-preview.png"), std::string::npos);
    for (const std::string& name : RenderMode::fileNames()) {
        if (name == "dock-placement.png") continue;
        EXPECT_TRUE(fs::is_regular_file(fs::path(out.path()) / name)) << name;
    }
}

}  // namespace
