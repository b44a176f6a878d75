/*
 * Opens process folders below one root descriptor and counts held descriptors against a limit
 * shared by the whole program. takeFromBudget() reserves room for the folder alone or for its
 * files too and records which in keepsFiles; returnToBudget() gives back by that mark, so it must
 * stay unchanged in between.
 */
#include "linux/HeldFolders.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>

namespace platform {

namespace {

// The descriptors all readers of this program hold: at most a quarter of the open-file limit (and no
// more than 4,096), so the program's own files always find room.
struct HoldBudget {
    std::atomic<int> used{0};
    int limit = 0;
    HoldBudget() {
        rlimit files{};
        // The limit stays 0 then, so every request is refused.
        if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return;
        // A limit of 1024 files allows 256.
        const rlim_t quarter = files.rlim_cur == RLIM_INFINITY ? 4096 : files.rlim_cur / 4;
        limit = static_cast<int>(std::min<rlim_t>(quarter, 4096));
    }
};

HoldBudget& holdBudget() {
    static HoldBudget budget;
    return budget;
}

int descriptorsOf(const LinuxProcessInfo::HeldFolder& folder) {
    return folder.keepsFiles ? 1 + LinuxProcessInfo::HeldFolder::kFiles : 1;
}

}  // namespace

bool takeFromBudget(LinuxProcessInfo::HeldFolder& folder) {
    auto& budget = holdBudget();
    int used = budget.used.load(std::memory_order_relaxed);
    for (;;) {
        if (used + 1 > budget.limit) return false;
        const bool files = used + 1 + LinuxProcessInfo::HeldFolder::kFiles <= budget.limit;
        // A failed exchange reloads used, so both checks run again on the new count; keepsFiles is
        // written only after success.
        if (budget.used.compare_exchange_weak(used, used + (files ? 1 + LinuxProcessInfo::HeldFolder::kFiles : 1))) {
            folder.keepsFiles = files;
            return true;
        }
    }
}

void returnToBudget(const LinuxProcessInfo::HeldFolder& folder) {
    holdBudget().used.fetch_sub(descriptorsOf(folder), std::memory_order_relaxed);
}

std::shared_ptr<LinuxProcessInfo::HeldFolder> LinuxProcessInfo::openFolder(std::int32_t pid) const {
    if (rootFd_ < 0) return nullptr;
    char name[16] = {};
    std::to_chars(name, name + sizeof name - 1, pid);
    const int fd = ::openat(rootFd_, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_shared<HeldFolder>(fd);
}

}  // namespace platform
