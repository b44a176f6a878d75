#pragma once
// The walk of one folder tree into a Node tree: allocated bytes per folder, hard-linked files counted
// once, recently changed bytes, the big files, protected folders skipped and unreadable ones recorded.
//
// It reads each folder once through directory descriptors (getdents64, then statx of every entry with
// blocks, links, inode and birth time; symbolic links are never followed, other file systems never
// entered). The events come out depth first in the order the file system lists its entries: a folder
// before and after its contents, an unreadable folder, a folder on another device as an empty node.
// A few reader threads may read folders ahead of the walk; that changes only the speed, never the order
// of events or any total.
//
// One walker serves all roots of a scan: big files, skipped folders, the hard-link set, the totals and
// the stop flag are shared by them. The deadline and cancellation are looked at every 5000 entries, a
// folder counting twice (before and after its contents).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "MiratCore/Disk/DiskUsage.hpp"

namespace mirat::DiskUsage {

// A file with several names is known by its device and inode together: Linux device and inode numbers
// are too wide to pack into one 64-bit key without two files sharing it.
struct FileKey {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileKey&) const = default;
};
struct FileKeyHash {
    std::size_t operator()(const FileKey& k) const noexcept {
        return std::hash<std::uint64_t>{}(k.inode * 0x9E3779B97F4A7C15ull ^ k.device);
    }
};

class Walker {
public:
    // One open folder on the walk's stack.
    struct Frame {
        std::string path;
        std::string name;  // the path as given for the first folder, else the last component
        std::int64_t bytes = 0;
        std::int64_t files = 0;
        std::int64_t recent = 0;
        std::vector<Node> children;  // in the order finished or met
    };

    static constexpr std::int64_t kBigFileBytes = 209715200;  // 200 MiB
    static constexpr std::size_t kBigFilesBeforePrune = 120;
    static constexpr std::size_t kBigFilesAfterPrune = 60;
    static constexpr std::int64_t kSmallestChild = 1048576;  // 1 MiB
    static constexpr std::size_t kMostChildren = 300;
    static constexpr std::int64_t kCheckEvery = 5000;

    Walker(Access access, std::string home, Date deadline, std::shared_ptr<Progress> progress, double recentCutoff);
    ~Walker();
    Walker(Walker&&) noexcept;
    Walker& operator=(Walker&&) noexcept;
    Walker(const Walker&) = delete;
    Walker& operator=(const Walker&) = delete;

    // The root's node, or nothing when the root is not a folder that could be read, or when this
    // walker stopped before. A stop returns what was counted so far.
    std::optional<Node> walk(const std::string& root);

    // A finished folder: children of at least 1 MiB and locked ones, largest first (stable), at most
    // 300; the totals are the frame's own, dropped children included.
    static Node node(Frame frame);

    Access access;
    std::string home;
    Date deadline;
    std::shared_ptr<Progress> progress;
    std::vector<BigFile> bigFiles;
    std::vector<Node> skipped;
    bool stopped = false;
    std::unordered_set<FileKey, FileKeyHash> seenInodes;
    std::int64_t totalBytes = 0;
    std::int64_t totalFiles = 0;
    double recentCutoff = 0;  // seconds since 1970

    // Threads that read folders ahead of the walk; 0 reads every folder on the walking thread.
    unsigned readerThreads;
    // Tests: a folder for which this answers true fails to open, as a refused folder would.
    std::function<bool(const std::string& path)> refuseOpen;
    // The time the deadline is compared with; empty reads the system clock.
    std::function<Date()> clock;

    // What the walk reads of an entry.
    struct Entry {
        std::string name;
        bool hasStat = false;
        std::uint32_t mode = 0;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::uint64_t links = 0;
        std::int64_t blocks = 0;
        std::int64_t modified = 0;  // whole seconds
        std::int64_t created = 0;   // whole seconds; 0 when the file system keeps no birth time
    };
    // Counts one non-folder entry of `folder` (empty when the path is the entry's own): hard links once,
    // into the totals and the open folder, a regular file of 200 MiB or more among the big files.
    void countFile(const std::string& folder, std::string_view name, const Entry& entry);

    struct Pool;

private:
    enum class Info { folder, folderAfter, unreadable, file, noStat, cycle };

    // One traversal event; false when the check found a stop (the event is then not handled).
    bool event(Info info, const std::string& path, int level, const Entry* entry, bool* skip = nullptr);
    bool fileEvent(const std::string& folder, std::string_view name, const Entry& entry);
    bool check(const std::string& folder, std::string_view name);
    void addFinished(Node node);
    std::optional<Node> closeAll();

    std::unique_ptr<Pool> pool_;
    std::vector<Frame> stack_;
    std::optional<Node> result_;
    std::int64_t count_ = 0;
};

}  // namespace mirat::DiskUsage
