#pragma once
// A watch (inotify) on a folder and every folder in it, for the side of a move no path leads to any
// more: the kernel reports each change of what they hold (a write, a file made, removed or renamed, its
// attributes), whoever makes it, through whichever mount or namespace, with or without the right to look
// into that process. Folders made in it are watched as they come. Reports lost to a full queue count as
// a change.
#include <map>
#include <string>

#include "Support/FolderTree.hpp"

namespace support::folders {

class Watch {
public:
    Watch() = default;
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // Watches `folder` and the folders `tree` lists in it that are not watched yet.
    void cover(const std::string& folder, const Tree& tree);
    // Whether anything in it changed since the last look, from what the kernel has queued, without waiting.
    bool changed();
    // Waits up to `seconds` for such a change; true when one came.
    bool changedWithin(double seconds);
    // Every folder is watched and no report was lost: a quiet watch means a quiet folder.
    bool complete() const { return fd_ >= 0 && complete_; }
    // Watches no more (what comes after is the caller's own removal, checked entry by entry).
    void stop();

private:
    void add(const std::string& rel);
    int fd_ = -1;
    std::string root_;
    std::map<int, std::string> folders_;  // watch descriptor -> folder relative to the root
    std::map<std::string, int> watched_;
    bool complete_ = true;
};

}  // namespace support::folders
