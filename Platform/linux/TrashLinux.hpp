#pragma once
// The desktop Trash as file managers on Linux share it: a "files" folder with the items and an "info"
// folder with one ".trashinfo" file per item that says where it came from and when. Items on the home
// folder's file system go to the home Trash; items elsewhere go to the Trash at the top of their own
// file system, because an item is only ever renamed, never copied across file systems.
#include <optional>
#include <string>

#include "platform/Trash.hpp"

namespace platform {

class LinuxTrash final : public Trash {
public:
    // `homeTrash` is the user's Trash folder (see homeTrashFolder); `uid` names the per-user Trash
    // folders at the top of other file systems.
    LinuxTrash(std::string homeTrash, unsigned uid);
    // The current user's: "Trash" in the data folder ($XDG_DATA_HOME, else ~/.local/share).
    static LinuxTrash forCurrentUser();
    static std::string homeTrashFolder();

    std::string trash(const std::string& path) override;
    // The item under "files", then its ".trashinfo" under "info": the information file goes last, so
    // the name stays reserved while any of the item is left. Only "<this Trash>/files/<name>" with its
    // "info/<name>.trashinfo", of the home Trash or the Trash of the item's file system; anything else
    // gives false and is left alone.
    bool erase(const std::string& trashedPath) override;

    // The Trash folder for items of the file system whose top folder is `topDir`: "<top>/.Trash/<uid>"
    // when "<top>/.Trash" is a real folder (not a link) with the sticky bit, else "<top>/.Trash-<uid>".
    // Made when missing; nothing when neither can be used (a link, not a folder, another user's).
    static std::optional<std::string> topDirTrash(const std::string& topDir, unsigned uid);

private:
    // Whether the folder (a canonical path) is the home Trash or this user's Trash of its file system.
    bool isThisTrash(const std::string& folder) const;

    std::string homeTrash_;
    unsigned uid_;
};

}  // namespace platform
