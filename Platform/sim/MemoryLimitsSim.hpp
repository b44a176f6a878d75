#pragma once
// Memory limits kept per pid for tests: a set on a pid the test has not declared fails with ESRCH, and
// a test can make a pid refuse with any errno. Every set that reached a live pid is recorded in order.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/MemoryLimits.hpp"

namespace platform {

class SimMemoryLimits : public MemoryLimits {
public:
    void addProcess(std::int32_t pid);
    void removeProcess(std::int32_t pid);
    // Sets on the pid fail with `error` (EPERM, …) and change nothing.
    void refuse(std::int32_t pid, int error);

    int set(std::int32_t pid, const MemoryLimitProperties& properties) override;
    std::optional<MemoryLimitProperties> get(std::int32_t pid) override;

    std::vector<std::pair<std::int32_t, MemoryLimitProperties>> sets() const;

private:
    mutable std::mutex mutex_;
    std::set<std::int32_t> processes_;
    std::map<std::int32_t, int> refusals_;
    std::map<std::int32_t, MemoryLimitProperties> limits_;
    std::vector<std::pair<std::int32_t, MemoryLimitProperties>> sets_;
};

}  // namespace platform
