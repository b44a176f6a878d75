#pragma once
// The applications a Linux desktop launched: there they stand where application bundles stand.
// A desktop starts every application in a systemd unit of its own, named after the application's id
// ("app-gnome-org.gnome.Evince-4242.scope", "app-org.kde.okular@x.service", Flatpak's
// "app-flatpak-<id>-<n>.scope", Snap's "snap.<snap>.<app>-<uuid>.scope"), and whatever the
// application starts stays in that unit's control group. The id leads to the application's desktop
// entry in the XDG data folders; the entry's path is the application's path.
// The sampler asks about every process several times per sample: answers are kept until the next
// refresh() (each process-table read makes one), and an entry file is read again only when it changed.
// Safe from many threads.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirat::DesktopApps {

// The application id (the desktop-file id without ".desktop") that the innermost unit of a control
// group names; nothing when that unit is no application's: autostart entries ("@autostart"),
// D-Bus-activated services ("app-dbus-…"), portals, session services and everything of the system.
std::optional<std::string> applicationId(std::string_view controlGroup);

// A unit name with systemd's escapes ("\x2d") turned back into the bytes they stand for.
std::string unescape(std::string_view name);

// The data folders searched, first wins: $XDG_DATA_HOME (else ~/.local/share), $XDG_DATA_DIRS (else
// /usr/local/share and /usr/share), then Flatpak's exports (the user's and the system's) and snapd's
// desktop folder where the variables left them out. Relative entries are ignored.
std::vector<std::string> dataFolders();
// Tests point the search at fixture folders; nothing goes back to the folders above.
void setDataFolders(std::optional<std::vector<std::string>> folders);

// The path of the desktop entry of an application id (without ".desktop": Telegram's id is
// "org.telegram.desktop"), below "applications/" of the first data folder that has it; an entry marked
// Hidden there hides the id.
std::optional<std::string> find(const std::string& applicationId);
// The desktop entry of the application whose unit holds the control group.
std::optional<std::string> ofControlGroup(const std::string& controlGroup);

// Whether a path names a desktop entry (it ends in ".desktop").
bool isEntryPath(const std::string& path);
// The application id of an entry path below one of the data folders' "applications/": its
// desktop-file id without ".desktop", the path below that folder with "/" turned into "-"
// ("…/applications/kde4/okular.desktop" gives "kde4-okular"). It reads as bundle identifiers do
// ("org.mozilla.firefox"), so the never-suggest list names desktop applications the same way.
std::optional<std::string> identifier(const std::string& path);
// The untranslated Name= of the entry at the path; nothing when it is unreadable or has none.
std::optional<std::string> name(const std::string& path);

// What the sampler takes from an entry's [Desktop Entry] group.
struct EntryText {
    std::optional<std::string> name;  // Name=, escapes resolved
    bool hidden = false;              // Hidden=true: treated as deleted
    bool operator==(const EntryText&) const = default;
};
EntryText parse(std::string_view text);

// Answers given so far are looked up afresh on their next use.
void refresh();

}  // namespace mirat::DesktopApps
