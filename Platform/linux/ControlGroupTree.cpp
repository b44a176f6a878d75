#include "linux/ControlGroupTree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "linux/ProcessProcfs.hpp"

namespace platform::cgroups {

namespace {

// mountinfo writes a space, tab, line feed and backslash of a path as three octal digits.
std::string unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' &&
            text[i + 2] >= '0' && text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
            out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += text[i];
    }
    return out;
}

// The pids of a cgroup.procs text.
void addPids(std::string_view text, const std::string& path, std::unordered_map<std::int32_t, std::string>& out) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        auto pid = procfs::parseUnsigned(text.substr(pos, end - pos));
        if (pid && *pid > 0 && *pid <= 0x7fffffff) out.insert_or_assign(static_cast<std::int32_t>(*pid), path);
        pos = end + 1;
    }
}

// The names of the sub-folders of a folder descriptor.
bool subFolders(int fd, std::vector<std::string>& names) {
    return procfs::eachEntry(fd, [&](const char* name, unsigned char type) {
        if (type == DT_DIR && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) names.emplace_back(name);
    });
}

}  // namespace

bool listHas(std::string_view list, std::string_view item) {
    for (std::size_t pos = 0; pos <= list.size();) {
        std::size_t comma = list.find(',', pos);
        if (comma == std::string_view::npos) comma = list.size();
        if (list.substr(pos, comma - pos) == item) return true;
        pos = comma + 1;
    }
    return false;
}

Mounts mountsOf(std::string_view mountinfo) {
    Mounts m;
    std::size_t pos = 0;
    while (pos < mountinfo.size()) {
        std::size_t end = mountinfo.find('\n', pos);
        if (end == std::string_view::npos) end = mountinfo.size();
        const std::string_view line = mountinfo.substr(pos, end - pos);
        pos = end + 1;
        // id parent major:minor root mount-point options [optional fields] - type source super-options
        const auto fields = procfs::words(line);
        std::size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        if (fields.size() < 5 || dash + 1 >= fields.size()) continue;
        if (fields[3] != "/") continue;  // a sub-tree bound elsewhere: its folders are not the paths
        const std::string_view type = fields[dash + 1];
        const std::string_view options = dash + 3 < fields.size() ? fields[dash + 3] : std::string_view{};
        if (type == "cgroup2" && m.unified.empty())
            m.unified = unescape(fields[4]);
        else if (type == "cgroup" && m.named.empty() && listHas(options, "name=systemd"))
            m.named = unescape(fields[4]);
    }
    return m;
}

bool walk(const std::string& mount, std::size_t& budget, std::unordered_map<std::int32_t, std::string>& out) {
    const int top = ::open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return false;
    // Paths from the hierarchy's root; each folder is opened from the mount's descriptor when its turn
    // comes, so a wide tree holds one descriptor at a time.
    std::vector<std::string> pending{"/"};
    std::vector<std::string> names;
    auto& buffer = procfs::threadBuffer();
    bool whole = true;
    while (!pending.empty()) {
        if (budget == 0) {
            whole = false;
            break;
        }
        --budget;
        const std::string path = std::move(pending.back());
        pending.pop_back();
        const int fd = path == "/" ? ::dup(top) : ::openat(top, path.c_str() + 1, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;  // removed meanwhile
        if (auto procs = procfs::readAt(fd, "cgroup.procs", buffer))
            addPids(*procs, path, out);
        else if (errno != ENOENT)
            whole = false;  // a group whose processes stay unknown
        names.clear();
        if (!subFolders(fd, names)) whole = false;
        ::close(fd);
        for (auto& name : names) pending.push_back(path == "/" ? "/" + name : path + "/" + name);
    }
    ::close(top);
    return whole;
}

}  // namespace platform::cgroups
