/*
 * Keeps one inotify descriptor with a watch per folder and turns its queued events into a plain
 * yes or no. cover opens the descriptor on first use and may be called again with a newer tree,
 * adding just the folders not yet watched. changed empties the queue, so a change is reported
 * once, and keeps the two maps in step with the kernel. Once a watch is refused or a report lost,
 * complete_ stays false for the object's life.
 */
#include "Support/FolderWatch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace support::folders {

namespace {

// Queue overflow and the end of a watch are not listed, since the kernel reports them unasked.
constexpr uint32_t kChanges = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                              IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

Watch::~Watch() {
    if (fd_ >= 0) ::close(fd_);
}

void Watch::stop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    folders_.clear();
    watched_.clear();
}

void Watch::add(const std::string& rel) {
    if (watched_.count(rel)) return;
    const std::string path = rel.empty() ? root_ : root_ + "/" + rel;
    // Not opens: the mover's own reading would flood the queue with them.
    const int wd = ::inotify_add_watch(fd_, path.c_str(), kChanges | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) {
        // Gone since (its removal is a change the caller sees), or past the watches this user may have.
        if (errno != ENOENT) complete_ = false;
        return;
    }
    folders_[wd] = rel;
    watched_[rel] = wd;
}

void Watch::cover(const std::string& folder, const Tree& tree) {
    if (fd_ < 0) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        root_ = folder;
        if (fd_ < 0) {
            complete_ = false;
            return;
        }
    }
    add("");
    for (const auto& [rel, seen] : tree.entries)
        if (seen.stamp.type == S_IFDIR) add(rel);
}

bool Watch::changed() {
    if (fd_ < 0) return false;
    bool any = false;
    alignas(inotify_event) char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            // Events vary in length: the name that follows the header is padded, and len includes
            // that padding.
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            if (e->mask & IN_Q_OVERFLOW) {
                complete_ = false;
                any = true;
                continue;
            }
            const auto folder = folders_.find(e->wd);
            // The kernel has dropped this watch, as after its folder was deleted. Forgetting the
            // path lets add watch a new folder of the same name.
            if (e->mask & IN_IGNORED) {
                if (folder != folders_.end()) {
                    watched_.erase(folder->second);
                    folders_.erase(folder);
                }
                continue;
            }
            if ((e->mask & IN_CREATE) && (e->mask & IN_ISDIR) && folder != folders_.end() && e->len > 0)
                add(folder->second.empty() ? std::string(e->name) : folder->second + "/" + e->name);
            if (e->mask & kChanges) any = true;
        }
    }
    return any;
}

bool Watch::changedWithin(double seconds) {
    if (changed()) return true;
    if (fd_ < 0 || seconds <= 0) return false;
    timespec start {};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const double left = seconds - static_cast<double>(now.tv_sec - start.tv_sec) -
                            static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        // The added millisecond keeps a remainder such as 0.0004 s from becoming a zero timeout
        // and a busy loop. An interrupted poll, or events that are no change, just lead to another
        // round with the time left.
        if (::poll(&p, 1, static_cast<int>(left * 1000) + 1) > 0 && changed()) return true;
    }
}

}  // namespace support::folders
