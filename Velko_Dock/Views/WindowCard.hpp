#pragma once
// The picture of one window that the Dock preview and the switcher show: its thumbnail (or its
// application's icon while there is none), its title, a badge when it is minimized, and close and
// minimize buttons while the pointer is over it when it offers actions. Clicks on the card itself
// are left to its container.
#include <QImage>
#include <QWidget>

#include <functional>
#include <optional>

#include "Velko_Dock/Tools/WindowListing.hpp"
#include "platform/Workspace.hpp"

class QAbstractButton;

namespace velko {

class WindowThumbnails;

class WindowCard : public QWidget {
    Q_OBJECT
public:
    static constexpr double padding = 6;
    static constexpr double spacing = 4;
    static constexpr double cornerRadius = 8;
    static constexpr double pictureRatio = 0.62;

    // width: of the picture area and the title row (the card adds its padding). Dock preview: 200,
    // switcher grid: 180, carousel: 300.
    // `icon`: the application's icon when the caller has it already (null: it has none); otherwise the
    // card reads it.
    WindowCard(const WindowInfo& window, double width, bool selected, bool showsApp, WindowThumbnails& thumbnails,
               platform::Workspace& workspace, bool actions = false, std::function<void()> onClose = {},
               std::function<void()> onMinimize = {}, QWidget* parent = nullptr,
               std::optional<QImage> icon = std::nullopt);
    ~WindowCard() override;

    const WindowInfo& window() const { return window_; }
    void setWindow(const WindowInfo& window);
    double cardWidth() const { return width_; }
    bool selected() const { return selected_; }
    void setSelected(bool selected);
    bool showsApp() const { return showsApp_; }
    bool actions() const { return actions_; }
    bool hovering() const { return hovering_; }

    // The picture area inside the card (width × width·0.62).
    QRectF pictureRect() const;
    // What the picture area shows now.
    enum class Picture { thumbnail, appIcon, nothing };
    Picture picture() const;

    QAbstractButton* closeButton() const { return closeButton_; }
    QAbstractButton* minimizeButton() const { return minimizeButton_; }
    // The minimized badge after the title (hidden unless minimized).
    QWidget* minimizedBadge() const { return badge_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    struct TitleRow {
        double top = 0, height = 0;
        std::optional<double> iconX;
        double titleX = 0, titleWidth = 0;
        QString title;  // as shown, cut to fit
        std::optional<double> badgeX;
    };
    TitleRow titleRow() const;
    void readIcon();
    void updateChildren();
    void setHovering(bool hovering);
    QFont captionFont() const;
    double titleRowHeight() const;

    WindowInfo window_;
    double width_;
    bool selected_;
    bool showsApp_;
    WindowThumbnails& thumbnails_;
    platform::Workspace& workspace_;
    bool actions_;
    std::function<void()> onClose_;
    std::function<void()> onMinimize_;
    bool hovering_ = false;

    QImage icon_;  // the application's icon; null when there is none
    TitleRow row_;  // as laid out last: shaping the title again at each paint costs more than the rest
    QAbstractButton* closeButton_ = nullptr;
    QAbstractButton* minimizeButton_ = nullptr;
    QWidget* badge_ = nullptr;
};

}  // namespace velko
